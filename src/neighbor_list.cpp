#include "src/neighbor_list.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "src/cell.hpp"
#include "src/error.hpp"
#include "src/pair_columns.hpp"
#include "src/pairs.hpp"

namespace nexel {
namespace {

// The candidates are searched a hair beyond cutoff + skin. Deciding "within
// the cutoff" from the vectors of the positions as given (below) and the
// search's decision from wrapped positions round differently; the margin
// makes every pair the given-position test keeps a candidate, so that a
// reused list and a fresh one decide each pair by the same arithmetic.
constexpr double kSearchMargin = 1e-10;

// Whole-row jumps beyond this rebuild (and searches refuse positions this
// many rows away), so that S plus the jumps stays far within int32.
constexpr double kMostRows = 1 << 28;

using Vec = std::array<double, 3>;

bool finite_atom(const double* r) { return std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]); }

Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
std::optional<Vec> unit(const Vec& a) {
    const double norm = std::sqrt(dot(a, a));
    if (!(norm > 0) || !std::isfinite(norm)) return std::nullopt;
    return Vec{a[0] / norm, a[1] / norm, a[2] / norm};
}

// Directions for the non-periodic rows: unit vectors orthogonal to the
// periodic rows and to each other, so that fractional coordinates along the
// periodic rows do not depend on them.
std::optional<std::array<Vec, 3>> open_directions(const std::array<Vec, 3>& rows,
                                                  const std::array<bool, 3>& periodic) {
    std::array<int, 3> on{}, off{};
    int p = 0, q = 0;
    for (int k = 0; k < 3; ++k) (periodic[k] ? on[p++] : off[q++]) = k;
    std::array<Vec, 3> out = rows;
    if (p == 3) return out;
    std::array<Vec, 3> dirs{};
    if (p == 2) {
        auto u = unit(cross(rows[on[0]], rows[on[1]]));
        if (!u) return std::nullopt;
        dirs[0] = *u;
    } else if (p == 1) {
        const Vec& a = rows[on[0]];
        int least = 0;
        for (int k = 1; k < 3; ++k)
            if (std::fabs(a[k]) < std::fabs(a[least])) least = k;
        Vec e{0, 0, 0};
        e[least] = 1;
        auto u1 = unit(cross(a, e));
        if (!u1) return std::nullopt;
        auto u2 = unit(cross(a, *u1));
        if (!u2) return std::nullopt;
        dirs[0] = *u1;
        dirs[1] = *u2;
    } else {
        dirs = {Vec{1, 0, 0}, Vec{0, 1, 0}, Vec{0, 0, 1}};
    }
    for (int k = 0; k < q; ++k) out[off[k]] = dirs[k];
    if (dot(cross(out[0], out[1]), out[2]) < 0)
        for (int c = 0; c < 3; ++c) out[off[0]][c] = -out[off[0]][c];
    return out;
}

// The cell the search runs in: the periodic rows as given; each open row
// along its direction, long enough that no image of an atom comes within
// `reach` of another atom, and placed so that every atom lies inside.
lattix::Result<lattix::Cell, Error> search_cell(const double* xyz, std::size_t n, const double* cell,
                                                const std::array<bool, 3>& periodic, double reach) {
    std::array<Vec, 3> rows{};
    for (int k = 0; k < 3; ++k) rows[k] = {cell[3 * k], cell[3 * k + 1], cell[3 * k + 2]};
    Vec origin{cell[9], cell[10], cell[11]};
    auto out = open_directions(rows, periodic);
    if (!out) return Error::BadCell;
    for (int k = 0; k < 3; ++k) {
        if (periodic[k]) continue;
        const Vec& u = (*out)[k];
        double lo = 0, hi = 0;
        bool first = true;
        for (std::size_t a = 0; a < n; ++a) {
            if (!finite_atom(xyz + 3 * a)) continue;
            const double x = dot(u, Vec{xyz[3 * a], xyz[3 * a + 1], xyz[3 * a + 2]});
            if (first || x < lo) lo = x;
            if (first || x > hi) hi = x;
            first = false;
        }
        const double length = hi - lo + 2 * reach;
        const double shift = lo - reach - dot(origin, u);
        for (int c = 0; c < 3; ++c) {
            origin[c] += shift * u[c];
            (*out)[k][c] = length * u[c];
        }
    }
    Cell record;
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) record.H[3 * k + c] = (*out)[k][c];
    for (int c = 0; c < 3; ++c) record.origin[c] = origin[c];
    return prepare(record);
}

struct Key {
    std::int32_t i, j, S[3];
};

