// Every way the pair walk gathers, streams, counts or fills its records gives
// the records of the plain scalar walk, in the same order.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <random>
#include <vector>

#include "grid/mesh.hpp"
#include "core/cell.hpp"
#include "pairs/columns.hpp"
#include "pairs/search.hpp"
#include "pairs/kernels.hpp"
#include "pairs/walk.hpp"
#include "runtime/parallel.hpp"
#include "support/pair_oracle.hpp"
#include "support/pair_records.hpp"

namespace {

using namespace nexel;

// Stands in for a vector kernel: the scalar test, but its candidates go to
// the scratch, in the scalar kernel's order.
void candidates_in_scan_order(const Coords& c, const std::uint64_t* order, const Block& b, double cutoff2,
                              Scratch& s) {
    const bool unshifted = b.S[0] == 0 && b.S[1] == 0 && b.S[2] == 0;
    for (std::uint64_t p = b.s0; p < b.s1; ++p) {
        const double u = c.x[p] - b.shift[0], v = c.y[p] - b.shift[1], w = c.z[p] - b.shift[2];
        for (std::uint64_t q = b.same_bin ? p + 1 : b.t0; q < b.t1; ++q) {
            const double dx = c.x[q] - u, dy = c.y[q] - v, dz = c.z[q] - w;
            const double d2 = (dx * dx + dy * dy) + dz * dz;
            if (!(d2 < cutoff2) || (unshifted && order[p] == order[q])) continue;
            s.sources.push_back(static_cast<std::uint32_t>(order[p]));
            s.targets.push_back(order[q]);
            s.dist2.push_back(d2);
        }
    }
}

struct Prepared {
    Mesh mesh;
    Coords coords;
    PartnerTable partners;
};

Prepared prepare_walk(const std::vector<double>& xyz, const lattix::Cell& cell, double cutoff) {
    auto mesh = Mesh::build(xyz.data(), xyz.size() / 3, cell, std::nullopt,
                            std::min({cutoff, cell.widths[0], cell.widths[1], cell.widths[2]}));
    EXPECT_TRUE(mesh.ok());
    Coords coords;
    for (auto i : mesh->order) {
        coords.x.push_back(mesh->wrapped[i][0]);
        coords.y.push_back(mesh->wrapped[i][1]);
        coords.z.push_back(mesh->wrapped[i][2]);
    }
    const auto reach = uniform_reach(mesh->dims, mesh->widths, 1 << 20, cutoff * cutoff);
    PartnerTable partners = build_partners(*mesh, cell, reach, cutoff * cutoff);
    return Prepared{std::move(*mesh), std::move(coords), std::move(partners)};
}

// The walk's list gathered after the records `kept`, read back as records.
std::vector<Pair> collected(const Walk& walk, const std::vector<Pair>& kept = {}) {
    PairColumns front;
    for (const Pair& p : kept) front.push_back(p);
    return pair_records::records_of(walk.collect(std::move(front), {}));
}

bool same_records(const std::vector<Pair>& a, const std::vector<Pair>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].i != b[k].i || a[k].j != b[k].j || a[k].dist2 != b[k].dist2 || a[k].S[0] != b[k].S[0] ||
            a[k].S[1] != b[k].S[1] || a[k].S[2] != b[k].S[2])
            return false;
    return true;
}

// Candidates expanded from the scratch must give what the scalar kernel
// writes directly, serially and in parallel chunks, whether they wait in the
// scratch until the walk ends or stream out as it goes (2000 atoms make
// several times kStreamCandidates candidates).
TEST(PairsWalk, ScratchCandidatesExpandLikeDirectRecords) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(0, 1);
    const double h[9] = {9, 0, 0, 3, 8, 0, -2, 2.5, 7};
    const double origin[3] = {0, 0, 0};
    const lattix::Cell cell = *lattix::Cell::create(h, origin);
    for (std::size_t n : {60u, 700u, 2000u}) {
        std::vector<double> xyz(3 * n);
        for (auto& v : xyz) v = u(rng) * 9;
        const Prepared w = prepare_walk(xyz, cell, 2.2);
        ASSERT_TRUE(blocks_fit_vector_kernel(w.mesh));
        for (bool half : {false, true}) {
            for (int threads : {1, 2}) {
                parallel::with_threads(threads, [&] {
                    const Walk scalar{2.2 * 2.2, &w.mesh, &w.coords, &w.partners, nullptr, half, 1.0};
                    Walk vector = scalar;
                    vector.kernel = candidates_in_scan_order;
                    Walk streaming = vector;
                    streaming.streams = true;
                    const auto direct = collected(scalar);
                    const auto expanded = collected(vector);
                    EXPECT_TRUE(same_records(direct, expanded)) << n << " atoms, " << threads << " threads";
                    const auto streamed = collected(streaming, {Pair(7, 8, 0.5, 1, 2, 3)});
                    ASSERT_EQ(streamed.size(), direct.size() + 1);
                    EXPECT_TRUE(same_records({streamed.begin() + 1, streamed.end()}, direct))
                        << n << " atoms, " << threads << " threads, streamed";
                    // Records already in the given list stay in front.
                    const std::vector<Pair> kept = {Pair(7, 8, 0.5, 1, 2, 3), Pair(9, 9, 0.25, -1, 0, 0)};
                    const auto after = collected(vector, kept);
                    ASSERT_EQ(after.size(), kept.size() + expanded.size());
                    EXPECT_TRUE(same_records({after.begin(), after.begin() + 2}, kept));
                    EXPECT_TRUE(same_records({after.begin() + 2, after.end()}, expanded));
                    if (threads == 1) oracle::expect_matches(expanded, xyz, cell, {}, 2.2, half, "expanded");
                });
            }
        }
    }
}

