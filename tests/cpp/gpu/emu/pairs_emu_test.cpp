// The device cutoff-pair search under the CUDA emulation: record for record
// and in order the host search's list, whatever the cell, the mask or the
// list form; and its limits as clear errors.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "emu_support.hpp"
#include "pairs_emu_support.hpp"
#include "core/cell.hpp"
#include "pairs/columns.hpp"
#include "pairs/kernels.hpp"

namespace {

using namespace gpu_test;

// The host list in the order of its scalar kernel: the vector kernels take
// sources in pairs or quartets, which reorders the records within a block
// (the set is the same); the device search keeps the scalar order.
Columns hostPairs(const std::vector<double>& xyz, const TestCell& cell, const std::vector<std::uint8_t>* mask,
                  double cutoff, double hint, bool half) {
    // The test cell is twelve doubles: the first nine are the rows of H, three per row, and the
    // last three are the origin. The host record takes them in the same split.
    nexel::CellRecord record{};
    std::copy(cell.v, cell.v + 9, record.H);
    std::copy(cell.v + 9, cell.v + 12, record.origin);
    // flags owns the bools that options.mask views as a span. It lives until this function
    // returns, so it outlasts the search that reads it.
    std::unique_ptr<bool[]> flags;
    nexel::SearchOptions options;
    if (mask) {
        flags = std::make_unique<bool[]>(mask->size());
        // Only a byte equal to 1 selects here. The masks in this file are built from comparisons,
        // so their bytes are 0 or 1, and this agrees with the device's rule that any non-zero
        // value selects.
        for (std::size_t k = 0; k < mask->size(); ++k) flags[k] = (*mask)[k] == 1;
        options.mask = std::span<const bool>(flags.get(), mask->size());
    }
    // Only a hint above zero reaches the host. Zero, -3 and NaN (for which `> 0` is false) keep
    // the default, while INFINITY and 1e-300 are passed on. devicePairs hands every hint to the
    // device unchanged, so the hint test checks that the device treats these values as the host
    // does.
    if (hint > 0) options.cell_hint = hint;
    options.half = half;
    // The forced kernel is held until return, so the search below runs the scalar kernel whose
    // record order the device must match.
    const nexel::ForcedScanKernel scalar(nexel::kScalarScan);
    auto pairs = nexel::pairs_within_columns(xyz.data(), xyz.size() / 3, record, cutoff, options);
    EXPECT_TRUE(static_cast<bool>(pairs));
    Columns out;
    out.i.assign(pairs->i.begin(), pairs->i.end());
    out.j.assign(pairs->j.begin(), pairs->j.end());
    out.S.assign(pairs->S.begin(), pairs->S.end());
    out.d2.assign(pairs->dist2.begin(), pairs->dist2.end());
    return out;
}

// The device list through the C interface; a failure gives its message.
std::optional<Columns> devicePairs(PairSpace& space, const std::vector<double>& xyz, const TestCell& cell,
                                   const std::vector<std::uint8_t>* mask, double cutoff, double hint,
                                   bool half, std::string* error = nullptr) {
    // The positions are copied to device memory as n * 3 doubles, with the atom count taken as
    // xyz.size() / 3.
    DeviceArray<double> positions(xyz);
    // The device takes the mask as int32, any non-zero value selecting.
    std::optional<DeviceArray<int>> onDevice;
    if (mask) {
        // Selected atoms cycle through 1, -3, 2 and 9, so a device that selected only on 1 would
        // lose records. For example, a selected atom 5 gets selecting[1] = -3.
        const int selecting[] = {1, -3, 2, 9};
        std::vector<int> values(mask->size());
        for (std::size_t k = 0; k < values.size(); ++k) values[k] = (*mask)[k] ? selecting[k % 4] : 0;
        onDevice.emplace(values);
    }
    // The device search takes two calls. The count runs the search and keeps it in the workspace,
    // and the fill then writes exactly that many records.
    std::size_t count = 0;
    if (nx_gpu_pairs_count(space.ws, positions.get(), xyz.size() / 3, cell.v, cutoff,
                           onDevice ? onDevice->get() : nullptr, hint, half ? 1 : 0, &count) != 0) {
        if (error) *error = lastError();
        return std::nullopt;
    }
    // At least one slot is allocated even when the count is 0, as with an empty selection. The
    // extra slot is cut off again after download.
    const std::size_t room = std::max<std::size_t>(count, 1);
    DeviceArray<int> i(room), j(room), S(3 * room);
    DeviceArray<double> d2(room);
    // The fill is told the same count the workspace just produced. The refusal test shows that any
    // other length is refused.
    if (nx_gpu_pairs_fill(space.ws, i.get(), j.get(), S.get(), d2.get(), count, 1) != 0) {
        if (error) *error = lastError();
        return std::nullopt;
    }
    Columns out;
    out.i = i.download();
    out.j = j.download();
    out.S = S.download();
    out.d2 = d2.download();
    // Trimming to count drops the spare slot that was allocated when the list is empty. S holds
    // three ints per record.
    out.i.resize(count);
    out.j.resize(count);
    out.S.resize(3 * count);
    out.d2.resize(count);
    return out;
}

// Records are compared in order. d2 is compared by its bytes, with no tolerance, so even a
// differently rounded last bit fails. The sizes are asserted first, so the loop never indexes past
// either list.
void expectSameList(const Columns& device, const Columns& host, const std::string& what) {
    ASSERT_EQ(device.d2.size(), host.d2.size()) << what;
    for (std::size_t k = 0; k < host.d2.size(); ++k) {
        const bool same = device.i[k] == host.i[k] && device.j[k] == host.j[k] &&
                          device.S[3 * k] == host.S[3 * k] && device.S[3 * k + 1] == host.S[3 * k + 1] &&
                          device.S[3 * k + 2] == host.S[3 * k + 2] &&
                          std::memcmp(&device.d2[k], &host.d2[k], sizeof(double)) == 0;
        ASSERT_TRUE(same) << what << ": record " << k << " device (" << device.i[k] << ", " << device.j[k]
                          << ", " << device.S[3 * k] << " " << device.S[3 * k + 1] << " " << device.S[3 * k + 2]
                          << ", " << device.d2[k] << ") host (" << host.i[k] << ", " << host.j[k] << ", "
                          << host.S[3 * k] << " " << host.S[3 * k + 1] << " " << host.S[3 * k + 2] << ", "
                          << host.d2[k] << ")";
    }
}

// Brute force over the images the cutoff can reach, in no particular order:
// the list as a multiset, independent of both searches.
std::size_t bruteCount(const std::vector<double>& xyz, const TestCell& cell, double cutoff, bool half) {
    // Each of the three rows is scanned from -4 to +4 shifts, which is 9^3 = 729 images for every
    // ordered pair of atoms. This is enough for the cells below except the strongly sheared one,
    // which the count test skips.
    const std::size_t n = xyz.size() / 3;
    const int reach = 4;
    std::size_t found = 0;
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b)
            for (int s0 = -reach; s0 <= reach; ++s0)
                for (int s1 = -reach; s1 <= reach; ++s1)
                    for (int s2 = -reach; s2 <= reach; ++s2) {
                        // Only an atom with itself in its home image is skipped. Its own periodic
                        // images count, and they fall within the cutoff in the tiny cell, whose
                        // edges are about 2 against a cutoff of 4.5.
                        if (a == b && s0 == 0 && s1 == 0 && s2 == 0) continue;
                        double d2 = 0;
                        for (int c = 0; c < 3; ++c) {
                            const double d = xyz[3 * b + c] + s0 * cell.v[c] + s1 * cell.v[3 + c] +
                                             s2 * cell.v[6 + c] - xyz[3 * a + c];
                            d2 += d * d;
                        }
                        // The test is strict: a distance of exactly the cutoff is not a pair.
                        if (d2 < cutoff * cutoff) ++found;
                    }
    // Every hit (a, b, S) is also found as (b, a, -S), so the full count is even and a half list
    // holds half of it. For example, 40 hits give 20.
    return half ? found / 2 : found;
}

