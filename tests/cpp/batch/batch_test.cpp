// Batches against the single searches of their systems and plain oracles:
// the same records in system order, counts, k-nearest rows and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "nexel.h"
#include "batch/batch.hpp"
#include "runtime/buffer_pool.hpp"
#include "core/cell.hpp"
#include "pairs/columns.hpp"
#include "pairs/search.hpp"
#include "pairs/search_room.hpp"
#include "runtime/parallel.hpp"
#include "core/options.hpp"
#include "knearest/search.hpp"
#include "support/pair_oracle.hpp"

namespace {

using namespace nexel;

// One system of a test batch, with the storage its BatchSystem points into.
struct Case {
    double rows[12] = {};
    std::array<bool, 3> pbc{true, true, true};
    std::vector<double> xyz;
    double cutoff = 0;
    bool fully_periodic() const { return pbc[0] && pbc[1] && pbc[2]; }
};

// Atoms inside the cell along the periodic rows (so that the shifts of every
// convention agree with the oracle's), anywhere along the open ones, out of
// the cell included. Cells with an open row are boxes, that row zero or not.
Case random_case(std::size_t n, std::mt19937_64& rng, bool tilted, double cutoff,
                 std::array<bool, 3> pbc = {true, true, true}, bool zero_open_rows = false) {
    std::uniform_real_distribution<double> u(0, 1);
    Case c;
    c.pbc = pbc;
    const double L[3] = {4 + 8 * u(rng), 4 + 8 * u(rng), 4 + 8 * u(rng)};
    c.rows[0] = L[0];
    c.rows[4] = L[1];
    c.rows[8] = L[2];
    if (tilted && c.fully_periodic()) {
        c.rows[3] = (u(rng) - 0.5) * L[0];
        c.rows[6] = (u(rng) - 0.5) * L[0];
        c.rows[7] = (u(rng) - 0.5) * L[1];
    }
    c.xyz.resize(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        double s[3];
        for (int a = 0; a < 3; ++a) s[a] = pbc[a] ? u(rng) : -1 + 3 * u(rng);
        for (int k = 0; k < 3; ++k) c.xyz[3 * i + k] = s[0] * c.rows[k] + s[1] * c.rows[3 + k] + s[2] * c.rows[6 + k];
    }
    if (zero_open_rows)
        for (int a = 0; a < 3; ++a)
            if (!pbc[a]) c.rows[4 * a] = 0;
    c.cutoff = cutoff;
    return c;
}

CellRecord record_of(const Case& c) {
    CellRecord record;
    std::copy(c.rows, c.rows + 9, record.H);
    std::copy(c.rows + 9, c.rows + 12, record.origin);
    return record;
}

lattix::Cell prepared(const Case& c) {
    auto p = prepare(record_of(c));
    EXPECT_TRUE(p.ok());
    return *p;
}

std::vector<BatchSystem> systems_of(const std::vector<Case>& cases) {
    std::vector<BatchSystem> out;
    for (const Case& c : cases)
        out.push_back(BatchSystem{c.xyz.empty() ? nullptr : c.xyz.data(), c.xyz.size() / 3, record_of(c), c.pbc,
                                  c.cutoff});
    return out;
}

SearchOptions single_options(const Case& c, bool half) {
    SearchOptions o;
    o.half = half;
    o.pbc = c.pbc;
    o.shifts = ShiftsOf::Given;
    return o;
}

// Brute force with S of the positions as given, for a box (open rows may be
// zero) whose atoms lie inside it along the periodic rows.
std::map<oracle::Key, double> brute_open(const Case& c, bool half) {
    const std::size_t n = c.xyz.size() / 3;
    int reach[3];
    for (int a = 0; a < 3; ++a) reach[a] = c.pbc[a] ? static_cast<int>(std::ceil(c.cutoff / c.rows[4 * a])) + 1 : 0;
    std::map<oracle::Key, double> out;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            for (int sa = -reach[0]; sa <= reach[0]; ++sa)
                for (int sb = -reach[1]; sb <= reach[1]; ++sb)
                    for (int sc = -reach[2]; sc <= reach[2]; ++sc) {
                        if (i == j && sa == 0 && sb == 0 && sc == 0) continue;
                        const int S[3] = {sa, sb, sc};
                        double d2 = 0;
                        for (int x = 0; x < 3; ++x) {
                            const double d = c.xyz[3 * j + x] - c.xyz[3 * i + x] + S[x] * c.rows[4 * x];
                            d2 += d * d;
                        }
                        if (!(d2 < c.cutoff * c.cutoff)) continue;
                        const oracle::Key k{static_cast<std::int64_t>(i), static_cast<std::int64_t>(j), sa, sb, sc};
                        if (!half || oracle::kept_in_half(k)) out[k] = d2;
                    }
    return out;
}

// Sizes from empty to a thousand atoms, boxes and tilted cells, every
// combination of the periodicity flags, zero open rows, cutoffs from below
// the bin size to beyond the cell.
std::vector<Case> mixed_batch(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    struct Shape {
        std::size_t n;
        double cutoff;
        std::array<bool, 3> pbc;
        bool zero_open;
    };
    const Shape shapes[] = {
        {1, 3.0, {true, true, true}, false},     {0, 2.0, {true, true, true}, false},
        {2, 6.5, {false, false, false}, true},   {37, 1.2, {true, true, false}, true},
        {1000, 3.0, {true, true, true}, false},  {5, 9.0, {true, false, true}, false},
        {0, 4.0, {false, true, false}, true},    {300, 2.5, {true, true, false}, false},
        {64, 5.0, {true, true, true}, false},    {3, 14.0, {true, true, true}, false},
        {120, 4.5, {false, false, true}, true},  {90, 3.5, {false, true, true}, false},
        {50, 2.0, {true, false, false}, true},   {200, 3.0, {false, false, false}, false},
    };
    std::vector<Case> cases;
    for (std::size_t s = 0; s < std::size(shapes); ++s)
        cases.push_back(random_case(shapes[s].n, rng, s % 2 == 1, shapes[s].cutoff, shapes[s].pbc, shapes[s].zero_open));
    return cases;
}

// The batch is the concatenation of the single searches, record for record,
// indices moved to the concatenated numbering; and each part is the oracle's.
TEST(Batch, PairsEqualTheSingleSearchesConcatenated) {
    for (const bool half : {false, true}) {
        for (const int threads : {1, 2}) {
            const std::vector<Case> cases = mixed_batch(7);
            const auto systems = systems_of(cases);
            auto batch = parallel::with_threads(threads, [&] { return pairs_within_batch(systems, half); });
            ASSERT_TRUE(batch.ok());
            ASSERT_EQ(batch->offsets.size(), systems.size() + 1);
            std::size_t first = 0;
            for (std::size_t s = 0; s < systems.size(); ++s) {
                const std::string label = "system " + std::to_string(s) + (half ? " half" : " full");
                const std::size_t at = batch->offsets[s], count = batch->offsets[s + 1] - at;
                if (systems[s].n == 0) {
                    EXPECT_EQ(count, 0u) << label;
                    continue;
                }
                auto single = pairs_within_columns(systems[s].positions, systems[s].n, systems[s].cell,
                                                   systems[s].cutoff, single_options(cases[s], half));
                ASSERT_TRUE(single.ok()) << label;
                ASSERT_EQ(count, single->size()) << label;
                for (std::size_t k = 0; k < count; ++k) {
                    ASSERT_EQ(batch->records.i[at + k], single->i[k] + static_cast<std::int32_t>(first)) << label;
                    ASSERT_EQ(batch->records.j[at + k], single->j[k] + static_cast<std::int32_t>(first)) << label;
                    for (int a = 0; a < 3; ++a) ASSERT_EQ(batch->records.S[3 * (at + k) + a], single->S[3 * k + a]);
                    ASSERT_EQ(batch->records.dist2[at + k], single->dist2[k]) << label;
                }
                const double c2 = systems[s].cutoff * systems[s].cutoff;
                auto expected = cases[s].fully_periodic()
                                    ? oracle::brute_pairs(cases[s].xyz, prepared(cases[s]), {}, systems[s].cutoff, c2, half)
                                    : brute_open(cases[s], half);
                std::map<oracle::Key, double> found;
                for (std::size_t k = at; k < at + count; ++k) {
                    const auto& r = batch->records;
                    found[{r.i[k] - static_cast<std::int64_t>(first), r.j[k] - static_cast<std::int64_t>(first),
                           r.S[3 * k], r.S[3 * k + 1], r.S[3 * k + 2]}] = r.dist2[k];
                }
                ASSERT_EQ(found.size(), count) << label << ": a record repeats";
                EXPECT_EQ(found.size(), expected.size()) << label;
                for (const auto& [key, d2] : expected) {
                    auto it = found.find(key);
                    ASSERT_NE(it, found.end()) << label << " misses " << oracle::describe(key);
                    EXPECT_NEAR(it->second, d2, 1e-9 * (1 + d2)) << label;
                }
                first += systems[s].n;
            }
            EXPECT_EQ(batch->offsets.back(), batch->records.size());
        }
    }
}

TEST(Batch, CountsAreThoseOfTheLists) {
    const std::vector<Case> cases = mixed_batch(11);
    const auto systems = systems_of(cases);
    for (const bool half : {false, true}) {
        auto counts = count_pairs_batch(systems, half);
        auto lists = pairs_within_batch(systems, half);
        ASSERT_TRUE(counts.ok() && lists.ok());
        for (std::size_t s = 0; s < systems.size(); ++s)
            EXPECT_EQ((*counts)[s], lists->offsets[s + 1] - lists->offsets[s]) << s;
    }
}

// The first failing system in system order is named, whatever finished first.
TEST(Batch, FailureNamesTheFirstFailingSystem) {
    std::vector<Case> cases = mixed_batch(3);
    cases[5].cutoff = -1;
    cases[8].cutoff = std::nan("");
    const auto systems = systems_of(cases);
    auto batch = pairs_within_batch(systems, false);
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error().error, Error::BadCutoff);
    EXPECT_EQ(batch.error().system, 5u);
    // An empty system still has its cutoff checked.
    cases[5].cutoff = 1;
    cases[1].cutoff = 0;
    auto again = pairs_within_batch(systems_of(cases), true);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().system, 1u);
}