bool key_less(const Key& x, const Key& y) {
    if (x.j != y.j) return x.j < y.j;
    for (int k = 0; k < 3; ++k)
        if (x.S[k] != y.S[k]) return x.S[k] < y.S[k];
    return false;
}

bool negative_first(const std::int32_t S[3]) {
    for (int k = 0; k < 3; ++k)
        if (S[k] != 0) return S[k] < 0;
    return false;
}

}  // namespace

lattix::Result<NeighborList, ListError> NeighborList::create(const Options& options) {
    if (!std::isfinite(options.cutoff) || !(options.cutoff > 0))
        return ListError{"cutoff must be finite and positive"};
    if (!std::isfinite(options.skin) || !(options.skin >= 0))
        return ListError{"skin must be finite and not negative"};
    if (!std::isfinite(options.cutoff + options.skin)) return ListError{"cutoff + skin must be finite"};
    return NeighborList(options);
}

void NeighborList::forget() {
    built_ = false;
    ci_.clear();
    cj_.clear();
    cS_.clear();
    i_.clear();
    j_.clear();
    S_.clear();
    D_.clear();
    d2_.clear();
}

lattix::Result<bool, ListError> NeighborList::update(const double* xyz, std::size_t n, const double* cell) {
    if (built_ && n == built_xyz_.size() / 3 && may_reuse(xyz, n, cell)) {
        select(xyz);
        return false;
    }
    return search(xyz, n, cell);
}

// One pass over the atoms: each one's move since the search, less the whole
// rows it jumped along periodic axes, against skin/2.
bool NeighborList::may_reuse(const double* xyz, std::size_t n, const double* cell) {
    if (std::memcmp(cell, built_cell_.data(), sizeof(double) * 12) != 0) return false;
    const double half_skin = options_.skin / 2;
    const double limit = half_skin * half_skin;
    const auto& H = search_cell_.H;
    const auto& Hinv = search_cell_.Hinv;
    const auto& periodic = options_.periodic;
    jumped_ = false;
    for (std::size_t a = 0; a < n; ++a) {
        std::int32_t* jump = jumps_.data() + 3 * a;
        const bool was = finite_atom(built_xyz_.data() + 3 * a), is = finite_atom(xyz + 3 * a);
        if (!was || !is) {
            // An atom with a non-finite coordinate has no neighbours; it
            // may stay so, but not become finite or stop being so.
            if (was != is) return false;
            jump[0] = jump[1] = jump[2] = 0;
            continue;
        }
        double d[3];
        for (int c = 0; c < 3; ++c) d[c] = xyz[3 * a + c] - built_xyz_[3 * a + c];
        for (int k = 0; k < 3; ++k) {
            jump[k] = 0;
            if (!periodic[k]) continue;
            const double s = d[0] * Hinv[0][k] + d[1] * Hinv[1][k] + d[2] * Hinv[2][k];
            const double rows = std::nearbyint(s);
            if (!(std::fabs(rows) <= kMostRows)) return false;
            jump[k] = static_cast<std::int32_t>(rows);
            jumped_ |= jump[k] != 0;
        }
        double moved2 = 0;
        for (int c = 0; c < 3; ++c) {
            const double m = d[c] - jump[0] * H[0][c] - jump[1] * H[1][c] - jump[2] * H[2][c];
            moved2 += m * m;
        }
        if (!(moved2 <= limit)) return false;
    }
    return true;
}

