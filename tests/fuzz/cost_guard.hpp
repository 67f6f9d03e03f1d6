// Keeps a fuzz case small: estimates, from the cell's face-to-face widths,
// of the periodic images a radius reaches and of the bins a mesh needs.
// Cases the library must refuse (over its image or bin limits) stay cheap
// and always run; allowed but costly ones are skipped.
#pragma once

#include <cmath>

namespace nexel::fuzz {

// Face-to-face widths of the cell of rows h[0..9); NaN when degenerate.
inline void widths_of(const double* h, double w[3]) {
    const double* a = h;
    const double* b = h + 3;
    const double* c = h + 6;
    auto cross = [](const double* u, const double* v, double* r) {
        r[0] = u[1] * v[2] - u[2] * v[1];
        r[1] = u[2] * v[0] - u[0] * v[2];
        r[2] = u[0] * v[1] - u[1] * v[0];
    };
    double faces[3][3];
    cross(b, c, faces[0]);
    cross(c, a, faces[1]);
    cross(a, b, faces[2]);
    const double det = std::fabs(a[0] * faces[0][0] + a[1] * faces[0][1] + a[2] * faces[0][2]);
    for (int k = 0; k < 3; ++k)
        w[k] = det / std::sqrt(faces[k][0] * faces[k][0] + faces[k][1] * faces[k][1] + faces[k][2] * faces[k][2]);
}

// Images within `radius`, counted per axis as 2*ceil(radius/w)+1; +inf when
// a value is not finite.
inline double image_estimate(const double* h, double radius) {
    double w[3];
    widths_of(h, w);
    double images = 1.0;
    for (double width : w) {
        const double per_axis = 2.0 * std::ceil(radius / width) + 1.0;
        if (!std::isfinite(per_axis)) return INFINITY;
        images *= per_axis;
    }
    return images;
}

// Lattice translations within `radius`, from the cell volume alone: the same
// for every basis of the lattice, so it bounds what a search in a reduced
// basis meets, however the cell is written; +inf for a degenerate cell.
inline double lattice_points(const double* h, double radius) {
    const double* a = h;
    const double* b = h + 3;
    const double* c = h + 6;
    const double det = std::fabs(a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                                 a[2] * (b[0] * c[1] - b[1] * c[0]));
    const double points = 4.18879020478639 * radius * radius * radius / det;
    return std::isfinite(points) ? points : INFINITY;
}

// Bins of edge `edge` (capped at the thinnest width, as the searches do).
inline double bin_estimate(const double* h, double edge) {
    double w[3];
    widths_of(h, w);
    edge = std::fmin(edge, std::fmin(w[0], std::fmin(w[1], w[2])));
    double bins = 1.0;
    for (double width : w) bins *= std::fmax(1.0, std::floor(width / edge));
    return std::isnan(bins) ? 1.0 : bins;
}

// Bin pairs a cutoff search visits: every bin against the bins within
// `cutoff` of it.
inline double stencil_work(const double* h, double cutoff, double edge) {
    double w[3];
    widths_of(h, w);
    edge = std::fmin(edge, std::fmin(w[0], std::fmin(w[1], w[2])));
    const double reach = 2.0 * std::ceil(cutoff / edge) + 1.0;
    return bin_estimate(h, edge) * reach * reach * reach;
}

// True when a case is allowed by the library's limits yet too costly for a
// fuzz run: more than `budget` units of work below a limit of `refused`.
inline bool too_costly(double work, double budget, double refused) { return work > budget && work < refused; }

}  // namespace nexel::fuzz