TEST(Batch, NoSystemAndOnlyEmptySystems) {
    auto none = pairs_within_batch({}, false);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->records.size(), 0u);
    EXPECT_EQ(none->offsets, std::vector<std::uint64_t>{0});
    std::mt19937_64 rng(1);
    std::vector<Case> cases{random_case(0, rng, false, 2), random_case(0, rng, true, 3)};
    auto empty = pairs_within_batch(systems_of(cases), false);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->offsets, (std::vector<std::uint64_t>{0, 0, 0}));
}

TEST(Batch, KNearestRowsAreTheSingleRowsRenumbered) {
    const std::vector<Case> cases = mixed_batch(5);
    const auto systems = systems_of(cases);
    std::size_t atoms = 0;
    for (const auto& s : systems) atoms += s.n;
    for (const std::uint64_t k : {1u, 4u, 40u}) {
        std::vector<std::int32_t> out(atoms * k, -7);
        std::vector<double> d2(atoms * k, -7);
        auto done = knearest_batch(systems, k, out, d2);
        ASSERT_TRUE(done.ok());
        EXPECT_EQ(*done, atoms);
        std::size_t first = 0;
        for (const auto& sys : systems) {
            if (sys.n == 0) continue;
            std::vector<std::int32_t> rows(sys.n * k);
            std::vector<double> rows_d2(sys.n * k);
            SearchOptions o;
            o.pbc = sys.pbc;
            ASSERT_FALSE(knearest_into_many(std::span<const double>(sys.positions, 3 * sys.n), sys.n, 1, sys.cell, k, o,
                                            rows, std::optional<std::span<double>>(rows_d2)));
            for (std::size_t q = 0; q < rows.size(); ++q) {
                const std::int32_t want = rows[q] < 0 ? rows[q] : rows[q] + static_cast<std::int32_t>(first);
                ASSERT_EQ(out[first * k + q], want) << "k " << k << " slot " << q;
                if (std::isnan(rows_d2[q])) ASSERT_TRUE(std::isnan(d2[first * k + q]));
                else ASSERT_EQ(d2[first * k + q], rows_d2[q]);
            }
            first += sys.n;
        }
    }
}

