// RecordOrder against the search's records sorted plainly by (i, j, S),
// half records turned and the atoms' own records added.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pairs/columns.hpp"
#include "runtime/parallel.hpp"
#include "pairs/record_order.hpp"

namespace {

using nexel::PairColumns;
using nexel::RecordOrder;

struct Expected {
    int64_t i, j, S[3];
    double d2;
    auto key() const { return std::make_tuple(i, j, S[0], S[1], S[2]); }
};

// The answer written plainly: half records turned, the atoms' own records
// added, everything sorted by (i, j, S).
std::vector<Expected> oracle(const PairColumns& found, const std::vector<double>& xyz, bool half, bool self) {
    std::vector<Expected> all;
    for (std::size_t r = 0; r < found.size(); ++r) {
        Expected e{found.i[r], found.j[r], {found.S[3 * r], found.S[3 * r + 1], found.S[3 * r + 2]}, found.dist2[r]};
        const int64_t* S = e.S;
        const int64_t first = S[0] != 0 ? S[0] : S[1] != 0 ? S[1] : S[2];
        if (half && (e.i > e.j || (e.i == e.j && first < 0))) {
            std::swap(e.i, e.j);
            for (auto& s : e.S) s = -s;
        }
        all.push_back(e);
    }
    if (self)
        for (std::size_t a = 0; a < xyz.size() / 3; ++a)
            if (std::isfinite(xyz[3 * a]) && std::isfinite(xyz[3 * a + 1]) && std::isfinite(xyz[3 * a + 2]))
                all.push_back(Expected{static_cast<int64_t>(a), static_cast<int64_t>(a), {0, 0, 0}, 0.0});
    std::sort(all.begin(), all.end(), [](const Expected& x, const Expected& y) { return x.key() < y.key(); });
    return all;
}

template <class Index>
void expect_written(const RecordOrder& order, const std::vector<Expected>& want, const std::vector<double>& xyz,
                    const double H[9], int threads, const std::string& name, bool distances = true) {
    const std::size_t m = order.size();
    ASSERT_EQ(m, want.size()) << name;
    std::vector<Index> i(m), j(m), S(3 * m);
    std::vector<double> d(m), D(3 * m);
    nexel::OrderedColumns<Index> out{i.data(), j.data(), S.data(), distances ? d.data() : nullptr, D.data()};
    nexel::parallel::with_threads(threads, [&] { order.write(out, xyz.data(), H); });
    for (std::size_t r = 0; r < m; ++r) {
        const Expected& e = want[r];
        ASSERT_EQ(std::make_tuple(int64_t{i[r]}, int64_t{j[r]}, int64_t{S[3 * r]}, int64_t{S[3 * r + 1]},
                                  int64_t{S[3 * r + 2]}),
                  e.key())
            << name << " record " << r << " of " << m;
        if (distances) ASSERT_EQ(d[r], std::sqrt(e.d2)) << name << " record " << r;
        for (int c = 0; c < 3; ++c) {
            const double shift = static_cast<double>(e.S[0]) * H[c] + static_cast<double>(e.S[1]) * H[3 + c] +
                                 static_cast<double>(e.S[2]) * H[6 + c];
            ASSERT_EQ(D[3 * r + c], (xyz[3 * e.j + c] - xyz[3 * e.i + c]) + shift) << name << " record " << r;
        }
    }
    // Atom by atom: the records of atom a start where the answer's do.
    const std::size_t n = xyz.size() / 3;
    ASSERT_EQ(order.atoms(), n) << name;
    for (std::size_t a = 0; a <= n; ++a) {
        const auto at = std::lower_bound(want.begin(), want.end(), static_cast<int64_t>(a),
                                         [](const Expected& e, int64_t atom) { return e.i < atom; });
        ASSERT_EQ(order.first(a), static_cast<std::size_t>(at - want.begin())) << name << " atom " << a;
    }
}

// Orders a copy of found on 1 and 2 threads and checks both against the
// oracle, in 64- and 32-bit columns.
void expect_ordered(const PairColumns& found, const std::vector<double>& xyz, const double H[9], bool half,
                    bool self, const std::string& name) {
    const auto want = oracle(found, xyz, half, self);
    for (int threads : {1, 2}) {
        PairColumns copy = found;
        RecordOrder::Options options;
        options.half = half;
        options.self = self;
        auto order = nexel::parallel::with_threads(
            threads, [&] { return RecordOrder::arrange(copy, xyz.size() / 3, xyz.data(), options); });
        ASSERT_TRUE(order) << name;
        EXPECT_EQ(copy.size(), 0u) << name;
        const std::string label = name + (half ? " half" : " full") + (self ? " self" : "") + " on " +
                                  std::to_string(threads) + " threads";
        expect_written<int64_t>(*order, want, xyz, H, threads, label);
        expect_written<int32_t>(*order, want, xyz, H, 3 - threads, label + " (32-bit)");
        // Without the distances, as a persistent list orders its candidates.
        copy = found;
        options.distances = false;
        auto bare = nexel::parallel::with_threads(
            threads, [&] { return RecordOrder::arrange(copy, xyz.size() / 3, xyz.data(), options); });
        ASSERT_TRUE(bare) << name;
        expect_written<int64_t>(*bare, want, xyz, H, threads, label + " without distances", false);
    }
}

std::vector<double> random_atoms(std::size_t n, double edge, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0.0, edge);
    std::vector<double> xyz(3 * n);
    for (double& x : xyz) x = u(rng);
    return xyz;
}

