// Searching a thicker basis of the caller's lattice and rewriting the shifts
// found there into the caller's rows.

#include "pairs/basis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "lattix/minkowski.hpp"
#include "core/cell.hpp"

namespace nexel {

namespace {

// A reduction is taken only when it thickens the cell by more than rounding.
constexpr double kThicker = 1 + 1e-9;
// Entries of a change of basis beyond this are not trusted as integers.
constexpr double kLargestEntry = 1 << 20;

double thinnest(const lattix::Cell& c) { return std::min({c.widths[0], c.widths[1], c.widths[2]}); }

double norm(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The reduced rows reordered and signed to lie along the caller's rows as
// far as they can, so that a cube written with tilts comes back as the
// axis-aligned box the search treats fastest.
void align(const double R[3][3], const double caller[3][3], double out[3][3]) {
    int perm[3] = {0, 1, 2};
    int best[3] = {0, 1, 2};
    double best_score = -1;
    do {
        double score = 1;
        for (int a = 0; a < 3; ++a) score *= std::abs(R[perm[a]][a]) / norm(R[perm[a]]);
        if (score > best_score) {
            best_score = score;
            std::copy(perm, perm + 3, best);
        }
    } while (std::next_permutation(perm, perm + 3));
    for (int a = 0; a < 3; ++a) {
        const double* row = R[best[a]];
        const double sign = (row[a] < 0) != (caller[a][a] < 0) ? -1.0 : 1.0;
        for (int k = 0; k < 3; ++k) out[a][k] = sign * row[k];
    }
}

// M with rows[i] = sum_l M[i][l] caller[l], or nothing when it is not a
// unimodular integer matrix within rounding.
bool change_of_basis(const double rows[3][3], const lattix::Cell& caller, std::int64_t M[3][3]) {
    for (int i = 0; i < 3; ++i) {
        for (int l = 0; l < 3; ++l) {
            const double x = rows[i][0] * caller.Hinv[0][l] + rows[i][1] * caller.Hinv[1][l] +
                             rows[i][2] * caller.Hinv[2][l];
            const double r = std::round(x);
            if (!(std::abs(r) <= kLargestEntry) || std::abs(x - r) > 1e-6) return false;
            M[i][l] = static_cast<std::int64_t>(r);
        }
    }
    const std::int64_t det = M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) -
                             M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
                             M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
    return det == 1 || det == -1;
}

bool identity(const std::int64_t M[3][3]) {
    for (int i = 0; i < 3; ++i)
        for (int l = 0; l < 3; ++l)
            if (M[i][l] != (i == l)) return false;
    return true;
}

// Whole caller rows t with (caller-wrapped position) = (searched-wrapped
// position) - t H, per binned atom.
std::vector<std::array<std::int64_t, 3>> row_offsets(const Mesh& mesh, const lattix::Cell& caller,
                                                     const double* positions) {
    std::vector<std::array<std::int64_t, 3>> t(mesh.frac.size(), {0, 0, 0});
    for (std::uint64_t i : mesh.order) {
        const Folded own = fold(caller, positions + 3 * i);
        double s[3];
        fractional(caller, mesh.wrapped[i].data(), s);
        for (int a = 0; a < 3; ++a) {
            const double d = std::round(s[a] - own.s[a]);
            // A NaN position has NaN distances and takes part in no record.
            t[i][a] = std::abs(d) <= kLargestEntry ? static_cast<std::int64_t>(d) : 0;
        }
    }
    return t;
}

template <class Records, class At>
std::optional<Error> rewrite(Records& records, std::size_t count, At at, const PairBasis& basis,
                             const lattix::Cell& caller, const Mesh& mesh, const double* positions,
                             bool half) {
    if (count == 0) return std::nullopt;
    const auto t = row_offsets(mesh, caller, positions);
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    for (std::size_t k = 0; k < count; ++k) {
        auto [i, j, S] = at(records, k);
        std::int64_t mapped[3];
        for (int a = 0; a < 3; ++a) {
            mapped[a] = std::int64_t{S[0]} * basis.M[0][a] + std::int64_t{S[1]} * basis.M[1][a] +
                        std::int64_t{S[2]} * basis.M[2][a] + t[j][a] - t[i][a];
            if (mapped[a] < lo || mapped[a] > hi) return Error::TooManyImages;
        }
        if (half && i == j) {
            const std::int64_t first = mapped[0] != 0 ? mapped[0] : mapped[1] != 0 ? mapped[1] : mapped[2];
            if (first > 0)
                for (auto& x : mapped) x = -x;
        }
        for (int a = 0; a < 3; ++a) S[a] = static_cast<std::int32_t>(mapped[a]);
    }
    return std::nullopt;
}

struct RecordRef {
    std::uint64_t i, j;
    std::int32_t* S;
};

}  // namespace

PairBasis pair_basis(const lattix::Cell& caller) {
    PairBasis basis{caller};
    if (caller.ortho) return basis;
    auto reduced = lattix::minkowski_reduce(caller);
    if (!reduced) return basis;
    double rows[3][3];
    align(reduced->H, caller.H, rows);
    std::int64_t M[3][3];
    if (!change_of_basis(rows, caller, M) || identity(M)) return basis;
    auto cell = lattix::Cell::create(rows, caller.origin);
    if (!cell || !(thinnest(*cell) > kThicker * thinnest(caller))) return basis;
    basis.cell = *cell;
    std::copy(&M[0][0], &M[0][0] + 9, &basis.M[0][0]);
    basis.reduced = true;
    return basis;
}

std::optional<Error> to_caller_shifts(PairColumns& records, const PairBasis& basis,
                                      const lattix::Cell& caller, const Mesh& mesh,
                                      const double* positions, bool half) {
    auto at = [](PairColumns& r, std::size_t k) {
        return RecordRef{static_cast<std::uint32_t>(r.i[k]), static_cast<std::uint32_t>(r.j[k]),
                         r.S.data() + 3 * k};
    };
    return rewrite(records, records.size(), at, basis, caller, mesh, positions, half);
}

std::vector<std::array<std::int64_t, 3>> fold_rows(const lattix::Cell& cell, const double* positions,
                                                   std::size_t n, const std::array<bool, 3>& along) {
    std::vector<std::array<std::int64_t, 3>> t(n, {0, 0, 0});
    for (std::size_t i = 0; i < n; ++i) {
        double s[3];
        fractional(cell, positions + 3 * i, s);
        for (int a = 0; a < 3; ++a) {
            if (!along[a]) continue;
            const double d = std::round(s[a] - fold_unit(s[a]));
            // Beyond 2^40 rows no shift fits 32 bits anyway: clamped there, so
            // that differences stay exact in 64 bits and such a record fails
            // the range check.
            constexpr double kFar = 1099511627776.0;  // 2^40
            if (std::abs(d) <= kFar) t[i][a] = static_cast<std::int64_t>(d);
            else if (d == d) t[i][a] = static_cast<std::int64_t>(d > 0 ? kFar : -kFar);
        }
    }
    return t;
}

bool inside_cell(const lattix::Cell& cell, const double* positions, std::size_t n) {
    // An s in [0, 1) folds to itself: floor(s) is 0, and s - s rounds to 0.
    for (std::size_t i = 0; i < n; ++i) {
        double s[3];
        fractional(cell, positions + 3 * i, s);
        if (!(s[0] >= 0 && s[0] < 1 && s[1] >= 0 && s[1] < 1 && s[2] >= 0 && s[2] < 1)) return false;
    }
    return true;
}

namespace {

template <class Records, class At>
std::optional<Error> add_offsets(Records& records, std::size_t count, At at,
                                 const std::vector<std::array<std::int64_t, 3>>& t) {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    for (std::size_t k = 0; k < count; ++k) {
        auto [i, j, S] = at(records, k);
        for (int a = 0; a < 3; ++a) {
            const std::int64_t x = std::int64_t{S[a]} + (t[j][a] - t[i][a]);
            if (x < lo || x > hi) return Error::TooManyImages;
            S[a] = static_cast<std::int32_t>(x);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Error> add_row_offsets(PairColumns& records, const std::vector<std::array<std::int64_t, 3>>& t) {
    auto at = [](PairColumns& r, std::size_t k) {
        return RecordRef{static_cast<std::uint32_t>(r.i[k]), static_cast<std::uint32_t>(r.j[k]),
                         r.S.data() + 3 * k};
    };
    return add_offsets(records, records.size(), at, t);
}

}  // namespace nexel