TEST(Batch, KNearestFailureWritesNothing) {
    std::mt19937_64 rng(2);
    std::vector<Case> cases{random_case(10, rng, false, 1), random_case(10, rng, false, 1)};
    cases[1].xyz[4] = std::numeric_limits<double>::infinity();
    auto systems = systems_of(cases);
    std::vector<std::int32_t> out(20 * 3, -7);
    auto wrong = knearest_batch(systems, 3, std::span<std::int32_t>(out).first(59), {});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().error, Error::OutLength);
    auto zero = knearest_batch(systems, 0, std::span<std::int32_t>(out).first(0), {});
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().error, Error::KTooSmall);
    for (std::int32_t v : out) ASSERT_EQ(v, -7);
}

// From C: the same records as one nx_pairs_within per system, offsets and
// the count mode, a short buffer, and a failing system named in the message.
TEST(Batch, CInterfaceAgreesWithSingleCalls) {
    const std::vector<Case> cases = mixed_batch(9);
    std::vector<double> xyz, cells;
    std::vector<size_t> counts;
    std::vector<double> cutoffs;
    std::vector<int32_t> flags;
    for (const Case& c : cases) {
        for (bool p : c.pbc) flags.push_back(p ? 1 : 0);
        xyz.insert(xyz.end(), c.xyz.begin(), c.xyz.end());
        cells.insert(cells.end(), c.rows, c.rows + 12);
        counts.push_back(c.xyz.size() / 3);
        cutoffs.push_back(c.cutoff);
    }
    const size_t systems = cases.size();
    for (const int half : {0, 1}) {
        size_t total = 0;
        std::vector<size_t> offsets(systems + 1, 99);
        ASSERT_EQ(nx_pairs_within_batch(xyz.data(), counts.data(), systems, cells.data(), flags.data(), cutoffs.data(),
                                        systems, half, nullptr, nullptr, nullptr, nullptr, 0, offsets.data(), &total),
                  0)
            << nx_last_error();
        EXPECT_EQ(offsets.back(), total);
        std::vector<int32_t> i(total), j(total), S(3 * total);
        std::vector<double> d2(total);
        size_t got = 0;
        ASSERT_EQ(nx_pairs_within_batch(xyz.data(), counts.data(), systems, cells.data(), flags.data(), cutoffs.data(),
                                        systems, half, i.data(), j.data(), S.data(), d2.data(), total,
                                        offsets.data(), &got),
                  0);
        EXPECT_EQ(got, total);
        size_t first = 0;
        for (size_t s = 0; s < systems; ++s) {
            const size_t n = counts[s];
            if (n == 0) {
                EXPECT_EQ(offsets[s + 1], offsets[s]);
                continue;
            }
            size_t want = 0;
            ASSERT_EQ(nx_pairs_within_pbc(xyz.data() + 3 * first, n, &cells[12 * s], &flags[3 * s], cutoffs[s], nullptr, 0, half,
                                      nullptr, nullptr, nullptr, nullptr, 0, &want),
                      0);
            std::vector<int32_t> si(want), sj(want), sS(3 * want);
            std::vector<double> sd2(want);
            ASSERT_EQ(nx_pairs_within_pbc(xyz.data() + 3 * first, n, &cells[12 * s], &flags[3 * s], cutoffs[s], nullptr, 0, half,
                                      si.data(), sj.data(), sS.data(), sd2.data(), want, &want),
                      0);
            ASSERT_EQ(offsets[s + 1] - offsets[s], want) << s;
            for (size_t k = 0; k < want; ++k) {
                const size_t at = offsets[s] + k;
                ASSERT_EQ(i[at], si[k] + static_cast<int32_t>(first));
                ASSERT_EQ(j[at], sj[k] + static_cast<int32_t>(first));
                ASSERT_EQ(d2[at], sd2[k]);
                for (int a = 0; a < 3; ++a) ASSERT_EQ(S[3 * at + a], sS[3 * k + a]);
            }
            first += n;
        }
        // One cutoff for all.
        const double one = 3.0;
        size_t shared = 0;
        ASSERT_EQ(nx_pairs_within_batch(xyz.data(), counts.data(), systems, cells.data(), flags.data(), &one, 1, half,
                                        nullptr, nullptr, nullptr, nullptr, 0, nullptr, &shared),
                  0);
        std::vector<double> threes(systems, 3.0);
        size_t each = 0;
        ASSERT_EQ(nx_pairs_within_batch(xyz.data(), counts.data(), systems, cells.data(), flags.data(), threes.data(),
                                        systems, half, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &each),
                  0);
        EXPECT_EQ(shared, each);
        // A short buffer: the call fails, tells the count, leaves the records.
        if (total > 0) {
            std::vector<int32_t> small(3 * total, -5);
            std::vector<double> small_d2(total, -5);
            size_t needed = 0;
            EXPECT_EQ(nx_pairs_within_batch(xyz.data(), counts.data(), systems, cells.data(), flags.data(),
                                            cutoffs.data(), systems, half, small.data(), small.data(), small.data(),
                                            small_d2.data(), total - 1, nullptr, &needed),
                      1);
            EXPECT_EQ(needed, total);
            for (int32_t v : small) ASSERT_EQ(v, -5);
        }
    }
    std::vector<double> bad = cutoffs;
    bad[4] = -2;
    size_t n_out = 0;
    EXPECT_EQ(nx_pairs_within_batch(xyz.data(), counts.data(), systems, cells.data(), flags.data(), bad.data(), systems, 0,
                                    nullptr, nullptr, nullptr, nullptr, 0, nullptr, &n_out),
              1);
    EXPECT_NE(std::string(nx_last_error()).find("system 4"), std::string::npos) << nx_last_error();
    EXPECT_EQ(nx_pairs_within_batch(xyz.data(), counts.data(), systems, cells.data(), flags.data(), cutoffs.data(), 2, 0,
                                    nullptr, nullptr, nullptr, nullptr, 0, nullptr, &n_out),
              1);

    // k nearest from C, against nx_knearest_pbc per system.
    size_t atoms = xyz.size() / 3;
    const size_t k = 5;
    std::vector<int32_t> out(atoms * k);
    std::vector<double> out_d2(atoms * k);
    ASSERT_EQ(nx_knearest_batch(xyz.data(), counts.data(), systems, cells.data(), flags.data(), k, out.data(),
                                out_d2.data()),
              0)
        << nx_last_error();
    size_t first = 0;
    for (size_t s = 0; s < systems; ++s) {
        const size_t n = counts[s];
        if (n == 0) continue;
        std::vector<int32_t> rows(n * k);
        std::vector<double> rows_d2(n * k);
        ASSERT_EQ(nx_knearest_pbc(xyz.data() + 3 * first, n, 1, &cells[12 * s], &flags[3 * s], k, nullptr, rows.data(),
                                  rows_d2.data(), 0),
                  0);
        for (size_t q = 0; q < n * k; ++q)
            ASSERT_EQ(out[first * k + q], rows[q] < 0 ? rows[q] : rows[q] + static_cast<int32_t>(first));
        first += n;
    }
}

}  // namespace

