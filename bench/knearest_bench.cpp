// k nearest neighbours of every atom at a water-like density (0.1 atoms per
// cubic angstrom), in a box and in a triclinic cell of the same volume, for
// one frame and for ten. Each case runs on a pool of one thread and on the
// default pool; compare their queries/s for the speedup.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "nexel.h"
#include "runtime/parallel.hpp"

namespace {

constexpr double kDensity = 0.1;

struct Setup {
    std::vector<double> cell;
    std::vector<double> xyz;
};

// Atoms uniformly at random in fractional coordinates, so the density is the
// same in both cell shapes.
Setup make_setup(int64_t n, int64_t frames, bool triclinic) {
    const double L = std::cbrt(static_cast<double>(n) / kDensity);
    Setup s;
    s.cell = triclinic ? std::vector<double>{L, 0, 0, 0.3 * L, L, 0, 0.2 * L, -0.25 * L, L, 0, 0, 0}
                       : std::vector<double>{L, 0, 0, 0, L, 0, 0, 0, L, 0, 0, 0};
    std::mt19937_64 rng(1234);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    s.xyz.resize(3 * n * frames);
    for (int64_t p = 0; p < n * frames; ++p) {
        const double f[3] = {u(rng), u(rng), u(rng)};
        for (int x = 0; x < 3; ++x)
            s.xyz[3 * p + x] = f[0] * s.cell[x] + f[1] * s.cell[3 + x] + f[2] * s.cell[6 + x];
    }
    return s;
}

// Arguments: k, atoms, frames, triclinic (0/1), threads (0: default pool).
void BM_knearest(benchmark::State& state) {
    const auto k = static_cast<size_t>(state.range(0));
    const int64_t n = state.range(1);
    const int64_t frames = state.range(2);
    const bool triclinic = state.range(3) != 0;
    const int threads = static_cast<int>(state.range(4));
    const Setup s = make_setup(n, frames, triclinic);
    std::vector<int32_t> out(static_cast<size_t>(n * frames) * k);
    std::vector<double> d2(out.size());
    auto run = [&] {
        return nx_knearest_many(s.xyz.data(), static_cast<size_t>(n), static_cast<size_t>(frames),
                                s.cell.data(), k, nullptr, out.data(), d2.data(), 0.0);
    };
    for (auto _ : state) {
        const int32_t status = threads > 0 ? nexel::parallel::with_threads(threads, run) : run();
        if (status != 0) state.SkipWithError(nx_last_error());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["queries/s"] =
        benchmark::Counter(static_cast<double>(n * frames), benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(triclinic ? "triclinic" : "ortho") + (threads > 0 ? " 1 thread" : " default pool"));
}

void cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"k", "atoms", "frames", "tri", "threads"});
    for (int64_t k : {12, 16})
        for (int64_t n : {10000, 100000})
            for (int64_t frames : {1, 10})
                for (int64_t tri : {0, 1})
                    for (int64_t threads : {1, 0}) b->Args({k, n, frames, tri, threads});
}

BENCHMARK(BM_knearest)->Apply(cases)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3);

}  // namespace

BENCHMARK_MAIN();
