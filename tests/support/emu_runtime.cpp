// libcudart.so of the emulation: the runtime entry points nexel resolves.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "emu_core.hpp"

using namespace nxemu;

namespace {

// Runtime result codes; their numbers coincide with the shared codes in emu_core.hpp.
constexpr int cudaErrorInvalidValue = 1;
constexpr int cudaErrorMemoryAllocation = 2;
constexpr int cudaErrorNoDevice = 100;
constexpr int cudaErrorInvalidDevice = 101;
constexpr int cudaErrorInvalidResourceHandle = 400;

const char* errorName(int code) {
    switch (code) {
    case 0: return "cudaSuccess";
    case 1: return "cudaErrorInvalidValue";
    case 2: return "cudaErrorMemoryAllocation";
    case 100: return "cudaErrorNoDevice";
    case 101: return "cudaErrorInvalidDevice";
    case 400: return "cudaErrorInvalidResourceHandle";
    case 719: return "cudaErrorLaunchFailure";
    default: return "cudaErrorUnknown";
    }
}

const char* errorString(int code) {
    switch (code) {
    case 0: return "no error";
    case 1: return "invalid argument";
    case 2: return "out of memory";
    case 100: return "no CUDA-capable device is detected";
    case 101: return "invalid device ordinal";
    case 400: return "invalid resource handle";
    case 719: return "unspecified launch failure";
    default: return "unknown error";
    }
}

// Pageable host memory and device memory must be where the kind says.
bool rangesMatch(void* dst, const void* src, std::size_t bytes, int kind) {
    const bool dstDevice = isDevice(dst, bytes);
    const bool srcDevice = isDevice(src, bytes);
    switch (kind) {
    // Kinds 0 to 3 are host-to-host, host-to-device, device-to-host and device-to-device, and kind
    // 4 lets any pair through. The device side must hold the whole range, but the host side is
    // tested only at its first byte.
    case 0: return !dstDevice && !srcDevice;
    case 1: return dstDevice && !isDevice(src, 1);
    case 2: return srcDevice && !isDevice(dst, 1);
    case 3: return dstDevice && srcDevice;
    case 4: return true;
    default: return false;
    }
}

}  // namespace

extern "C" {

// With no devices it still writes 0 to count, then reports cudaErrorNoDevice.
int cudaGetDeviceCount(int* count) {
    if (!count) return cudaErrorInvalidValue;
    *count = deviceCount();
    return *count ? 0 : cudaErrorNoDevice;
}

int cudaGetDevice(int* device) {
    if (!device) return cudaErrorInvalidValue;
    *device = currentDeviceOfThread();
    return 0;
}

// As the runtime does: the device's primary context becomes the thread's
// current context.
int cudaSetDevice(int device) {
    if (!validDevice(device)) return cudaErrorInvalidDevice;
    // Setting a device also marks the driver initialized, so later driver calls need no cuInit.
    markDriverInitialized();
    runtimeDevice() = device;
    current() = primaryContext(device);
    return 0;
}

int cudaMalloc(void** p, std::size_t bytes) {
    if (!p) return cudaErrorInvalidValue;
    bindPrimary();
    // Counted before the test's failure switch is consulted, so refused attempts are counted too.
    countMalloc();
    if (mallocShouldFail()) return cudaErrorMemoryAllocation;
    void* got = deviceAlloc(bytes);
    if (!got) return cudaErrorMemoryAllocation;
    *p = got;
    return 0;
}

int cudaMemset(void* p, int value, std::size_t bytes) {
    // Waits for queued work so the fill does not race kernels still using the buffer; the whole
    // range must lie in one allocation.
    bindPrimary();
    synchronizeAll();
    if (!isDevice(p, bytes)) return cudaErrorInvalidValue;
    std::memset(p, value, bytes);
    return 0;
}

int cudaMemcpy(void* dst, const void* src, std::size_t bytes, int kind) {
    bindPrimary();
    // The range check comes before the wait, so a wrong kind fails at once. A sticky error from
    // earlier device work is returned before anything is copied.
    if (!rangesMatch(dst, src, bytes, kind)) return cudaErrorInvalidValue;
    if (const int failed = synchronizeAll()) return failed;
    countCopy(kind);
    std::memcpy(dst, src, bytes);
    return 0;
}

const char* cudaGetErrorName(int code) { return errorName(code); }
const char* cudaGetErrorString(int code) { return errorString(code); }

int cudaDeviceSynchronize(void) { return synchronizeAll(); }

struct cudaPointerAttributes {
    int type;
    int device;
    void* devicePointer;
    void* hostPointer;
};

// Any pointer is accepted. Outside device allocations it reports type 0, device -1, and the
// pointer itself as the host pointer.
int cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* p) {
    if (!attributes) return cudaErrorInvalidValue;
    const bool device = isDevice(p, 1);
    *attributes = {device ? 2 : 0, device ? deviceOfPointer(p) : -1, device ? const_cast<void*>(p) : nullptr,
                   device ? nullptr : const_cast<void*>(p)};
    return 0;
}

