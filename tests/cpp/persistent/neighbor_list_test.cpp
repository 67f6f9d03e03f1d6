// The neighbour list with a skin must answer every step as a fresh search
// does, and search again exactly when it has to.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "nexel.h"
#include "persistent/neighbor_list.hpp"
#include "pairs/kernels.hpp"
#include "runtime/parallel.hpp"

namespace {

using nexel::NeighborList;

std::string last() { return nx_last_error() ? nx_last_error() : "<none>"; }

struct Record {
    int32_t i, j, S[3];
    double d2;
    std::array<double, 3> D;
    auto key() const { return std::make_tuple(i, j, S[0], S[1], S[2]); }
};

// What a list holds now, as records, through columns of the given index
// type: 32-bit as C reads them, 64-bit (with distances too) as Python does.
template <class Index = int32_t>
std::vector<Record> records(const NeighborList& l) {
    const std::size_t m = l.size();
    std::vector<Index> i(m), j(m), S(3 * m);
    std::vector<double> d2(m), d(m), D(3 * m);
    NeighborList::Columns<Index> columns;
    columns.i = i.data();
    columns.j = j.data();
    columns.S = S.data();
    columns.dist2 = d2.data();
    if constexpr (sizeof(Index) == 8) columns.distance = d.data();
    columns.D = D.data();
    l.write(columns);
    std::vector<Record> out(m);
    for (std::size_t r = 0; r < m; ++r) {
        out[r].i = static_cast<int32_t>(i[r]);
        out[r].j = static_cast<int32_t>(j[r]);
        for (int k = 0; k < 3; ++k) {
            out[r].S[k] = static_cast<int32_t>(S[3 * r + k]);
            out[r].D[k] = D[3 * r + k];
        }
        out[r].d2 = d2[r];
        if constexpr (sizeof(Index) == 8) EXPECT_EQ(d[r], std::sqrt(d2[r])) << "record " << r;
    }
    return out;
}

void expect_same_bits(const std::vector<Record>& got, const std::vector<Record>& want, const std::string& where) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t r = 0; r < got.size(); ++r) {
        ASSERT_EQ(got[r].key(), want[r].key()) << where << " record " << r;
        ASSERT_EQ(got[r].d2, want[r].d2) << where << " record " << r;
        ASSERT_EQ(got[r].D, want[r].D) << where << " record " << r;
    }
}

// s = d * inv for the periodic rows, through the cofactors of the cell with
// its open rows replaced by normal directions.
void inverse_rows(const double* cell, const std::array<bool, 3>& periodic, double inv[3][3]) {
    // Inverse of the periodic rows through the cofactors of a cell whose
    // open rows are replaced by their normal directions.
    double H[3][3];
    for (int k = 0; k < 3; ++k)
        for (int x = 0; x < 3; ++x) H[k][x] = cell[3 * k + x];
    for (int k = 0; k < 3; ++k)
        if (!periodic[k]) {
            const double* a = H[(k + 1) % 3];
            const double* b = H[(k + 2) % 3];
            double nrm[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
            for (int x = 0; x < 3; ++x) H[k][x] = nrm[x];
        }
    const double det = H[0][0] * (H[1][1] * H[2][2] - H[1][2] * H[2][1]) -
                       H[0][1] * (H[1][0] * H[2][2] - H[1][2] * H[2][0]) +
                       H[0][2] * (H[1][0] * H[2][1] - H[1][1] * H[2][0]);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv[r][c] = (H[r1][c1] * H[r2][c2] - H[r1][c2] * H[r2][c1]) / det;
        }
}

