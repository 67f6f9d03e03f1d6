// The device cutoff-pair search with periodicity per row and the shifts of
// the given positions, under the CUDA emulation: record for record and in
// order the host search with the same options, and S consistent with the
// positions as given, checked plainly here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "emu_support.hpp"
#include "pairs_emu_support.hpp"
#include "core/cell.hpp"
#include "pairs/columns.hpp"
#include "pairs/kernels.hpp"
#include "core/options.hpp"

namespace {

using namespace gpu_test;

// One search's arguments beside the positions.
struct Search {
    // The cell as twelve doubles: three rows of H, then the origin.
    double cell[12];
    // Whether each row is periodic. All three are periodic unless a test says otherwise.
    std::array<bool, 3> pbc{true, true, true};
    // True asks for shifts S relative to the positions as given. False asks for shifts of the
    // wrapped positions.
    bool given = false;
    bool half = false;
    // The mask is borrowed and not owned. Both searches treat any non-zero int as selecting.
    const std::vector<int>* mask = nullptr;
    double cutoff = 3;
};

// The host list with the same options, in the order of its scalar kernel
// (the device keeps that order); the error message on failure.
std::optional<Columns> hostPairs(const std::vector<double>& xyz, const Search& s, std::string* error,
                                 std::uint8_t kernel = nexel::kScalarScan) {
    nexel::CellRecord record{};
    std::copy(s.cell, s.cell + 9, record.H);
    std::copy(s.cell + 9, s.cell + 12, record.origin);
    nexel::SearchOptions options;
    options.half = s.half;
    options.pbc = s.pbc;
    options.shifts = s.given ? nexel::ShiftsOf::Given : nexel::ShiftsOf::Wrapped;
    nexel::MaskFlags flags;
    // MaskFlags keeps the converted flags that options.mask views. It stays in scope until the
    // search returns, and with no mask it is left default.
    if (s.mask) flags = nexel::MaskFlags::nonzero(s.mask->data(), s.mask->size());
    options.mask = flags.view();
    // kernel defaults to the scalar kernel, whose order the device keeps. Other values let one
    // test compare the record sets of the vector kernels.
    const nexel::ForcedScanKernel forced(kernel);
    auto pairs = nexel::pairs_within_columns(xyz.data(), xyz.size() / 3, record, s.cutoff, options);
    if (!pairs) {
        *error = nexel::message(pairs.error());
        return std::nullopt;
    }
    Columns out;
    out.i.assign(pairs->i.begin(), pairs->i.end());
    out.j.assign(pairs->j.begin(), pairs->j.end());
    out.S.assign(pairs->S.begin(), pairs->S.end());
    out.d2.assign(pairs->dist2.begin(), pairs->dist2.end());
    return out;
}

// The device list through the C interface, the mask as int32 on the device.
std::optional<Columns> devicePairs(PairSpace& space, const std::vector<double>& xyz, const Search& s,
                                   std::string* error) {
    DeviceArray<double> positions(xyz);
    std::optional<DeviceArray<int>> mask;
    if (s.mask) mask.emplace(*s.mask);
    // pbc goes to the C interface as three ints, 0 or 1.
    const int pbc[3] = {s.pbc[0], s.pbc[1], s.pbc[2]};
    std::size_t count = 0;
    // The given-shift flag is passed as 1 or 0 and the hint as 0. The count is then filled exactly
    // as in the fully periodic suite.
    if (nx_gpu_pairs_count_pbc(space.ws, positions.get(), xyz.size() / 3, s.cell, pbc, s.given ? 1 : 0, s.cutoff,
                               mask ? mask->get() : nullptr, 0, s.half ? 1 : 0, &count) != 0) {
        *error = lastError();
        return std::nullopt;
    }
    const std::size_t room = std::max<std::size_t>(count, 1);
    DeviceArray<int> i(room), j(room), S(3 * room);
    DeviceArray<double> d2(room);
    if (nx_gpu_pairs_fill(space.ws, i.get(), j.get(), S.get(), d2.get(), count, 1) != 0) {
        *error = lastError();
        return std::nullopt;
    }
    // The columns are initialised in member order: i, j, S, d2.
    Columns out{i.download(), j.download(), S.download(), d2.download()};
    out.i.resize(count);
    out.j.resize(count);
    out.S.resize(3 * count);
    out.d2.resize(count);
    return out;
}

void expectSameList(const Columns& device, const Columns& host, const std::string& what) {
    ASSERT_EQ(device.d2.size(), host.d2.size()) << what;
    for (std::size_t k = 0; k < host.d2.size(); ++k) {
        const bool same = device.i[k] == host.i[k] && device.j[k] == host.j[k] &&
                          std::memcmp(&device.S[3 * k], &host.S[3 * k], 3 * sizeof(int)) == 0 &&
                          std::memcmp(&device.d2[k], &host.d2[k], sizeof(double)) == 0;
        ASSERT_TRUE(same) << what << ": record " << k << " device (" << device.i[k] << ", " << device.j[k]
                          << ", " << device.S[3 * k] << " " << device.S[3 * k + 1] << " " << device.S[3 * k + 2]
                          << ", " << device.d2[k] << ") host (" << host.i[k] << ", " << host.j[k] << ", "
                          << host.S[3 * k] << " " << host.S[3 * k + 1] << " " << host.S[3 * k + 2] << ", "
                          << host.d2[k] << ")";
    }
}

// With given shifts, every record's distance is that of the positions as
// given, xyz[j] - xyz[i] + S.H, with the rows of the caller's cell (open
// rows take no part: their S is 0).
void expectGivenShifts(const Columns& device, const std::vector<double>& xyz, const Search& s,
                       const std::string& what) {
    // The distance is rebuilt from the positions as given. For example, in the cube of 10, x_i =
    // 9.5, x_j = 0.5 and S = (1, 0, 0) give d = 0.5 - 9.5 + 10 = 1 and d2 = 1.
    for (std::size_t k = 0; k < device.d2.size(); ++k) {
        double d2 = 0;
        for (int c = 0; c < 3; ++c) {
            double d = xyz[3 * device.j[k] + c] - xyz[3 * device.i[k] + c];
            for (int a = 0; a < 3; ++a) {
                if (!s.pbc[a]) {
                    // Any shift along an open row fails at once. ASSERT returns from this
                    // function, which ends the check for this list.
                    ASSERT_EQ(device.S[3 * k + a], 0) << what << ": record " << k << " shifts along open row " << a;
                    continue;
                }
                // The rows of s.cell are used, so with zeroed open rows a stray shift along them
                // would also add nothing. The check just above catches such a shift first.
                d += device.S[3 * k + a] * s.cell[3 * a + c];
            }
            d2 += d * d;
        }
        // The relative tolerance 1e-9 * (1 + d2) allows for the device summing in another order
        // than this loop.
        ASSERT_NEAR(d2, device.d2[k], 1e-9 * (1 + d2)) << what << ": record " << k;
    }
}

// A cell whose rows of open axes may be zeroed, and positions spread inside
// it and, along open rows, far outside it on both sides.
struct Frame {
    const char* name;
    double cell[12];
    // cutoff and n are chosen per frame. The tiny cell gets only 40 atoms, because its cutoff
    // reaches many images.
    double cutoff;
    std::size_t n;
};

const Frame kFrames[] = {
    {"cube", {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0}, 3.2, 300},
    {"triclinic with origin", {9, 0, 0, 2.5, 8, 0, 1.5, -2, 10, 0.5, -1, 2}, 3.0, 300},
    {"strongly sheared", {8, 0, 0, 31, 8, 0, -17, 23, 8, 0, 0, 0}, 3.0, 200},
    {"tiny cell", {2.1, 0, 0, 0.4, 1.9, 0, 0.3, 0.2, 2.3, 0, 0, 0}, 4.5, 40},
};

// Rows are drawn as fractions and turned into Cartesian positions with the rows and origin of the
// frame's full cell. Periodic rows draw from [-0.3, 1.3), so some atoms lie outside the cell and
// need wrapping. Open rows draw from [-4, 5). For example, fractions (0.5, 1.2, -0.1) in the cube
// give (5, 12, -1).
std::vector<double> spreadPositions(const Frame& f, const std::array<bool, 3>& pbc, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> inside(-0.3, 1.3), outside(-4.0, 5.0);
    std::vector<double> xyz(3 * f.n);
    for (std::size_t p = 0; p < f.n; ++p) {
        double s[3];
        // The draws for every atom come in row order from one generator, so the positions depend
        // on the pbc pattern as well as the seed.
        for (int a = 0; a < 3; ++a) s[a] = pbc[a] ? inside(rng) : outside(rng);
        for (int c = 0; c < 3; ++c)
            xyz[3 * p + c] = s[0] * f.cell[c] + s[1] * f.cell[3 + c] + s[2] * f.cell[6 + c] + f.cell[9 + c];
    }
    return xyz;
}

TEST(GpuPairsEmulated, EveryPeriodicityAndShiftFormEqualsTheHost) {
    PairSpace space;
    unsigned seed = 40;
    for (const Frame& f : kFrames)
        for (int flags = 0; flags < 8; ++flags) {
            // Bit a of flags makes row a periodic. For example, flags = 5 gives {true, false,
            // true}.
            const std::array<bool, 3> pbc{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0};
            const auto xyz = spreadPositions(f, pbc, seed++);
            std::vector<int> mask(f.n);
            // Selected atoms get -7, -6 or -5 and the others 0, so both searches must select by
            // non-zero, including negative values.
            for (std::size_t k = 0; k < f.n; ++k) mask[k] = (k * 7 + 3) % 5 < 3 ? static_cast<int>(k % 3) - 7 : 0;
            for (bool zeroOpenRows : {false, true}) {
                // With all three rows periodic there is no open row to zero, so that case would
                // only repeat the other.
                if (zeroOpenRows && flags == 7) continue;
                Search s;
                std::copy(f.cell, f.cell + 12, s.cell);
                s.pbc = pbc;
                s.cutoff = f.cutoff;
                if (zeroOpenRows)
                    for (int a = 0; a < 3; ++a)
                        if (!pbc[a]) std::fill(s.cell + 3 * a, s.cell + 3 * a + 3, 0.0);
                for (bool given : {false, true})
                    for (bool half : {false, true})
                        for (bool masked : {false, true}) {
                            s.given = given;
                            s.half = half;
                            s.mask = masked ? &mask : nullptr;
                            const std::string what = std::string(f.name) + " pbc " + std::to_string(pbc[0]) +
                                                     std::to_string(pbc[1]) + std::to_string(pbc[2]) +
                                                     (zeroOpenRows ? " zero open rows" : "") +
                                                     (given ? " given" : " wrapped") + (half ? " half" : " full") +
                                                     (masked ? " masked" : "");
                            std::string hostError, deviceError;
                            const auto host = hostPairs(xyz, s, &hostError);
                            ASSERT_TRUE(host) << what << ": " << hostError;
                            const auto device = devicePairs(space, xyz, s, &deviceError);
                            ASSERT_TRUE(device) << what << ": " << deviceError;
                            expectSameList(*device, *host, what);
                            // For given shifts, S must also reproduce each distance from the
                            // untouched positions.
                            if (given) expectGivenShifts(*device, xyz, s, what);
                        }
            }
        }
}

// The records as a sorted set.
std::vector<std::tuple<int, int, int, int, int, double>> recordSet(const Columns& c) {
    std::vector<std::tuple<int, int, int, int, int, double>> set;
    for (std::size_t k = 0; k < c.i.size(); ++k)
        set.emplace_back(c.i[k], c.j[k], c.S[3 * k], c.S[3 * k + 1], c.S[3 * k + 2], c.d2[k]);
    std::sort(set.begin(), set.end());
    return set;
}

// What the documentation promises: the order of the host's scalar kernel
// (tested above and in the fully periodic suite), and the records of every
// kernel the host may run, whose order within a block may differ.
TEST(GpuPairsEmulated, TheRecordsAreThoseOfEveryHostKernel) {
    PairSpace space;
    // 2500 atoms in a cube of 10 fill the blocks densely enough for the vector kernels' reordering
    // to show.
    const Frame dense{"dense", {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0}, 3.2, 2500};
    for (const std::array<bool, 3> pbc : {std::array<bool, 3>{true, true, true}, std::array<bool, 3>{true, false, true}}) {
        const auto xyz = spreadPositions(dense, pbc, 77);
        for (bool half : {false, true}) {
            Search s;
            std::copy(dense.cell, dense.cell + 12, s.cell);
            s.pbc = pbc;
            s.half = half;
            s.cutoff = dense.cutoff;
            std::string error;
            const auto device = devicePairs(space, xyz, s, &error);
            ASSERT_TRUE(device) << error;
            const auto scalar = hostPairs(xyz, s, &error);
            ASSERT_TRUE(scalar) << error;
            expectSameList(*device, *scalar, "scalar order");
            // Kernels run from the one after scalar up to the detected mode. On a host that
            // detects only scalar, this loop does not run.
            for (std::uint8_t kernel = nexel::kScalarScan + 1; kernel <= nexel::detected_simd_mode(); ++kernel) {
                const auto host = hostPairs(xyz, s, &error, kernel);
                ASSERT_TRUE(host) << error;
                EXPECT_EQ(recordSet(*device), recordSet(*host)) << "kernel " << int(kernel) << (half ? " half" : "");
            }
        }
    }
}

TEST(GpuPairsEmulated, AMoleculeInAZeroCellAndFarAtoms) {
    PairSpace space;
    // A cluster in no cell at all, one atom far away and one not finite.
    Frame cluster{"cluster", {}, 2.5, 120};
    // The positions are spread as in a 6-cube, then searched with the zero cell.
    auto xyz = spreadPositions(Frame{"", {6, 0, 0, 0, 6, 0, 0, 0, 6, 0, 0, 0}, 2.5, 120}, {true, true, true}, 7);
    // Atom 5 is 1e7 away along z and atom 6 has a NaN x. Atom 7 is 1e7 away along -y, and atom 8
    // is placed 1.5 from atom 7 along y, inside the 2.5 cutoff.
    xyz[3 * 5 + 2] = 1e7;
    xyz[3 * 6] = std::nan("");
    xyz[3 * 7 + 1] = -1e7;
    for (int c = 0; c < 3; ++c) xyz[3 * 8 + c] = xyz[3 * 7 + c] + (c == 1 ? 1.5 : 0.0);
    for (bool given : {false, true})
        for (bool half : {false, true}) {
            Search s;
            std::copy(cluster.cell, cluster.cell + 12, s.cell);
            s.pbc = {false, false, false};
            s.cutoff = cluster.cutoff;
            s.given = given;
            s.half = half;
            std::string hostError, deviceError;
            const auto host = hostPairs(xyz, s, &hostError);
            ASSERT_TRUE(host) << hostError;
            const auto device = devicePairs(space, xyz, s, &deviceError);
            ASSERT_TRUE(device) << deviceError;
            expectSameList(*device, *host, std::string("cluster") + (given ? " given" : "") + (half ? " half" : ""));
            // The far pair meets only itself.
            std::size_t far = 0;
            // Records touching atom 7 can only be with atom 8: (7, 8) and (8, 7) in a full list,
            // one of them in a half list.
            for (std::size_t k = 0; k < device->i.size(); ++k) far += device->i[k] == 7 || device->j[k] == 7;
            EXPECT_EQ(far, half ? 1u : 2u);
        }
}

TEST(GpuPairsEmulated, ShiftsOfGivenPositionsFarAlongAPeriodicRowAreRefusedAsOnTheHost) {
    PairSpace space;
    const Frame& cube = kFrames[0];
    auto xyz = spreadPositions(cube, {true, true, true}, 3);
    // 10^11 in a cube of 10 is 10^10 rows, far beyond the int range of about 2.1 * 10^9.
    xyz[0] += 1e11;  // some 10^10 rows out: no S of it fits 32 bits
    Search s;
    std::copy(cube.cell, cube.cell + 12, s.cell);
    s.given = true;
    std::string hostError, deviceError;
    ASSERT_FALSE(hostPairs(xyz, s, &hostError));
    ASSERT_FALSE(devicePairs(space, xyz, s, &deviceError));
    EXPECT_EQ(deviceError, hostError);
    // Wrapped shifts of the same atoms are fine.
    s.given = false;
    // Wrapping brings atom 0 back into the cell, so its shifts are small and both searches succeed
    // with the same records.
    const auto host = hostPairs(xyz, s, &hostError);
    const auto device = devicePairs(space, xyz, s, &deviceError);
    ASSERT_TRUE(host && device) << hostError << deviceError;
    expectSameList(*device, *host, "wrapped");
}

TEST(GpuPairsEmulated, HostileCutoffsWithOpenRowsGiveTheHostsAnswer) {
    PairSpace space;
    const Frame& cube = kFrames[0];
    for (const std::array<bool, 3> pbc : {std::array<bool, 3>{false, false, false}, std::array<bool, 3>{true, false, true}}) {
        const auto xyz = spreadPositions(Frame{"", {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0}, 3, 40}, pbc, 9);
        // The cutoffs run from tiny to enormous, infinite, NaN and negative. For each one the
        // device must either give the host's list or fail with the host's message.
        for (double cutoff : {1e-300, 1e-9, 50.0, 1e6, 1e300, double(INFINITY), double(NAN), -1.0})
            for (bool given : {false, true}) {
                Search s;
                std::copy(cube.cell, cube.cell + 12, s.cell);
                s.pbc = pbc;
                s.given = given;
                s.cutoff = cutoff;
                const std::string what = "cutoff " + std::to_string(cutoff) + (pbc[0] ? " slab" : " cluster") +
                                         (given ? " given" : "");
                std::string hostError, deviceError;
                const auto host = hostPairs(xyz, s, &hostError);
                const auto device = devicePairs(space, xyz, s, &deviceError);
                // A success on one side and a failure on the other fails here, with both messages
                // shown.
                ASSERT_EQ(static_cast<bool>(device), static_cast<bool>(host)) << what << ": " << hostError << deviceError;
                if (host) expectSameList(*device, *host, what);
                else EXPECT_EQ(deviceError, hostError) << what;
            }
    }
}

TEST(GpuPairsEmulated, APeriodicRowThatIsZeroIsRefusedAsOnTheHost) {
    PairSpace space;
    const Frame& cube = kFrames[0];
    const auto xyz = spreadPositions(cube, {true, true, false}, 4);
    Search s;
    std::copy(cube.cell, cube.cell + 12, s.cell);
    // The second row is zeroed yet kept periodic, which makes the cell singular. This case must be
    // refused, unlike a zeroed open row.
    std::fill(s.cell + 3, s.cell + 6, 0.0);
    s.pbc = {true, true, false};
    std::string hostError, deviceError;
    ASSERT_FALSE(hostPairs(xyz, s, &hostError));
    ASSERT_FALSE(devicePairs(space, xyz, s, &deviceError));
    EXPECT_EQ(deviceError, hostError);
    EXPECT_EQ(deviceError, "singular or non-positive cell");
}

}  // namespace
