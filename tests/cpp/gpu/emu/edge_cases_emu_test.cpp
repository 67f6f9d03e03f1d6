// The device k-nearest rows at their edges: short rows and masked atoms,
// no self or duplicate, coinciding atoms, and optional distances.

#include <gtest/gtest.h>

#include "emu_support.hpp"

namespace {

using namespace gpu_test;

struct Result {
    std::vector<int> idx;
    std::vector<double> d2;
};

Result search(const std::vector<double>& xyz, std::size_t n, std::size_t frames, const TestCell& cell,
              std::size_t k, const std::vector<int>* mask, bool withD2 = true) {
    WorkspaceHandle ws;
    DeviceArray<double> dxyz(xyz);
    DeviceArray<int> dmask(mask ? *mask : std::vector<int>(1));
    DeviceArray<int> out(n * frames * k);
    DeviceArray<double> d2(n * frames * k);
    EXPECT_EQ(nx_gpu_knearest_many(ws.ws, dxyz.get(), n, frames, cell.v, k, mask ? dmask.get() : nullptr, out.get(),
                                   withD2 ? d2.get() : nullptr, 0, 1),
              0)
        << lastError();
    return {out.download(), withD2 ? d2.download() : std::vector<double>()};
}

const TestCell CUBE{"cube", {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0}};

TEST(GpuEdgeCasesEmulated, ShortRowsAndMaskedAtomsEndInMinusOneAndNaN) {
    const std::size_t n = 5, k = 8, frames = 2;
    const auto xyz = randomFrames(CUBE, n, frames, 3);
    const std::vector<int> mask = {1, 1, 1, 0, 1, 1, 1, 1, 0, 1};
    const auto r = search(xyz, n, frames, CUBE, k, &mask);
    expectRows(oracle(xyz, n, frames, CUBE, k, &mask), r.idx, r.d2, k, "five atoms, k 8");
    for (std::size_t t = 0; t < k; ++t) {
        EXPECT_EQ(r.idx[3 * k + t], -1);
        EXPECT_TRUE(std::isnan(r.d2[3 * k + t]));
    }
    for (std::size_t slot = 0; slot < r.idx.size(); ++slot) {
        const std::size_t frame = slot / (n * k);
        if (frame == 0) EXPECT_NE(r.idx[slot], 3);
        if (frame == 1) EXPECT_NE(r.idx[slot], 3);
    }
}

TEST(GpuEdgeCasesEmulated, NoSelfNoDuplicateAndTwinsAreNeighbours) {
    // A small cell: each atom's own images are nearer than the others, and
    // every other atom is met through several images.
    const TestCell small{"small", {2, 0, 0, 0, 2.5, 0, 0, 0, 3, 0, 0, 0}};
    const std::vector<double> xyz = {0.1, 0.2, 0.3, 1.1, 1.4, 2.2, 1.9, 0.1, 1.0, 1.1, 1.4, 2.2};
    const std::size_t n = 4, k = 6;
    const auto r = search(xyz, n, 1, small, k, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<int> seen;
        for (std::size_t t = 0; t < k; ++t) {
            const int j = r.idx[i * k + t];
            if (j < 0) continue;
            EXPECT_NE(j, static_cast<int>(i)) << "row " << i << " lists itself";
            EXPECT_EQ(std::count(seen.begin(), seen.end(), j), 0) << "row " << i << " repeats " << j;
            seen.push_back(j);
        }
    }
    // Atoms 1 and 3 coincide: each is the other's nearest neighbour, at
    // distance 0, as on the host. Only the atom itself is skipped.
    for (int i : {1, 3}) {
        EXPECT_EQ(r.idx[i * k], 4 - i) << "row " << i;
        EXPECT_EQ(r.d2[i * k], 0.0) << "row " << i;
    }
    expectRows(oracle(xyz, n, 1, small, k, nullptr), r.idx, r.d2, k, "small cell with twins");
}

TEST(GpuEdgeCasesEmulated, TwinsInRandomFramesMatchBruteForce) {
    const std::size_t n = 40, k = 5, frames = 2;
    auto xyz = randomFrames(CUBE, n, frames, 9);
    // Atom 2j + 1 sits where atom 2j is, for the first ten pairs of each frame.
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t j = 0; j < 10; ++j)
            for (int c = 0; c < 3; ++c) xyz[3 * (f * n + 2 * j + 1) + c] = xyz[3 * (f * n + 2 * j) + c];
    const auto r = search(xyz, n, frames, CUBE, k, nullptr);
    expectRows(oracle(xyz, n, frames, CUBE, k, nullptr), r.idx, r.d2, k, "twins");
}

TEST(GpuEdgeCasesEmulated, DistancesAreOptional) {
    const auto xyz = randomFrames(CUBE, 30, 1, 4);
    const auto with = search(xyz, 30, 1, CUBE, 5, nullptr, true);
    const auto without = search(xyz, 30, 1, CUBE, 5, nullptr, false);
    EXPECT_EQ(with.idx, without.idx);
}

}  // namespace
