// The k-nearest search's vector kernels against its scalar code: the same
// rows, bit for bit, for every kernel this processor can run.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lattix/cell.hpp"
#include "knearest/kheap.hpp"
#include "knearest/search.hpp"
#include "knearest/kernels/scan.hpp"
#include "knearest/ksorted.hpp"
#include "pairs/kernels.hpp"
#include "runtime/parallel.hpp"

namespace {

using nexel::ForcedScanKernel;
using nexel::KSorted;

// Lists every kernel choice from kAvxScan up to the detected mode. This relies on the choice codes
// being ordered, and the list is empty when the processor is below AVX.
std::vector<std::uint8_t> vector_kernels() {
    std::vector<std::uint8_t> out;
    for (std::uint8_t c = nexel::kAvxScan; c <= nexel::detected_simd_mode(); ++c) out.push_back(c);
    return out;
}

// Output rows for n queries, k slots each.
struct Rows {
    std::vector<int32_t> index;
    std::vector<double> d2;
};

struct Case {
    std::string what;
    std::array<double, 9> rows;
    std::vector<double> xyz;
    uint64_t k;
    std::vector<int> mask;  // empty: every point
};

// Runs one frame through write_one. The slots are prefilled with 7 so that any slot the search
// leaves untouched stands out when the rows are compared.
Rows search(const Case& c) {
    const uint64_t n = c.xyz.size() / 3;
    Rows r{std::vector<int32_t>(n * c.k, 7), std::vector<double>(n * c.k, 7)};
    const double origin[3] = {0, 0, 0};
    auto cell = lattix::Cell::create(c.rows.data(), origin);
    EXPECT_TRUE(cell.ok());
    // flags owns the bool storage that the mask span points into, so it must outlive the write_one
    // call.
    std::unique_ptr<bool[]> flags;
    std::optional<std::span<const bool>> mask;
    if (!c.mask.empty()) {
        flags = std::make_unique<bool[]>(n);
        for (uint64_t i = 0; i < n; ++i) flags[i] = c.mask[i] != 0;
        mask = std::span<const bool>(flags.get(), n);
    }
    const auto err = nexel::write_one(c.xyz, *cell, c.k, mask, std::nullopt, r.index, std::span<double>(r.d2));
    EXPECT_FALSE(err.has_value());
    return r;
}

// Fractional coordinates are drawn from [-0.5, 1.5), so about two thirds of the points per axis
// lie outside the cell and must be folded. Each cartesian coordinate is s0 * row a + s1 * row b +
// s2 * row c, taken from the row-major H.
std::vector<double> uniform(const std::array<double, 9>& H, uint64_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> f(-0.5, 1.5);
    std::vector<double> xyz(3 * n);
    for (uint64_t p = 0; p < n; ++p) {
        const double s[3] = {f(rng), f(rng), f(rng)};
        for (int x = 0; x < 3; ++x) xyz[3 * p + x] = s[0] * H[x] + s[1] * H[3 + x] + s[2] * H[6 + x];
    }
    return xyz;
}

// Points on a simple cubic grid: every point has shells of neighbours at
// exactly equal distances, so the order among ties decides the rows.
std::vector<double> grid(int side, double spacing) {
    // With side 12 and spacing 1.5 the points fill the 18-wide cell exactly, so their periodic
    // images also land on the grid.
    std::vector<double> xyz;
    for (int a = 0; a < side; ++a)
        for (int b = 0; b < side; ++b)
            for (int c = 0; c < side; ++c)
                for (double v : {a * spacing, b * spacing, c * spacing}) xyz.push_back(v);
    return xyz;
}

// The fixed seed makes the cases the same on every run. The k values straddle 16 and 17, and the
// box, triangular and general rows exercise different cell shapes.
std::vector<Case> cases() {
    std::mt19937_64 rng(11);
    const std::array<double, 9> box{21, 0, 0, 0, 23, 0, 0, 0, 22};
    const std::array<double, 9> tri{21, 0, 0, 7, 20, 0, -5, 6, 22};
    const std::array<double, 9> general{19, 2, 1, -3, 21, 4, 2, -5, 20};
    std::vector<Case> out;
    for (uint64_t k : {1u, 5u, 12u, 16u, 17u, 24u}) {
        out.push_back({"box k=" + std::to_string(k), box, uniform(box, 900, rng), k, {}});
        out.push_back({"lower triangular k=" + std::to_string(k), tri, uniform(tri, 900, rng), k, {}});
        out.push_back({"general k=" + std::to_string(k), general, uniform(general, 700, rng), k, {}});
        out.push_back({"grid of ties k=" + std::to_string(k), {18, 0, 0, 0, 18, 0, 0, 0, 18}, grid(12, 1.5), k, {}});
    }
    Case masked{"box with a mask", box, uniform(box, 800, rng), 16, {}};
    // The mask drops every point whose index is a multiple of 3.
    for (std::size_t i = 0; i < 800; ++i) masked.mask.push_back(i % 3 != 0);
    out.push_back(masked);
    // A box narrower than its search reach: points are met through several
    // images, and the set takes the nearest of each.
    out.push_back({"tiny box", {2, 0, 0, 0, 2.5, 0, 0, 0, 3}, uniform({2, 0, 0, 0, 2.5, 0, 0, 0, 3}, 12, rng), 14, {}});
    return out;
}

// The scalar rows come first, under a forced scalar choice that must leave no scan kernel
// installed; its block ends, releasing the forced choice, before the vector choices are tried.
TEST(KNearestKernels, VectorKernelsGiveTheScalarRows) {
    if (vector_kernels().empty()) GTEST_SKIP() << "no vector kernel runs on this processor";
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        Rows scalar;
        {
            ForcedScanKernel forced(nexel::kScalarScan);
            ASSERT_EQ(nexel::near_scan_kernel(), nullptr);
            scalar = search(c);
        }
        for (std::uint8_t choice : vector_kernels()) {
            SCOPED_TRACE("kernel choice " + std::to_string(choice));
            ForcedScanKernel forced(choice);
            ASSERT_NE(nexel::near_scan_kernel(), nullptr);
            for (int threads : {1, 2}) {
                // Each vector kernel must match with one thread and with two, so the way work is
                // split cannot change any row.
                const Rows got = nexel::parallel::with_threads(threads, [&] { return search(c); });
                EXPECT_EQ(got.index, scalar.index);
                // Comparing bytes rather than values makes the check bit for bit: it tells -0 from
                // 0 and lets NaN match NaN.
                EXPECT_EQ(0, std::memcmp(got.d2.data(), scalar.d2.data(), got.d2.size() * sizeof(double)));
            }
        }
    }
}

