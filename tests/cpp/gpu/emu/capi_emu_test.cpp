// The GPU layer's C helpers under the CUDA emulation: fills and copies at
// their edge cases, and one queue per workspace.

#include <gtest/gtest.h>

#include "emu_support.hpp"

namespace {

using namespace gpu_test;

TEST(GpuCapiEmulated, FillsAndCopiesKeepTheirEdgeCases) {
    EXPECT_EQ(nx_gpu_available(), 1);
    DeviceArray<int> data(std::vector<int>{1, 2, 3, 4, 5});

    // A fill value other than 0 or -1 is refused with status 1, and the download below shows the
    // array was left as it was.
    EXPECT_EQ(nx_gpu_fill_i32(data.get(), 7, 5), 1);
    EXPECT_EQ(lastError(), "nx_gpu_fill_i32 only supports 0 and -1");
    EXPECT_EQ(data.download(), (std::vector<int>{1, 2, 3, 4, 5})) << "a refused fill wrote";
    // The count bounds the fill: with 3, only the first three of the five ints become -1.
    EXPECT_EQ(nx_gpu_fill_i32(data.get(), -1, 3), 0);
    EXPECT_EQ(nx_gpu_last_error(), nullptr);
    EXPECT_EQ(data.download(), (std::vector<int>{-1, -1, -1, 4, 5}));
    EXPECT_EQ(nx_gpu_fill_i32(data.get(), 0, 5), 0);
    EXPECT_EQ(data.download(), std::vector<int>(5, 0));
    // A null pointer is accepted only with a zero count; the same null with a count of 2 fails.
    EXPECT_EQ(nx_gpu_fill_i32(nullptr, 0, 0), 0);
    EXPECT_EQ(nx_gpu_fill_i32(nullptr, -1, 2), 1);
    EXPECT_EQ(lastError(), "null pointer");

    EXPECT_EQ(nx_gpu_memcpy(nullptr, nullptr, 0, 1), 0);
    EXPECT_EQ(nx_gpu_last_error(), nullptr) << "an empty copy clears the slot";
    int host[5] = {};
    EXPECT_EQ(nx_gpu_memcpy(nullptr, data.get(), 20, 2), 1);
    EXPECT_EQ(lastError(), "null pointer");
    EXPECT_EQ(nx_gpu_memcpy(host, data.get(), 20, 1), 1) << "host-to-device into host memory";
    EXPECT_EQ(lastError(), "invalid argument");
    // Twenty bytes is the whole five-int allocation, so asking for 24 reads past its end and is
    // refused.
    EXPECT_EQ(nx_gpu_memcpy(host, data.get(), 24, 2), 1) << "past the end of the allocation";

    void* p = nullptr;
    EXPECT_EQ(nx_gpu_alloc(nullptr, 8), 1);
    EXPECT_EQ(lastError(), "null pointer");
    // The emulation fails the next device allocation once; the call after it succeeds.
    nxemu_fail_malloc_after(1);
    EXPECT_EQ(nx_gpu_alloc(&p, 8), 1);
    EXPECT_EQ(lastError(), "out of memory");
    EXPECT_EQ(nx_gpu_alloc(&p, 8), 0);
    EXPECT_EQ(nx_gpu_last_error(), nullptr);
    nx_gpu_free(p);
    // Freeing null is accepted, as is freeing a null workspace below.
    nx_gpu_free(nullptr);
}

TEST(GpuCapiEmulated, WorkspacesHaveOneQueueEach) {
    EXPECT_EQ(nx_gpu_queue(nullptr), nullptr);
    void* a = nx_gpu_workspace_new();
    void* b = nx_gpu_workspace_new();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    void* qa = nx_gpu_queue(a);
    EXPECT_NE(qa, nullptr);
    // A second request returns the same queue, and the other workspace's queue differs.
    EXPECT_EQ(nx_gpu_queue(a), qa);
    EXPECT_NE(nx_gpu_queue(b), qa);
    nx_gpu_workspace_free(a);
    nx_gpu_workspace_free(b);
    nx_gpu_workspace_free(nullptr);
}

}  // namespace