// Every image within the cutoff, from the positions as given, by trying
// every atom and every shift near the pair's own: written plainly.
std::vector<Record> brute_force(const std::vector<double>& xyz, const double* cell, double cutoff, bool half,
                                const std::array<bool, 3>& periodic) {
    const std::size_t n = xyz.size() / 3;
    double inv[3][3];
    inverse_rows(cell, periodic, inv);
    std::vector<Record> out;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            int lo[3], hi[3];
            for (int k = 0; k < 3; ++k) {
                double s = 0;
                for (int x = 0; x < 3; ++x) s += (xyz[3 * j + x] - xyz[3 * i + x]) * inv[x][k];
                const int centre = periodic[k] ? -static_cast<int>(std::lround(s)) : 0;
                lo[k] = periodic[k] ? centre - 3 : 0;
                hi[k] = periodic[k] ? centre + 3 : 0;
            }
            for (int a = lo[0]; a <= hi[0]; ++a)
                for (int b = lo[1]; b <= hi[1]; ++b)
                    for (int c = lo[2]; c <= hi[2]; ++c) {
                        if (i == j && a == 0 && b == 0 && c == 0) continue;
                        const int S[3] = {a, b, c};
                        std::array<double, 3> D{};
                        for (int x = 0; x < 3; ++x) {
                            D[x] = xyz[3 * j + x] - xyz[3 * i + x];
                            for (int k = 0; k < 3; ++k)
                                if (periodic[k]) D[x] += S[k] * cell[3 * k + x];
                        }
                        const double d2 = D[0] * D[0] + D[1] * D[1] + D[2] * D[2];
                        if (d2 >= cutoff * cutoff) continue;
                        if (half) {
                            if (i > j) continue;
                            if (i == j && !(a > 0 || (a == 0 && (b > 0 || (b == 0 && c > 0))))) continue;
                        }
                        out.push_back(Record{static_cast<int32_t>(i), static_cast<int32_t>(j), {a, b, c}, d2, D});
                    }
        }
    std::sort(out.begin(), out.end(), [](const Record& x, const Record& y) { return x.key() < y.key(); });
    return out;
}

void expect_matches_oracle(const std::vector<Record>& got, const std::vector<Record>& want, const std::string& where) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t r = 0; r < got.size(); ++r) {
        ASSERT_EQ(got[r].key(), want[r].key()) << where << " record " << r;
        ASSERT_NEAR(got[r].d2, want[r].d2, 1e-9) << where;
    }
}

NeighborList make(double cutoff, double skin, bool half, std::array<bool, 3> periodic) {
    auto l = NeighborList::create({cutoff, skin, half, periodic});
    EXPECT_TRUE(l.ok());
    return std::move(*l);
}

// A fresh list's answer for these positions.
std::vector<Record> fresh(const std::vector<double>& xyz, const double* cell, double cutoff, bool half,
                          std::array<bool, 3> periodic) {
    auto l = make(cutoff, 0.0, half, periodic);
    auto done = l.update(xyz.data(), xyz.size() / 3, cell);
    EXPECT_TRUE(done.ok());
    return records(l);
}

// Written independently of the list: whether some atom moved more than
// skin/2 since `built`, less whole rows along periodic axes.
bool must_rebuild(const std::vector<double>& xyz, const std::vector<double>& built, const double* cell,
                  double skin, const std::array<bool, 3>& periodic) {
    double inv[3][3];
    inverse_rows(cell, periodic, inv);
    for (std::size_t a = 0; a < xyz.size() / 3; ++a) {
        double d[3];
        for (int x = 0; x < 3; ++x) d[x] = xyz[3 * a + x] - built[3 * a + x];
        double m2 = 0;
        double rows[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k)
            if (periodic[k]) rows[k] = std::nearbyint(d[0] * inv[0][k] + d[1] * inv[1][k] + d[2] * inv[2][k]);
        for (int x = 0; x < 3; ++x) {
            const double m = d[x] - rows[0] * cell[x] - rows[1] * cell[3 + x] - rows[2] * cell[6 + x];
            m2 += m * m;
        }
        if (m2 > skin * skin / 4) return true;
    }
    return false;
}

struct WalkCase {
    const char* name;
    std::array<double, 12> cell;
    std::array<bool, 3> periodic;
    bool half;
};

class RandomWalk : public ::testing::TestWithParam<WalkCase> {};

