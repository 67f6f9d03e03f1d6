#include "gpu/capi.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "gpu/dev_ptr.hpp"
#include "gpu/device_scope.hpp"
#include "gpu/gpuload/gpuload.hpp"
#include "gpu/knearest.hpp"

namespace {

thread_local std::string LAST_ERROR;

constexpr const char* NOT_LOADED = "CUDA driver or nvrtc not loaded";

int fail(const char* text) {
    LAST_ERROR = text ? text : "";
    return 1;
}

int succeed() {
    LAST_ERROR.clear();
    return 0;
}

// The runtime's text for a failed call, empty when it gives none.
int failRuntime(int result) {
    return fail(gpuload::CUDART::instance().cudaGetErrorString(result));
}

// Runs a status call behind the exception firewall: any exception, from the
// loader included, becomes its message in the slot.
template <class Body>
int guarded(Body body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("nexel: knearest failed");
    }
}

// Why the GPU cannot be used, or nothing when it can. A library found
// without one of its entry points counts as absent, with the loader's text.
std::optional<std::string> unavailable() {
    try {
        if (nexel::gpu::available()) return std::nullopt;
        return std::string(NOT_LOADED);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

nexel::gpu::Workspace* workspace(void* ws) { return static_cast<nexel::gpu::Workspace*>(ws); }

}  // namespace

extern "C" {

// Whether a search can run, not merely whether the libraries were found: a
// machine with the runtime and NVRTC but no driver or no device answers 0.
int nx_gpu_available(void) {
    try {
        return nexel::gpu::usable() ? 1 : 0;
    } catch (const std::exception& e) {
        fail(e.what());
        return 0;
    }
}

const char* nx_gpu_last_error(void) { return LAST_ERROR.empty() ? nullptr : LAST_ERROR.c_str(); }

void* nx_gpu_workspace_new(void) {
    if (auto reason = unavailable()) {
        fail(reason->c_str());
        return nullptr;
    }
    try {
        return new nexel::gpu::Workspace();
    } catch (const std::exception& e) {
        fail(e.what());
        return nullptr;
    }
}

void nx_gpu_workspace_free(void* ws) { delete workspace(ws); }

void* nx_gpu_queue(void* ws) {
    if (!ws) return nullptr;
    try {
        return workspace(ws)->queue();
    } catch (const std::exception& e) {
        fail(e.what());
        return nullptr;
    }
}

int nx_gpu_knearest_many(void* ws, const double* xyz, size_t n, size_t nFrames,
                         const double* cell, size_t k, double cell_hint, const int* mask,
                         int* out, double* out_d2, int wait) {
    if (!ws || !xyz || !cell || !out) return fail("null pointer");
    return guarded([&] {
        nexel::Cell c;
        for (int i = 0; i < 9; ++i) c.H[i] = cell[i];
        for (int i = 0; i < 3; ++i) c.origin[i] = cell[9 + i];
        workspace(ws)->knearest_into_many(xyz, n, nFrames, c, k, out, k * nFrames * n, mask,
                                          cell_hint, wait != 0, out_d2);
        return succeed();
    });
}

int nx_gpu_knearest_many_dcell(void* ws, const double* xyz, size_t n, size_t nFrames,
                               const double* cell, int cell_n, double cell_hint, size_t k,
                               const int* mask, int* out, double* out_d2, int wait) {
    if (!ws || !xyz || !cell || !out) return fail("null pointer");
    return guarded([&] {
        workspace(ws)->knearest_into_many_dcell(xyz, n, nFrames, cell, cell_n, k, out,
                                                k * nFrames * n, mask, cell_hint, wait != 0,
                                                out_d2);
        return succeed();
    });
}

int nx_gpu_knearest_many_pbc(void* ws, const double* xyz, size_t n, size_t nFrames,
                             const double* cell, const int* pbc, size_t k, double cell_hint,
                             const int* mask, int* out, double* out_d2, int wait) {
    if (!ws || !xyz || !cell || !out || !pbc) return fail("null pointer");
    return guarded([&] {
        nexel::Cell c;
        for (int i = 0; i < 9; ++i) c.H[i] = cell[i];
        for (int i = 0; i < 3; ++i) c.origin[i] = cell[9 + i];
        workspace(ws)->knearest_into_many(xyz, n, nFrames, c, k, out, k * nFrames * n, mask, cell_hint,
                                          wait != 0, out_d2, {pbc[0] != 0, pbc[1] != 0, pbc[2] != 0});
        return succeed();
    });
}

int nx_gpu_knearest_many_dcell_pbc(void* ws, const double* xyz, size_t n, size_t nFrames,
                                   const double* cell, int cell_n, const int* pbc, double cell_hint,
                                   size_t k, const int* mask, int* out, double* out_d2, int wait) {
    if (!ws || !xyz || !cell || !out || !pbc) return fail("null pointer");
    return guarded([&] {
        workspace(ws)->knearest_into_many_dcell(xyz, n, nFrames, cell, cell_n, k, out, k * nFrames * n, mask,
                                                cell_hint, wait != 0, out_d2,
                                                {pbc[0] != 0, pbc[1] != 0, pbc[2] != 0});
        return succeed();
    });
}

int nx_gpu_alloc(void** out, size_t bytes) {
    if (!out) return fail("null pointer");
    if (auto reason = unavailable()) return fail(reason->c_str());
    return guarded([&] {
        const int result = gpuload::CUDART::instance().cudaMalloc(out, bytes);
        return result == 0 ? succeed() : failRuntime(result);
    });
}

void nx_gpu_free(void* p) {
    if (!p) return;
    try {
        auto& rt = gpuload::CUDART::instance();
        if (rt.handle) rt.cudaFree(p);
    } catch (const std::exception&) {
        // Nothing was allocated through a runtime that failed to load.
    }
}

int nx_gpu_fill_i32(int* p, int value, size_t count) {
    if (!p && count > 0) return fail("null pointer");
    if (auto reason = unavailable()) return fail(reason->c_str());
    if (value != 0 && value != -1) return fail("nx_gpu_fill_i32 only supports 0 and -1");
    if (count > SIZE_MAX / sizeof(int)) return fail("nx_gpu_fill_i32 count too large");
    if (count == 0) return succeed();
    return guarded([&] {
        const int result =
            gpuload::CUDART::instance().cudaMemset(p, value == 0 ? 0x00 : 0xFF, sizeof(int) * count);
        return result == 0 ? succeed() : failRuntime(result);
    });
}

int nx_gpu_get_device(int* device) {
    if (!device) return fail("null pointer");
    if (auto reason = unavailable()) return fail(reason->c_str());
    return guarded([&] {
        *device = nexel::gpu::currentDevice();
        return succeed();
    });
}

int nx_gpu_set_device(int device) {
    if (auto reason = unavailable()) return fail(reason->c_str());
    return guarded([&] {
        nexel::gpu::checkCuda(gpuload::CUDART::instance().cudaSetDevice(device), "set device");
        return succeed();
    });
}

int nx_gpu_memcpy(void* dst, const void* src, size_t bytes, int kind) {
    if (bytes == 0) return succeed();
    if (!dst || !src) return fail("null pointer");
    if (auto reason = unavailable()) return fail(reason->c_str());
    return guarded([&] {
        const int result = gpuload::CUDART::instance().cudaMemcpy(dst, src, bytes, kind);
        return result == 0 ? succeed() : failRuntime(result);
    });
}

}