// Every chunk of a run and every tail length: a kernel keeps exactly the
// points the scalar test keeps, in order, with the same squared distances.
TEST(KNearestKernels, ScanKeepsWhatTheScalarTestKeeps) {
    // The point count is kNearScanChunk + 9, so runs starting at 3 and reaching a full chunk stay
    // inside the columns.
    if (vector_kernels().empty()) GTEST_SKIP() << "no vector kernel runs on this processor";
    std::mt19937_64 rng(5);
    std::normal_distribution<double> g(0, 3);
    std::vector<double> x(nexel::kNearScanChunk + 9), y(x.size()), z(x.size());
    for (std::size_t p = 0; p < x.size(); ++p) {
        x[p] = g(rng);
        y[p] = g(rng);
        z[p] = g(rng);
    }
    x[5] = NAN;        // a NaN distance is kept, as the scalar test passes it on
    x[6] = 1e200;      // an infinite one is kept only against an infinite bound
    const nexel::BinColumns columns{x.data(), y.data(), z.data()};
    const double shift[3] = {0.25, -7, 3.5}, query[3] = {1, -6.5, 2};
    for (std::uint8_t choice : vector_kernels()) {
        ForcedScanKernel forced(choice);
        const nexel::NearScanKernel kernel = nexel::near_scan_kernel();
        // The bounds include 0, where only exact hits are kept, and infinity.
        for (double worst : {0.0, 4.0, 30.0, double{INFINITY}}) {
            for (uint64_t begin : {uint64_t{0}, uint64_t{3}}) {
                // Each run length from empty to one full chunk is tried, covering every tail the
                // kernel can see.
                for (uint64_t end = begin; end <= begin + nexel::kNearScanChunk; ++end) {
                    std::vector<uint32_t> want_offset;
                    std::vector<double> want_d2;
                    for (uint64_t p = begin; p < end; ++p) {
                        // The reference adds the shift to the point before subtracting the query
                        // and sums (dx² + dy²) + dz² in that order. The kernel's d2 must round the
                        // same way to pass the byte comparison.
                        const double dx = (x[p] + shift[0]) - query[0];
                        const double dy = (y[p] + shift[1]) - query[1];
                        const double dz = (z[p] + shift[2]) - query[2];
                        const double d2 = (dx * dx + dy * dy) + dz * dz;
                        // Only d2 > worst is dropped, so a distance equal to the bound is kept, a
                        // NaN fails the comparison and is kept, and 1e200 squared overflows to
                        // infinity, which survives only when worst is infinite.
                        if (d2 > worst) continue;
                        want_offset.push_back(static_cast<uint32_t>(p - begin));
                        want_d2.push_back(d2);
                    }
                    // The kernel writes at most one chunk of results per call, with offsets
                    // counted from begin.
                    uint32_t offset[nexel::kNearScanChunk];
                    double d2[nexel::kNearScanChunk];
                    const uint32_t kept = kernel(columns, begin, end, shift, query, worst, offset, d2);
                    ASSERT_EQ(kept, want_offset.size()) << "choice " << int(choice) << " worst " << worst
                                                        << " run " << begin << ".." << end;
                    for (uint32_t e = 0; e < kept; ++e) {
                        ASSERT_EQ(offset[e], want_offset[e]);
                        ASSERT_EQ(0, std::memcmp(&d2[e], &want_d2[e], sizeof(double)));
                    }
                }
            }
        }
    }
}