// 1000 steps of small moves; now and then an atom is put back by whole rows
// (as an MD code wraps its atoms), jumps far, or the cell changes a little.
// Every step equals a fresh search, and searches happen exactly when needed.
TEST_P(RandomWalk, EveryStepEqualsAFreshSearch) {
    const WalkCase& wc = GetParam();
    const double cutoff = 2.5, skin = 0.6;
    const std::size_t n = 24;
    std::array<double, 12> cell = wc.cell;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> xyz(3 * n);
    for (std::size_t a = 0; a < n; ++a)
        for (int x = 0; x < 3; ++x) {
            const double s0 = u(rng), s1 = u(rng), s2 = u(rng);
            xyz[3 * a + x] = s0 * cell[x] + s1 * cell[3 + x] + s2 * cell[6 + x];
        }
    auto list = make(cutoff, skin, wc.half, wc.periodic);
    std::vector<double> built;
    int searches = 0, wraps = 0, jumps = 0;
    for (int step = 0; step < 1000; ++step) {
        bool cell_changed = false;
        if (step > 0) {
            for (auto& v : xyz) v += 0.04 * (u(rng) - 0.5);
            const std::size_t a = static_cast<std::size_t>(u(rng) * n);
            const double pick = u(rng);
            if (pick < 0.2) {
                const int k = static_cast<int>(u(rng) * 3);
                if (wc.periodic[k]) {
                    const double sign = u(rng) < 0.5 ? -1 : 1;
                    for (int x = 0; x < 3; ++x) xyz[3 * a + x] += sign * cell[3 * k + x];
                    ++wraps;
                }
            } else if (pick < 0.23) {
                for (int x = 0; x < 3; ++x) xyz[3 * a + x] += 1.5 * (u(rng) - 0.5);
                ++jumps;
            }
            if (step % 250 == 0) {
                cell[0] *= 1.0 + 1e-12;
                cell_changed = true;
            }
        }
        const bool expected = step == 0 || cell_changed || must_rebuild(xyz, built, cell.data(), skin, wc.periodic);
        auto done = list.update(xyz.data(), n, cell.data());
        ASSERT_TRUE(done.ok()) << done.error().text;
        ASSERT_EQ(*done, expected) << "step " << step;
        if (*done) {
            built = xyz;
            ++searches;
        }
        const auto got = records(list);
        expect_same_bits(got, fresh(xyz, cell.data(), cutoff, wc.half, wc.periodic),
                         std::string(wc.name) + " step " + std::to_string(step));
        if (step % 50 == 0)
            expect_matches_oracle(got, brute_force(xyz, cell.data(), cutoff, wc.half, wc.periodic),
                                  std::string(wc.name) + " oracle step " + std::to_string(step));
    }
    // The walk exercised both paths.
    EXPECT_GT(searches, 10);
    EXPECT_LT(searches, 900);
    EXPECT_GT(wraps, 20);
    EXPECT_GT(jumps, 5);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, RandomWalk,
    ::testing::Values(WalkCase{"box", {7, 0, 0, 0, 7, 0, 0, 0, 7, 0, 0, 0}, {true, true, true}, false},
                      WalkCase{"box_half", {7, 0, 0, 0, 7, 0, 0, 0, 7, 0, 0, 0}, {true, true, true}, true},
                      WalkCase{"triclinic", {7, 0, 0, 2.5, 6.5, 0, 1.5, -2, 6.8, 0, 0, 0}, {true, true, true}, false},
                      WalkCase{"triclinic_half", {7, 0, 0, 2.5, 6.5, 0, 1.5, -2, 6.8, 0.3, 0.1, 0}, {true, true, true}, true},
                      WalkCase{"slab", {7, 0, 0, 1.0, 6.5, 0, 0, 0, 6, 0, 0, 0}, {true, true, false}, false},
                      WalkCase{"slab_half", {7, 0, 0, 1.0, 6.5, 0, 0, 0, 6, 0, 0, 0}, {true, true, false}, true}),
    [](const auto& info) { return std::string(info.param.name); });

const double kBox10[12] = {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0};

// Two atoms each moving exactly skin/2 toward each other: no search, and the
// answer is still a fresh search's, both for a pair that lands exactly on the
// cutoff (left out) and one that lands just inside it (kept).
TEST(NeighborList, AtomsMovingExactlyHalfTheSkin) {
    const double cutoff = 2.0, skin = 0.5;
    for (double start : {3.5, 3.4375, 3.5 + 1.0 / 1024}) {
        std::vector<double> xyz = {1.0, 5, 5, start, 5, 5};
        auto list = make(cutoff, skin, false, {true, true, true});
        ASSERT_TRUE(*list.update(xyz.data(), 2, kBox10));
        xyz[0] += 0.25;
        xyz[3] -= 0.25;
        auto done = list.update(xyz.data(), 2, kBox10);
        ASSERT_TRUE(done.ok());
        EXPECT_FALSE(*done) << start;
        expect_same_bits(records(list), fresh(xyz, kBox10, cutoff, false, {true, true, true}), "exact half skin");
        EXPECT_EQ(list.size(), start == 3.4375 ? 2u : 0u) << start;
        // One ulp more than skin/2 searches again.
        xyz[0] = std::nextafter(xyz[0], 10.0);
        done = list.update(xyz.data(), 2, kBox10);
        EXPECT_TRUE(*done);
    }
}

