#include "src/neighbor_list.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>

#include "src/cell.hpp"
#include "src/error.hpp"
#include "src/pair_columns.hpp"
#include "src/pairs.hpp"
#include "src/search_options.hpp"

namespace nexel {
namespace {

// The candidates are searched a hair beyond cutoff + skin. Deciding "within
// the cutoff" from the vectors of the positions as given (below) and the
// search's decision from wrapped positions round differently; the margin
// makes every pair the given-position test keeps a candidate, so that a
// reused list and a fresh one decide each pair by the same arithmetic.
constexpr double kSearchMargin = 1e-10;

// Whole-row jumps beyond this rebuild, so that S plus the jumps stays far
// within int32.
constexpr double kMostRows = 1 << 28;

bool finite_atom(const double* r) { return std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]); }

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
    Cell record;
    std::copy(cell, cell + 9, record.H);
    std::copy(cell + 9, cell + 12, record.origin);
    // The cell whose periodic rows tell the jumps of later steps.
    auto prepared = periodic_search_cell(record, options_.periodic, std::span<const double>(xyz, 3 * n), reach);
    if (!prepared) return ListError{message(prepared.error())};

    std::vector<Key> keys;
    if (n > 0) {
        SearchOptions search_options;
        search_options.half = options_.half;
        search_options.pbc = options_.periodic;
        search_options.shifts = ShiftsOf::Given;
        auto found = pairs_within_columns(xyz, n, record, reach, search_options);
        if (!found) return ListError{message(found.error())};
        const PairColumns& list = *found;
        keys.resize(list.size());
        for (std::size_t r = 0; r < list.size(); ++r) {
            Key key{list.i[r], list.j[r], {list.S[3 * r], list.S[3 * r + 1], list.S[3 * r + 2]}};
            const bool flip = key.i > key.j || (key.i == key.j && negative_first(key.S));
            if (options_.half && flip) {
                std::swap(key.i, key.j);
                for (int k = 0; k < 3; ++k) key.S[k] = -key.S[k];
            }
            keys[r] = key;
        }
    }
    const lattix::Cell& box = *prepared;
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
        // Written whether kept or not, and overwritten by the next record
        // when not: about half the candidates are kept, a branch on it
        // would be mispredicted as often.
        i_[kept] = a;
        j_[kept] = b;
        for (int k = 0; k < 3; ++k) {
            S_[3 * kept + k] = S[k];
            D_[3 * kept + k] = D[k];
        }
        d2_[kept] = d2;
        kept += d2 < cutoff2 ? 1 : 0;
    }
    i_.resize(kept);
    j_.resize(kept);
    S_.resize(3 * kept);
    D_.resize(3 * kept);
    d2_.resize(kept);
}

}  // namespace nexel
