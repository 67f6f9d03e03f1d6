// libcuda.so of the emulation: the driver entry points nexel resolves.

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "emu_core.hpp"

using namespace nxemu;

namespace {

// Pointer-attribute selectors that cuPointerGetAttribute accepts; any other attribute value gives
// INVALID_VALUE there.
constexpr int CU_POINTER_ATTRIBUTE_CONTEXT = 1;
constexpr int CU_POINTER_ATTRIBUTE_MEMORY_TYPE = 2;
// Function-attribute selectors: cuFuncSetAttribute accepts only the dynamic shared size one, and
// cuFuncGetAttribute accepts both.
constexpr int CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 0;
constexpr int CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES = 8;

struct Module;

// A kernel handle handed out as void*. It ties a table entry to the module it was fetched from, so
// a launch can check the module's context. It also carries the shared-memory limit that
// cuFuncSetAttribute raises.
struct Function {
    const Kernel* kernel;
    Module* module;
    int maxDynamicShared;  // 0: the device's default limit
};

// A loaded image: the context current at load time and the functions fetched from it, one per
// name. The map owns each Function, so their addresses stay fixed while the module lives.
struct Module {
    Context context;
    std::map<std::string, std::unique_ptr<Function>> functions;
};

// Guards the module registry; both lookups (functionOf, cuModuleGetFunction) and insertions take
// it.
std::mutex MODULES_MUTEX;
// The registry is keyed by each module's own address, which is also the handle given to callers.
// It is allocated with new and never deleted, so it is not destroyed at exit.
std::map<Module*, std::unique_ptr<Module>>& modules() {
    static auto* all = new std::map<Module*, std::unique_ptr<Module>>();
    return *all;
}

// Maps a raw handle back to its Function by scanning every module's functions. A pointer that was
// never handed out gives null instead of being dereferenced, which lets callers answer
// INVALID_HANDLE.
Function* functionOf(void* f) {
    std::lock_guard<std::mutex> lock(MODULES_MUTEX);
    for (auto& [key, module] : modules())
        for (auto& [name, fn] : module->functions)
            if (fn.get() == f) return fn.get();
    return nullptr;
}

// Shared precondition of context-bound calls: NOT_INITIALIZED before the driver is marked
// initialized, INVALID_CONTEXT when the thread has no current context, else SUCCESS (0). Callers
// can therefore return any nonzero result directly.
int needContext() {
    if (!driverInitialized()) return NOT_INITIALIZED;
    return current() ? SUCCESS : INVALID_CONTEXT;
}

// Names for cuGetErrorName. A code outside this list gives null, which cuGetErrorName turns into
// INVALID_VALUE.
const char* resultName(int code) {
    switch (code) {
    case 0: return "CUDA_SUCCESS";
    case 1: return "CUDA_ERROR_INVALID_VALUE";
    case 2: return "CUDA_ERROR_OUT_OF_MEMORY";
    case 3: return "CUDA_ERROR_NOT_INITIALIZED";
    case 100: return "CUDA_ERROR_NO_DEVICE";
    case 101: return "CUDA_ERROR_INVALID_DEVICE";
    case 200: return "CUDA_ERROR_INVALID_IMAGE";
    case 201: return "CUDA_ERROR_INVALID_CONTEXT";
    case 209: return "CUDA_ERROR_NO_BINARY_FOR_GPU";
    case 400: return "CUDA_ERROR_INVALID_HANDLE";
    case 500: return "CUDA_ERROR_NOT_FOUND";
    case 719: return "CUDA_ERROR_LAUNCH_FAILED";
    case 999: return "CUDA_ERROR_UNKNOWN";
    default: return nullptr;
    }
}

}  // namespace

