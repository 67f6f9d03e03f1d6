// The device k-nearest search under the CUDA emulation gives the host
// search's rows, and the brute force's, for any cell and periodicity.

#include <gtest/gtest.h>

#include <memory>

#include "emu_support.hpp"
#include "core/cell.hpp"
#include "knearest/search.hpp"

namespace {

using namespace gpu_test;

const TestCell CELLS[] = {
    {"cube", {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0}},
    {"box with origin", {12, 0, 0, 0, 9, 0, 0, 0, 15, 5, -3, 2}},
    {"left-handed box", {-10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0}},
    {"triclinic", {10, 0, 0, 2, 11, 0, -1, 3, 9, 1, 1, 1}},
    {"sheared lower-triangular", {10, 0, 0, 9, 10, 0, 0, 0, 10, 0, 0, 0}},
    {"strongly sheared", {9, 1, 0.5, 23, 8, 1, -17, 12, 10, 0, 0, 0}},
};

struct Search {
    std::size_t n, frames, k;
    bool masked;
    double hint;
};

// One selection for every frame (as the host search takes it), written with
// varied non-zero values.
std::vector<int> randomMask(std::size_t n, std::size_t frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<int> mask(n * frames);
    for (std::size_t i = 0; i < n; ++i) {
        const bool in = rng() % 4 != 0;
        for (std::size_t f = 0; f < frames; ++f)
            mask[f * n + i] = in ? static_cast<int>(rng() % 5) + 1 : 0;
    }
    return mask;
}

// The host search's rows for the same frames.
std::vector<std::vector<Neighbour>> hostRows(const std::vector<double>& xyz, const TestCell& cell,
                                             const Search& s, const std::vector<int>& mask) {
    nexel::CellRecord c;
    std::copy(cell.v, cell.v + 9, c.H);
    std::copy(cell.v + 9, cell.v + 12, c.origin);
    auto prepared = nexel::prepare(c);
    EXPECT_TRUE(prepared.ok());
    auto selected = std::make_unique<bool[]>(s.n);
    for (std::size_t i = 0; i < s.n; ++i) selected[i] = mask[i] != 0;
    std::vector<int32_t> idx(s.n * s.frames * s.k);
    std::vector<double> d2(idx.size());
    std::optional<std::span<const bool>> hostMask;
    if (s.masked) hostMask = std::span<const bool>(selected.get(), s.n);
    const auto failed = nexel::knearest_into_many(xyz, s.n, s.frames, *prepared, s.k, hostMask,
                                                  std::nullopt, idx, std::span<double>(d2));
    EXPECT_FALSE(failed.has_value());
    std::vector<std::vector<Neighbour>> rows(s.n * s.frames);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t t = 0; t < s.k && idx[r * s.k + t] >= 0; ++t)
            rows[r].push_back({d2[r * s.k + t], idx[r * s.k + t]});
    return rows;
}

// The device rows, for a host cell (cellForm 0) or a device cell of
// cellForm values.
void runAndCompare(const TestCell& cell, const Search& s, int cellForm, unsigned seed) {
    const auto xyz = randomFrames(cell, s.n, s.frames, seed);
    const auto mask = randomMask(s.n, s.frames, seed + 1);
    const auto want = oracle(xyz, s.n, s.frames, cell, s.k, s.masked ? &mask : nullptr);
    const auto host = hostRows(xyz, cell, s, mask);

    WorkspaceHandle ws;
    DeviceArray<double> dxyz(xyz);
    DeviceArray<int> dmask(mask);
    DeviceArray<int> out(s.n * s.frames * s.k);
    DeviceArray<double> outD2(s.n * s.frames * s.k);
    int status;
    if (cellForm == 0) {
        status = nx_gpu_knearest_many(ws.ws, dxyz.get(), s.n, s.frames, cell.v, s.k, s.masked ? dmask.get() : nullptr,
                                      out.get(), outD2.get(), s.hint, 1);
    } else {
        std::vector<double> form(cell.v, cell.v + cellForm);
        if (cellForm == 3) form = {cell.v[0], cell.v[4], cell.v[8]};
        DeviceArray<double> dcell(form);
        status = nx_gpu_knearest_many_dcell(ws.ws, dxyz.get(), s.n, s.frames, dcell.get(), cellForm, s.k,
                                            s.masked ? dmask.get() : nullptr, out.get(), outD2.get(), s.hint, 1);
    }
    ASSERT_EQ(status, 0) << lastError();
    const std::string label = std::string(cell.name) + " form " + std::to_string(cellForm) +
                              " k " + std::to_string(s.k);
    const auto idx = out.download();
    const auto d2 = outD2.download();
    expectRows(want, idx, d2, s.k, label + " vs brute force");
    expectRows(host, idx, d2, s.k, label + " vs host search");
}

TEST(GpuKnearestEmulated, HostCellRowsEqualHostSearchAndBruteForce) {
    const Search searches[] = {{70, 1, 1, false, 0}, {60, 2, 5, true, 0}, {50, 3, 16, false, 2.0},
                               {40, 1, 12, true, 4.5}};
    unsigned seed = 1;
    for (const auto& cell : CELLS)
        for (const auto& s : searches) runAndCompare(cell, s, 0, seed++);
    for (std::size_t k = 1; k <= 16; ++k) runAndCompare(CELLS[3], {36, 2, k, true, 0}, 0, seed++);
}

