// Cutoff pair search on a water-like density (0.1 atoms per cubic unit),
// in a cube and in a triclinic cell of the same volume: pairs per second and
// the peak heap in use during one search, the C entry point filling caller
// columns, and the search alone into its columns.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <chrono>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <time.h>

#include "nexel.h"
#include "core/cell.hpp"
#include "core/options.hpp"
#include "pairs/columns.hpp"
#include "runtime/parallel.hpp"

namespace {

std::atomic<long long> heap_now{0};
std::atomic<long long> heap_peak{0};

void note_alloc(void* p) {
    const long long now = heap_now += static_cast<long long>(malloc_usable_size(p));
    long long peak = heap_peak.load(std::memory_order_relaxed);
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
}

void* counted_alloc(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}

void counted_free(void* p) {
    if (!p) return;
    heap_now -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

constexpr double kDensity = 0.1;
constexpr double kCutoff = 5.0;

struct System {
    nexel::CellRecord cell;  // rows a, b, c, origin
    std::vector<double> xyz;
};

System make_system(std::size_t n, bool triclinic) {
    const double L = std::cbrt(static_cast<double>(n) / kDensity);
    const double h[9] = {L, 0, 0, triclinic ? 0.3 * L : 0, L, 0, triclinic ? -0.2 * L : 0,
                         triclinic ? 0.25 * L : 0, L};
    System s{{}, std::vector<double>(3 * n)};
    std::copy(h, h + 9, s.cell.H);
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> u(0, 1);
    for (std::size_t i = 0; i < n; ++i) {
        const double f[3] = {u(rng), u(rng), u(rng)};
        for (int k = 0; k < 3; ++k) s.xyz[3 * i + k] = f[0] * h[k] + f[1] * h[3 + k] + f[2] * h[6 + k];
    }
    return s;
}

// The search into its columns at cutoff 5, with the peak heap it takes.
// Arguments: atoms, triclinic (0/1), half (0/1), threads (0 = default pool).
void BM_pairs_within(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    nexel::SearchOptions options;
    options.half = state.range(2) != 0;
    const int threads = static_cast<int>(state.range(3));
    const System s = make_system(n, state.range(1) != 0);
    auto search = [&] { return nexel::pairs_within_columns(s.xyz.data(), n, s.cell, kCutoff, options); };
    auto run = [&] { return threads > 0 ? nexel::parallel::with_threads(threads, search) : search(); };

    std::size_t pairs = 0;
    long long peak = 0;
    for (auto _ : state) {
        const long long before = heap_now.load();
        heap_peak = before;
        auto result = run();
        peak = std::max(peak, heap_peak.load() - before);
        pairs = result->size();
        benchmark::DoNotOptimize(result->dist2.data());
    }
    state.counters["pairs"] = static_cast<double>(pairs);
    state.counters["pairs/s"] =
        benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["threads"] = threads > 0 ? threads : nexel::parallel::thread_count();
}

void arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"atoms", "triclinic", "half", "threads"});
    for (long n : {1000L, 10000L, 100000L})
        for (long triclinic : {0L, 1L})
            for (long half : {0L, 1L})
                for (long threads : {1L, 0L}) b->Args({n, triclinic, half, threads});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_pairs_within)->Apply(arguments);

// CPU seconds of every thread of the process: on a machine that others
// load, the time a one-thread run works, whatever it waited.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Seconds to write `bytes` to memory fresh from the system (mapped, written
// once, unmapped): the floor a search that writes as many bytes can reach.
double fresh_write_seconds(std::size_t bytes, double* cpu = nullptr) {
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 0;
    std::memset(p, 1, bytes);
    benchmark::DoNotOptimize(p);
    munmap(p, bytes);
    if (cpu) *cpu += process_cpu_seconds() - cpu_start;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The C entry point filling caller columns, as a C or Python caller gets the
// list; write_ratio is its time over that of writing the list's bytes to
// fresh memory in the same run. Arguments: atoms, triclinic, half, threads
// (0 = default pool), cutoff.
void BM_c_pairs(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int half = state.range(2) != 0;
    const int threads = static_cast<int>(state.range(3));
    const double cutoff = static_cast<double>(state.range(4));
    const System s = make_system(n, state.range(1) != 0);
    double cell[12] = {};
    std::copy(s.cell.H, s.cell.H + 9, cell);
    auto run = [&](auto&& f) { return threads > 0 ? nexel::parallel::with_threads(threads, f) : f(); };
    std::size_t count = 0;
    run([&] { return nx_pairs_within(s.xyz.data(), n, cell, cutoff, nullptr, 0, half, nullptr, nullptr, nullptr,
                                     nullptr, 0, &count); });
    std::vector<std::int32_t> i(count), j(count), S(3 * count);
    std::vector<double> d2(count);
    double search = 0, write = 0, search_cpu = 0, write_cpu = 0;
    for (auto _ : state) {
        std::size_t filled = 0;
        const double cpu_start = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        const int status = run([&] {
            return nx_pairs_within(s.xyz.data(), n, cell, cutoff, nullptr, 0, half, i.data(), j.data(), S.data(),
                                   d2.data(), count, &filled);
        });
        search += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        search_cpu += process_cpu_seconds() - cpu_start;
        if (status != 0) state.SkipWithError(nx_last_error());
        state.PauseTiming();
        write += fresh_write_seconds(filled * (5 * sizeof(std::int32_t) + sizeof(double)), &write_cpu);
        state.ResumeTiming();
    }
    state.counters["pairs"] = static_cast<double>(count);
    state.counters["write_ratio"] = write > 0 ? search / write : 0;
    // CPU seconds of the search (all its threads) over those of the write.
    state.counters["cpu_ratio"] = write_cpu > 0 ? search_cpu / write_cpu : 0;
    state.counters["threads"] = threads > 0 ? threads : nexel::parallel::thread_count();
}

void c_arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"atoms", "triclinic", "half", "threads", "cutoff"});
    for (long n : {10000L, 100000L, 1000000L})
        for (long cutoff : {5L, 8L})
            for (long triclinic : {0L, 1L})
                for (long half : {0L, 1L})
                    for (long threads : {1L, 2L}) b->Args({n, triclinic, half, threads, cutoff});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_c_pairs)->Apply(c_arguments);

// The search alone into its columns, dropped after each run (their buffers
// go back to the library's pool), as a profile target. Arguments as BM_c_pairs.
void BM_columns(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    nexel::SearchOptions options;
    options.half = state.range(2) != 0;
    const int threads = static_cast<int>(state.range(3));
    const double cutoff = static_cast<double>(state.range(4));
    const System s = make_system(n, state.range(1) != 0);
    auto search = [&] { return nexel::pairs_within_columns(s.xyz.data(), n, s.cell, cutoff, options); };
    std::size_t pairs = 0;
    for (auto _ : state) {
        auto result = threads > 0 ? nexel::parallel::with_threads(threads, search) : search();
        pairs = result->size();
        benchmark::DoNotOptimize(result->dist2.data());
    }
    state.counters["pairs"] = static_cast<double>(pairs);
}

BENCHMARK(BM_columns)->Apply(c_arguments);

}  // namespace

BENCHMARK_MAIN();