namespace {

// Many systems of about a thousand atoms, each searched whole by one
// thread: the records keep the system order whichever thread finishes
// first, and a failing system late in the batch is named by its place in
// the whole batch.
TEST(Batch, ManyWavesKeepTheOrder) {
    std::mt19937_64 rng(13);
    std::vector<Case> cases;
    for (int s = 0; s < 45; ++s) cases.push_back(random_case(s % 7 == 3 ? 0 : 900 + 10 * s, rng, s % 2 == 0, 1.5 + 0.1 * (s % 5)));
    const auto systems = systems_of(cases);
    for (const bool half : {false, true}) {
        auto batch = pairs_within_batch(systems, half);
        ASSERT_TRUE(batch.ok());
        std::size_t first = 0;
        for (std::size_t s = 0; s < systems.size(); ++s) {
            const std::size_t at = batch->offsets[s], count = batch->offsets[s + 1] - at;
            if (systems[s].n > 0) {
                auto single = pairs_within_columns(systems[s].positions, systems[s].n, systems[s].cell,
                                                   systems[s].cutoff, single_options(cases[s], half));
                ASSERT_TRUE(single.ok());
                ASSERT_EQ(count, single->size()) << s;
                for (std::size_t k = 0; k < count; ++k) {
                    ASSERT_EQ(batch->records.i[at + k], single->i[k] + static_cast<std::int32_t>(first)) << s;
                    ASSERT_EQ(batch->records.j[at + k], single->j[k] + static_cast<std::int32_t>(first)) << s;
                    ASSERT_EQ(batch->records.dist2[at + k], single->dist2[k]) << s;
                    for (int a = 0; a < 3; ++a) ASSERT_EQ(batch->records.S[3 * (at + k) + a], single->S[3 * k + a]);
                }
            } else {
                EXPECT_EQ(count, 0u);
            }
            first += systems[s].n;
        }
        EXPECT_EQ(batch->records.size(), batch->offsets.back());
    }
    std::vector<Case> failing = cases;
    failing[40].cutoff = -1;
    auto refused = pairs_within_batch(systems_of(failing), false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().system, 40u);
}

}  // namespace