// Candidates turned into column records by every writer the processor can
// run (the scalar one, and eight at a time under AVX-512): blocks of every
// length up to 2.5 groups of eight, shifts of every sign, candidates with
// a < b, a > b and an atom with its own image, written after records that
// must stay. Each record is the plain rule's: full lists the candidate then
// its mirror; half lists i < j, or for an atom and its own image the shift
// pointing negative first.
TEST(PairsWalk, EveryColumnWriterWritesThePlainRecords) {
    const std::array<std::int32_t, 3> shifts[] = {{0, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {0, -1, 2},
                                                  {0, 0, 1}, {0, 0, -3}, {2, -1, 0}};
    std::mt19937_64 rng(23);
    std::uniform_int_distribution<std::uint32_t> atom(0, 40);
    Scratch scratch;
    for (std::size_t length = 1; length <= 20; ++length) {
        for (std::size_t c = 0; c < length; ++c) {
            const std::uint32_t a = atom(rng);
            scratch.sources.push_back(a);
            scratch.targets.push_back(c % 5 == 0 ? a : atom(rng));
            scratch.dist2.push_back(0.125 * static_cast<double>(scratch.dist2.size()) + 0.5);
        }
        scratch.block_shifts.push_back(shifts[length % std::size(shifts)]);
        scratch.block_ends.push_back(scratch.candidates());
    }
    constexpr std::size_t kept = 3;
    for (bool half : {false, true}) {
        std::vector<Pair> want;
        std::size_t blk = 0;
        for (std::size_t c = 0; c < scratch.candidates(); ++c) {
            while (scratch.block_ends[blk] <= c) ++blk;
            const auto& S = scratch.block_shifts[blk];
            const std::uint64_t a = scratch.sources[c], b = scratch.targets[c];
            const double d2 = scratch.dist2[c];
            const Pair forward(a, b, d2, S[0], S[1], S[2]), mirror(b, a, d2, -S[0], -S[1], -S[2]);
            const bool negative_first = S[0] != 0 ? S[0] < 0 : S[1] != 0 ? S[1] < 0 : S[2] < 0;
            if (!half) {
                want.push_back(forward);
                want.push_back(mirror);
            } else {
                want.push_back(a < b || (a == b && negative_first) ? forward : mirror);
            }
        }
        for (std::uint8_t choice : {kScalarScan, kAvxScan, kAvx512Scan}) {
            if (choice > detected_simd_mode()) continue;
            const ForcedScanKernel forced(choice);
            PairColumns out;
            out.resize(kept + want.size());
            for (std::size_t k = 0; k < kept; ++k) pair_records::put_record(out, k, Pair(90, 91, -1.0, 7, 7, 7));
            if (half) write_half(out, kept, scratch);
            else write_full(out, kept, scratch);
            for (std::size_t k = 0; k < kept; ++k) EXPECT_EQ(out.i[k], 90) << "a kept record was overwritten";
            std::vector<Pair> got;
            for (std::size_t k = kept; k < out.size(); ++k)
                got.emplace_back(static_cast<std::uint64_t>(out.i[k]), static_cast<std::uint64_t>(out.j[k]),
                                 out.dist2[k], out.S[3 * k], out.S[3 * k + 1], out.S[3 * k + 2]);
            EXPECT_TRUE(same_records(got, want)) << (half ? "half" : "full") << ", kernel " << int(choice);
        }
    }
}

std::atomic<int> blocks_scanned{0};

void counting_blocks(const Coords& c, const std::uint64_t* order, const Block& b, double cutoff2, Scratch& s) {
    ++blocks_scanned;
    candidates_in_scan_order(c, order, b, cutoff2, s);
}

// Bins exactly one cutoff wide reach two bins out, where most blocks hold no
// pair: the bins' extents pass over those blocks, and over nothing else. On
// a lattice whose spacing divides the cutoff (pairs exactly at the cutoff,
// atoms on the bins' faces) and between random atoms, the walk with extents
// gives the records of the walk without, in the same order, gathered or
// counted and filled in place, through every kernel.
TEST(PairsWalk, BinExtentsSkipOnlyBlocksWithoutPairs) {
    const double h[9] = {20, 0, 0, 0, 20, 0, 0, 0, 20};
    const double origin[3] = {0, 0, 0};
    const lattix::Cell cell = *lattix::Cell::create(h, origin);
    std::vector<double> xyz;
    for (int a = 0; a < 8; ++a)
        for (int b = 0; b < 8; ++b)
            for (int c = 0; c < 8; ++c)
                for (const double v : {2.5 * a, 2.5 * b, 2.5 * c}) xyz.push_back(v);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 20);
    for (int k = 0; k < 3 * 300; ++k) xyz.push_back(u(rng));
    // Just inside and just past faces of the bins, 5 apart.
    for (const double v : {std::nextafter(5.0, 0.0), 10.0, std::nextafter(10.0, 20.0), std::nextafter(15.0, 0.0)})
        for (const double yz : {7.0, 7.0}) {
            xyz.push_back(v);
            xyz.push_back(yz);
        }
    const double cutoff = 5;
    const Prepared w = prepare_walk(xyz, cell, cutoff);
    ASSERT_EQ(w.mesh.dims[0], 4) << "bins exactly one cutoff wide";
    const BinBoxes boxes = bin_boxes(w.mesh, w.coords);
    std::vector<ScanKernel> kernels = {counting_blocks};
    for (std::uint8_t choice = kAvxScan; choice <= detected_simd_mode(); ++choice)
        kernels.push_back(scan_kernel(choice));
    for (const ScanKernel kernel : kernels) {
        for (bool half : {false, true}) {
            const Walk every{cutoff * cutoff, &w.mesh, &w.coords, &w.partners, kernel, half, 1.0, true,
                             count_kernel(detected_simd_mode())};
            Walk skipping = every;
            skipping.boxes = &boxes;
            blocks_scanned = 0;
            const auto want = parallel::with_threads(1, [&] { return collected(every); });
            const int all_blocks = blocks_scanned.exchange(0);
            const auto got = parallel::with_threads(1, [&] { return collected(skipping); });
            const int kept_blocks = blocks_scanned.exchange(0);
            EXPECT_TRUE(same_records(got, want)) << (half ? "half" : "full");
            if (kernel == counting_blocks) EXPECT_LT(2 * kept_blocks, all_blocks) << "most blocks hold no pair";
            ASSERT_FALSE(want.empty());
            for (int threads : {1, 2}) {
                parallel::with_threads(threads, [&] {
                    std::uint64_t counted = 0;
                    const auto starts = skipping.record_starts(UINT64_MAX, counted);
                    ASSERT_TRUE(starts.has_value());
                    ASSERT_EQ(starts->back(), want.size());
                    PairColumns placed;
                    placed.resize(want.size());
                    skipping.fill_in_place(placed, 0, *starts);
                    EXPECT_TRUE(same_records(pair_records::records_of(placed), want))
                        << threads << " threads, " << (half ? "half" : "full");
                });
            }
        }
    }
}

