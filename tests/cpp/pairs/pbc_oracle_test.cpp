// Periodicity per axis: the pair and k-nearest searches against a brute
// force written plainly here, for every combination of the three flags.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "nexel.h"
#include "core/cell.hpp"
#include "knearest/search.hpp"
#include "pairs/columns.hpp"
#include "pairs/search.hpp"
#include "core/options.hpp"

namespace {

using namespace nexel;
using Flags = std::array<bool, 3>;
using Key = std::tuple<std::int64_t, std::int64_t, int, int, int>;

double dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void cross3(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// One case checked against the brute force. `cell.H` holds nine row-major values, and `pbc[a]`
// marks row a as periodic.
struct Case {
    std::string label;
    CellRecord cell;
    Flags pbc;
    std::vector<double> xyz;
    std::vector<bool> mask;  // empty: every atom
    double cutoff;
};

// For example, flags {true, false, true} give "TFT".
std::string flags_text(const Flags& p) {
    std::string s;
    for (bool b : p) s += b ? 'T' : 'F';
    return s;
}

// Width of the periodic lattice across row a: |det| / |b x c| in a basis
// whose open rows are the test's own unit normals.
std::array<double, 3> periodic_widths(const Case& c) {
    double H[3][3];
    for (int a = 0; a < 3; ++a)
        for (int x = 0; x < 3; ++x) H[a][x] = c.cell.H[3 * a + x];
    // Gram-Schmidt of the open rows against the periodic ones.
    std::vector<std::array<double, 3>> basis;
    // Removes from `v` its components along the basis built so far, then normalises what is left.
    // The result is appended, and true returned, only if its length is above 1e-9.
    auto push = [&](const double* v) {
        double r[3] = {v[0], v[1], v[2]};
        for (auto& b : basis) {
            const double p = dot3(r, b.data());
            for (int x = 0; x < 3; ++x) r[x] -= p * b[x];
        }
        const double len = std::sqrt(dot3(r, r));
        if (len > 1e-9) basis.push_back({r[0] / len, r[1] / len, r[2] / len});
        return len > 1e-9;
    };
    // Periodic rows enter the basis first. Only the open rows are overwritten in H.
    for (int a = 0; a < 3; ++a)
        if (c.pbc[a]) push(H[a]);
    // Each open row becomes the first coordinate axis that still has a part outside the span,
    // after orthogonalising. For example, a slab with periodic rows along x and y gets (0, 0, 1)
    // as its open row. This holds even when the open row was zero.
    for (int a = 0; a < 3; ++a) {
        if (c.pbc[a]) continue;
        for (int t = 0; t < 3; ++t) {
            double e[3] = {0, 0, 0};
            e[t] = 1;
            const std::size_t before = basis.size();
            if (push(e)) {
                for (int x = 0; x < 3; ++x) H[a][x] = basis[before][x];
                break;
            }
        }
    }
    std::array<double, 3> w{};
    for (int a = 0; a < 3; ++a) {
        double n[3];
        cross3(H[(a + 1) % 3], H[(a + 2) % 3], n);
        // The width across row a is the volume over the area of the other two rows, which is the
        // distance between the lattice planes they span. The widths of open rows are computed but
        // never used, because their reach is 0.
        w[a] = std::abs(dot3(H[a], n)) / std::sqrt(dot3(n, n));
    }
    return w;
}

// Every (i, j, S) with |r_j - r_i + S.H| < cutoff, S zero along open rows.
std::vector<std::pair<Key, double>> brute_pairs(const Case& c) {
    const std::size_t n = c.xyz.size() / 3;
    const auto w = periodic_widths(c);
    // Fractional reach of the positions themselves: their spread along each
    // periodic row is at most their spread in space over the width.
    double spread = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double d[3];
            for (int x = 0; x < 3; ++x) d[x] = c.xyz[3 * j + x] - c.xyz[3 * i + x];
            spread = std::max(spread, std::sqrt(dot3(d, d)));
        }
    int reach[3];
    // The reach is the number of images to try along each periodic row. For example, with w = 6,
    // cutoff 3.7 and spread 20, it is ceil(23.7/6) + 1 = 5, so shifts run from -5 to 5. Open rows
    // get reach 0, so their shift component is always 0.
    for (int a = 0; a < 3; ++a) reach[a] = c.pbc[a] ? static_cast<int>(std::ceil((c.cutoff + spread) / w[a])) + 1 : 0;
    std::vector<std::pair<Key, double>> out;
    auto selected = [&](std::size_t i) { return c.mask.empty() || c.mask[i]; };
    for (std::size_t i = 0; i < n; ++i) {
        if (!selected(i)) continue;
        for (std::size_t j = 0; j < n; ++j) {
            if (!selected(j)) continue;
            for (int sa = -reach[0]; sa <= reach[0]; ++sa)
                for (int sb = -reach[1]; sb <= reach[1]; ++sb)
                    for (int sc = -reach[2]; sc <= reach[2]; ++sc) {
                        // Only the zero shift of an atom with itself is skipped. An atom within
                        // the cutoff of its own periodic image is a record.
                        if (i == j && sa == 0 && sb == 0 && sc == 0) continue;
                        double d2 = 0;
                        for (int x = 0; x < 3; ++x) {
                            const double d = c.xyz[3 * j + x] - c.xyz[3 * i + x] + sa * c.cell.H[x] +
                                             sb * c.cell.H[3 + x] + sc * c.cell.H[6 + x];
                            d2 += d * d;
                        }
                        // The comparison is strict: a pair exactly at the cutoff is left out.
                        if (d2 < c.cutoff * c.cutoff) out.push_back({Key(i, j, sa, sb, sc), d2});
                    }
        }
    }
    return out;
}

// One orientation of each pair, the same for (i, j, S) and (j, i, -S).
Key canonical(const Key& k) {
    const auto [i, j, a, b, c] = k;
    const Key flipped(j, i, -a, -b, -c);
    // Tuples compare lexicographically. For example, (3, 1, 0, 1, 0) and (1, 3, 0, -1, 0) both map
    // to the second one.
    return std::min(k, flipped);
}

std::vector<std::pair<Key, double>> sorted(std::vector<std::pair<Key, double>> v, bool half) {
    if (half)
        for (auto& r : v) r.first = canonical(r.first);
    std::sort(v.begin(), v.end());
    // In a half list both orientations now share a key. `unique` compares keys only, so one record
    // per pair survives even if the two distances differ in the last bit.
    if (half) v.erase(std::unique(v.begin(), v.end(), [](auto& x, auto& y) { return x.first == y.first; }), v.end());
    return v;
}

void expect_same(const std::vector<std::pair<Key, double>>& want, const std::vector<std::pair<Key, double>>& got,
                 const std::string& label) {
    ASSERT_EQ(want.size(), got.size()) << label;
    for (std::size_t r = 0; r < want.size(); ++r) {
        ASSERT_EQ(want[r].first, got[r].first) << label << " record " << r;
        // Keys must match exactly. Distances may differ by 1e-9 relative, with a floor for values
        // near zero.
        ASSERT_NEAR(want[r].second, got[r].second, 1e-9 * (1 + want[r].second)) << label;
    }
}

// Converts column storage (i, j, three shift components per record, dist2) into keyed records that
// `sorted` and `expect_same` can use.
std::vector<std::pair<Key, double>> records_of(const PairColumns& c) {
    std::vector<std::pair<Key, double>> v;
    for (std::size_t k = 0; k < c.size(); ++k)
        v.push_back({Key(c.i[k], c.j[k], c.S[3 * k], c.S[3 * k + 1], c.S[3 * k + 2]), c.dist2[k]});
    return v;
}

// Random cases: a cell with periodic rows that may be tilted, open rows
// zero, tilted or a plain row, atoms spread over a few cells along periodic
// rows and far outside along open ones.
std::vector<Case> random_cases() {
    // There are 8 flag combinations times 6 variants, 48 cases in all. Variant 0 is plain, odd
    // variants are tilted, 2 and 3 zero their open rows, 3 also has a mask, 4 is tiny and 5 places
    // atoms far away.
    std::vector<Case> cases;
    std::mt19937_64 rng(1414);
    std::uniform_real_distribution<double> u(0, 1);
    int serial = 0;
    for (int bits = 0; bits < 8; ++bits) {
        for (int variant = 0; variant < 6; ++variant) {
            Case c;
            c.pbc = {bool(bits & 1), bool(bits & 2), bool(bits & 4)};
            const bool tilted = variant % 2 == 1;
            // Tiny cells have edges of about 1.3, 9 atoms and a cutoff of 2.9, which reaches past
            // two widths of the cell.
            const bool tiny = variant == 4;          // many images along periodic rows
            const bool zero_open_rows = variant == 2 || variant == 3;
            const double len = tiny ? 1.3 : 6.0;
            double H[9] = {len, 0, 0, 0, len * 1.1, 0, 0, 0, len * 0.9};
            if (tilted) {
                H[3] = 0.4 * len;
                H[6] = -0.3 * len;
                H[7] = 0.5 * len;
            }
            for (int a = 0; a < 3; ++a)
                if (!c.pbc[a] && zero_open_rows) H[3 * a] = H[3 * a + 1] = H[3 * a + 2] = 0;
            std::copy(H, H + 9, c.cell.H);
            c.cell.origin[0] = 0.7;
            c.cell.origin[1] = -1.1;
            c.cell.origin[2] = 0.3;
            const std::size_t n = tiny ? 9 : 40;
            const double far = variant == 5 ? 1e4 : 0;
            for (std::size_t i = 0; i < n; ++i) {
                double r[3] = {0, 0, 0};
                for (int a = 0; a < 3; ++a) {
                    if (c.pbc[a]) {
                        // The fractional coordinate along a periodic row lies in [-1.5, 2.5).
                        const double s = -1.5 + 4 * u(rng);  // outside the cell too
                        for (int x = 0; x < 3; ++x) r[x] += s * H[3 * a + x];
                    } else {
                        // Along the axis's own direction, far away and spread.
                        r[a] += far + (u(rng) - 0.3) * 9.0;
                    }
                }
                for (int x = 0; x < 3; ++x) c.xyz.push_back(r[x] + c.cell.origin[x]);
            }
            if (variant == 3)
                for (std::size_t i = 0; i < n; ++i) c.mask.push_back(u(rng) < 0.6);
            c.cutoff = tiny ? 2.9 : 3.7;
            c.label = "pbc " + flags_text(c.pbc) + " variant " + std::to_string(variant) + " #" +
                      std::to_string(serial++);
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

// `SearchOptions::mask` is a span, and `std::vector<bool>` has no contiguous bool array. The mask
// is therefore copied into `flags`, which the caller owns and must keep alive while `o` is used.
SearchOptions options_of(const Case& c, std::unique_ptr<bool[]>& flags, bool half, ShiftsOf shifts) {
    SearchOptions o;
    o.pbc = c.pbc;
    o.half = half;
    o.shifts = shifts;
    if (!c.mask.empty()) {
        flags = std::make_unique<bool[]>(c.mask.size());
        for (std::size_t i = 0; i < c.mask.size(); ++i) flags[i] = c.mask[i];
        o.mask = std::span<const bool>(flags.get(), c.mask.size());
    }
    return o;
}

TEST(PeriodicityPerAxis, PairsEqualBruteForceWithShiftsOfTheGivenPositions) {
    for (const Case& c : random_cases()) {
        const auto brute = brute_pairs(c);
        for (const bool half : {false, true}) {
            std::unique_ptr<bool[]> flags;
            const SearchOptions o = options_of(c, flags, half, ShiftsOf::Given);
            const std::size_t n = c.xyz.size() / 3;
            auto got = pairs_within_columns(c.xyz.data(), n, c.cell, c.cutoff, o);
            ASSERT_TRUE(got.ok()) << c.label << ": " << message(got.error());
            const std::string label = c.label + (half ? " half" : " full");
            expect_same(sorted(brute, half), sorted(records_of(*got), half), label);
            // In the half case, the count must equal the list length. In the full case, the length
            // is compared with the brute force list, which holds both orientations.
            if (half) {
                auto counted = count_pairs(c.xyz.data(), n, c.cell, c.cutoff, o);
                ASSERT_TRUE(counted.ok());
                EXPECT_EQ(*counted, got->size()) << label;
            } else {
                EXPECT_EQ(got->size(), brute.size()) << label;
            }
        }
    }
}

// Wrapped shifts refer to the positions folded along the periodic rows of
// the caller's (completed) cell: the test folds them itself.
TEST(PeriodicityPerAxis, WrappedShiftsReferToPositionsFoldedAlongPeriodicRows) {
    for (const Case& c : random_cases()) {
        std::unique_ptr<bool[]> flags;
        const SearchOptions o = options_of(c, flags, false, ShiftsOf::Wrapped);
        const std::size_t n = c.xyz.size() / 3;
        auto got = pairs_within_columns(c.xyz.data(), n, c.cell, c.cutoff, o);
        ASSERT_TRUE(got.ok()) << c.label;
        // Folding uses the completed cell, in which open rows are filled in, but folds along
        // periodic rows only. The floor puts each fractional coordinate along those rows into [0,
        // 1).
        auto completed = prepare(complete_cell(c.cell, c.pbc));
        ASSERT_TRUE(completed.ok()) << c.label;
        std::vector<double> folded(c.xyz);
        for (std::size_t i = 0; i < n; ++i) {
            double s[3];
            fractional(*completed, &c.xyz[3 * i], s);
            for (int a = 0; a < 3; ++a) {
                if (!c.pbc[a]) continue;
                const double k = std::floor(s[a]);
                for (int x = 0; x < 3; ++x) folded[3 * i + x] -= k * completed->H[a][x];
            }
        }
        ASSERT_EQ(got->size(), brute_pairs(c).size()) << c.label;
        for (std::size_t r = 0; r < got->size(); ++r) {
            const auto i = got->i[r], j = got->j[r];
            const std::int32_t* S = &got->S[3 * r];
            double d2 = 0;
            for (int x = 0; x < 3; ++x) {
                // The shifts are applied to the caller's own rows. Since S is 0 along open rows,
                // as checked below, those rows do not enter the distance.
                const double d = folded[3 * j + x] - folded[3 * i + x] + S[0] * c.cell.H[x] +
                                 S[1] * c.cell.H[3 + x] + S[2] * c.cell.H[6 + x];
                d2 += d * d;
            }
            ASSERT_NEAR(d2, got->dist2[r], 1e-8 * (1 + d2)) << c.label << " record " << r;
            for (int a = 0; a < 3; ++a)
                if (!c.pbc[a]) ASSERT_EQ(S[a], 0) << c.label;
        }
    }
}

// The fully periodic search with wrapped shifts is the old one, record for
// record: that of the C entry point without periodicity flags, which the
// search may write straight into the caller's columns.
TEST(PeriodicityPerAxis, FullyPeriodicWrappedIsTheOldSearch) {
    for (const Case& c : random_cases()) {
        // Only the 6 cases with all three flags set take part.
        if (!(c.pbc[0] && c.pbc[1] && c.pbc[2])) continue;
        std::unique_ptr<bool[]> flags;
        const SearchOptions o = options_of(c, flags, true, ShiftsOf::Wrapped);
        const std::size_t n = c.xyz.size() / 3;
        std::vector<std::int32_t> ints;
        for (bool b : c.mask) ints.push_back(b);
        // The C entry point takes the nine row values followed by the origin, 12 numbers in all.
        double cell[12];
        std::copy(c.cell.H, c.cell.H + 9, cell);
        std::copy(c.cell.origin, c.cell.origin + 3, cell + 9);
        const std::int32_t* mask = c.mask.empty() ? nullptr : ints.data();
        std::size_t count = 0;
        // The first call passes no output buffers and a capacity of 0, and returns only the record
        // count. The second call fills buffers of that size.
        ASSERT_EQ(nx_pairs_within(c.xyz.data(), n, cell, c.cutoff, mask, 0.0, 1, nullptr, nullptr, nullptr,
                                  nullptr, 0, &count),
                  0)
            << c.label << ": " << nx_last_error();
        std::vector<std::int32_t> i(count), j(count), S(3 * count);
        std::vector<double> d2(count);
        std::size_t written = 0;
        ASSERT_EQ(nx_pairs_within(c.xyz.data(), n, cell, c.cutoff, mask, 0.0, 1, i.data(), j.data(), S.data(),
                                  d2.data(), count, &written),
                  0)
            << c.label << ": " << nx_last_error();
        auto now = pairs_within_columns(c.xyz.data(), n, c.cell, c.cutoff, o);
        ASSERT_TRUE(now.ok());
        ASSERT_EQ(written, now->size()) << c.label;
        // The columns are compared element by element without sorting, so the order must be
        // identical.
        EXPECT_TRUE(std::equal(i.begin(), i.end(), now->i.begin())) << c.label;
        EXPECT_TRUE(std::equal(j.begin(), j.end(), now->j.begin())) << c.label;
        EXPECT_TRUE(std::equal(S.begin(), S.end(), now->S.begin())) << c.label;
        EXPECT_TRUE(std::equal(d2.begin(), d2.end(), now->dist2.begin())) << c.label;
    }
}

// k nearest under the minimum image along periodic rows only.
std::vector<std::pair<double, std::int32_t>> brute_row(const Case& c, std::size_t i) {
    const std::size_t n = c.xyz.size() / 3;
    const auto w = periodic_widths(c);
    double spread = 0;
    for (std::size_t j = 0; j < n; ++j) {
        double d[3];
        for (int x = 0; x < 3; ++x) d[x] = c.xyz[3 * j + x] - c.xyz[3 * i + x];
        spread = std::max(spread, std::sqrt(dot3(d, d)));
    }
    int reach[3];
    // Images are tried two cells beyond the largest distance from atom i along each periodic row.
    // Open rows keep reach 0.
    for (int a = 0; a < 3; ++a) reach[a] = c.pbc[a] ? static_cast<int>(std::ceil(spread / w[a])) + 2 : 0;
    std::vector<std::pair<double, std::int32_t>> row;
    for (std::size_t j = 0; j < n; ++j) {
        if (j == i || !(c.mask.empty() || c.mask[j])) continue;
        double best = INFINITY;
        for (int sa = -reach[0]; sa <= reach[0]; ++sa)
            for (int sb = -reach[1]; sb <= reach[1]; ++sb)
                for (int sc = -reach[2]; sc <= reach[2]; ++sc) {
                    double d2 = 0;
                    for (int x = 0; x < 3; ++x) {
                        const double d = c.xyz[3 * j + x] - c.xyz[3 * i + x] + sa * c.cell.H[x] +
                                         sb * c.cell.H[3 + x] + sc * c.cell.H[6 + x];
                        d2 += d * d;
                    }
                    best = std::min(best, d2);
                }
        // The distance kept for each atom is its nearest image. Sorting the (d2, j) pairs breaks
        // ties by the lower index.
        row.push_back({best, static_cast<std::int32_t>(j)});
    }
    std::sort(row.begin(), row.end());
    return row;
}

TEST(PeriodicityPerAxis, KNearestEqualsBruteForce) {
    for (const Case& c : random_cases()) {
        const std::size_t n = c.xyz.size() / 3;
        // k = n + 2 asks for more neighbours than exist, so the trailing slots must hold -1.
        for (const std::size_t k : {std::size_t{1}, std::size_t{7}, n + 2}) {
            std::unique_ptr<bool[]> flags;
            const SearchOptions o = options_of(c, flags, false, ShiftsOf::Given);
            // The buffers start at 99, so a slot the search never wrote fails the checks below.
            std::vector<std::int32_t> out(n * k, 99);
            std::vector<double> d2(n * k, 99);
            const auto err = knearest_into_many(c.xyz, n, 1, c.cell, k, o, out, std::span<double>(d2));
            ASSERT_FALSE(err) << c.label << ": " << message(*err);
            for (std::size_t i = 0; i < n; ++i) {
                const bool selected = c.mask.empty() || c.mask[i];
                // An atom outside the mask expects an empty row, so every one of its slots must be
                // -1.
                const auto want = selected ? brute_row(c, i) : std::vector<std::pair<double, std::int32_t>>{};
                for (std::size_t s = 0; s < k; ++s) {
                    const std::string where = c.label + " k " + std::to_string(k) + " atom " + std::to_string(i);
                    if (s < want.size()) {
                        ASSERT_EQ(out[i * k + s], want[s].second) << where;
                        ASSERT_NEAR(d2[i * k + s], want[s].first, 1e-9 * (1 + want[s].first)) << where;
                    } else {
                        ASSERT_EQ(out[i * k + s], -1) << where;
                    }
                }
            }
        }
    }
}

// The C entry points: a molecule in an all-zero cell, far from the origin,
// and the same search with several frames.
TEST(PeriodicityPerAxis, CEntryPointsTakeAMoleculeInAZeroCell) {
    // Four atoms near x = 1e5. The distances are 0-1 1.0, 0-2 1.5, 1-2 about 1.80, 0-3 3.0, 1-3
    // about 3.16 and 2-3 about 3.35, so a cutoff of 2 keeps three pairs.
    const double xyz[] = {1e5, 0, 0, 1e5 + 1.0, 0, 0, 1e5, 1.5, 0, 1e5, 0, 3.0};
    const double cell[12] = {};
    const int32_t open[3] = {0, 0, 0};
    size_t count = 0;
    ASSERT_EQ(nx_pairs_within_pbc(xyz, 4, cell, open, 2.0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 0,
                                  &count),
              0)
        << nx_last_error();
    // 0-1 (1.0), 0-2 (1.5), 1-2 (1.80): both directions.
    EXPECT_EQ(count, 6u);
    std::vector<int32_t> i(count), j(count), S(3 * count, 7);
    std::vector<double> d2(count);
    size_t written = 0;
    ASSERT_EQ(nx_pairs_within_pbc(xyz, 4, cell, open, 2.0, nullptr, 0, 1, i.data(), j.data(), S.data(), d2.data(),
                                  count, &written),
              0);
    // With the argument before the buffers set to 1, only 3 records are written, one per pair,
    // into buffers sized for the 6-record count.
    EXPECT_EQ(written, 3u);
    for (size_t r = 0; r < 3 * written; ++r) EXPECT_EQ(S[r], 0);
    // The old entry point still refuses that cell.
    EXPECT_EQ(nx_pairs_within(xyz, 4, cell, 2.0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, &count), 1);

    // Each frame's rows hold 4 atoms times k = 2 slots, so atom a's nearest neighbour in frame f
    // is at f*8 + 2*a. Index 6 is therefore atom 3's nearest, atom 0 at distance 3.
    int32_t rows[4 * 2 * 2];
    double rows_d2[4 * 2 * 2];
    double frames[24];
    std::copy(xyz, xyz + 12, frames);
    std::copy(xyz, xyz + 12, frames + 12);
    ASSERT_EQ(nx_knearest_pbc(frames, 4, 2, cell, open, 2, nullptr, rows, rows_d2, 0), 0) << nx_last_error();
    for (int f = 0; f < 2; ++f) {
        EXPECT_EQ(rows[f * 8 + 0], 1);
        EXPECT_NEAR(rows_d2[f * 8 + 0], 1.0, 1e-9);
        EXPECT_EQ(rows[f * 8 + 6], 0) << "atom 3 is nearest to atom 0";
        EXPECT_NEAR(rows_d2[f * 8 + 6], 9.0, 1e-9);
    }
    // A periodic row that is zero is an error, and nothing is written.
    const int32_t slab[3] = {1, 1, 0};
    int32_t untouched[8];
    std::fill(untouched, untouched + 8, 5);
    EXPECT_EQ(nx_knearest_pbc(xyz, 4, 1, cell, slab, 2, nullptr, untouched, nullptr, 0), 1);
    EXPECT_STREQ(nx_last_error(), "singular or non-positive cell");
    EXPECT_EQ(untouched[0], 5);
}

// A slab written with a tilted third row and atoms far above it: S along
// the open row is 0 and the result does not depend on that row.
TEST(PeriodicityPerAxis, OpenRowDoesNotChangeTheRecords) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> xyz;
    for (int i = 0; i < 60; ++i) {
        xyz.push_back(8 * u(rng));
        xyz.push_back(8 * u(rng));
        // Half of the atoms are 500 above the others along the open z axis.
        xyz.push_back(i < 30 ? 12 * u(rng) : 500 + 12 * u(rng));
    }
    std::vector<std::vector<Key>> lists;
    for (const double third : {0.0, 1.0, 30.0}) {
        // Row c is (3t, 0, t). It is zero for t = 0 and tilted along x otherwise, which changes
        // only the open row.
        CellRecord cell{{8, 0, 0, 0, 8, 0, 3 * third, 0, third}, {0, 0, 0}};
        SearchOptions o;
        o.pbc = {true, true, false};
        o.shifts = ShiftsOf::Given;
        auto got = pairs_within_columns(xyz.data(), 60, cell, 4.5, o);
        ASSERT_TRUE(got.ok());
        std::vector<Key> keys;
        for (const auto& r : sorted(records_of(*got), false)) keys.push_back(r.first);
        lists.push_back(keys);
    }
    EXPECT_EQ(lists[0], lists[1]);
    EXPECT_EQ(lists[0], lists[2]);
}

}  // namespace