extern "C" {

// Only flags 0 is accepted. Initialization fails with NO_DEVICE when the test switch says so or
// when the device count was set to zero.
int cuInit(unsigned int flags) {
    if (flags != 0) return INVALID_VALUE;
    if (cuInitFails() || deviceCount() == 0) return NO_DEVICE;
    markDriverInitialized();
    return SUCCESS;
}

int cuDeviceGetCount(int* count) {
    if (!driverInitialized()) return NOT_INITIALIZED;
    if (!count) return INVALID_VALUE;
    *count = deviceCount();
    return SUCCESS;
}

// The created context also becomes the calling thread's current context; the flags argument is
// ignored.
int cuCtxCreate(void** context, unsigned int, int device) {
    if (!driverInitialized()) return NOT_INITIALIZED;
    if (!context) return INVALID_VALUE;
    if (!validDevice(device)) return INVALID_DEVICE;
    *context = createContext(device);
    current() = *context;
    return SUCCESS;
}

// Destroying the thread's own current context leaves the thread with none. Another thread that
// holds it as current is not touched here.
int cuCtxDestroy(void* context) {
    if (!destroyContext(context)) return INVALID_CONTEXT;
    if (current() == context) current() = nullptr;
    return SUCCESS;
}

// Retaining does not make the context current. No reference count is kept either: Release only
// checks the device number.
int cuDevicePrimaryCtxRetain(void** context, int device) {
    if (!driverInitialized()) return NOT_INITIALIZED;
    if (!context) return INVALID_VALUE;
    if (!validDevice(device)) return INVALID_DEVICE;
    *context = primaryContext(device);
    return SUCCESS;
}

int cuDevicePrimaryCtxRelease(int device) { return validDevice(device) ? SUCCESS : INVALID_DEVICE; }

int cuCtxGetCurrent(void** context) {
    if (!driverInitialized()) return NOT_INITIALIZED;
    if (!context) return INVALID_VALUE;
    *context = current();
    return SUCCESS;
}

// Null is allowed and unbinds the thread; a non-null token must name a live context.
int cuCtxSetCurrent(void* context) {
    if (!driverInitialized()) return NOT_INITIALIZED;
    if (context && !contextExists(context)) return INVALID_CONTEXT;
    current() = context;
    return SUCCESS;
}

// Loads only images made by the emulated compiler. The text must start with the NXEMU-CUBIN marker
// and name the configured architecture: with major 8 and minor 6, only "sm_86" loads and "sm_75"
// gives NO_BINARY_FOR_GPU. The module belongs to the current context.
int cuModuleLoadDataEx(void** module, const void* image, unsigned int count, int* options,
                       void** values) {
    if (const int r = needContext()) return r;
    if (!module || !image) return INVALID_VALUE;
    int arch = 0;
    if (std::sscanf(static_cast<const char*>(image), "NXEMU-CUBIN sm_%d", &arch) != 1)
        return INVALID_IMAGE;
    if (arch != config().major * 10 + config().minor) return NO_BINARY_FOR_GPU;
    // Records only the first JIT option and its value, which travels inside the pointer slot
    // itself, or zeros when no options are passed.
    recordJit(static_cast<int>(count), count ? options[0] : 0,
              count ? static_cast<long long>(reinterpret_cast<std::intptr_t>(values[0])) : 0);
    auto made = std::make_unique<Module>();
    made->context = current();
    Module* key = made.get();
    // The lock is taken only for the insertion, because parsing the image needs no shared state.
    std::lock_guard<std::mutex> lock(MODULES_MUTEX);
    modules()[key] = std::move(made);
    *module = key;
    return SUCCESS;
}

// Any name in the kernel table can be fetched from any module, since every module maps to the same
// host build. Asking twice for the same name returns the same handle.
int cuModuleGetFunction(void** function, void* module, const char* name) {
    if (const int r = needContext()) return r;
    if (!function || !name) return INVALID_VALUE;
    std::lock_guard<std::mutex> lock(MODULES_MUTEX);
    auto found = modules().find(static_cast<Module*>(module));
    if (found == modules().end()) return INVALID_HANDLE;
    const Kernel* kernel = findKernel(name);
    if (!kernel) return NOT_FOUND;
    // operator[] creates an empty slot on first use, which is filled here. Repeat lookups
    // therefore keep earlier settings such as a raised shared limit.
    auto& slot = found->second->functions[name];
    if (!slot) slot = std::make_unique<Function>(Function{kernel, found->second.get(), 0});
    *function = slot.get();
    return SUCCESS;
}

// Only the dynamic shared size can be set, within 0 ... smemOptin (101376 by default). Setting 0
// brings back the device's default limit.
int cuFuncSetAttribute(void* function, int attribute, int value) {
    Function* f = functionOf(function);
    if (!f) return INVALID_HANDLE;
    if (attribute != CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES) return INVALID_VALUE;
    if (value < 0 || value > config().smemOptin) return INVALID_VALUE;
    f->maxDynamicShared = value;
    countSmemRaise();
    return SUCCESS;
}

int cuFuncGetAttribute(int* value, int attribute, void* function) {
    Function* f = functionOf(function);
    if (!f) return INVALID_HANDLE;
    if (!value) return INVALID_VALUE;
    if (attribute == CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK) {
        *value = maxThreadsOf(f->kernel->name);
        return SUCCESS;
    }
    // Reports the raised limit, or else the per-block size less the reserved part: 49152 - 1024 =
    // 48128 bytes with the defaults.
    if (attribute == CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES) {
        *value = f->maxDynamicShared ? f->maxDynamicShared
                                     : config().smemPerBlock - config().smemReserved;
        return SUCCESS;
    }
    return INVALID_VALUE;
}

int cuCtxGetDevice(int* device) {
    if (const int r = needContext()) return r;
    if (!device) return INVALID_VALUE;
    *device = deviceOfContext(current());
    return SUCCESS;
}

// Answers only the attribute numbers listed below, from the one shared DeviceConfig, so every
// device gives the same answers. Attribute 1 is fixed at 1024, the same thread cap cuLaunchKernel
// enforces.
int cuDeviceGetAttribute(int* value, int attribute, int device) {
    if (!driverInitialized()) return NOT_INITIALIZED;
    if (!value) return INVALID_VALUE;
    if (!validDevice(device)) return INVALID_DEVICE;
    const DeviceConfig& c = config();
    switch (attribute) {
    case 1: *value = 1024; return SUCCESS;
    case 8: *value = c.smemPerBlock; return SUCCESS;
    case 75: *value = c.major; return SUCCESS;
    case 76: *value = c.minor; return SUCCESS;
    case 97: *value = c.smemOptin; return SUCCESS;
    case 111: *value = c.smemReserved; return SUCCESS;
    default: return INVALID_VALUE;
    }
}

// Needs no initialization. snprintf cuts the name to fit length, terminator included.
int cuDeviceGetName(char* name, int length, int device) {
    if (!name || length <= 0) return INVALID_VALUE;
    if (!validDevice(device)) return INVALID_DEVICE;
    std::snprintf(name, static_cast<std::size_t>(length), "nexel host emulation");
    return SUCCESS;
}

// Every device reports a fixed 1 << 32 bytes (4 GiB), which is not derived from what deviceAlloc
// hands out.
int cuDeviceTotalMem(std::size_t* bytes, int device) {
    if (!bytes) return INVALID_VALUE;
    if (!validDevice(device)) return INVALID_DEVICE;
    *bytes = std::size_t{1} << 32;
    return SUCCESS;
}

int cuLaunchKernel(void* function, unsigned int gridX, unsigned int gridY, unsigned int gridZ,
                   unsigned int blockX, unsigned int blockY, unsigned int blockZ,
                   std::size_t sharedBytes, void* stream, void** params, void* extra) {
    // Checks run in this order: context, handle, module context, stream, then shape and shared
    // memory. The first failure is returned and nothing is queued.
    if (const int r = needContext()) return r;
    Function* f = functionOf(function);
    if (!f) return INVALID_HANDLE;
    // A kernel runs only in the context its module was loaded into.
    if (f->module->context != current()) return INVALID_CONTEXT;
    auto* s = static_cast<Stream*>(stream);
    if (s && !streamExists(s)) return INVALID_HANDLE;
    // A stream serves the context it was made in.
    if (s && streamContext(s) != current()) return INVALID_HANDLE;
    // Computed in size_t so the product cannot wrap before the 1024-thread check: 65536 x 65536 x
    // 1 would wrap to 0 in unsigned int but stays 4294967296 here.
    const std::size_t threads = std::size_t{blockX} * blockY * blockZ;
    // The same limit that cuFuncGetAttribute reports.
    const std::size_t sharedLimit = f->maxDynamicShared
                                        ? static_cast<std::size_t>(f->maxDynamicShared)
                                        : static_cast<std::size_t>(config().smemPerBlock - config().smemReserved);
    // INVALID_VALUE covers a zero grid dimension, an empty or oversized block, shared bytes beyond
    // the function's limit or beyond the per-worker shared array, a non-null extra, and missing
    // params.
    if (!gridX || !gridY || !gridZ || !threads || threads > 1024 ||
        threads > static_cast<std::size_t>(maxThreadsOf(f->kernel->name)) || sharedBytes > sharedLimit ||
        sharedBytes > sharedCapacity() || extra || !params)
        return INVALID_VALUE;
    const Dim3 grid{gridX, gridY, gridZ};
    const Dim3 block{blockX, blockY, blockZ};
    // Without peer access a kernel cannot reach another device's memory.
    auto work = f->kernel->bind(params, grid, block, sharedBytes);
    // bind gives an empty function when a pointer argument lies in another device's allocation.
    if (!work) return INVALID_VALUE;
    // Recorded only after every check has passed, so tests see only the launches that were queued.
    recordLaunch(f->kernel->name, grid, block, sharedBytes);
    enqueue(s, std::move(work));
    return SUCCESS;
}

// The stream belongs to the current context, and cuLaunchKernel later checks it against that
// context; flags are ignored.
int cuStreamCreate(void** stream, unsigned int) {
    if (const int r = needContext()) return r;
    if (!stream) return INVALID_VALUE;
    *stream = createStream(current());
    return SUCCESS;
}

// Needs no initialization or current context.
int cuStreamDestroy(void* stream) {
    auto* s = static_cast<Stream*>(stream);
    if (!streamExists(s)) return INVALID_HANDLE;
    destroyStream(s);
    return SUCCESS;
}

int cuGetErrorName(int code, const char** name) {
    if (!name) return INVALID_VALUE;
    *name = resultName(code);
    return *name ? SUCCESS : INVALID_VALUE;
}

// Once the context precondition holds, the result is whatever synchronizeAll reports.
int cuCtxSynchronize(void) {
    if (const int r = needContext()) return r;
    return synchronizeAll();
}

// There is no context stack: pushing only replaces the current context, with the same checks as
// cuCtxSetCurrent.
int cuCtxPushCurrent(void* context) { return cuCtxSetCurrent(context); }

// The address arrives as an integer and must lie inside a device allocation. The memory type is
// written as an unsigned int and the context as a pointer, so data must point to storage of the
// matching size.
int cuPointerGetAttribute(void* data, int attribute, unsigned long long pointer) {
    if (!driverInitialized()) return NOT_INITIALIZED;
    if (!data) return INVALID_VALUE;
    const void* p = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(pointer));
    if (!isDevice(p, 1)) return INVALID_VALUE;
    if (attribute == CU_POINTER_ATTRIBUTE_MEMORY_TYPE) {
        *static_cast<unsigned int*>(data) = 2;
        return SUCCESS;
    }
    if (attribute == CU_POINTER_ATTRIBUTE_CONTEXT) {
        *static_cast<void**>(data) = contextOfAllocation(p);
        return SUCCESS;
    }
    return INVALID_VALUE;
}

}
