// Points with a NaN or infinite coordinate, on the host and on the emulated
// device: such a point is nobody's neighbour and its own row is empty. The
// oracle is the brute force of emu_support with those points left out.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "emu_support.hpp"
#include "core/cell.hpp"
#include "knearest/search.hpp"

namespace {

using namespace gpu_test;

// Values written over single coordinates; one such coordinate makes the whole point non-finite.
constexpr double INF = std::numeric_limits<double>::infinity();
const double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

const TestCell CUBE{"cube", {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0}};
const TestCell TRICLINIC{"triclinic", {10, 0, 0, 2, 11, 0, -1, 3, 9, 1, 1, 1}};

// cell refers to one of the two namespace-scope cells rather than holding a copy.
struct Case {
    const char* what;
    const TestCell& cell;
    std::size_t n, frames, k;
    // (point, coordinate, value) written over the random frames
    std::vector<std::tuple<std::size_t, int, double>> bad;
};

std::vector<Case> cases() {
    // Point indices in bad count across all frames, so 60 + 5 is point 5 of the second frame when
    // n is 60. In the last case only point 3 is finite, so every row is empty: each of point 3's
    // candidates is non-finite.
    return {
        {"one NaN among 20", CUBE, 20, 1, 16, {{7, 1, NAN_VALUE}}},
        {"one +inf among 20", CUBE, 20, 1, 16, {{7, 0, INF}}},
        {"one -inf among 20", TRICLINIC, 20, 1, 16, {{3, 2, -INF}}},
        {"several, two frames", TRICLINIC, 60, 2, 6,
         {{0, 0, NAN_VALUE}, {11, 2, INF}, {60 + 5, 1, -INF}, {60 + 59, 0, NAN_VALUE}}},
        {"one NaN among 1000", CUBE, 1000, 1, 8, {{500, 0, NAN_VALUE}}},
        {"all but one bad", CUBE, 4, 1, 3, {{0, 0, NAN_VALUE}, {1, 1, INF}, {2, 2, -INF}}},
    };
}

// Writes the bad values over the random frames and marks each bad point 0 in finite. finite then
// serves as the oracle's mask, so the brute force drops those points both as rows and as
// neighbours.
std::vector<double> frames(const Case& c, unsigned seed, std::vector<int>& finite) {
    auto xyz = randomFrames(c.cell, c.n, c.frames, seed);
    for (const auto& [p, coordinate, value] : c.bad) xyz[3 * p + coordinate] = value;
    finite.assign(c.n * c.frames, 1);
    // finite is indexed by the same frame-wide point number, matching the oracle's f*n + i layout.
    for (const auto& [p, coordinate, value] : c.bad) finite[p] = 0;
    return xyz;
}

TEST(KnearestNonFinite, HostRowsLeaveOutNonFinitePoints) {
    unsigned seed = 1;
    for (const Case& c : cases()) {
        std::vector<int> finite;
        const auto xyz = frames(c, seed++, finite);
        nexel::CellRecord cell;
        std::copy(c.cell.v, c.cell.v + 9, cell.H);
        std::copy(c.cell.v + 9, c.cell.v + 12, cell.origin);
        auto prepared = nexel::prepare(cell);
        ASSERT_TRUE(prepared.ok());
        std::vector<int32_t> idx(c.n * c.frames * c.k);
        std::vector<double> d2(idx.size());
        // No mask is given, so leaving out the non-finite points is up to the search itself.
        const auto failed = nexel::knearest_into_many(xyz, c.n, c.frames, *prepared, c.k, std::nullopt,
                                                      std::nullopt, idx, std::span<double>(d2));
        ASSERT_FALSE(failed.has_value()) << c.what;
        // The host writes int32_t indices; they are copied into std::vector<int> for expectRows.
        expectRows(oracle(xyz, c.n, c.frames, c.cell, c.k, &finite), std::vector<int>(idx.begin(), idx.end()),
                   d2, c.k, std::string("host, ") + c.what);
    }
}

TEST(KnearestNonFinite, HostMaskAndNonFinitePointsCombine) {
    Case c{"mask and NaN", TRICLINIC, 30, 1, 5, {{4, 0, NAN_VALUE}, {9, 2, INF}}};
    std::vector<int> finite;
    const auto xyz = frames(c, 77, finite);
    auto selected = std::make_unique<bool[]>(c.n);
    std::vector<int> keep(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
        // Atoms with i % 3 == 1 (1, 4, 7 and so on) are left out. Atom 4 is both unselected and
        // NaN, while atom 9 is selected but infinite, so keep holds only atoms that are both
        // selected and finite.
        selected[i] = i % 3 != 1;
        keep[i] = selected[i] && finite[i];
    }
    nexel::CellRecord cell;
    std::copy(c.cell.v, c.cell.v + 9, cell.H);
    std::copy(c.cell.v + 9, c.cell.v + 12, cell.origin);
    auto prepared = nexel::prepare(cell);
    ASSERT_TRUE(prepared.ok());
    std::vector<int32_t> idx(c.n * c.k);
    std::vector<double> d2(idx.size());
    const auto failed = nexel::knearest_into_many(xyz, c.n, 1, *prepared, c.k,
                                                  std::span<const bool>(selected.get(), c.n), std::nullopt, idx,
                                                  std::span<double>(d2));
    ASSERT_FALSE(failed.has_value());
    expectRows(oracle(xyz, c.n, 1, c.cell, c.k, &keep), std::vector<int>(idx.begin(), idx.end()), d2, c.k,
               "host, mask and non-finite points");
}

TEST(GpuNonFiniteEmulated, DeviceRowsLeaveOutNonFinitePoints) {
    unsigned seed = 100;
    for (const Case& c : cases()) {
        // This skips only the 1000-point case.
        if (c.n > 300) continue;  // the emulation runs every device thread on the host
        std::vector<int> finite;
        const auto xyz = frames(c, seed++, finite);
        const auto want = oracle(xyz, c.n, c.frames, c.cell, c.k, &finite);
        // Each case runs twice, once with the cell given from the host and once with all 12 values
        // in device memory, and both must match the same oracle rows.
        for (bool deviceCell : {false, true}) {
            WorkspaceHandle ws;
            DeviceArray<double> dxyz(xyz);
            DeviceArray<double> dcell(std::vector<double>(c.cell.v, c.cell.v + 12));
            DeviceArray<int> out(c.n * c.frames * c.k);
            DeviceArray<double> d2(c.n * c.frames * c.k);
            const int status =
                deviceCell ? nx_gpu_knearest_many_dcell(ws.ws, dxyz.get(), c.n, c.frames, dcell.get(), 12, c.k, nullptr,
                                                        out.get(), d2.get(), 0, 1)
                           : nx_gpu_knearest_many(ws.ws, dxyz.get(), c.n, c.frames, c.cell.v, c.k, nullptr, out.get(),
                                                  d2.get(), 0, 1);
            ASSERT_EQ(status, 0) << lastError();
            expectRows(want, out.download(), d2.download(), c.k,
                       std::string(deviceCell ? "device cell, " : "host cell, ") + c.what);
        }
    }
}

}  // namespace