namespace {

// The records of a batch, each as the single search of its system gives
// them with indices moved to the concatenated numbering.
void expect_single_searches(const std::vector<Case>& cases, const BatchPairs& batch, bool half,
                            const std::string& label) {
    const auto systems = systems_of(cases);
    ASSERT_EQ(batch.offsets.size(), systems.size() + 1) << label;
    ASSERT_EQ(batch.offsets.back(), batch.records.size()) << label;
    std::int32_t first = 0;
    for (std::size_t s = 0; s < systems.size(); ++s) {
        const std::size_t at = batch.offsets[s], count = batch.offsets[s + 1] - at;
        if (systems[s].n == 0) {
            ASSERT_EQ(count, 0u) << label << " system " << s;
            continue;
        }
        auto single = pairs_within_columns(systems[s].positions, systems[s].n, systems[s].cell, systems[s].cutoff,
                                           single_options(cases[s], half));
        ASSERT_TRUE(single.ok()) << label;
        ASSERT_EQ(count, single->size()) << label << " system " << s;
        for (std::size_t k = 0; k < count; ++k) {
            ASSERT_EQ(batch.records.i[at + k], single->i[k] + first) << label << " system " << s;
            ASSERT_EQ(batch.records.j[at + k], single->j[k] + first) << label << " system " << s;
            ASSERT_EQ(batch.records.dist2[at + k], single->dist2[k]) << label << " system " << s;
            for (int a = 0; a < 3; ++a) ASSERT_EQ(batch.records.S[3 * (at + k) + a], single->S[3 * k + a]);
        }
        first += static_cast<std::int32_t>(systems[s].n);
    }
}

// Many tiny systems (some with no atom, some whose atoms meet nobody), open
// ones whose size the batch cannot foresee, and one system whose list is
// large enough to be placed on its own: the same records in the same order
// on one thread and on many, each system's as its single search gives them.
TEST(Batch, ManyTinySystemsAndOneLargeOnAnyThreadCount) {
    std::mt19937_64 rng(29);
    std::vector<Case> cases;
    for (int s = 0; s < 400; ++s) {
        if (s == 150) {
            // About 640,000 full records: 3,000 atoms, ~210 neighbours each.
            cases.push_back(random_case(3000, rng, false, 0, {true, true, true}));
            for (int a = 0; a < 3; ++a) cases.back().rows[4 * a] = 14;
            std::uniform_real_distribution<double> u(0, 14);
            for (double& x : cases.back().xyz) x = u(rng);
            cases.back().cutoff = 3.6;
            continue;
        }
        const std::array<bool, 3> pbc = s % 5 == 2 ? std::array<bool, 3>{false, false, false}
                                                   : s % 5 == 4 ? std::array<bool, 3>{true, true, false}
                                                                : std::array<bool, 3>{true, true, true};
        // Cutoff 0.2 leaves most tiny systems without a record.
        cases.push_back(random_case(s % 11 == 0 ? 0 : 1 + s % 9, rng, s % 3 == 0, s % 7 == 0 ? 0.2 : 4.5, pbc));
    }
    for (const bool half : {false, true}) {
        std::optional<BatchPairs> one;
        for (const int threads : {1, 2, 3, 8}) {
            auto batch = parallel::with_threads(threads, [&] { return pairs_within_batch(systems_of(cases), half); });
            ASSERT_TRUE(batch.ok());
            const std::string label = std::to_string(threads) + (half ? " threads half" : " threads full");
            if (!one) {
                expect_single_searches(cases, *batch, half, label);
                ASSERT_GT(batch->offsets[151] - batch->offsets[150], std::size_t{1} << 18) << "the large list";
                one = std::move(*batch);
                continue;
            }
            ASSERT_EQ(batch->offsets, one->offsets) << label;
            EXPECT_TRUE(std::equal(batch->records.i.begin(), batch->records.i.end(), one->records.i.begin())) << label;
            EXPECT_TRUE(std::equal(batch->records.j.begin(), batch->records.j.end(), one->records.j.begin())) << label;
            EXPECT_TRUE(std::equal(batch->records.S.begin(), batch->records.S.end(), one->records.S.begin())) << label;
            EXPECT_TRUE(std::equal(batch->records.dist2.begin(), batch->records.dist2.end(), one->records.dist2.begin()))
                << label;
        }
    }
}

// Systems with an open axis give the batch no size to reserve for: their
// records pass whatever room it set aside and wait to be placed at the end,
// in the same order as those written straight into the list.
TEST(Batch, OpenSystemsPastTheReservedRoom) {
    std::mt19937_64 rng(37);
    std::vector<Case> cases;
    for (int s = 0; s < 120; ++s) {
        const std::array<bool, 3> pbc = s % 2 == 0 ? std::array<bool, 3>{false, false, false}
                                                    : std::array<bool, 3>{true, false, true};
        cases.push_back(random_case(20 + s % 40, rng, false, 6.0, pbc, s % 3 == 0));
    }
    for (const bool half : {false, true}) {
        for (const int threads : {1, 2, 8}) {
            auto batch = parallel::with_threads(threads, [&] { return pairs_within_batch(systems_of(cases), half); });
            ASSERT_TRUE(batch.ok());
            ASSERT_GT(batch->records.size(), 20000u) << "more records than the room for open systems";
            expect_single_searches(cases, *batch, half, std::to_string(threads) + (half ? " threads half" : " threads full"));
        }
    }
}

// A whole list past the byte limit is refused with the records of the first
// systems that pass it, whatever the thread count; a failing system before
// those is named instead, and one after them is not.
TEST(Batch, ListPastTheLimitIsRefusedAtTheFirstSystemsThatPassIt) {
    std::mt19937_64 rng(31);
    std::vector<Case> cases;
    for (int s = 0; s < 60; ++s) cases.push_back(random_case(40, rng, s % 2 == 0, 3.0));
    auto whole = pairs_within_batch(systems_of(cases), false);
    ASSERT_TRUE(whole.ok());
    const std::uint64_t record_bytes = 28;
    // Room for the records of the first 30 systems and part of the 31st.
    const std::uint64_t fits = whole->offsets[30] + (whole->offsets[31] - whole->offsets[30]) / 2;
    ForcedPairListLimit limit(fits * record_bytes);
    for (const int threads : {1, 2, 8}) {
        auto refused = parallel::with_threads(threads, [&] { return pairs_within_batch(systems_of(cases), false); });
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().error, Error::PairListTooLarge) << threads;
        EXPECT_EQ(refused.error().system, cases.size()) << threads;
        EXPECT_EQ(refused.error().need.records, whole->offsets[31]) << threads;
        EXPECT_EQ(refused.error().need.bytes, whole->offsets[31] * record_bytes) << threads;
        EXPECT_EQ(refused.error().need.limit, fits * record_bytes) << threads;

        std::vector<Case> early = cases, late = cases;
        early[20].cutoff = -1;
        late[45].cutoff = -1;
        auto named = parallel::with_threads(threads, [&] { return pairs_within_batch(systems_of(early), false); });
        ASSERT_FALSE(named.ok());
        EXPECT_EQ(named.error().error, Error::BadCutoff);
        EXPECT_EQ(named.error().system, 20u);
        auto still_too_large =
            parallel::with_threads(threads, [&] { return pairs_within_batch(systems_of(late), false); });
        ASSERT_FALSE(still_too_large.ok());
        EXPECT_EQ(still_too_large.error().error, Error::PairListTooLarge);
    }
}

}  // namespace