// Any change of the cell searches again, even one that moves nothing.
TEST(NeighborList, CellChangeSearches) {
    std::vector<double> xyz = {1, 1, 1, 2, 2, 2, 9, 9, 9};
    auto list = make(3.0, 1.0, false, {true, true, true});
    double cell[12];
    std::copy(kBox10, kBox10 + 12, cell);
    EXPECT_TRUE(*list.update(xyz.data(), 3, cell));
    EXPECT_FALSE(*list.update(xyz.data(), 3, cell));
    cell[4] = std::nextafter(10.0, 11.0);
    EXPECT_TRUE(*list.update(xyz.data(), 3, cell));
    cell[9] = 0.5;  // the origin is part of the cell
    EXPECT_TRUE(*list.update(xyz.data(), 3, cell));
    EXPECT_FALSE(*list.update(xyz.data(), 3, cell));
    // A different atom count searches too.
    EXPECT_TRUE(*list.update(xyz.data(), 2, cell));
}

TEST(NeighborList, RefusesBadInput) {
    for (auto [c, s] : {std::pair{0.0, 0.0}, {-1.0, 0.0}, {NAN, 0.0}, {INFINITY, 0.0}, {1.0, -0.1},
                        {1.0, NAN}, {1.0, INFINITY}, {1e308, 1e308}})
        EXPECT_FALSE(NeighborList::create({c, s, false, {true, true, true}}).ok()) << c << " " << s;
    auto list = make(2.0, 0.5, false, {true, true, true});
    std::vector<double> xyz = {1, 1, 1, 2, 2, 2};
    const double flat[12] = {10, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0};
    xyz[5] = 2;
    EXPECT_FALSE(list.update(xyz.data(), 2, flat).ok());
    // The same flat cell is fine for a slab, whose third row is not used.
    auto slab = make(2.0, 0.5, false, {true, true, false});
    EXPECT_TRUE(slab.update(xyz.data(), 2, flat).ok());
    EXPECT_EQ(slab.size(), 2u);
    // A failed update leaves an empty list that searches next time.
    ASSERT_TRUE(*list.update(xyz.data(), 2, kBox10));
    EXPECT_FALSE(list.update(xyz.data(), 2, flat).ok());
    EXPECT_EQ(list.size(), 0u);
    EXPECT_TRUE(*list.update(xyz.data(), 2, kBox10));
    EXPECT_EQ(list.size(), 2u);
}

// An atom with a NaN or infinite coordinate is nobody's neighbour; it may
// stay so without a search, but becoming finite (or not) searches.
TEST(NeighborList, NonFiniteAtomsAreLeftOut) {
    std::vector<double> xyz = {1, 1, 1, 2, 2, 2, NAN, 1.5, 1.5, 1.2, 1.2, INFINITY};
    auto list = make(2.0, 0.5, false, {true, true, false});
    ASSERT_TRUE(*list.update(xyz.data(), 4, kBox10));
    EXPECT_EQ(list.size(), 2u);
    xyz[0] += 0.1;
    EXPECT_FALSE(*list.update(xyz.data(), 4, kBox10));
    EXPECT_EQ(list.size(), 2u);
    xyz[6] = 1.5;
    EXPECT_TRUE(*list.update(xyz.data(), 4, kBox10));
    EXPECT_EQ(list.size(), 6u);
    xyz[6] = -INFINITY;
    EXPECT_TRUE(*list.update(xyz.data(), 4, kBox10));
    EXPECT_EQ(list.size(), 2u);
}

TEST(NeighborList, NoAtomsGiveAnEmptyList) {
    auto list = make(2.0, 0.5, true, {false, false, false});
    auto done = list.update(nullptr, 0, kBox10);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(list.size(), 0u);
}

