// Reports what the loader finds, for tests that run it with a library path
// of their choosing (the loader's tables are opened once per process).
// Usage: gpuload_probe tables | retry | driver-error | capi | search

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "gpu/capi.h"
#include "gpu/gpuload/gpuload.hpp"

namespace {

// Base name of the library behind a dlopen handle; "absent" for a null handle and "unknown" if
// dlinfo gives no link map.
std::string fileOf(void* handle) {
    if (!handle) return "absent";
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return "unknown";
    const char* slash = std::strrchr(map->l_name, '/');
    return slash ? slash + 1 : map->l_name;
}

template <class Table>
void report(const char* label) {
    try {
        std::printf("%s %s\n", label, fileOf(Table::instance().handle).c_str());
    } catch (const std::exception& e) {
        std::printf("%s throws %s\n", label, e.what());
    }
}

// Walks every loaded object and reports whether any path contains stem as a substring; the
// callback returns 0 so the walk covers them all.
bool loaded(const char* stem) {
    bool found = false;
    std::pair<const char*, bool*> query(stem, &found);
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* args = static_cast<std::pair<const char*, bool*>*>(data);
            if (info->dlpi_name && std::strstr(info->dlpi_name, args->first)) *args->second = true;
            return 0;
        },
        &query);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    // With no argument the command is empty, falls to the unknown branch and exits with 2.
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "tables") {
        try {
            std::printf("available %d\n", nexel::gpu::available() ? 1 : 0);
        } catch (const std::exception& e) {
            std::printf("available throws %s\n", e.what());
        }
        // Shows whether the runtime compiler library is loaded after available() has been called.
        std::printf("nvrtc-opened %s\n", loaded("libnvrtc") ? "yes" : "no");
        report<gpuload::CUDART>("cudart");
        report<gpuload::NVRTC>("nvrtc");
        report<gpuload::CUDADriver>("driver");
    } else if (command == "retry") {
        // The runtime table is asked for twice in one process, so a test can compare the second
        // outcome with the first.
        report<gpuload::CUDART>("first");
        report<gpuload::CUDART>("second");
    } else if (command == "driver-error") {
        std::printf("%s\n", gpuload::details::cudaDriverErrorString(1));
    } else if (command == "capi") {
        const int available = nx_gpu_available();
        // The last error is read right after each call, before another call can change it.
        const char* error = nx_gpu_last_error();
        std::printf("available %d error %s\n", available, error ? error : "none");
        void* ws = nx_gpu_workspace_new();
        error = nx_gpu_last_error();
        std::printf("workspace %s error %s\n", ws ? "made" : "none", error ? error : "none");
        nx_gpu_workspace_free(ws);
    } else if (command == "search") {
        // Two atoms in a box, k = 1, on whatever the library path offers.
        void* ws = nx_gpu_workspace_new();
        const double cell[12] = {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0};
        // Two atoms, at (1, 1, 1) and (9, 1, 1).
        const double host[6] = {1, 1, 1, 9, 1, 1};
        void* xyz = nullptr;
        void* out = nullptr;
        // The statuses are combined with bitwise or, so all three calls run and any nonzero status
        // skips the search.
        int status = nx_gpu_alloc(&xyz, sizeof host) | nx_gpu_alloc(&out, 2 * sizeof(int)) |
                     nx_gpu_memcpy(xyz, host, sizeof host, 1);
        if (status == 0)
            status = nx_gpu_knearest_many(ws, static_cast<double*>(xyz), 2, 1, cell, 1, nullptr, static_cast<int*>(out),
                                          nullptr, 0, 1);
        const char* error = nx_gpu_last_error();
        std::printf("search %d error %s\n", status, error ? error : "none");
        nx_gpu_free(xyz);
        nx_gpu_free(out);
        nx_gpu_workspace_free(ws);
    } else {
        std::fprintf(stderr, "unknown command\n");
        return 2;
    }
    return 0;
}