// The vector insertion against KSorted's own, on offers with many ties,
// repeats (push) and first offers (push_new), for every k it serves.
TEST(KNearestKernels, SortedInsertKeepsTheSameSet) {
    if (nexel::detected_simd_mode() < nexel::kAvx512Scan) GTEST_SKIP() << "no AVX-512 on this processor";
    ForcedScanKernel forced(nexel::kAvx512Scan);
    // The AVX-512 insertion is handed to the KSorted constructor; sets built without it use
    // KSorted's own insertion.
    const KSorted::VectorInsert insert = nexel::sorted_insert_kernel();
    ASSERT_NE(insert, nullptr);
    std::mt19937_64 rng(3);
    for (uint64_t k = 1; k <= KSorted::kMax; ++k) {
        for (int trial = 0; trial < 60; ++trial) {
            // Drawing from only 3k + 3 point ids makes repeats common. Thirteen distance levels
            // make ties common, and the top level stands for infinity.
            std::uniform_int_distribution<uint64_t> point(0, 3 * k + 2);
            std::uniform_int_distribution<int> level(0, 12);
            // plain and vector receive every offer through push; the _once pair receives only each
            // point's first offer through push_new.
            KSorted plain(k), vector(k, insert), plain_once(k), vector_once(k, insert);
            std::vector<bool> offered(3 * k + 3, false);
            const int offers = 1 + static_cast<int>(rng() % (8 * k + 10));
            for (int p = 0; p < offers; ++p) {
                const uint64_t j = point(rng);
                const int l = level(rng);
                const double d2 = l == 12 ? INFINITY : 0.5 * l;
                plain.push(j, d2);
                vector.push(j, d2);
                // push_new is only ever given a point that has not been offered before, which
                // offered tracks.
                if (!offered[j]) {
                    offered[j] = true;
                    plain_once.push_new(j, d2);
                    vector_once.push_new(j, d2);
                }
                // Both pairs are compared after every single offer, so an intermediate state that
                // differs fails even if the final rows agree.
                for (const auto& [want_set, got_set] : {std::pair<KSorted*, KSorted*>{&plain, &vector},
                                                        std::pair<KSorted*, KSorted*>{&plain_once, &vector_once}}) {
                    ASSERT_EQ(got_set->size(), want_set->size());
                    std::vector<int32_t> want_i(k, -1), got_i(k, -1);
                    std::vector<double> want_d(k, -1), got_d(k, -1);
                    want_set->write_sorted(want_i.data(), want_d.data());
                    got_set->write_sorted(got_i.data(), got_d.data());
                    ASSERT_EQ(got_i, want_i) << "k " << k << " trial " << trial << " offer " << p;
                    ASSERT_EQ(got_d, want_d);
                    // worst_d2 is compared only on non-empty sets.
                    if (want_set->size() > 0) ASSERT_EQ(got_set->worst_d2(), want_set->worst_d2());
                }
            }
        }
    }
}