// Atoms given many rows away from the cell: S is relative to the positions
// as given, as for a fresh search.
TEST(NeighborList, PositionsFarOutsideTheCell) {
    const double cell[12] = {5, 0, 0, 1, 5, 0, 0, 0, 5, 0, 0, 0};
    std::vector<double> xyz = {1, 1, 1, 1.5 + 40, 1.2 - 25, 1.1 + 15, 3, 3, 3};
    for (bool half : {false, true}) {
        auto list = make(2.0, 0.3, half, {true, true, true});
        ASSERT_TRUE(list.update(xyz.data(), 3, cell).ok());
        expect_matches_oracle(records(list), brute_force(xyz, cell, 2.0, half, {true, true, true}), "far");
    }
}

// Every image within the cutoff among the 27 around each pair's nearest,
// from the positions as given: enough when the cutoff is below half of
// every periodic width, and quick enough for a system of many blocks.
std::vector<Record> near_images(const std::vector<double>& xyz, const double* cell, double cutoff, bool half,
                                const std::array<bool, 3>& periodic) {
    const std::size_t n = xyz.size() / 3;
    double inv[3][3];
    inverse_rows(cell, periodic, inv);
    std::vector<Record> out;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = half ? i : 0; j < n; ++j) {
            int centre[3];
            for (int k = 0; k < 3; ++k) {
                double s = 0;
                for (int x = 0; x < 3; ++x) s += (xyz[3 * j + x] - xyz[3 * i + x]) * inv[x][k];
                centre[k] = periodic[k] ? -static_cast<int>(std::lround(s)) : 0;
            }
            for (int a = -1; a <= 1; ++a)
                for (int b = -1; b <= 1; ++b)
                    for (int c = -1; c <= 1; ++c) {
                        const int S[3] = {centre[0] + a, centre[1] + b, centre[2] + c};
                        if ((!periodic[0] && a) || (!periodic[1] && b) || (!periodic[2] && c)) continue;
                        if (i == j && !S[0] && !S[1] && !S[2]) continue;
                        if (half && i == j && !(S[0] > 0 || (S[0] == 0 && (S[1] > 0 || (S[1] == 0 && S[2] > 0)))))
                            continue;
                        std::array<double, 3> D{};
                        for (int x = 0; x < 3; ++x) {
                            D[x] = xyz[3 * j + x] - xyz[3 * i + x];
                            for (int k = 0; k < 3; ++k)
                                if (periodic[k]) D[x] += S[k] * cell[3 * k + x];
                        }
                        const double d2 = D[0] * D[0] + D[1] * D[1] + D[2] * D[2];
                        if (d2 < cutoff * cutoff)
                            out.push_back(Record{static_cast<int32_t>(i), static_cast<int32_t>(j), {S[0], S[1], S[2]}, d2, D});
                    }
        }
    std::sort(out.begin(), out.end(), [](const Record& x, const Record& y) { return x.key() < y.key(); });
    return out;
}

// Enough atoms for many blocks of the passes over the candidates, some of
// them spread over many cells, on one thread and on several: each step
// equals the independent search and is the same bits whatever the threads,
// through reuses with atoms put back by whole rows and searches.
TEST(NeighborList, ManyBlocksOnAnyThreads) {
    const double cell[12] = {16, 0, 0, 3, 15, 0, -2, 1.5, 17, 0, 0, 0};
    const std::array<bool, 3> periodic{true, true, true};
    const double cutoff = 3.0, skin = 0.4;
    const std::size_t n = 1200;
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> xyz(3 * n);
    for (std::size_t a = 0; a < n; ++a) {
        const double s[3] = {u(rng), u(rng), u(rng)};
        // One atom in ten given some rows away from the cell.
        const double rows = a % 10 == 0 ? std::floor(6 * u(rng)) - 3 : 0;
        for (int x = 0; x < 3; ++x) xyz[3 * a + x] = (s[0] + rows) * cell[x] + s[1] * cell[3 + x] + s[2] * cell[6 + x];
    }
    for (bool half : {false, true}) {
        auto one = make(cutoff, skin, half, periodic);
        auto many = make(cutoff, skin, half, periodic);
        auto walk = xyz;
        int reused = 0, searched = 0;
        for (int step = 0; step < 12; ++step) {
            if (step > 0) {
                for (auto& v : walk) v += 0.03 * (u(rng) - 0.5);
                // Some atoms wrapped back by a row; now and then one jumps far.
                for (std::size_t a = step; a < n; a += 37)
                    for (int x = 0; x < 3; ++x) walk[3 * a + x] += (step % 2 ? 1 : -1) * cell[3 * (step % 3) + x];
                if (step % 5 == 0) walk[3 * (step * 17 % n)] += 1.0;
            }
            auto a = nexel::parallel::with_threads(1, [&] { return one.update(walk.data(), n, cell); });
            auto b = nexel::parallel::with_threads(4, [&] { return many.update(walk.data(), n, cell); });
            ASSERT_TRUE(a.ok() && b.ok());
            ASSERT_EQ(*a, *b);
            (*a ? searched : reused) += 1;
            const auto got = nexel::parallel::with_threads(4, [&] { return records(many); });
            const std::string where = std::string(half ? "half" : "full") + " step " + std::to_string(step);
            expect_same_bits(got, records(one), where);
            expect_same_bits(got, fresh(walk, cell, cutoff, half, periodic), where + " fresh");
            if (step % 4 == 0 || step == 11)
                expect_matches_oracle(got, near_images(walk, cell, cutoff, half, periodic), where + " oracle");
        }
        EXPECT_GT(reused, 3);
        EXPECT_GT(searched, 1);
    }
}

