// The GPU layer's C entries: their arguments read into the device searches,
// behind an exception firewall and the GPU error slot.
#include "gpu/capi.h"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "capi/args.hpp"
#include "core/options.hpp"
#include "gpu/dev_ptr.hpp"
#include "gpu/device_scope.hpp"
#include "gpu/gpuload/gpuload.hpp"
#include "gpu/knearest.hpp"
#include "gpu/pairs.hpp"

namespace {

// The GPU layer's own slot: a copied message, or a fixed text when copying
// found no memory. Storing never throws, so it is safe inside a handler.
thread_local std::unique_ptr<std::string> LAST_ERROR;
thread_local const char* LAST_ERROR_FIXED = nullptr;

constexpr const char* NOT_LOADED = "CUDA driver or nvrtc not loaded";
constexpr const char* OUT_OF_MEMORY = "out of memory";
constexpr const char* INTERNAL = "nexel: GPU call failed";

int fail(const char* text) noexcept {
    LAST_ERROR.reset();
    LAST_ERROR_FIXED = nullptr;
    try {
        LAST_ERROR = std::make_unique<std::string>(text ? text : "");
    } catch (...) {
        LAST_ERROR_FIXED = OUT_OF_MEMORY;
    }
    return 1;
}

int succeed() noexcept {
    LAST_ERROR.reset();
    LAST_ERROR_FIXED = nullptr;
    return 0;
}

// The runtime's text for a failed call, empty when it gives none.
int failRuntime(int result) {
    return fail(gpuload::CUDART::instance().cudaGetErrorString(result));
}

// Runs a status call behind the exception firewall: any exception, from the
// loader included, becomes its message in the slot and status 1.
template <class Body>
int guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(OUT_OF_MEMORY);
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail(INTERNAL);
    }
}

// Fails unless the GPU can be used; the loader's text when a library was
// found without one of its entry points. Call inside guarded().
void requireAvailable() {
    if (!nexel::gpu::available()) throw nexel::gpu::Error(NOT_LOADED);
}

// Elements of a k-nearest output, saturated rather than wrapped: a product
// past the range can never pass for the right length, and the search then
// reports which of its own limits the sizes break.
std::size_t outputLength(std::size_t k, std::size_t nFrames, std::size_t n) {
    std::size_t rows = 0, total = 0;
    if (__builtin_mul_overflow(nFrames, n, &rows) || __builtin_mul_overflow(rows, k, &total)) return SIZE_MAX;
    return total;
}

nexel::gpu::Workspace* workspace(void* ws) { return static_cast<nexel::gpu::Workspace*>(ws); }
nexel::gpu::PairWorkspace* pairSpace(void* ws) { return static_cast<nexel::gpu::PairWorkspace*>(ws); }

// The k-nearest entries with a cell on the host (12 doubles). The pointers
// are checked by the entries.
int knearestHostCell(void* ws, const double* xyz, size_t n, size_t nFrames, const double* cell,
                     const std::array<bool, 3>& pbc, size_t k, const int32_t* mask, int* out, double* out_d2,
                     double cell_hint, int wait) {
    return guarded([&] {
        workspace(ws)->knearest_into_many(xyz, n, nFrames, nexel::capi::read_cell(cell), k, out,
                                          outputLength(k, nFrames, n), mask, nexel::cell_hint_of(cell_hint),
                                          wait != 0, out_d2, pbc);
        return succeed();
    });
}

// The k-nearest entries with a cell of cell_n doubles on the device.
int knearestDeviceCell(void* ws, const double* xyz, size_t n, size_t nFrames, const double* cell, int cell_n,
                       const std::array<bool, 3>& pbc, size_t k, const int32_t* mask, int* out, double* out_d2,
                       double cell_hint, int wait) {
    return guarded([&] {
        workspace(ws)->knearest_into_many_dcell(xyz, n, nFrames, cell, cell_n, k, out, outputLength(k, nFrames, n),
                                                mask, nexel::cell_hint_of(cell_hint), wait != 0, out_d2, pbc);
        return succeed();
    });
}