// A bin of more than 1024 atoms pairs with itself in more than 2^20 position
// pairs: that block falls back to the scalar kernel while the others go
// through the scratch. Serially the direct run comes first, in chunks the
// scratch run; the set is the oracle's either way.
TEST(PairsWalk, OversizedBlocksFallBackToTheScalarKernel) {
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> u(0, 1);
    const double h[9] = {20, 0, 0, 0, 10, 0, 0, 0, 10};
    const double origin[3] = {0, 0, 0};
    const lattix::Cell cell = *lattix::Cell::create(h, origin);
    const std::size_t crowded = 1100, n = crowded + 40;
    std::vector<double> xyz(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        xyz[3 * i] = i < crowded ? u(rng) * 9.9 : 10.05 + u(rng) * 9.9;
        xyz[3 * i + 1] = u(rng) * 10;
        xyz[3 * i + 2] = u(rng) * 10;
    }
    const double cutoff = 1.5;
    const Prepared w = prepare_walk(xyz, cell, 9.5);
    ASSERT_EQ(w.mesh.nbins(), 2u);
    ASSERT_EQ(w.mesh.counts[0], crowded);
    for (bool half : {false, true}) {
        Walk vector{cutoff * cutoff, &w.mesh, &w.coords, &w.partners, candidates_in_scan_order, half, 1.0};
        const Walk scalar{cutoff * cutoff, &w.mesh, &w.coords, &w.partners, nullptr, half, 1.0};
        std::vector<Pair> serial;
        for (int threads : {1, 2}) {
            parallel::with_threads(threads, [&] {
                const auto got = collected(vector);
                if (threads == 1) {
                    oracle::expect_matches(got, xyz, cell, {}, cutoff, half, "mixed");
                    serial = got;
                } else {
                    EXPECT_TRUE(same_records(got, serial)) << "the records of one thread, in its order";
                }
                // The crowded bin's own pairs come straight from the scalar kernel.
                const auto own = [&] {
                    PairColumns out;
                    scalar.scan_scalar(out, Block{0, crowded, 0, crowded, {0, 0, 0}, {0, 0, 0}, true});
                    return pair_records::records_of(out);
                }();
                ASSERT_GT(own.size(), 0u);
                ASSERT_LT(own.size(), got.size());
                const auto first = std::find_if(got.begin(), got.end(), [&](const Pair& p) {
                    return same_records({p}, {own.front()});
                });
                ASSERT_NE(first, got.end());
                const std::size_t at = static_cast<std::size_t>(first - got.begin());
                ASSERT_LE(at + own.size(), got.size());
                EXPECT_TRUE(same_records(std::vector<Pair>(first, first + own.size()), own));
                const std::vector<Pair> kept = {Pair(1, 2, 0.5, 0, 0, 1)};
                const auto after = collected(vector, kept);
                ASSERT_EQ(after.size(), got.size() + 1);
                EXPECT_TRUE(same_records({after.begin(), after.begin() + 1}, kept));
                EXPECT_TRUE(same_records({after.begin() + 1, after.end()}, got));
                EXPECT_EQ(at, 0u) << "the direct run comes first, whatever the pool";
            });
        }
    }
}

