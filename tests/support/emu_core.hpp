// The shared state of the CUDA emulation: two devices (by default) whose
// memory is host memory, their contexts, streams that run their work in order on a thread of
// their own, and the host build of the kernels. The three emulated libraries
// are thin C fronts over this.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nxemu {

struct Dim3 {
    unsigned int x = 1, y = 1, z = 1;
};

struct DeviceConfig {
    int major = 8;
    int minor = 6;
    int smemPerBlock = 49152;
    int smemReserved = 1024;
    int smemOptin = 101376;
};
DeviceConfig& config();
int maxThreadsOf(const char* kernel);

// Error codes shared by the runtime and the driver where they coincide.
constexpr int SUCCESS = 0;
constexpr int INVALID_VALUE = 1;
constexpr int OUT_OF_MEMORY = 2;
constexpr int NOT_INITIALIZED = 3;
constexpr int NO_DEVICE = 100;
constexpr int INVALID_DEVICE = 101;
constexpr int NO_BINARY_FOR_GPU = 209;
constexpr int INVALID_CONTEXT = 201;
constexpr int INVALID_IMAGE = 200;
constexpr int INVALID_HANDLE = 400;
constexpr int NOT_FOUND = 500;
constexpr int LAUNCH_FAILED = 719;

// Devices: 0 ... deviceCount() - 1 (at most MAX_DEVICES).
constexpr int MAX_DEVICES = 2;
int deviceCount();
void setDeviceCount(int count);
bool validDevice(int device);

// Contexts: opaque tokens, each of one device; every thread has a current
// one (null at start) and a runtime device (0 at start).
using Context = void*;
Context primaryContext(int device = 0);
Context createContext(int device);
bool destroyContext(Context context);
bool contextExists(Context context);
int deviceOfContext(Context context);  // -1 for an unknown context
Context& current();
// The runtime's current device of the thread: the device of the current
// context when there is one.
int& runtimeDevice();
int currentDeviceOfThread();
// The runtime binds the primary context of its device to a thread that has
// none.
void bindPrimary();

bool driverInitialized();
void markDriverInitialized();
bool cuInitFails();

// Device memory: host pages with an inaccessible page right after each
// allocation, so a kernel that runs past the end of a buffer faults.
void* deviceAlloc(std::size_t bytes);  // null when the allocation is refused
bool deviceFree(void* p);
// [p, p + bytes) lies inside one allocation.
bool isDevice(const void* p, std::size_t bytes);
Context contextOfAllocation(const void* p);
// The device that owns the allocation holding p, -1 for other memory.
int deviceOfPointer(const void* p);

// Streams run their work in order on a worker thread. Null is the legacy
// default stream: it waits for every stream and runs its work at once.
struct Stream;
// A stream belongs to the context current when it was made; its work runs
// with that context current.
Stream* createStream(Context context);
Context streamContext(Stream* s);
bool streamExists(Stream* s);
void destroyStream(Stream* s);
void enqueue(Stream* s, std::function<void()> work);
int synchronize(Stream* s);  // the sticky error of the device, if any
int synchronizeAll();
void holdStreams(bool hold);
// A fault inside device work: every later synchronisation reports it.
void setStickyError(int code);

// Kernels of the host build of gpu/nexel.cu.
struct Kernel {
    const char* name;
    // Copies the parameter values at launch time and returns the work that
    // runs the grid.
    std::function<void()> (*bind)(void** params, Dim3 grid, Dim3 block, std::size_t sharedBytes);
};
const Kernel* findKernel(std::string_view name);
std::string_view kernelSourceText();
std::string_view pairsSourceText();
// The pair search's program: the shared opening of gpu/nexel.cu, then
// gpu/pairs.cu.
std::string pairsProgramText();
std::size_t sharedCapacity();

// Runs every block of a grid, one fibre per CUDA thread, with barriers.
// Throws std::runtime_error on a barrier deadlock.
void runGrid(Dim3 grid, Dim3 block, std::size_t sharedBytes, const std::function<void()>& body);

// Counters and records for the tests.
void countMalloc();
void countCopy(int kind);
void countCompile(const std::vector<std::string>& kernels);
void countSmemRaise();
void recordLaunch(const char* kernel, Dim3 grid, Dim3 block, std::size_t sharedBytes);
void recordCompileOptions(std::string options);
void recordProgramName(std::string name);
void recordJit(int count, int option, long long value);
bool mallocShouldFail();

}  // namespace nxemu