// A box selection against a plain sort of the box: coordinates on a coarse
// grid, so that many squared distances tie and the index decides; every k it
// serves, boxes from one point to past the ranking's limit, and guesses from
// nothing to everything (none of which may change the answer).
TEST(KNearestKernels, BoxSelectionIsTheSortedBox) {
    // The scalar selection always runs; the AVX and AVX-512 versions join it only when the
    // processor supports them.
    std::vector<std::pair<std::string, nexel::BoxSelectKernel>> kernels = {{"scalar", nexel::scalar_box_select}};
    if (nexel::detected_simd_mode() >= nexel::kAvxScan) kernels.emplace_back("avx", nexel::avx_box_select);
    if (nexel::detected_simd_mode() >= nexel::kAvx512Scan) kernels.emplace_back("avx512", nexel::avx512_box_select);
    std::mt19937_64 rng(17);
    std::uniform_int_distribution<int> level(-4, 4);
    // None of these guesses, from 0 through infinity and NaN, may change the answer.
    const double guesses[] = {0.0, 1e-300, 0.5, 3.0, 12.0, 1e300, INFINITY, NAN};
    // The counts sit on both sides of 8 and 16 and go past the ranking's limit.
    for (uint64_t count : {1u, 2u, 7u, 8u, 9u, 16u, 17u, 33u, 60u, 130u}) {
        // The columns carry kBoxPad zero-filled entries past count.
        std::vector<double> x(count + nexel::kBoxPad), y(x.size()), z(x.size());
        std::vector<uint32_t> index(x.size());
        for (uint64_t e = 0; e < count; ++e) {
            x[e] = 0.5 * level(rng);
            y[e] = 0.5 * level(rng);
            z[e] = 0.5 * level(rng);
            index[e] = static_cast<uint32_t>((e * 7919) % 1000);  // distinct, not in box order
        }
        const nexel::BoxColumns box{x.data(), y.data(), z.data(), index.data(), count};
        // The query is itself a member of the box, passed as self so that it is excluded from its
        // own answer.
        const uint64_t self = count / 2;
        const double query[3] = {x[self], y[self], z[self]};
        std::vector<std::pair<double, uint32_t>> all;
        for (uint64_t e = 0; e < count; ++e) {
            if (e == self) continue;
            const double dx = x[e] - query[0], dy = y[e] - query[1], dz = z[e] - query[2];
            all.emplace_back((dx * dx + dy * dy) + dz * dz, index[e]);
        }
        // Sorting (d2, index) pairs breaks distance ties by the smaller index, which is the order
        // the kernels must return.
        std::sort(all.begin(), all.end());
        std::vector<double> d2(x.size()), kept_d2(x.size());
        std::vector<uint32_t> kept_index(x.size());
        const nexel::BoxScratch scratch{d2.data(), kept_d2.data(), kept_index.data()};
        for (uint32_t k = 1; k <= KSorted::kMax; ++k) {
            // At most count - 1 neighbours exist, so for example count 7 with k 9 expects 6.
            const uint64_t want = std::min<uint64_t>(k, all.size());
            for (double guess : guesses) {
                for (const auto& [name, kernel] : kernels) {
                    alignas(64) double best_d2[KSorted::kMax];
                    alignas(64) uint32_t best_index[KSorted::kMax];
                    // The return is either the number found or kBoxGaveUp.
                    const uint32_t found = kernel(box, query, self, k, guess, scratch, best_d2, best_index);
                    // Giving up is allowed only past the ranking's limit.
                    if (found == nexel::kBoxGaveUp) {
                        EXPECT_GT(all.size(), nexel::kBoxMaxKept) << name;
                        continue;
                    }
                    ASSERT_EQ(found, want) << name << " count " << count << " k " << k << " guess " << guess;
                    for (uint64_t r = 0; r < want; ++r) {
                        ASSERT_EQ(best_index[r], all[r].second) << name << " count " << count << " k " << k
                                                                << " guess " << guess << " rank " << r;
                        // Distances must match the sort's bit for bit.
                        ASSERT_EQ(0, std::memcmp(&best_d2[r], &all[r].first, sizeof(double)));
                    }
                }
            }
        }
    }
}

}  // namespace