namespace {

// Memory running out inside one worker's search, while the others go on:
// status 1 and the message from C, nothing written, and the same call works
// once memory is back.
TEST(Batch, OutOfMemoryInAWorkerWritesNothing) {
    std::mt19937_64 rng(41);
    std::vector<double> xyz, cells, cutoffs;
    std::vector<size_t> counts;
    std::vector<int32_t> flags;
    for (int s = 0; s < 60; ++s) {
        // System 30: about 640,000 records, whose columns come from the
        // buffer pool; the others are small. It is open, so that the batch
        // reserves no room for it and its own search is what runs out.
        const bool large = s == 30;
        for (int a = 0; a < 3; ++a) flags.push_back(large ? 0 : 1);
        Case c = random_case(large ? 3000 : 30, rng, false, 4.0);
        if (large) {
            std::uniform_real_distribution<double> u(0, 14);
            for (int a = 0; a < 3; ++a) c.rows[4 * a] = 14;
            for (double& x : c.xyz) x = u(rng);
            c.cutoff = 3.6;
        }
        xyz.insert(xyz.end(), c.xyz.begin(), c.xyz.end());
        cells.insert(cells.end(), c.rows, c.rows + 12);
        counts.push_back(c.xyz.size() / 3);
        cutoffs.push_back(c.cutoff);
    }
    const size_t room = std::size_t{1} << 21;
    for (const int threads : {1, 2}) {
        std::vector<int32_t> i(room, -7), j(room, -7), S(3 * room, -7);
        std::vector<double> d2(room, -7);
        std::vector<size_t> offsets(counts.size() + 1, 99);
        size_t got = 99;
        auto call = [&] {
            return nx_pairs_within_batch(xyz.data(), counts.data(), counts.size(), cells.data(), flags.data(),
                                         cutoffs.data(), counts.size(), 0, i.data(), j.data(), S.data(), d2.data(),
                                         room, offsets.data(), &got);
        };
        {
            ForcedPoolFailure no_memory(kPooledFrom);
            ASSERT_EQ(parallel::with_threads(threads, call), 1) << threads;
            EXPECT_NE(std::string(nx_last_error()).find("memory"), std::string::npos) << nx_last_error();
        }
        EXPECT_EQ(got, 99u);
        for (size_t v : offsets) ASSERT_EQ(v, 99u);
        for (std::size_t k = 0; k < room; ++k) ASSERT_TRUE(i[k] == -7 && j[k] == -7 && d2[k] == -7) << k;
        ASSERT_EQ(parallel::with_threads(threads, call), 0) << nx_last_error();
        EXPECT_EQ(offsets.back(), got);
        EXPECT_GT(offsets[31] - offsets[30], std::size_t{1} << 18);
    }
}

}  // namespace