lattix::Result<bool, ListError> NeighborList::search(const double* xyz, std::size_t n, const double* cell) {
    forget();
    if (static_cast<std::uint64_t>(n) >= (std::uint64_t{1} << 31)) return ListError{message(Error::Overflow)};
    const double reach = (options_.cutoff + options_.skin) * (1 + kSearchMargin);
    auto prepared = search_cell(xyz, n, cell, options_.periodic, reach);
    if (!prepared) return ListError{message(prepared.error())};
    const lattix::Cell& box = *prepared;

    // Rows from each atom as given to its image in the cell, so that S can be
    // told relative to the positions as given: the search's wrapping rule.
    std::vector<std::int32_t> rows(3 * n);
    for (std::size_t a = 0; a < n; ++a) {
        if (!finite_atom(xyz + 3 * a)) continue;  // nobody's neighbour
        double s[3];
        fractional(box, xyz + 3 * a, s);
        for (int k = 0; k < 3; ++k) {
            const double f = std::floor(s[k]);
            const double shift = (s[k] - f < 1.0) ? f : f + 1;
            if (!(std::fabs(shift) <= kMostRows)) return ListError{"positions too far from the cell"};
            rows[3 * a + k] = static_cast<std::int32_t>(shift);
        }
    }

    std::vector<Key> keys;
    if (n > 0) {
        auto found = pairs_within_columns(xyz, n, box, std::nullopt, reach, 0.0, false, options_.half);
        if (!found) return ListError{message(found.error())};
        const PairColumns& list = *found;
        keys.resize(list.size());
        for (std::size_t r = 0; r < list.size(); ++r) {
            Key key{list.i[r], list.j[r], {}};
            for (int k = 0; k < 3; ++k)
                key.S[k] = list.S[3 * r + k] + rows[3 * key.i + k] - rows[3 * key.j + k];
            const bool flip = key.i > key.j || (key.i == key.j && negative_first(key.S));
            if (options_.half && flip) {
                std::swap(key.i, key.j);
                for (int k = 0; k < 3; ++k) key.S[k] = -key.S[k];
            }
            keys[r] = key;
        }
    }
    // By i through counting, then each atom's few partners by (j, S).
    std::vector<std::size_t> start(n + 1, 0);
    for (const Key& key : keys) ++start[static_cast<std::size_t>(key.i) + 1];
    for (std::size_t a = 0; a < n; ++a) start[a + 1] += start[a];
    std::vector<Key> sorted(keys.size());
    {
        std::vector<std::size_t> at(start.begin(), start.end() - 1);
        for (const Key& key : keys) sorted[at[static_cast<std::size_t>(key.i)]++] = key;
    }
    keys = {};
    for (std::size_t a = 0; a < n; ++a)
        std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(start[a]),
                  sorted.begin() + static_cast<std::ptrdiff_t>(start[a + 1]), key_less);

    ci_.resize(sorted.size());
    cj_.resize(sorted.size());
    cS_.resize(3 * sorted.size());
    for (std::size_t r = 0; r < sorted.size(); ++r) {
        ci_[r] = sorted[r].i;
        cj_[r] = sorted[r].j;
        for (int k = 0; k < 3; ++k) cS_[3 * r + k] = sorted[r].S[k];
    }
    built_xyz_.assign(xyz, xyz + 3 * n);
    std::copy(cell, cell + 12, built_cell_.begin());
    search_cell_ = box;
    jumps_.assign(3 * n, 0);
    jumped_ = false;
    built_ = true;
    ++searches_;
    select(xyz);
    return true;
}

// The candidates' vectors from the current positions, each S moved by the
// rows its two atoms jumped, and those strictly within the cutoff kept in
// the candidates' order. A fresh search and a reuse both decide here, with
// the same arithmetic.
void NeighborList::select(const double* xyz) {
    const double cutoff2 = options_.cutoff * options_.cutoff;
    double H[3][3];
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) H[k][c] = options_.periodic[k] ? search_cell_.H[k][c] : 0.0;
    const std::size_t m = ci_.size();
    i_.resize(m);
    j_.resize(m);
    S_.resize(3 * m);
    D_.resize(3 * m);
    d2_.resize(m);
    const std::int32_t* jumps = jumps_.data();
    const bool jumped = jumped_;
    std::size_t kept = 0;
    for (std::size_t r = 0; r < m; ++r) {
        const std::int32_t a = ci_[r], b = cj_[r];
        std::int32_t S[3] = {cS_[3 * r], cS_[3 * r + 1], cS_[3 * r + 2]};
        if (jumped)
            for (int k = 0; k < 3; ++k) S[k] += jumps[3 * a + k] - jumps[3 * b + k];
        double D[3];
        for (int c = 0; c < 3; ++c) {
            // Open axes have S = 0 and a zero row here, so their rows
            // (which the caller need not give) never enter.
            double v = xyz[3 * b + c] - xyz[3 * a + c];
            v += S[0] * H[0][c];
            v += S[1] * H[1][c];
            v += S[2] * H[2][c];
            D[c] = v;
        }
        const double d2 = D[0] * D[0] + D[1] * D[1] + D[2] * D[2];
        if (!(d2 < cutoff2)) continue;
        i_[kept] = a;
        j_[kept] = b;
        for (int k = 0; k < 3; ++k) {
            S_[3 * kept + k] = S[k];
            D_[3 * kept + k] = D[k];
        }
        d2_[kept] = d2;
        ++kept;
    }
    i_.resize(kept);
    j_.resize(kept);
    S_.resize(3 * kept);
    D_.resize(3 * kept);
    d2_.resize(kept);
}

}  // namespace nexel