// The second row of "strongly sheared" runs 31 along x in a cell of edge 8. The tiny cell's edges
// are shorter than the cutoff it is searched with.
const TestCell kCells[] = {
    {"cube", {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0}},
    {"box with origin", {9, 0, 0, 0, 12, 0, 0, 0, 7.5, -3, 1, 2}},
    {"triclinic", {9, 0, 0, 2.5, 8, 0, 1.5, -2, 10, 0.5, 0, 0}},
    {"strongly sheared", {8, 0, 0, 31, 8, 0, -17, 23, 8, 0, 0, 0}},
    {"tiny cell", {2.1, 0, 0, 0.4, 1.9, 0, 0.3, 0.2, 2.3, 0, 0, 0}},
};

TEST(GpuPairsEmulated, RecordsEqualTheHostSearchInOrder) {
    PairSpace space;
    // 2500 atoms is the size that outgrows the buffers sized by the earlier searches on the same
    // workspace.
    std::size_t sizes[] = {1, 37, 300, 2500};  // the last makes the workspace grow
    unsigned seed = 1;
    for (const TestCell& cell : kCells) {
        const bool tiny = std::string(cell.name) == "tiny cell";
        for (std::size_t n : sizes) {
            // The tiny cell stops at 300 atoms. With a 4.5 cutoff in a cell of edge about 2, every
            // atom meets many images of every other.
            if (tiny && n > 300) continue;
            const auto xyz = randomFrames(cell, n, 1, seed++);
            std::vector<std::uint8_t> mask(n);
            // (k * 7 + 3) % 5 < 3 selects three atoms in every five. For example, k = 0 gives 3,
            // which is not selected, and k = 1 gives 0, which is.
            for (std::size_t k = 0; k < n; ++k) mask[k] = (k * 7 + 3) % 5 < 3;
            for (bool half : {false, true})
                for (bool masked : {false, true}) {
                    const double cutoff = tiny ? 4.5 : 3.2;
                    const std::string what = std::string(cell.name) + " n=" + std::to_string(n) +
                                             (half ? " half" : " full") + (masked ? " masked" : "");
                    const auto host = hostPairs(xyz, cell, masked ? &mask : nullptr, cutoff, 0, half);
                    std::string error;
                    // One workspace serves every case, so the device is also checked after reuse
                    // with smaller and larger inputs.
                    const auto device = devicePairs(space, xyz, cell, masked ? &mask : nullptr, cutoff, 0, half, &error);
                    ASSERT_TRUE(device) << what << ": " << error;
                    expectSameList(*device, host, what);
                }
        }
    }
}

