// The C entry points of the exact shortest image of a displacement, in cells
// of any shape.

#include <array>
#include <cmath>

#include "lattix/capi.hpp"
#include "lattix/selling.hpp"

namespace {

double norm2(const std::array<double, 3>& v) { return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]; }

// The wrap is already the shortest image in a box, and whenever it lies
// inside the sphere inscribed in the cell; only otherwise is the
// closest-image search run, and its answer kept only when clearly shorter.
std::array<double, 3> shortest_image(const lattix::Cell& cell, const double d[3]) {
    const std::array<double, 3> w = cell.wrap_diff(d);
    if (cell.ortho) return w;
    const double w2 = norm2(w);
    // Margins in proportion to the cell and the distance, whatever the unit.
    const double r = 0.5 * std::fmin(std::fmin(cell.widths[0], cell.widths[1]), cell.widths[2]) *
                     (1 - 1e-12);
    if (r > 0 && w2 < r * r) return w;
    const std::array<double, 3> s = lattix::closest_displacement(lattix::basis_for(cell.H), d);
    return w2 * (1 - 1e-12) > norm2(s) ? s : w;
}

}  // namespace

extern "C" {

LX_API int32_t lx_displacement_euclidean(const lx_cell* cell, const double* p, const double* q,
                                         double* dr) {
    return lattix::capi::guarded([&]() -> int32_t {
        const auto prepared = lattix::capi::read_cell(cell);
        if (!prepared) return 1;
        if (p == nullptr || q == nullptr || dr == nullptr) {
            lattix::capi::set_error(p == nullptr ? "null p" : q == nullptr ? "null q" : "null dr");
            return 1;
        }
        const double d[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
        const std::array<double, 3> s = shortest_image(*prepared, d);
        for (int k = 0; k < 3; ++k) dr[k] = s[k];
        lattix::capi::clear_error();
        return 0;
    });
}

}