int cudaFree(void* p) {
    // Null is a no-op. Otherwise queued work finishes before the memory is released, so no running
    // kernel loses its buffer.
    if (!p) return 0;
    synchronizeAll();
    return deviceFree(p) ? 0 : cudaErrorInvalidValue;
}

int cudaRuntimeGetVersion(int* version) {
    if (!version) return cudaErrorInvalidValue;
    *version = 13000;
    return 0;
}

int cudaStreamCreate(void** stream) {
    if (!stream) return cudaErrorInvalidValue;
    bindPrimary();
    *stream = createStream(current());
    return 0;
}

int cudaStreamDestroy(void* stream) {
    auto* s = static_cast<Stream*>(stream);
    if (!streamExists(s)) return cudaErrorInvalidResourceHandle;
    destroyStream(s);
    return 0;
}

int cudaStreamSynchronize(void* stream) {
    auto* s = static_cast<Stream*>(stream);
    if (s && !streamExists(s)) return cudaErrorInvalidResourceHandle;
    return synchronize(s);
}

// Host memory is plain malloc, and a zero size gets one byte so that a success returns a non-null
// pointer. Flags are ignored.
int cudaHostAlloc(void** p, std::size_t bytes, unsigned int) {
    if (!p) return cudaErrorInvalidValue;
    *p = std::malloc(bytes ? bytes : 1);
    return *p ? 0 : cudaErrorMemoryAllocation;
}

int cudaFreeHost(void* p) {
    std::free(p);
    return 0;
}

// Host and device share one address space here, so the device pointer is the host pointer itself.
int cudaHostGetDevicePointer(void** device, void* host, unsigned int) {
    if (!device) return cudaErrorInvalidValue;
    *device = host;
    return 0;
}

int cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, int kind, void* stream) {
    bindPrimary();
    auto* s = static_cast<Stream*>(stream);
    if (s && !streamExists(s)) return cudaErrorInvalidResourceHandle;
    if (!rangesMatch(dst, src, bytes, kind)) return cudaErrorInvalidValue;
    countCopy(kind);
    // As with pageable host memory on a device: the source of an upload is
    // staged before the call returns, and a download completes before it
    // returns.
    if (kind == 1) {
        std::vector<char> staged(static_cast<const char*>(src), static_cast<const char*>(src) + bytes);
        enqueue(s, [dst, staged = std::move(staged)] { std::memcpy(dst, staged.data(), staged.size()); });
        return 0;
    }
    // Other kinds read src only when the work runs, so src must stay valid until the stream
    // reaches it. A download then waits for its stream, so the data is there on return.
    enqueue(s, [dst, src, bytes] { std::memcpy(dst, src, bytes); });
    return kind == 2 ? synchronize(s) : 0;
}

}
