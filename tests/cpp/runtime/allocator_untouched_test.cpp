// A pair search must leave the process's allocator as it found it: after
// one, a block far above the C library's largest automatic mmap threshold is
// still mapped on its own, and memory freed at the top of the heap is still
// given back to the system.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "nexel.h"

// Sanitizers put their own allocator in the C library's place, so glibc's
// statistics say nothing there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define NEXEL_FOREIGN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NEXEL_FOREIGN_ALLOCATOR 1
#endif

namespace {

#if defined(__GLIBC__) && !defined(NEXEL_FOREIGN_ALLOCATOR)

void run_a_pair_search() {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0, 20);
    std::vector<double> xyz(3 * 4000);
    for (auto& v : xyz) v = u(rng);
    const double cell[12] = {20, 0, 0, 0, 20, 0, 0, 0, 20, 0, 0, 0};
    size_t count = 0;
    ASSERT_EQ(nx_pairs_within(xyz.data(), 4000, cell, 4.0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 0,
                              &count),
              0);
    std::vector<int32_t> i(count), j(count), S(3 * count);
    std::vector<double> d2(count);
    size_t filled = 0;
    ASSERT_EQ(nx_pairs_within(xyz.data(), 4000, cell, 4.0, nullptr, 0, 0, i.data(), j.data(), S.data(), d2.data(),
                              count, &filled),
              0);
}

// glibc maps every block above its mmap threshold on its own; the threshold
// moves by itself only up to 32 MiB on 64-bit systems, so a 96 MiB block is
// mapped unless someone has raised the threshold by hand.
TEST(AllocatorUntouched, LargeBlocksAreStillMapped) {
    run_a_pair_search();
    constexpr std::size_t kBlock = std::size_t{96} << 20;
    const std::size_t mapped_before = mallinfo2().hblkhd;
    void* block = std::malloc(kBlock);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, 4096);
    const std::size_t mapped_with = mallinfo2().hblkhd;
    std::free(block);
    EXPECT_GE(mapped_with, mapped_before + kBlock) << "a large block came from the heap: the mmap threshold was raised";
}

// Blocks below the smallest mmap threshold (128 KiB) come from the heap;
// freed at its top, they go back to the system (the trim threshold follows
// the mmap threshold, at most 64 MiB, unless someone has set it by hand).
TEST(AllocatorUntouched, FreedHeapTopIsGivenBack) {
    run_a_pair_search();
    constexpr std::size_t kBlocks = 1536, kBlock = std::size_t{1} << 16;  // 96 MiB in 64 KiB blocks
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);
    for (std::size_t k = 0; k < kBlocks; ++k) {
        blocks.push_back(std::malloc(kBlock));
        ASSERT_NE(blocks.back(), nullptr);
        std::memset(blocks.back(), 1, 64);
    }
    const std::size_t held = mallinfo2().arena;
    for (std::size_t k = kBlocks; k-- > 0;) std::free(blocks[k]);
    const std::size_t after = mallinfo2().arena;
    EXPECT_LT(after + (std::size_t{32} << 20), held) << "freed heap memory was kept: the trim threshold was raised";
}

#endif

}  // namespace