constexpr double kTriclinic[9] = {2.5, 0.0, 0.0, 0.7, 2.3, 0.0, -0.4, 0.5, 2.1};

// Records made up without a search, in random order: few atoms with many
// shifts each, so that one (i, j) has many S and i == j is common; a wide
// spread of S exercises the shift codes that do not pack into 32 bits.
TEST(RecordOrder, MadeUpRecordsMatchTheSortedOracle) {
    struct Case {
        const char* name;
        std::size_t atoms;
        std::size_t records;
        std::array<int32_t, 3> spread;  // S_k within +-spread[k]
    };
    constexpr int32_t kMost = std::numeric_limits<int32_t>::max();
    const Case cases[] = {
        {"one atom, many images", 1, 300, {4, 4, 4}},
        {"few atoms, many shifts each", 5, 3000, {3, 3, 3}},
        {"shifts along b only", 7, 200, {0, 5, 0}},
        {"more atoms than a range", 700, 40000, {1, 1, 1}},
        {"shifts that do not pack", 6, 2000, {1 << 20, 1 << 20, 1 << 20}},
        {"extreme shifts", 3, 500, {kMost, kMost, kMost}},
    };
    std::mt19937_64 rng(19);
    for (const Case& c : cases)
        for (bool half : {false, true}) {
            const auto xyz = random_atoms(c.atoms, 3.0, rng);
            std::uniform_int_distribution<std::size_t> atom(0, c.atoms - 1);
            auto shift = [&](int k) { return std::uniform_int_distribution<int32_t>(-c.spread[k], c.spread[k])(rng); };
            std::uniform_real_distribution<double> length2(0.0, 25.0);
            PairColumns found;
            std::set<std::tuple<int64_t, int64_t, int32_t, int32_t, int32_t>> taken;
            while (found.size() < c.records) {
                nexel::Pair p(atom(rng), atom(rng), length2(rng), shift(0), shift(1), shift(2));
                if (p.i == p.j && p.S[0] == 0 && p.S[1] == 0 && p.S[2] == 0) continue;
                // One record per pair in a half list: (i, j, S) and (j, i, -S)
                // are the same pair.
                auto key = std::make_tuple(int64_t(p.i), int64_t(p.j), p.S[0], p.S[1], p.S[2]);
                auto mirror = std::make_tuple(int64_t(p.j), int64_t(p.i), -p.S[0], -p.S[1], -p.S[2]);
                if (taken.count(key) || (half && taken.count(mirror))) continue;
                taken.insert(key);
                found.push_back(p);
            }
            for (bool self : {false, true}) expect_ordered(found, xyz, kTriclinic, half, self, c.name);
        }
}

// The records of real searches in small cells, where the cutoff reaches
// many images of every atom, and some atoms lie outside the cell.
TEST(RecordOrder, SearchedRecordsMatchTheSortedOracle) {
    struct Case {
        const char* name;
        std::size_t atoms;
        double cutoff;
        std::array<bool, 3> pbc;
    };
    const Case cases[] = {
        {"one atom, cutoff of three cells", 1, 7.0, {true, true, true}},
        {"few atoms in a small cell", 4, 6.0, {true, true, true}},
        {"slab", 9, 5.0, {true, true, false}},
        {"many atoms", 300, 1.5, {true, true, true}},
    };
    std::mt19937_64 rng(7);
    for (const Case& c : cases)
        for (bool half : {false, true}) {
            auto xyz = random_atoms(c.atoms, 2.5, rng);
            xyz[0] -= 7.5;  // three cells away along a
            xyz[3 * c.atoms - 1] += 4.2;
            nexel::CellRecord cell;
            for (int k = 0; k < 3; ++k)
                for (int col = 0; col < 3; ++col) cell.H[3 * k + col] = kTriclinic[3 * k + col];
            nexel::SearchOptions options;
            options.half = half;
            options.pbc = c.pbc;
            options.shifts = nexel::ShiftsOf::Given;
            auto found = nexel::pairs_within_columns(xyz.data(), c.atoms, cell, c.cutoff, options);
            ASSERT_TRUE(found) << c.name;
            ASSERT_GT(found->size(), 0u) << c.name;
            for (bool self : {false, true}) expect_ordered(*found, xyz, kTriclinic, half, self, c.name);
        }
}

TEST(RecordOrder, EmptyListsAndAtomsWithoutPlace) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> none, three = {0, 0, 0, 1, 1, 1, nan, 0, 0};
    for (bool half : {false, true})
        for (bool self : {false, true}) {
            expect_ordered(PairColumns{}, none, kTriclinic, half, self, "no atoms");
            // The atom with a NaN coordinate is not its own neighbour.
            expect_ordered(PairColumns{}, three, kTriclinic, half, self, "no records");
        }
}

}  // namespace