// Atoms on a lattice, so that many pairs lie exactly at the cutoff, moved
// together by exact steps, then a little each, some of them put back by
// whole rows: the vector passes over
// the candidates (where the processor has them) and the scalar ones keep
// and write the same records, bit for bit, in 32-bit and 64-bit columns,
// and leave out every pair at exactly the cutoff.
TEST(NeighborList, VectorAndScalarPassesDecideAlike) {
    const double cell[12] = {6, 0, 0, 0, 6, 0, 0, 0, 6, 0, 0, 0};
    const std::array<bool, 3> periodic{true, true, true};
    const double cutoff = 2.0, skin = 0.5;
    std::vector<double> xyz;
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 6; ++b)
            for (int c = 0; c < 6; ++c) xyz.insert(xyz.end(), {double(a), double(b), double(c)});
    const std::size_t n = xyz.size() / 3;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    for (bool half : {false, true}) {
        auto vector = make(cutoff, skin, half, periodic);
        auto scalar = make(cutoff, skin, half, periodic);
        auto walk = xyz;
        for (int step = 0; step < 6; ++step) {
            if (step == 1 || step == 2)
                for (std::size_t a = 0; a < n; ++a) walk[3 * a] += 0.0625;
            if (step == 3 || step == 5)
                for (auto& v : walk) v += 0.05 * (u(rng) - 0.5);
            // Some atoms put back by whole rows, as an MD code wraps them.
            if (step == 4)
                for (std::size_t a = 0; a < n; a += 5) walk[3 * a + a % 3] += a % 2 ? 6 : -6;
            auto a = vector.update(walk.data(), n, cell);
            const auto got = records(vector), got64 = records<int64_t>(vector);
            nexel::ForcedScanKernel forced(nexel::kScalarScan);
            auto b = scalar.update(walk.data(), n, cell);
            ASSERT_TRUE(a.ok() && b.ok());
            EXPECT_EQ(*a, step == 0);
            EXPECT_EQ(*b, step == 0);
            const std::string where = std::string(half ? "half" : "full") + " step " + std::to_string(step);
            expect_same_bits(got, records(scalar), where);
            expect_same_bits(got64, records<int64_t>(scalar), where + " 64-bit");
            expect_same_bits(got64, got, where + " 64-bit and 32-bit");
            expect_matches_oracle(got, brute_force(walk, cell, cutoff, half, periodic), where + " oracle");
            // Each atom's 6 neighbours at 1, 12 at sqrt 2 and 8 at sqrt 3;
            // none of the 6 at exactly 2.
            if (step < 3) EXPECT_EQ(got.size(), n * 26 / (half ? 2 : 1)) << where;
        }
    }
}