TEST(GpuPairsEmulated, CountsAgreeWithABruteForceSearch) {
    PairSpace space;
    for (const TestCell& cell : kCells) {
        const bool tiny = std::string(cell.name) == "tiny cell";
        const auto xyz = randomFrames(cell, tiny ? 9 : 60, 1, 99);
        for (bool half : {false, true}) {
            const auto device = devicePairs(space, xyz, cell, nullptr, tiny ? 4.5 : 3.2, 0, half);
            ASSERT_TRUE(device) << cell.name;
            // The device call is still asserted to succeed for the sheared cell. Only the
            // comparison with the brute-force count is skipped.
            if (std::string(cell.name) == "strongly sheared") continue;  // images beyond the brute force's reach
            EXPECT_EQ(device->d2.size(), bruteCount(xyz, cell, tiny ? 4.5 : 3.2, half)) << cell.name;
        }
    }
}

TEST(GpuPairsEmulated, HintsAndNonFinitePositionsFollowTheHost) {
    PairSpace space;
    const TestCell& cell = kCells[2];
    auto xyz = randomFrames(cell, 200, 1, 5);
    // Atom 4 gets a NaN x and atom 9 an infinite y. Whatever the host makes of them, the device
    // must produce the same records.
    xyz[3 * 4] = std::nan("");
    xyz[3 * 9 + 1] = INFINITY;
    for (double hint : {0.0, 0.7, 2.0, 50.0, double(INFINITY), double(NAN), -3.0, 1e-300})
        for (bool half : {false, true}) {
            const auto device = devicePairs(space, xyz, cell, nullptr, 3.0, hint, half);
            ASSERT_TRUE(device);
            expectSameList(*device, hostPairs(xyz, cell, nullptr, 3.0, hint, half),
                           "hint " + std::to_string(hint));
        }
}