TEST(GpuKnearestEmulated, DeviceCellRowsEqualHostSearchAndBruteForce) {
    const Search searches[] = {{60, 2, 4, true, 0}, {50, 1, 16, false, 2.5}};
    unsigned seed = 100;
    for (const auto& cell : CELLS) {
        for (const auto& s : searches) {
            runAndCompare(cell, s, 12, seed++);
            runAndCompare(cell, s, 9, seed++);
        }
    }
    for (const auto& s : searches) runAndCompare(CELLS[0], s, 3, seed++);
}

// A device cell is searched in the same reduced basis, with the same reach,
// as the same cell given on the host. Folding into the caller's rows as
// given, with half the largest grid extent as reach, lost rows of these
// sparse frames on fine grids.
TEST(GpuKnearestEmulated, ShearedSparseDeviceCellsFindTrueNeighbours) {
    const TestCell cells[] = {
        {"triclinic", {10, 0, 0, 2, 11, 0, -1, 3, 9, 0, 0, 0}},
        {"hexagonal plate", {12, 0, 0, 6, 10.392304845413264, 0, 0, 0, 3.5, 0, 0, 0}},
        {"very strong shear", {10, 0, 0, 27, 10, 0, -14, 33, 10, 0, 0, 0}},
    };
    unsigned seed = 2000;
    for (const auto& cell : cells)
        for (double hint : {0.5, 0.3})
            for (int form : {9, 12}) runAndCompare(cell, {20, 2, 16, false, hint}, form, seed++);
}

}  // namespace

namespace {

using namespace gpu_test;

// Sparse frames on fine grids of sheared lattices: the k-th neighbour lies
// beyond the stopping bound of every shell, so the rows are right only if
// the shells reach every minimum image. Folding the caller's rows as given,
// with half the largest grid extent as reach, lost some of these rows.
TEST(GpuKnearestEmulated, ShearedSparseHostCellsFindTrueNeighbours) {
    const TestCell cells[] = {
        {"hexagonal plate", {12, 0, 0, 6, 10.392304845413264, 0, 0, 0, 3.5, 0, 0, 0}},
        {"very strong shear", {10, 0, 0, 27, 10, 0, -14, 33, 10, 0, 0, 0}},
    };
    unsigned seed = 1000;
    for (const auto& cell : cells)
        for (double hint : {0.5, 0.3}) runAndCompare(cell, {20, 2, 16, false, hint}, 0, seed++);
}

}  // namespace

namespace {

using namespace gpu_test;

// Periodicity per axis on the device: rows equal the host search's with the
// same flags, for every combination, with zero open rows and atoms far
// outside the cell along them, from a host cell and from a device cell.
TEST(GpuKnearestEmulated, PeriodicityPerAxisEqualsTheHostSearch) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> u(0, 1);
    const std::size_t n = 40, frames = 2, k = 6;
    unsigned case_number = 0;
    for (int bits = 0; bits < 8; ++bits) {
        for (const bool zero_open : {false, true}) {
            const std::array<bool, 3> pbc{bool(bits & 1), bool(bits & 2), bool(bits & 4)};
            double cell[12] = {9, 0, 0, 1.5, 8, 0, -1, 2, 10, 0.5, 0.5, 0.5};
            for (int a = 0; a < 3; ++a)
                if (!pbc[a] && zero_open) cell[3 * a] = cell[3 * a + 1] = cell[3 * a + 2] = 0;
            std::vector<double> xyz(3 * n * frames);
            for (std::size_t p = 0; p < n * frames; ++p)
                for (int x = 0; x < 3; ++x) xyz[3 * p + x] = (pbc[x] ? -5 + 25 * u(rng) : 300 + 14 * u(rng));
            nexel::CellRecord record;
            std::copy(cell, cell + 9, record.H);
            std::copy(cell + 9, cell + 12, record.origin);
            nexel::SearchOptions options;
            options.pbc = pbc;
            std::vector<int32_t> idx(n * frames * k);
            std::vector<double> d2(idx.size());
            ASSERT_FALSE(nexel::knearest_into_many(xyz, n, frames, record, k, options, idx, std::span<double>(d2)));
            std::vector<std::vector<Neighbour>> host(n * frames);
            for (std::size_t r = 0; r < host.size(); ++r)
                for (std::size_t t = 0; t < k && idx[r * k + t] >= 0; ++t) host[r].push_back({d2[r * k + t], idx[r * k + t]});

            const int flags[3] = {pbc[0], pbc[1], pbc[2]};
            for (const bool device_cell : {false, true}) {
                WorkspaceHandle ws;
                DeviceArray<double> dxyz(xyz);
                DeviceArray<int> out(n * frames * k);
                DeviceArray<double> outD2(n * frames * k);
                DeviceArray<double> dcell(std::vector<double>(cell, cell + 12));
                const int status =
                    device_cell ? nx_gpu_knearest_many_dcell_pbc(ws.ws, dxyz.get(), n, frames, dcell.get(), 12, flags,
                                                                 k, nullptr, out.get(), outD2.get(), 0, 1)
                                : nx_gpu_knearest_many_pbc(ws.ws, dxyz.get(), n, frames, cell, flags, k, nullptr,
                                                           out.get(), outD2.get(), 0, 1);
                ASSERT_EQ(status, 0) << lastError();
                const std::string label = "case " + std::to_string(case_number) + " pbc bits " +
                                          std::to_string(bits) + (zero_open ? " zero open rows" : "") +
                                          (device_cell ? " device cell" : " host cell");
                expectRows(host, out.download(), outD2.download(), k, label);
            }
            ++case_number;
        }
    }
}

}  // namespace
