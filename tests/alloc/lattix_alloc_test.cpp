// The batch distance functions must not touch the heap. A counting
// replacement of the global operator new sees every C++ allocation of the
// process, which is why this check lives in an executable of its own. The
// same replacement can refuse allocations, to show that running out of
// memory is a status at the C boundary.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lattix.h"
#include "lattix/batch.hpp"

namespace {
std::atomic<long> g_allocations{0};
std::atomic<bool> g_refuse{false};

void* counted(std::size_t size, std::size_t align) {
    if (g_refuse.load(std::memory_order_relaxed)) throw std::bad_alloc();
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t rounded = (size + align - 1) / align * align;
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, rounded)
                                                : std::malloc(size ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n) { return counted(n, alignof(std::max_align_t)); }
void* operator new(std::size_t n, std::align_val_t a) { return counted(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted(n, std::size_t(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

// Allocations made by `work`, run on a thread of its own so that the first
// use of every per-thread cache and slot is inside the count.
long allocations_of(const std::function<void()>& work) {
    long counted_allocations = -1;
    std::thread([&] {
        const long before = g_allocations.load();
        work();
        counted_allocations = g_allocations.load() - before;
    }).join();
    return counted_allocations;
}

std::vector<double> random_points(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-30, 30);
    std::vector<double> xyz(3 * n);
    for (double& x : xyz) x = u(rng);
    return xyz;
}

TEST(LattixAllocation, BatchEntryPointsAllocateNothing) {
    const lx_cell cells[] = {
        {{10, 0, 0, 0, 12, 0, 0, 0, 9}, {0, 0, 0}},    // box
        {{10, 0, 0, 5, 10, 0, 2, -3, 10}, {0, 0, 0}},  // lower triangular
        {{7, 2, 1, 12, 9, -3, 4, 4, 9}, {1, 2, 3}},    // general
    };
    const std::size_t n = 1000;
    const auto ps = random_points(n, 1), qs = random_points(n, 2);
    std::vector<double> out(3 * n);
    const double shift[3] = {10, 0, -10};
    for (const lx_cell& c : cells) {
        int failures = 0;
        const long count = allocations_of([&] {
            failures += lx_dist2_many(&c, ps.data(), qs.data(), n, out.data());
            failures += lx_dist2_pairs(&c, ps.data(), qs.data(), n, out.data());
            failures += lx_wrap_many(&c, qs.data(), n, out.data());
            failures += lx_dist2_shifted_many(ps.data(), qs.data(), shift, n, out.data());
            failures += lx_dist2_ortho_diffs(ps.data(), ps.data() + n, qs.data(), out.data(), n,
                                             10, 11, 12);
        });
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(count, 0);
    }
}

TEST(LattixAllocation, BatchKernelsAllocateNothing) {
    const double H[9] = {10, 0, 0, 5, 10, 0, 2, -3, 10}, o[3] = {0, 0, 0};
    const auto cell = *lattix::Cell::create(H, o);
    const std::size_t n = 333;
    const auto ps = random_points(n, 3), qs = random_points(n, 4);
    const lattix::batch::Points P{reinterpret_cast<const double(*)[3]>(ps.data()), n};
    const lattix::batch::Points Q{reinterpret_cast<const double(*)[3]>(qs.data()), n};
    std::vector<double> out(n);
    const double L[3] = {10, 11, 12};
    const long count = allocations_of([&] {
        (void)lattix::batch::dist2_many(cell, ps.data(), Q, out);
        (void)lattix::batch::dist2_pairs(cell, P, Q, out);
        lattix::batch::dist2_many_ortho(L, ps.data(), Q, out);
        lattix::batch::dist2_pairs_ortho(L, P, Q, out);
    });
    EXPECT_EQ(count, 0);
}

// The counter does see the library's allocations: lx_reduce_pairs keeps one
// working list.
TEST(LattixAllocation, CounterSeesLibraryAllocations) {
    const int32_t pairs[] = {3, 1, 1, 2};
    int32_t out[4];
    size_t m = 0;
    EXPECT_GE(allocations_of([&] { lx_reduce_pairs(pairs, 2, out, &m); }), 1);
    EXPECT_EQ(m, 2u);
}

// While one lives, every C++ allocation of the process fails.
class RefusedAllocations {
public:
    RefusedAllocations() { g_refuse.store(true); }
    ~RefusedAllocations() { g_refuse.store(false); }
    RefusedAllocations(const RefusedAllocations&) = delete;
    RefusedAllocations& operator=(const RefusedAllocations&) = delete;
};

std::string text(const char* p) { return p ? p : "<none>"; }

// lx_reduce_pairs needs its working list; without memory it reports so, and
// neither the pairs nor the count are written. Nothing inside the refused
// stretch may allocate, so the results are only looked at after it.
TEST(LattixAllocation, NoMemoryIsAStatusWithOutputsUntouched) {
    const int32_t pairs[] = {3, 1, 1, 2, 2, 2};
    int32_t out[6] = {-7, -7, -7, -7, -7, -7};
    size_t m = 99;
    int32_t status = -1, null_status = -1;
    const char* message = nullptr;
    const char* null_message = nullptr;
    std::thread([&] {
        RefusedAllocations refuse;
        status = lx_reduce_pairs(pairs, 3, out, &m);
        message = lx_last_error();
        // A message that cannot be copied for want of memory still leaves
        // the failure readable.
        null_status = lx_reduce_pairs(nullptr, 3, out, &m);
        null_message = lx_last_error();
    }).join();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text(message), "out of memory");
    EXPECT_EQ(null_status, 1);
    EXPECT_NE(null_message, nullptr);
    EXPECT_EQ(m, 99u);
    for (int32_t x : out) EXPECT_EQ(x, -7);

    // With memory back, the same call succeeds.
    ASSERT_EQ(lx_reduce_pairs(pairs, 3, out, &m), 0);
    EXPECT_EQ(m, 2u);
    EXPECT_EQ(lx_last_error(), nullptr);
}

}  // namespace
