/*
 * Tests that batch searches over several systems give the same results as one search per system,
 * with atom indices shifted by the total atoms of the systems before. random_case builds a Case,
 * prepared turns its rows into a prepared cell, and systems_of wraps each Case in a BatchSystem
 * that points into the Case's coordinates, so the cases must outlive and stay unchanged under the
 * systems built from them. mixed_batch supplies a fixed, seed-driven spread of sizes, cell shapes
 * and cutoffs. The checks cover pair lists, counts, k nearest rows, failure reporting and the C
 * interface.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "nexel.h"
#include "src/batch.hpp"
#include "src/cell.hpp"
#include "src/pair_columns.hpp"
#include "src/pairs.hpp"
#include "src/parallel.hpp"
#include "support/pair_oracle.hpp"

namespace {

using namespace nexel;

// One system of a test batch, with the storage its BatchSystem points into.
struct Case {
    // The first nine values are the three cell rows, read by prepared as H; the last three are the
    // origin, left at zero by random_case.
    double rows[12] = {};
    // Flat coordinates, three per atom; a BatchSystem built from this Case points straight at this
    // storage.
    std::vector<double> xyz;
    double cutoff = 0;
};

// Atoms inside the cell (fractional coordinates in [0, 1)), so that the
// shifts of every convention agree with the oracle's.
Case random_case(std::size_t n, std::mt19937_64& rng, bool tilted, double cutoff) {
    std::uniform_real_distribution<double> u(0, 1);
    Case c;
    // Each edge length is drawn from 4 to 12.
    const double L[3] = {4 + 8 * u(rng), 4 + 8 * u(rng), 4 + 8 * u(rng)};
    c.rows[0] = L[0];
    c.rows[4] = L[1];
    c.rows[8] = L[2];
    // Tilting fills only the lower triangle: the second row gets an x part and the third row gets
    // x and y parts, each within half an edge length either way.
    if (tilted) {
        c.rows[3] = (u(rng) - 0.5) * L[0];
        c.rows[6] = (u(rng) - 0.5) * L[0];
        c.rows[7] = (u(rng) - 0.5) * L[1];
    }
    c.xyz.resize(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const double s[3] = {u(rng), u(rng), u(rng)};
        // Cartesian position is s0 times row 0 plus s1 times row 1 plus s2 times row 2; for
        // example, s = (0.5, 0, 0) in an untilted cell with L0 = 10 gives x = 5.
        for (int k = 0; k < 3; ++k) c.xyz[3 * i + k] = s[0] * c.rows[k] + s[1] * c.rows[3 + k] + s[2] * c.rows[6 + k];
    }
    c.cutoff = cutoff;
    return c;
}

lattix::Cell prepared(const Case& c) {
    Cell record;
    std::copy(c.rows, c.rows + 9, record.H);
    std::copy(c.rows + 9, c.rows + 12, record.origin);
    auto p = prepare(record);
    EXPECT_TRUE(p.ok());
    return *p;
}

// Atom count is the coordinate count divided by three, and an empty system gets a null position
// pointer rather than the data of an empty vector.
std::vector<BatchSystem> systems_of(const std::vector<Case>& cases) {
    std::vector<BatchSystem> out;
    for (const Case& c : cases)
        out.push_back(BatchSystem{c.xyz.empty() ? nullptr : c.xyz.data(), c.xyz.size() / 3, prepared(c), c.cutoff});
    return out;
}

// Sizes from empty to a thousand atoms, boxes and tilted cells, cutoffs
// from below the bin size to beyond the cell.
std::vector<Case> mixed_batch(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Indices 1 and 6 are empty systems, and odd indices get tilted cells. The same seed always
    // gives the same batch.
    const std::size_t sizes[] = {1, 0, 2, 37, 1000, 5, 0, 300, 64, 3};
    const double cutoffs[] = {3.0, 2.0, 6.5, 1.2, 3.0, 9.0, 4.0, 2.5, 5.0, 14.0};
    std::vector<Case> cases;
    for (std::size_t s = 0; s < std::size(sizes); ++s) cases.push_back(random_case(sizes[s], rng, s % 2 == 1, cutoffs[s]));
    return cases;
}

// The batch is the concatenation of the single searches, record for record,
// indices moved to the concatenated numbering; and each part is the oracle's.
TEST(Batch, PairsEqualTheSingleSearchesConcatenated) {
    // Each of full and half lists is run with one and two threads, so the results must not depend
    // on how systems are shared among workers.
    for (const bool half : {false, true}) {
        for (const int threads : {1, 2}) {
            const std::vector<Case> cases = mixed_batch(7);
            const auto systems = systems_of(cases);
            auto batch = parallel::with_threads(threads, [&] { return pairs_within_batch(systems, half); });
            ASSERT_TRUE(batch.ok());
            ASSERT_EQ(batch->offsets.size(), systems.size() + 1);
            // Running count of atoms in the earlier systems, which is the shift every index of
            // system s must carry.
            std::size_t first = 0;
            for (std::size_t s = 0; s < systems.size(); ++s) {
                const std::string label = "system " + std::to_string(s) + (half ? " half" : " full");
                // A system's records lie between its own offset and the next one, so offsets holds
                // one more entry than there are systems.
                const std::size_t at = batch->offsets[s], count = batch->offsets[s + 1] - at;
                // An empty system is not searched alone, but it must still hold no records.
                if (systems[s].n == 0) {
                    EXPECT_EQ(count, 0u) << label;
                    continue;
                }
                auto single = pairs_within_columns(systems[s].positions, systems[s].n, systems[s].cell, std::nullopt,
                                                   systems[s].cutoff, 0, false, half);
                ASSERT_TRUE(single.ok()) << label;
                ASSERT_EQ(count, single->size()) << label;
                for (std::size_t k = 0; k < count; ++k) {
                    // Only i and j are shifted. Shifts S and squared distances must match the
                    // single search exactly.
                    ASSERT_EQ(batch->records.i[at + k], single->i[k] + static_cast<std::int32_t>(first)) << label;
                    ASSERT_EQ(batch->records.j[at + k], single->j[k] + static_cast<std::int32_t>(first)) << label;
                    for (int a = 0; a < 3; ++a) ASSERT_EQ(batch->records.S[3 * (at + k) + a], single->S[3 * k + a]);
                    ASSERT_EQ(batch->records.dist2[at + k], single->dist2[k]) << label;
                }
                const double c2 = systems[s].cutoff * systems[s].cutoff;
                // Independent check of the same part against the brute-force oracle, using indices
                // moved back to the system's own numbering.
                auto expected = oracle::brute_pairs(cases[s].xyz, systems[s].cell, {}, systems[s].cutoff, c2, half);
                std::map<oracle::Key, double> found;
                for (std::size_t k = at; k < at + count; ++k) {
                    const auto& r = batch->records;
                    found[{r.i[k] - static_cast<std::int64_t>(first), r.j[k] - static_cast<std::int64_t>(first),
                           r.S[3 * k], r.S[3 * k + 1], r.S[3 * k + 2]}] = r.dist2[k];
                }
                // Equal keys collapse in the map, so a size below the record count means some pair
                // and shift was written twice.
                ASSERT_EQ(found.size(), count) << label << ": a record repeats";
                EXPECT_EQ(found.size(), expected.size()) << label;
                for (const auto& [key, d2] : expected) {
                    auto it = found.find(key);
                    ASSERT_NE(it, found.end()) << label << " misses " << oracle::describe(key);
                    EXPECT_NEAR(it->second, d2, 1e-9 * (1 + d2)) << label;
                }
                first += systems[s].n;
            }
            // The final offset must equal the total record count, so no records are left past the
            // last system.
            EXPECT_EQ(batch->offsets.back(), batch->records.size());
        }
    }
}

// For each system, count_pairs_batch must give exactly the number of records that
// pairs_within_batch places between its offsets, in both full and half mode.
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
    // Two bad cutoffs, a negative one at system 5 and a NaN at system 8. The error must name 5,
    // the first in system order.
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
    // With no systems at all, the offsets hold the single leading zero. With two empty systems,
    // every offset is zero.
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
    // A k of 40 exceeds the atom count of several small systems, so their rows include slots the
    // single search fills with negative values.
    for (const std::uint64_t k : {1u, 4u, 40u}) {
        // The -7 fill makes any slot left unwritten by the batch show up as a mismatch.
        std::vector<std::int32_t> out(atoms * k, -7);
        std::vector<double> d2(atoms * k, -7);
        auto done = knearest_batch(systems, k, out, d2);
        ASSERT_TRUE(done.ok());
        // The returned value must be the total atom count across all systems.
        EXPECT_EQ(*done, atoms);
        std::size_t first = 0;
        for (const auto& sys : systems) {
            if (sys.n == 0) continue;
            std::vector<std::int32_t> rows(sys.n * k);
            std::vector<double> rows_d2(sys.n * k);
            // The test expects write_one to return a false value when it succeeds.
            ASSERT_FALSE(write_one(std::span<const double>(sys.positions, 3 * sys.n), sys.cell, k, std::nullopt,
                                   std::nullopt, rows, std::optional<std::span<double>>(rows_d2)));
            for (std::size_t q = 0; q < rows.size(); ++q) {
                // Negative slots are passed through unchanged, and real neighbours are shifted
                // into the concatenated numbering.
                const std::int32_t want = rows[q] < 0 ? rows[q] : rows[q] + static_cast<std::int32_t>(first);
                ASSERT_EQ(out[first * k + q], want) << "k " << k << " slot " << q;
                // NaN never equals itself, so NaN distances are matched by testing each side for
                // NaN.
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
    // Atom 1 of system 1 gets an infinite y coordinate. The expected errors below show that the
    // output length and k checks are reported ahead of it.
    cases[1].xyz[4] = std::numeric_limits<double>::infinity();
    auto systems = systems_of(cases);
    std::vector<std::int32_t> out(20 * 3, -7);
    // One slot short of 20 atoms times 3 neighbours.
    auto wrong = knearest_batch(systems, 3, std::span<std::int32_t>(out).first(59), {});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().error, Error::OutLength);
    auto zero = knearest_batch(systems, 0, std::span<std::int32_t>(out).first(0), {});
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().error, Error::KTooSmall);
    // Neither failure may have touched any output slot.
    for (std::int32_t v : out) ASSERT_EQ(v, -7);
}

// From C: the same records as one nx_pairs_within per system, offsets and
// the count mode, a short buffer, and a failing system named in the message.
TEST(Batch, CInterfaceAgreesWithSingleCalls) {
    // Cases are flattened the way the C interface takes them: one coordinate array, twelve cell
    // values per system, and per-system atom counts and cutoffs.
    const std::vector<Case> cases = mixed_batch(9);
    std::vector<double> xyz, cells;
    std::vector<size_t> counts;
    std::vector<double> cutoffs;
    for (const Case& c : cases) {
        xyz.insert(xyz.end(), c.xyz.begin(), c.xyz.end());
        cells.insert(cells.end(), c.rows, c.rows + 12);
        counts.push_back(c.xyz.size() / 3);
        cutoffs.push_back(c.cutoff);
    }
    const size_t systems = cases.size();
    for (const int half : {0, 1}) {
        size_t total = 0;
        // Offsets are prefilled with 99 so a call that leaves them unwritten fails the checks.
        std::vector<size_t> offsets(systems + 1, 99);
        // Null outputs with zero capacity only count; the total and offsets are still written, and
        // the second call fills buffers sized from that total.
        ASSERT_EQ(nx_pairs_within_batch(xyz.data(), counts.data(), systems, cells.data(), nullptr, cutoffs.data(),
                                        systems, half, nullptr, nullptr, nullptr, nullptr, 0, offsets.data(), &total),
                  0)
            << nx_last_error();
        EXPECT_EQ(offsets.back(), total);
        std::vector<int32_t> i(total), j(total), S(3 * total);
        std::vector<double> d2(total);
        size_t got = 0;
        ASSERT_EQ(nx_pairs_within_batch(xyz.data(), counts.data(), systems, cells.data(), nullptr, cutoffs.data(),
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
            // Single calls follow the same pattern, counting first and then filling exactly want
            // records.
            ASSERT_EQ(nx_pairs_within(xyz.data() + 3 * first, n, &cells[12 * s], cutoffs[s], nullptr, 0, half,
                                      nullptr, nullptr, nullptr, nullptr, 0, &want),
                      0);
            std::vector<int32_t> si(want), sj(want), sS(3 * want);
            std::vector<double> sd2(want);
            ASSERT_EQ(nx_pairs_within(xyz.data() + 3 * first, n, &cells[12 * s], cutoffs[s], nullptr, 0, half,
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
        // A cutoff array of length one is applied to every system, so it must give the same total
        // as ten copies of 3.0.
        ASSERT_EQ(nx_pairs_within_batch(xyz.data(), counts.data(), systems, cells.data(), nullptr, &one, 1, half,
                                        nullptr, nullptr, nullptr, nullptr, 0, nullptr, &shared),
                  0);
        std::vector<double> threes(systems, 3.0);
        size_t each = 0;
        ASSERT_EQ(nx_pairs_within_batch(xyz.data(), counts.data(), systems, cells.data(), nullptr, threes.data(),
                                        systems, half, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &each),
                  0);
        EXPECT_EQ(shared, each);
        // A short buffer: the call fails, tells the count, leaves the records.
        if (total > 0) {
            // One buffer serves as i, j and S at once, which is why it holds three values per
            // record.
            std::vector<int32_t> small(3 * total, -5);
            std::vector<double> small_d2(total, -5);
            size_t needed = 0;
            // A capacity of one below the total must fail with return value 1, report the full
            // count, and write nothing.
            EXPECT_EQ(nx_pairs_within_batch(xyz.data(), counts.data(), systems, cells.data(), nullptr,
                                            cutoffs.data(), systems, half, small.data(), small.data(), small.data(),
                                            small_d2.data(), total - 1, nullptr, &needed),
                      1);
            EXPECT_EQ(needed, total);
            for (int32_t v : small) ASSERT_EQ(v, -5);
        }
    }
    std::vector<double> bad = cutoffs;
    // A negative cutoff on system 4 must fail, and the message must name that system.
    bad[4] = -2;
    size_t n_out = 0;
    EXPECT_EQ(nx_pairs_within_batch(xyz.data(), counts.data(), systems, cells.data(), nullptr, bad.data(), systems, 0,
                                    nullptr, nullptr, nullptr, nullptr, 0, nullptr, &n_out),
              1);
    EXPECT_NE(std::string(nx_last_error()).find("system 4"), std::string::npos) << nx_last_error();
    // Two cutoffs for ten systems matches neither one shared cutoff nor one per system, so the
    // call must fail.
    EXPECT_EQ(nx_pairs_within_batch(xyz.data(), counts.data(), systems, cells.data(), nullptr, cutoffs.data(), 2, 0,
                                    nullptr, nullptr, nullptr, nullptr, 0, nullptr, &n_out),
              1);

    // k nearest from C, against nx_knearest_d2 per system.
    size_t atoms = xyz.size() / 3;
    const size_t k = 5;
    std::vector<int32_t> out(atoms * k);
    std::vector<double> out_d2(atoms * k);
    ASSERT_EQ(nx_knearest_batch(xyz.data(), counts.data(), systems, cells.data(), nullptr, k, out.data(),
                                out_d2.data()),
              0)
        << nx_last_error();
    size_t first = 0;
    for (size_t s = 0; s < systems; ++s) {
        const size_t n = counts[s];
        if (n == 0) continue;
        std::vector<int32_t> rows(n * k);
        std::vector<double> rows_d2(n * k);
        // Each system's rows are compared with a single nx_knearest_d2 call on its slice of the
        // coordinates and its own cell, with non-negative neighbours shifted by first.
        ASSERT_EQ(nx_knearest_d2(xyz.data() + 3 * first, n, &cells[12 * s], k, nullptr, rows.data(), rows_d2.data(), 0),
                  0);
        for (size_t q = 0; q < n * k; ++q)
            ASSERT_EQ(out[first * k + q], rows[q] < 0 ? rows[q] : rows[q] + static_cast<int32_t>(first));
        first += n;
    }
}

}  // namespace