TEST(GpuPairsEmulated, RefusalsAreClearAndWriteNothing) {
    PairSpace space;
    const TestCell& cube = kCells[0];
    const auto xyz = randomFrames(cube, 20, 1, 3);
    std::string error;
    EXPECT_FALSE(devicePairs(space, xyz, cube, nullptr, -1, 0, false, &error));
    EXPECT_EQ(error, "cutoff must be finite and positive");
    EXPECT_FALSE(devicePairs(space, xyz, cube, nullptr, NAN, 0, false, &error));
    EXPECT_EQ(error, "cutoff must be finite and positive");
    TestCell flat = cube;
    // v[8] is the z of the third row, the only non-zero entry of that row in the cube, so the
    // third row becomes zero and the cell singular.
    flat.v[8] = 0;
    EXPECT_FALSE(devicePairs(space, xyz, flat, nullptr, 3, 0, false, &error));
    EXPECT_EQ(error, "singular or non-positive cell");
    // A cutoff of 10^6 spans 10^5 edges of this cube along every row, far beyond the image limit.
    EXPECT_FALSE(devicePairs(space, xyz, cube, nullptr, 1e6, 0, false, &error));
    EXPECT_EQ(error, "periodic image count exceeds 2^24");

    // An empty selection gives an empty list.
    std::vector<std::uint8_t> none(20, 0);
    // With every byte 0, the device still succeeds and returns zero records.
    const auto empty = devicePairs(space, xyz, cube, &none, 3, 0, false);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->d2.empty());

    // A fill must follow its own count with that count.
    EXPECT_EQ(nx_gpu_pairs_fill(space.ws, nullptr, nullptr, nullptr, nullptr, 0, 1), 1);
    EXPECT_EQ(lastError(), "device pair search: fill without a count");
    // A successful count with a cutoff of 4 sets up the state that the fill with the wrong length
    // then runs against.
    DeviceArray<double> positions(xyz);
    std::size_t count = 0;
    ASSERT_EQ(nx_gpu_pairs_count(space.ws, positions.get(), 20, cube.v, 4, nullptr, 0, 0, &count), 0);
    ASSERT_GT(count, 0u);
    // Each column gets one spare record, so the fill can be asked for count + 1 into buffers that
    // really hold it.
    DeviceArray<int> i(count + 1), j(count + 1), S(3 * count + 3);
    DeviceArray<double> d2(count + 1);
    // Filling i with -7 makes any write by the refused fill visible when i is downloaded.
    i.upload(std::vector<int>(count + 1, -7));
    EXPECT_EQ(nx_gpu_pairs_fill(space.ws, i.get(), j.get(), S.get(), d2.get(), count + 1, 1), 1);
    EXPECT_EQ(lastError(), "device pair search: output length must be the counted records");
    EXPECT_EQ(i.download(), std::vector<int>(count + 1, -7)) << "a refused fill wrote";

    EXPECT_EQ(nx_gpu_pairs_count(space.ws, positions.get(), 0, cube.v, 3, nullptr, 0, 0, &count), 1);
    EXPECT_EQ(lastError(), "no points");
    // 2^31 atoms is the first count the limit in the message excludes.
    EXPECT_EQ(nx_gpu_pairs_count(space.ws, positions.get(), std::size_t{1} << 31, cube.v, 3, nullptr, 0, 0, &count), 1);
    EXPECT_EQ(lastError(), "device pair search supports fewer than 2^31 atoms");
    EXPECT_EQ(nx_gpu_pairs_count(nullptr, positions.get(), 20, cube.v, 3, nullptr, 0, 0, &count), 1);
    EXPECT_EQ(lastError(), "null pointer");
}

TEST(GpuPairsEmulated, AFailedGrowthLeavesTheWorkspaceUsable) {
    PairSpace space;
    const TestCell& cube = kCells[0];
    const auto small = randomFrames(cube, 30, 1, 11);
    const auto large = randomFrames(cube, 900, 1, 12);
    // A small search first sizes the workspace's buffers, so the 900-atom count below has to grow
    // them.
    ASSERT_TRUE(devicePairs(space, small, cube, nullptr, 3, 0, false));
    // Device memory runs out while the atom buffers grow.
    DeviceArray<double> positions(large);
    std::size_t count = 0;
    // This arms the emulation to fail a later device allocation, partway into the growth; zero
    // disarms it. The failure makes the count return 1 with an out-of-memory message.
    nxemu_fail_malloc_after(3);
    EXPECT_EQ(nx_gpu_pairs_count(space.ws, positions.get(), 900, cube.v, 3, nullptr, 0, 0, &count), 1);
    nxemu_fail_malloc_after(0);
    EXPECT_NE(lastError().find("out of memory"), std::string::npos) << lastError();
    // The failed count left no counted search behind, so a fill right after it is refused.
    EXPECT_EQ(nx_gpu_pairs_fill(space.ws, nullptr, nullptr, nullptr, nullptr, 0, 1), 1)
        << "a failed count leaves nothing to fill";
    // The large list, and then the small one, must come out as the host's half list from the
    // workspace whose growth failed.
    for (const auto* xyz : {&large, &small}) {
        const auto device = devicePairs(space, *xyz, cube, nullptr, 3, 0, true);
        ASSERT_TRUE(device);
        expectSameList(*device, hostPairs(*xyz, cube, nullptr, 3, 0, true), "after a failed growth");
    }
}

}  // namespace