// Shifts beyond a byte (atoms given hundreds of rows away) next to small
// ones, through reuses and a wrap: the answer stays the independent one.
TEST(NeighborList, ShiftsBeyondAByte) {
    const double cell[12] = {5, 0, 0, 1, 5, 0, 0, 0, 5, 0, 0, 0};
    std::vector<double> xyz = {1, 1, 1, 1.5 + 5 * 300, 1.2 - 5 * 150, 1.1, 3, 3, 3 + 5 * 130, 2, 4, 1};
    for (bool half : {false, true}) {
        auto list = make(2.5, 0.4, half, {true, true, true});
        auto walk = xyz;
        for (int step = 0; step < 6; ++step) {
            for (auto& v : walk) v += 0.02;
            if (step == 3)
                for (int x = 0; x < 3; ++x) walk[3 + x] -= 200 * cell[x];
            auto done = list.update(walk.data(), 4, cell);
            ASSERT_TRUE(done.ok());
            EXPECT_EQ(*done, step == 0) << step;
            const auto got = records(list);
            expect_matches_oracle(got, brute_force(walk, cell, 2.5, half, {true, true, true}), "wide");
            expect_same_bits(got, fresh(walk, cell, 2.5, half, {true, true, true}), "wide fresh");
            ASSERT_FALSE(got.empty());
        }
    }
}

TEST(NeighborListUse, SecondUserIsRefused) {
    std::atomic<bool> busy{false};
    {
        nexel::ListUse first(busy);
        EXPECT_TRUE(first.held());
        nexel::ListUse second(busy);
        EXPECT_FALSE(second.held());
    }
    EXPECT_FALSE(busy.load());
    nexel::ListUse again(busy);
    EXPECT_TRUE(again.held());
}

// ---- the C interface ----

std::vector<double> lattice_atoms(std::size_t n, double edge, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, edge);
    std::vector<double> xyz(3 * n);
    for (auto& v : xyz) v = u(rng);
    return xyz;
}

TEST(NeighborListCapi, ReadsWhatTheCoreHolds) {
    const int32_t pbc[3] = {1, 1, 1};
    nx_neighbor_list* h = nx_neighbor_list_new(2.5, 0.5, 0, pbc);
    ASSERT_NE(h, nullptr) << last();
    auto xyz = lattice_atoms(60, 10, 3);
    int rebuilt = -1;
    ASSERT_EQ(nx_neighbor_list_update(h, xyz.data(), 60, kBox10, &rebuilt), 0) << last();
    EXPECT_EQ(rebuilt, 1);
    for (auto& v : xyz) v += 0.01;
    ASSERT_EQ(nx_neighbor_list_update(h, xyz.data(), 60, kBox10, &rebuilt), 0) << last();
    EXPECT_EQ(rebuilt, 0);
    size_t count = 0;
    ASSERT_EQ(nx_neighbor_list_size(h, &count), 0);
    const auto want = brute_force(xyz, kBox10, 2.5, false, {true, true, true});
    ASSERT_EQ(count, want.size());
    std::vector<int32_t> i(count, -7), j(count, -7), S(3 * count, -7);
    std::vector<double> d2(count), D(3 * count);
    // Too short a buffer fails and writes nothing.
    ASSERT_GT(count, 1u);
    EXPECT_EQ(nx_neighbor_list_read(h, i.data(), j.data(), S.data(), d2.data(), D.data(), count - 1), 1);
    EXPECT_EQ(last(), "buffer is shorter than the neighbour list");
    EXPECT_TRUE(std::all_of(i.begin(), i.end(), [](int32_t v) { return v == -7; }));
    ASSERT_EQ(nx_neighbor_list_read(h, i.data(), j.data(), S.data(), d2.data(), D.data(), count), 0) << last();
    for (std::size_t r = 0; r < count; ++r) {
        ASSERT_EQ(std::make_tuple(i[r], j[r], S[3 * r], S[3 * r + 1], S[3 * r + 2]), want[r].key());
        ASSERT_NEAR(d2[r], want[r].d2, 1e-9);
        ASSERT_NEAR(D[3 * r], want[r].D[0], 1e-9);
    }
    // Any output may be left out.
    std::vector<int32_t> only_j(count);
    ASSERT_EQ(nx_neighbor_list_read(h, nullptr, only_j.data(), nullptr, nullptr, nullptr, count), 0);
    EXPECT_EQ(only_j, j);
    nx_neighbor_list_free(h);
    nx_neighbor_list_free(nullptr);
}