// The counting pass of both pair entries.
int pairsCount(void* ws, const double* xyz, size_t n, const double* cell, const std::array<bool, 3>& pbc,
               nexel::ShiftsOf shifts, double cutoff, const int32_t* mask, double cell_hint, int half,
               size_t* count) {
    return guarded([&] {
        nexel::gpu::DevicePairOptions options;
        options.mask = mask;
        options.cell_hint = nexel::cell_hint_of(cell_hint);
        options.half = half != 0;
        options.pbc = pbc;
        options.shifts = shifts;
        *count = pairSpace(ws)->count(xyz, n, nexel::capi::read_cell(cell), cutoff, options);
        return succeed();
    });
}

constexpr std::array<bool, 3> kPeriodic{true, true, true};

}  // namespace

extern "C" {

// Whether a search can run, not merely whether the libraries were found: a
// machine with the runtime and NVRTC but no driver or no device answers 0.
int nx_gpu_available(void) {
    int usable = 0;
    guarded([&] {
        usable = nexel::gpu::usable() ? 1 : 0;
        return 0;
    });
    return usable;
}

const char* nx_gpu_last_error(void) {
    return LAST_ERROR ? LAST_ERROR->c_str() : LAST_ERROR_FIXED;
}

void* nx_gpu_workspace_new(void) {
    void* made = nullptr;
    guarded([&] {
        requireAvailable();
        made = new nexel::gpu::Workspace();
        return 0;
    });
    return made;
}

void nx_gpu_workspace_free(void* ws) { delete workspace(ws); }

void* nx_gpu_queue(void* ws) {
    if (!ws) return nullptr;
    void* queue = nullptr;
    guarded([&] {
        queue = workspace(ws)->queue();
        return 0;
    });
    return queue;
}

int nx_gpu_knearest_many(void* ws, const double* xyz, size_t n, size_t nFrames, const double* cell, size_t k,
                         const int32_t* mask, int* out, double* out_d2, double cell_hint, int wait) {
    if (!ws || !xyz || !cell || !out) return fail("null pointer");
    return knearestHostCell(ws, xyz, n, nFrames, cell, kPeriodic, k, mask, out, out_d2, cell_hint, wait);
}

int nx_gpu_knearest_many_dcell(void* ws, const double* xyz, size_t n, size_t nFrames, const double* cell,
                               int cell_n, size_t k, const int32_t* mask, int* out, double* out_d2,
                               double cell_hint, int wait) {
    if (!ws || !xyz || !cell || !out) return fail("null pointer");
    return knearestDeviceCell(ws, xyz, n, nFrames, cell, cell_n, kPeriodic, k, mask, out, out_d2, cell_hint, wait);
}

int nx_gpu_knearest_many_pbc(void* ws, const double* xyz, size_t n, size_t nFrames, const double* cell,
                             const int32_t* pbc, size_t k, const int32_t* mask, int* out, double* out_d2,
                             double cell_hint, int wait) {
    if (!ws || !xyz || !cell || !out || !pbc) return fail("null pointer");
    return knearestHostCell(ws, xyz, n, nFrames, cell, nexel::capi::read_pbc(pbc), k, mask, out, out_d2, cell_hint,
                            wait);
}

int nx_gpu_knearest_many_dcell_pbc(void* ws, const double* xyz, size_t n, size_t nFrames, const double* cell,
                                   int cell_n, const int32_t* pbc, size_t k, const int32_t* mask, int* out,
                                   double* out_d2, double cell_hint, int wait) {
    if (!ws || !xyz || !cell || !out || !pbc) return fail("null pointer");
    return knearestDeviceCell(ws, xyz, n, nFrames, cell, cell_n, nexel::capi::read_pbc(pbc), k, mask, out, out_d2,
                              cell_hint, wait);
}

void* nx_gpu_pairs_workspace_new(void) {
    void* made = nullptr;
    guarded([&] {
        requireAvailable();
        made = new nexel::gpu::PairWorkspace();
        return 0;
    });
    return made;
}

void nx_gpu_pairs_workspace_free(void* ws) { delete pairSpace(ws); }

void* nx_gpu_pairs_queue(void* ws) {
    if (!ws) return nullptr;
    void* queue = nullptr;
    guarded([&] {
        queue = pairSpace(ws)->queue();
        return 0;
    });
    return queue;
}

int nx_gpu_pairs_count(void* ws, const double* xyz, size_t n, const double* cell, double cutoff,
                       const int32_t* mask, double cell_hint, int half, size_t* count) {
    if (!ws || !xyz || !cell || !count) return fail("null pointer");
    return pairsCount(ws, xyz, n, cell, kPeriodic, nexel::ShiftsOf::Wrapped, cutoff, mask, cell_hint, half, count);
}

int nx_gpu_pairs_count_pbc(void* ws, const double* xyz, size_t n, const double* cell, const int32_t* pbc,
                           int shifts_given, double cutoff, const int32_t* mask, double cell_hint, int half,
                           size_t* count) {
    if (!ws || !xyz || !cell || !pbc || !count) return fail("null pointer");
    return pairsCount(ws, xyz, n, cell, nexel::capi::read_pbc(pbc), nexel::capi::read_shifts(shifts_given), cutoff,
                      mask, cell_hint, half, count);
}

int nx_gpu_pairs_fill(void* ws, int* i, int* j, int* S, double* dist2, size_t count, int wait) {
    if (!ws) return fail("null pointer");
    return guarded([&] {
        pairSpace(ws)->fill(i, j, S, dist2, count, wait != 0);
        return succeed();
    });
}

int nx_gpu_alloc(void** out, size_t bytes) {
    if (!out) return fail("null pointer");
    return guarded([&] {
        requireAvailable();
        const int result = gpuload::CUDART::instance().cudaMalloc(out, bytes);
        return result == 0 ? succeed() : failRuntime(result);
    });
}

void nx_gpu_free(void* p) {
    if (!p) return;
    // Nothing was allocated through a runtime that failed to load.
    guarded([&] {
        auto& rt = gpuload::CUDART::instance();
        if (rt.handle) rt.cudaFree(p);
        return 0;
    });
}

int nx_gpu_fill_i32(int* p, int value, size_t count) {
    if (!p && count > 0) return fail("null pointer");
    return guarded([&] {
        requireAvailable();
        if (value != 0 && value != -1) return fail("nx_gpu_fill_i32 only supports 0 and -1");
        if (count > SIZE_MAX / sizeof(int)) return fail("nx_gpu_fill_i32 count too large");
        if (count == 0) return succeed();
        const int result =
            gpuload::CUDART::instance().cudaMemset(p, value == 0 ? 0x00 : 0xFF, sizeof(int) * count);
        return result == 0 ? succeed() : failRuntime(result);
    });
}

int nx_gpu_get_device(int* device) {
    if (!device) return fail("null pointer");
    return guarded([&] {
        requireAvailable();
        *device = nexel::gpu::currentDevice();
        return succeed();
    });
}

int nx_gpu_set_device(int device) {
    return guarded([&] {
        requireAvailable();
        nexel::gpu::checkCuda(gpuload::CUDART::instance().cudaSetDevice(device), "set device");
        return succeed();
    });
}

int nx_gpu_memcpy(void* dst, const void* src, size_t bytes, int kind) {
    if (bytes == 0) return succeed();
    if (!dst || !src) return fail("null pointer");
    return guarded([&] {
        requireAvailable();
        const int result = gpuload::CUDART::instance().cudaMemcpy(dst, src, bytes, kind);
        return result == 0 ? succeed() : failRuntime(result);
    });
}

}