namespace {

// One workspace carried through a run of searches, large lists before small
// ones, full and half, tilted cells, open axes with atoms outside the cell:
// each list is record for record that of the search without one, whatever
// the lists before it left in the workspace; and so are the records a
// search may hold as candidates, once written (atom indices counting from
// the first atom they are given), while those that need a rewrite are
// listed, counting from 0.
TEST(Batch, WorkspaceCarriedThroughSearchesChangesNoList) {
    std::mt19937_64 rng(23);
    std::vector<Case> cases;
    cases.push_back(random_case(800, rng, false, 4.5));
    cases.push_back(random_case(3, rng, true, 2.0));
    cases.push_back(random_case(400, rng, true, 3.5));
    cases.push_back(random_case(60, rng, false, 3.0, {true, false, true}, true));
    cases.push_back(random_case(1, rng, false, 1.0));
    cases.push_back(random_case(200, rng, false, 4.0, {false, false, false}, true));
    cases.push_back(random_case(120, rng, true, 6.0));
    // Atoms folded back by whole rows: their given shifts differ from the
    // searched ones.
    Case moved = random_case(90, rng, true, 3.0);
    for (std::size_t i = 0; i < moved.xyz.size() / 3; ++i)
        for (int k = 0; k < 3; ++k) moved.xyz[3 * i + k] += static_cast<double>(i % 3) * moved.rows[k] - moved.rows[6 + k];
    cases.push_back(moved);
    constexpr std::int32_t kFirstAtom = 5000;
    PairSearchRoom workspace;
    std::size_t held = 0, listed = 0;
    for (int round = 0; round < 4; ++round)
        for (const bool half : {false, true})
            for (std::size_t s = 0; s < cases.size(); ++s) {
                const Case& c = cases[s];
                workspace.may_hold = round >= 2;
                workspace.first_atom = workspace.may_hold ? kFirstAtom : 0;
                const std::string label = "case " + std::to_string(s) + (half ? " half" : " full") +
                                          (workspace.may_hold ? " may hold" : "");
                const std::size_t n = c.xyz.size() / 3;
                auto plain = pairs_within_columns(c.xyz.data(), n, record_of(c), c.cutoff, single_options(c, half));
                auto reused = pairs_within_columns_serial(c.xyz.data(), n, record_of(c), c.cutoff,
                                                          single_options(c, half), nullptr, workspace);
                ASSERT_TRUE(plain.ok() && reused.ok()) << label;
                ASSERT_TRUE(workspace.may_hold || !workspace.held) << label;
                if (workspace.held) {
                    ++held;
                    ASSERT_EQ(reused->size(), 0u) << label;
                    reused->resize(static_cast<std::size_t>(held_records(workspace.scratch, half)));
                    write_held(workspace.scratch, half, slots_of(*reused), 0, 0);
                    ASSERT_EQ(workspace.scratch.candidates(), 0u) << label;
                    for (std::size_t k = 0; k < reused->size(); ++k) {
                        reused->i[k] -= kFirstAtom;
                        reused->j[k] -= kFirstAtom;
                    }
                } else if (workspace.may_hold) {
                    ++listed;
                }
                ASSERT_EQ(reused->size(), plain->size()) << label;
                ASSERT_EQ(reused->S.size(), plain->S.size()) << label;
                for (std::size_t k = 0; k < plain->size(); ++k) {
                    ASSERT_EQ(reused->i[k], plain->i[k]) << label << " record " << k;
                    ASSERT_EQ(reused->j[k], plain->j[k]) << label << " record " << k;
                    for (int a = 0; a < 3; ++a) ASSERT_EQ(reused->S[3 * k + a], plain->S[3 * k + a]) << label;
                    ASSERT_EQ(reused->dist2[k], plain->dist2[k]) << label << " record " << k;
                }
                // The next search finds this list's room in the workspace.
                workspace.list = std::move(*reused);
            }
    // Both ways were taken: the folded atoms' records need a rewrite.
    EXPECT_GT(held, 0u);
    EXPECT_GT(listed, 0u);
}

}  // namespace
