// The cell as the search core takes it: read from a caller's values, checked,
// and completed along the non-periodic rows.

#include "core/cell.hpp"

#include <algorithm>
#include <cmath>

namespace nexel {

std::optional<CellRecord> normalise_cell(const double* v, std::size_t count) {
    CellRecord c{};
    switch (count) {
    case 3:
        c.H[0] = v[0];
        c.H[4] = v[1];
        c.H[8] = v[2];
        return c;
    case 9:
    case 12:
        for (std::size_t i = 0; i < count; ++i) (i < 9 ? c.H[i] : c.origin[i - 9]) = v[i];
        return c;
    default:
        return std::nullopt;
    }
}

lattix::Result<lattix::Cell, Error> prepare(const CellRecord& cell) {
    auto prepared = lattix::Cell::create(cell.H, cell.origin);
    if (!prepared) return Error::BadCell;
    return *prepared;
}

namespace {

double dot(const double* u, const double* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }

// Replaces the rows marked missing by unit vectors normal to the kept rows
// and to each other, trying the coordinate axis of the same index first so
// that a box stays a box; the last replaced row is turned so that the basis
// is right-handed.
void complete_rows(double H[9], const std::array<bool, 3>& missing) {
    // An orthonormal basis of the kept rows' span, grown by each new row.
    double basis[3][3];
    int dims = 0;
    auto residual = [&](const double* v, double* out) {
        std::copy(v, v + 3, out);
        for (int b = 0; b < dims; ++b) {
            const double p = dot(out, basis[b]);
            for (int x = 0; x < 3; ++x) out[x] -= p * basis[b][x];
        }
        return std::sqrt(dot(out, out));
    };
    auto add = [&](const double* v) {
        double r[3];
        const double len = residual(v, r);
        if (!(len > 1e-12 * std::sqrt(dot(v, v))) || dims == 3) return;
        for (int x = 0; x < 3; ++x) basis[dims][x] = r[x] / len;
        ++dims;
    };
    for (int a = 0; a < 3; ++a)
        if (!missing[a]) add(H + 3 * a);
    int last = -1;
    for (int a = 0; a < 3; ++a) {
        if (!missing[a]) continue;
        double best[3] = {0, 0, 0}, best_len = -1;
        for (int t = 0; t < 3; ++t) {
            double e[3] = {0, 0, 0}, r[3];
            e[(a + t) % 3] = 1;
            const double len = residual(e, r);
            // The own axis wins unless it is nearly in the span.
            if (len > best_len + (t == 0 ? 0 : 1e-6) && (t == 0 || best_len < 0.5)) {
                best_len = len;
                std::copy(r, r + 3, best);
            }
        }
        for (int x = 0; x < 3; ++x) H[3 * a + x] = best_len > 0 ? best[x] / best_len : 0;
        add(H + 3 * a);
        last = a;
    }
    if (last >= 0 && lattix::determinant(H, H + 3, H + 6) < 0)
        for (int x = 0; x < 3; ++x) H[3 * last + x] = -H[3 * last + x];
}

}  // namespace

CellRecord complete_cell(const CellRecord& cell, const std::array<bool, 3>& pbc) {
    CellRecord out = cell;
    std::array<bool, 3> missing{};
    bool any = false;
    for (int a = 0; a < 3; ++a) {
        const double* row = cell.H + 3 * a;
        missing[a] = !pbc[a] && row[0] == 0 && row[1] == 0 && row[2] == 0;
        any = any || missing[a];
    }
    if (any) complete_rows(out.H, missing);
    return out;
}

lattix::Result<lattix::Cell, Error> periodic_basis(const CellRecord& cell, const std::array<bool, 3>& pbc) {
    CellRecord basis = cell;
    complete_rows(basis.H, {!pbc[0], !pbc[1], !pbc[2]});
    return prepare(basis);
}

lattix::Result<lattix::Cell, Error> periodic_search_cell(const CellRecord& cell, const std::array<bool, 3>& pbc,
                                                         std::span<const double> positions, double reach) {
    CellRecord search = cell;
    std::array<bool, 3> open{};
    for (int a = 0; a < 3; ++a) open[a] = !pbc[a];
    complete_rows(search.H, open);

    // The extent of the finite positions along each open row's direction,
    // and a length scale for padding that keeps the cell well shaped.
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    bool seen = false;
    for (std::size_t p = 0; p + 3 <= positions.size(); p += 3) {
        const double* r = positions.data() + p;
        if (!(std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]))) continue;
        for (int a = 0; a < 3; ++a) {
            if (!open[a]) continue;
            const double x = dot(r, search.H + 3 * a);
            lo[a] = seen ? std::min(lo[a], x) : x;
            hi[a] = seen ? std::max(hi[a], x) : x;
        }
        seen = true;
    }
    double scale = 0;
    for (int a = 0; a < 3; ++a) {
        scale = std::max(scale, open[a] ? hi[a] - lo[a] : std::sqrt(dot(cell.H + 3 * a, cell.H + 3 * a)));
    }
    if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
    for (int a = 0; a < 3; ++a) {
        if (!open[a]) continue;
        const double extent = hi[a] - lo[a];
        // Rounding of far positions, and of the fold, stays below the pad.
        const double pad = 1e-9 * (std::abs(lo[a]) + std::abs(hi[a])) +
                           (reach > 0 ? 1e-3 * reach : 0.25 * scale) + 1e-300;
        // Pairs: an image along the row is at least reach + pad away. Nearest:
        // every difference along it is shorter than half the row.
        const double length = reach > 0 ? extent + reach + 2 * pad : 2 * (extent + pad);
        const double* n = search.H + 3 * a;
        const double shift = (lo[a] - pad) - dot(cell.origin, n);
        for (int x = 0; x < 3; ++x) search.origin[x] += shift * n[x];
        double* row = search.H + 3 * a;
        for (int x = 0; x < 3; ++x) row[x] *= length;
    }
    return prepare(search);
}

}  // namespace nexel
