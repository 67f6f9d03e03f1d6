// The GPU layer's C boundary when memory runs out while it stores a message:
// status 1 and a fixed message, never an exception crossing into C. The
// global operator new of this executable can be armed to fail the calling
// thread's next allocation; unarmed it is plain malloc.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "emu_support.hpp"

namespace {

thread_local bool failNext = false;

void* allocate(std::size_t size) {
    if (failNext) {
        failNext = false;
        throw std::bad_alloc();
    }
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace gpu_test;

TEST(GpuCapiOutOfMemory, AMessageThatCannotBeStoredBecomesAFixedOne) {
    ASSERT_EQ(nx_gpu_available(), 1);
    DeviceArray<int> data(std::vector<int>{1, 2, 3});
    int status = -1;
    failNext = true;
    EXPECT_NO_THROW(status = nx_gpu_fill_i32(data.get(), 7, 3));
    failNext = false;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(lastError(), "out of memory");
    EXPECT_EQ(data.download(), (std::vector<int>{1, 2, 3}));

    // The slot works again once memory is back.
    EXPECT_EQ(nx_gpu_fill_i32(data.get(), 7, 3), 1);
    EXPECT_EQ(lastError(), "nx_gpu_fill_i32 only supports 0 and -1");
    EXPECT_EQ(nx_gpu_fill_i32(data.get(), 0, 3), 0);
    EXPECT_EQ(nx_gpu_last_error(), nullptr);
}

TEST(GpuCapiOutOfMemory, MakingAWorkspaceReportsInsteadOfThrowing) {
    ASSERT_EQ(nx_gpu_available(), 1);
    for (void* (*make)() : {&nx_gpu_workspace_new, &nx_gpu_pairs_workspace_new}) {
        void* ws = reinterpret_cast<void*>(1);
        failNext = true;
        EXPECT_NO_THROW(ws = make());
        failNext = false;
        EXPECT_EQ(ws, nullptr);
        EXPECT_EQ(lastError(), "out of memory");
    }
}

}  // namespace
