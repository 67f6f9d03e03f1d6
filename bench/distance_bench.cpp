// Throughput of the batch distance entry points on a million points, beside
// a plain copy loop over the same amount of memory as the ceiling that
// memory bandwidth sets in this run. Bytes counted are bytes read plus
// bytes written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "lattix.h"

namespace {

constexpr std::size_t kPoints = 1'000'000;

const lx_cell kCells[] = {
    {{10, 0, 0, 0, 12, 0, 0, 0, 9}, {0, 0, 0}},    // box
    {{10, 0, 0, 5, 10, 0, 2, -3, 10}, {0, 0, 0}},  // triclinic, lower triangular
    {{7, 2, 1, 12, 9, -3, 4, 4, 9}, {0, 0, 0}},    // triclinic, general orientation
};
const char* const kCellNames[] = {"box", "triclinic", "triclinic_rotated"};

const std::vector<double>& points() {
    static const std::vector<double> xyz = [] {
        std::mt19937_64 rng(42);
        std::uniform_real_distribution<double> u(-15, 15);
        std::vector<double> v(3 * kPoints);
        for (double& x : v) x = u(rng);
        return v;
    }();
    return xyz;
}

void set_throughput(benchmark::State& state, std::size_t bytes_read, std::size_t bytes_written) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPoints));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes_read + bytes_written));
}

// A plain element-by-element copy of n doubles, read and written once each.
void BM_CopyLoop(benchmark::State& state) {
    const std::size_t n = std::size_t(state.range(0));
    std::vector<double> src(n, 1.0), dst(n);
    for (auto _ : state) {
        const double* s = src.data();
        double* d = dst.data();
        for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
        benchmark::DoNotOptimize(d);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * n * sizeof(double)));
}
BENCHMARK(BM_CopyLoop)->Arg(3 * kPoints)->ArgName("doubles")->Unit(benchmark::kMillisecond);

void BM_Dist2Many(benchmark::State& state) {
    const lx_cell& cell = kCells[state.range(0)];
    state.SetLabel(kCellNames[state.range(0)]);
    const double p[3] = {0.5, -1.25, 2};
    std::vector<double> out(kPoints);
    for (auto _ : state) {
        if (lx_dist2_many(&cell, p, points().data(), kPoints, out.data()) != 0)
            state.SkipWithError(lx_last_error());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_throughput(state, 3 * kPoints * sizeof(double), kPoints * sizeof(double));
}
BENCHMARK(BM_Dist2Many)->DenseRange(0, 2)->ArgName("cell")->Unit(benchmark::kMillisecond);

void BM_WrapMany(benchmark::State& state) {
    const lx_cell& cell = kCells[state.range(0)];
    state.SetLabel(kCellNames[state.range(0)]);
    std::vector<double> out(3 * kPoints);
    for (auto _ : state) {
        if (lx_wrap_many(&cell, points().data(), kPoints, out.data()) != 0)
            state.SkipWithError(lx_last_error());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_throughput(state, 3 * kPoints * sizeof(double), 3 * kPoints * sizeof(double));
}
BENCHMARK(BM_WrapMany)->DenseRange(0, 2)->ArgName("cell")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