// The list written in place after a count holds the records of the walk
// that gathers them chunk by chunk, in the same order, for every thread
// count, through every vector kernel of the processor and with the kernel
// counting into a scratch instead of its counting kernel; records already in
// front of the slice stay.
TEST(PairsWalk, CountedListFilledInPlaceIsTheGatheredList) {
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> u(0, 1);
    const double h[9] = {9, 0, 0, 3, 8, 0, -2, 2.5, 7};
    const double origin[3] = {0, 0, 0};
    const lattix::Cell cell = *lattix::Cell::create(h, origin);
    std::vector<ScanKernel> kernels = {candidates_in_scan_order};
    for (std::uint8_t choice = kAvxScan; choice <= detected_simd_mode(); ++choice)
        kernels.push_back(scan_kernel(choice));
    for (std::size_t n : {5u, 300u, 2500u}) {
        std::vector<double> xyz(3 * n);
        for (auto& v : xyz) v = u(rng) * 9;
        const Prepared w = prepare_walk(xyz, cell, 2.2);
        for (const ScanKernel kernel : kernels) {
            for (bool counting_kernel : {false, true}) {
                for (bool half : {false, true}) {
                    Walk walk{2.2 * 2.2, &w.mesh, &w.coords, &w.partners, kernel, half, 1.0, true};
                    if (counting_kernel) walk.counter = count_kernel(detected_simd_mode());
                    const auto gathered = parallel::with_threads(1, [&] { return collected(walk); });
                    for (int threads : {1, 2, 5}) {
                        parallel::with_threads(threads, [&] {
                            const std::string label = std::to_string(n) + " atoms, " + std::to_string(threads) +
                                                      " threads" + (half ? ", half" : ", full");
                            std::uint64_t counted = 0;
                            const auto starts = walk.record_starts(UINT64_MAX, counted);
                            ASSERT_TRUE(starts.has_value()) << label;
                            ASSERT_EQ(starts->size(), w.mesh.nbins() + 1);
                            EXPECT_EQ(counted, gathered.size()) << label;
                            ASSERT_EQ(starts->back(), gathered.size()) << label;
                            PairColumns columns;
                            columns.resize(gathered.size() + 1);
                            pair_records::put_record(columns, 0, Pair(7, 8, 0.5, 1, 2, 3));
                            walk.fill_in_place(columns, 1, *starts);
                            const auto placed = pair_records::records_of(columns);
                            EXPECT_TRUE(same_records({placed[0]}, {Pair(7, 8, 0.5, 1, 2, 3)})) << label;
                            EXPECT_TRUE(same_records({placed.begin() + 1, placed.end()}, gathered)) << label;
                            // A count past its stop gives up with more than the stop.
                            if (gathered.size() > 1) {
                                EXPECT_FALSE(walk.record_starts(gathered.size() - 1, counted).has_value());
                                EXPECT_GT(counted, gathered.size() - 1) << label;
                            }
                        });
                    }
                }
            }
        }
    }
}

}  // namespace
