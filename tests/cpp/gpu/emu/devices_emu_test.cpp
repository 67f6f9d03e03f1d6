// Two emulated devices: a workspace works on the device that was current
// when it started, kernels run in that device's context, and the caller's
// current device is the same after a search as before.

#include <gtest/gtest.h>

#include <thread>

#include "emu_support.hpp"

namespace {

using namespace gpu_test;

const TestCell CUBE{"cube", {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0}};

int currentDevice() {
    int device = -1;
    EXPECT_EQ(nx_gpu_get_device(&device), 0) << lastError();
    EXPECT_EQ(device, nxemu_current_device());
    return device;
}

// The contexts of the launches made since launch number `from`.
std::vector<void*> launchContextsSince(int from) {
    std::vector<void*> contexts;
    for (int i = from; i < nxemu_launch_count(); ++i) {
        nxemu_launch l;
        nxemu_launch_at(i, &l);
        contexts.push_back(l.context);
    }
    return contexts;
}

// One search whose arrays live on `device`, run while `caller` is current.
void searchOn(int device, int caller, unsigned seed) {
    const std::size_t n = 40, k = 5;
    ASSERT_EQ(nx_gpu_set_device(device), 0) << lastError();
    const auto xyz = randomFrames(CUBE, n, 1, seed);
    DeviceArray<double> dxyz(xyz);
    DeviceArray<int> out(n * k);
    DeviceArray<double> d2(n * k);
    ASSERT_EQ(nxemu_device_of_pointer(dxyz.get()), device);
    WorkspaceHandle ws;
    ASSERT_NE(nx_gpu_queue(ws.ws), nullptr);  // the workspace starts on `device`

    ASSERT_EQ(nx_gpu_set_device(caller), 0) << lastError();
    const int first = nxemu_launch_count();
    ASSERT_EQ(nx_gpu_knearest_many(ws.ws, dxyz.get(), n, 1, CUBE.v, k, nullptr, out.get(), d2.get(), 0, 1), 0)
        << "arrays on device " << device << ", caller on " << caller << ": " << lastError();
    EXPECT_EQ(currentDevice(), caller) << "the caller's device was not given back";
    const auto contexts = launchContextsSince(first);
    EXPECT_EQ(contexts.size(), 5u);
    for (void* context : contexts) EXPECT_EQ(context, nxemu_primary_context_of(device));
    expectRows(oracle(xyz, n, 1, CUBE, k, nullptr), out.download(), d2.download(), k,
               "device " + std::to_string(device) + " from " + std::to_string(caller));
}

TEST(GpuDevicesEmulated, EachDeviceRunsItsOwnKernels) {
    EXPECT_EQ(currentDevice(), 0);
    // Kernels compiled for device 0 first must not serve device 1.
    searchOn(0, 0, 1);
    searchOn(1, 1, 2);
    searchOn(1, 0, 3);
    searchOn(0, 1, 4);
    ASSERT_EQ(nx_gpu_set_device(0), 0);
}

TEST(GpuDevicesEmulated, TheCurrentDeviceIsPerThread) {
    ASSERT_EQ(nx_gpu_set_device(1), 0);
    int other = -1;
    std::thread([&] { EXPECT_EQ(nx_gpu_get_device(&other), 0); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(currentDevice(), 1);
    EXPECT_EQ(nx_gpu_set_device(2), 1);
    EXPECT_EQ(lastError(), "set device: invalid device ordinal");
    EXPECT_EQ(currentDevice(), 1);
    ASSERT_EQ(nx_gpu_set_device(0), 0);
}

// Available means a search can run: not merely that the runtime and NVRTC
// were found, but that the driver sees a device.
TEST(GpuDevicesEmulated, AvailableOnlyWithADevice) {
    EXPECT_EQ(nx_gpu_available(), 1);
    nxemu_set_device_count(0);
    EXPECT_EQ(nx_gpu_available(), 0);
    nxemu_set_device_count(1);
    EXPECT_EQ(nx_gpu_available(), 1);
    nxemu_set_device_count(2);
}

}  // namespace