TEST(NeighborListCapi, RefusalsLeaveMessages) {
    EXPECT_EQ(nx_neighbor_list_new(-1.0, 0.0, 0, nullptr), nullptr);
    EXPECT_EQ(last(), "cutoff must be finite and positive");
    EXPECT_EQ(nx_neighbor_list_new(1.0, NAN, 0, nullptr), nullptr);
    EXPECT_EQ(last(), "skin must be finite and not negative");
    nx_neighbor_list* h = nx_neighbor_list_new(1.0, 0.0, 1, nullptr);
    ASSERT_NE(h, nullptr);
    double xyz[3] = {1, 2, 3};
    EXPECT_EQ(nx_neighbor_list_update(h, xyz, 1, nullptr, nullptr), 1);
    EXPECT_EQ(last(), "null pointer");
    EXPECT_EQ(nx_neighbor_list_update(nullptr, xyz, 1, kBox10, nullptr), 1);
    const double bad[12] = {1, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(nx_neighbor_list_update(h, xyz, 1, bad, nullptr), 1);
    EXPECT_EQ(last(), "singular or non-positive cell");
    EXPECT_EQ(nx_neighbor_list_update(h, xyz, 1, kBox10, nullptr), 0);
    EXPECT_EQ(nx_last_error(), nullptr);
    nx_neighbor_list_free(h);
}

// One list used from two threads at once: the one that comes second is
// refused with a clear message; the list is never corrupted. Distinct lists
// run side by side.
TEST(NeighborListCapi, TwoThreadsOneListFailClearly) {
    const std::size_t n = 3000;
    const double edge = std::cbrt(n / 0.1);
    const double cell[12] = {edge, 0, 0, 0, edge, 0, 0, 0, edge, 0, 0, 0};
    const auto xyz = lattice_atoms(n, edge, 11);
    nx_neighbor_list* shared = nx_neighbor_list_new(4.0, 0.0, 0, nullptr);
    ASSERT_NE(shared, nullptr);
    std::atomic<int> refused{0}, other{0};
    for (int round = 0; round < 200 && refused.load() == 0; ++round) {
        std::atomic<int> ready{0};
        auto body = [&](std::vector<double> mine) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            // Each thread moves the atoms differently, so each update searches.
            if (nx_neighbor_list_update(shared, mine.data(), n, cell, nullptr) != 0) {
                if (last() == nexel::kListInUse) refused.fetch_add(1);
                else other.fetch_add(1);
            }
        };
        auto a = xyz, b = xyz;
        a[0] += 0.5 + round;
        b[0] -= 0.5 + round;
        std::thread t1(body, a), t2(body, b);
        t1.join();
        t2.join();
    }
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(other.load(), 0);
    // Still whole: equal to a fresh list of the same positions.
    ASSERT_EQ(nx_neighbor_list_update(shared, xyz.data(), n, cell, nullptr), 0);
    nx_neighbor_list* alone = nx_neighbor_list_new(4.0, 0.0, 0, nullptr);
    ASSERT_EQ(nx_neighbor_list_update(alone, xyz.data(), n, cell, nullptr), 0);
    size_t m1 = 0, m2 = 0;
    nx_neighbor_list_size(shared, &m1);
    nx_neighbor_list_size(alone, &m2);
    ASSERT_EQ(m1, m2);
    std::vector<double> d1(m1), d2(m2);
    nx_neighbor_list_read(shared, nullptr, nullptr, nullptr, d1.data(), nullptr, m1);
    nx_neighbor_list_read(alone, nullptr, nullptr, nullptr, d2.data(), nullptr, m2);
    EXPECT_EQ(d1, d2);

    // Distinct lists from two threads at once all succeed.
    std::atomic<int> failed{0};
    auto own = [&](unsigned seed) {
        nx_neighbor_list* h = nx_neighbor_list_new(3.0, 0.5, 1, nullptr);
        auto mine = lattice_atoms(500, 20, seed);
        const double c20[12] = {20, 0, 0, 0, 20, 0, 0, 0, 20, 0, 0, 0};
        for (int step = 0; step < 20; ++step) {
            for (auto& v : mine) v += 0.01;
            if (nx_neighbor_list_update(h, mine.data(), 500, c20, nullptr) != 0) failed.fetch_add(1);
        }
        nx_neighbor_list_free(h);
    };
    std::thread t1(own, 1), t2(own, 2);
    t1.join();
    t2.join();
    EXPECT_EQ(failed.load(), 0);
    nx_neighbor_list_free(shared);
    nx_neighbor_list_free(alone);
}

}  // namespace
