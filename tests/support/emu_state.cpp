// The CUDA emulation's devices, contexts and device memory, and the test
// controls and counters of emu_control.h.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "emu_control.h"
#include "emu_core.hpp"

namespace nxemu {

namespace {

// Sizes for one device block: bytes is the size asked for, mapping and mappingBytes span the whole
// mmap region that deviceFree unmaps, and context is the allocating thread's current context, null
// if it had none bound.
struct Allocation {
    std::size_t bytes;
    char* mapping;
    std::size_t mappingBytes;
    Context context;
};

// The mutex guards every field except driverInitialized, which is atomic so that it can be read
// and set without the lock.
struct State {
    std::mutex mutex;
    DeviceConfig config;
    std::map<Context, int> contexts;  // created contexts and their devices
    int deviceCount = MAX_DEVICES;
    std::map<std::uintptr_t, Allocation> allocations;
    std::atomic<bool> driverInitialized{false};
    bool cuInitFails = false;
    // Zero means mallocs never fail; N above zero makes the Nth later call of mallocShouldFail
    // report a failure.
    int failMallocAfter = 0;
    nxemu_counters counters{};
    std::map<std::string, long> compiles;
    std::map<std::string, int> maxThreads;
    std::vector<nxemu_launch> launches;
    std::string compileOptions;
    std::string programName;
    int jitCount = 0;
    int jitOption = 0;
    long long jitValue = 0;
};

// Never destroyed: stream workers and late frees may touch it during exit.
State& state() {
    static State* s = new State();
    return *s;
}

// One byte per device: a primary context is the address of its byte, so each is distinct, never in
// the contexts map and never freed.
char PRIMARY_TOKENS[MAX_DEVICES];

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

DeviceConfig& config() { return state().config; }

int maxThreadsOf(const char* kernel) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto found = state().maxThreads.find(kernel);
    // A kernel with no limit set through nxemu_set_max_threads_per_block reports 1024.
    return found == state().maxThreads.end() ? 1024 : found->second;
}

int deviceCount() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().deviceCount;
}

void setDeviceCount(int count) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Clamped into [0, MAX_DEVICES]: -3 gives 0, and MAX_DEVICES + 5 gives MAX_DEVICES.
    state().deviceCount = count < 0 ? 0 : (count > MAX_DEVICES ? MAX_DEVICES : count);
}

bool validDevice(int device) { return device >= 0 && device < deviceCount(); }

// No range check here: the caller must pass 0 to MAX_DEVICES - 1, as nxemu_primary_context_of
// does.
Context primaryContext(int device) { return &PRIMARY_TOKENS[device]; }

Context createContext(int device) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // A fresh heap byte per context gives it an address that no live context or primary token
    // shares.
    Context c = new char(0);
    state().contexts[c] = device;
    return c;
}

bool destroyContext(Context context) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Primary and unknown contexts are not in the map, so they return false and nothing is
    // deleted.
    if (!state().contexts.erase(context)) return false;
    delete static_cast<char*>(context);
    return true;
}

int deviceOfContext(Context context) {
    // Primary tokens are fixed addresses, so they are matched without the lock and map to their
    // device whatever deviceCount is.
    for (int d = 0; d < MAX_DEVICES; ++d)
        if (context == primaryContext(d)) return d;
    std::lock_guard<std::mutex> lock(state().mutex);
    auto found = state().contexts.find(context);
    // A null, destroyed or never-created context gives -1.
    return found == state().contexts.end() ? -1 : found->second;
}

bool contextExists(Context context) { return deviceOfContext(context) >= 0; }

Context& current() {
    thread_local Context context = nullptr;
    return context;
}

int& runtimeDevice() {
    thread_local int device = 0;
    return device;
}

// A thread with a bound context reports that context's device, or -1 once it is destroyed; an
// unbound thread reports its runtime device.
int currentDeviceOfThread() { return current() ? deviceOfContext(current()) : runtimeDevice(); }

void bindPrimary() {
    markDriverInitialized();
    // A context already bound on this thread is kept, not replaced by the primary one.
    if (!current()) current() = primaryContext(runtimeDevice());
}

bool driverInitialized() { return state().driverInitialized.load(); }
void markDriverInitialized() { state().driverInitialized.store(true); }

void* deviceAlloc(std::size_t bytes) {
    const std::size_t page = pageSize();
    // The size is padded to a multiple of 4, then to whole pages, plus one guard page: with
    // 4096-byte pages, 10 bytes gives used 12, body 4096, total 8192, and the pointer lands at
    // base + 4084, so the padded block ends right at the guard page and any read past it faults.
    const std::size_t used = (bytes + 3) / 4 * 4;
    const std::size_t body = (used + page - 1) / page * page;
    const std::size_t total = body + page;
    void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    char* base = static_cast<char*>(mapping);
    mprotect(base + body, page, PROT_NONE);
    char* p = base + body - used;
    std::lock_guard<std::mutex> lock(state().mutex);
    // Keyed by the returned pointer, not the mapping base, so containing can find it by address
    // and deviceFree needs that exact pointer.
    state().allocations[reinterpret_cast<std::uintptr_t>(p)] = {bytes, base, total, current()};
    return p;
}

bool deviceFree(void* p) {
    Allocation a;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        auto found = state().allocations.find(reinterpret_cast<std::uintptr_t>(p));
        // An interior pointer, a host pointer or a second free of the same block is not a key and
        // returns false.
        if (found == state().allocations.end()) return false;
        a = found->second;
        state().allocations.erase(found);
    }
    // The region is unmapped after the lock is released, from the copy taken under it.
    munmap(a.mapping, a.mappingBytes);
    return true;
}

namespace {
// Caller must hold the state mutex. upper_bound finds the first block starting past p and stepping
// back gives the last one starting at or before it; the range is checked against the requested
// size, not the padding, so for a 10-byte block at 1000, p = 1005 passes with 5 bytes and fails
// with 6, while 0 bytes passes even at 1010.
const Allocation* containing(const void* p, std::size_t bytes) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    auto& all = state().allocations;
    auto found = all.upper_bound(at);
    if (found == all.begin()) return nullptr;
    --found;
    const std::uintptr_t end = found->first + found->second.bytes;
    if (at < found->first || at + bytes > end || (bytes == 0 && at > end)) return nullptr;
    return &found->second;
}
}  // namespace

bool isDevice(const void* p, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return containing(p, bytes) != nullptr;
}

Context contextOfAllocation(const void* p) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Asking for one byte means a pointer one past the end is not attributed to the block.
    const Allocation* a = containing(p, 1);
    return a ? a->context : nullptr;
}

int deviceOfPointer(const void* p) {
    const Context context = contextOfAllocation(p);
    // -1 for host memory, for blocks allocated with no context bound, and for blocks whose context
    // has since been destroyed.
    return context ? deviceOfContext(context) : -1;
}

bool mallocShouldFail() {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto& after = state().failMallocAfter;
    if (after == 0) return false;
    // Counts down once per call: after nxemu_fail_malloc_after(3) the calls give false, false,
    // true, and then the counter stays at 0 and nothing more fails.
    return --after == 0;
}

void countMalloc() {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().counters.mallocs;
}

void countCopy(int kind) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Kind 1 counts an upload, 2 a download; any other kind counts nothing.
    if (kind == 1) ++state().counters.uploads;
    if (kind == 2) ++state().counters.downloads;
}

void countCompile(const std::vector<std::string>& kernels) {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().counters.compiles;
    // counters.compiles counts batches, while each listed kernel name gets its own per-name tally.
    for (const auto& k : kernels) ++state().compiles[k];
}

void countSmemRaise() {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().counters.smem_raises;
}

void recordLaunch(const char* kernel, Dim3 grid, Dim3 block, std::size_t sharedBytes) {
    nxemu_launch launch{};
    // The record is zero-filled and at most size - 1 bytes are copied, so the name always ends in
    // a null byte and long names are cut short.
    std::strncpy(launch.kernel, kernel, sizeof launch.kernel - 1);
    // Totals are products of the dimensions: a 4 x 2 x 1 grid records 8.
    launch.grid = grid.x * grid.y * grid.z;
    launch.block = block.x * block.y * block.z;
    launch.shared_bytes = sharedBytes;
    // On a stream worker this is the stream's context, which workLoop binds before running each
    // item.
    launch.context = current();
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().counters.launches;
    state().launches.push_back(launch);
}

void recordCompileOptions(std::string options) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().compileOptions = std::move(options);
}

void recordProgramName(std::string name) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().programName = std::move(name);
}

void recordJit(int count, int option, long long value) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Only the most recent call's values are kept.
    state().jitCount = count;
    state().jitOption = option;
    state().jitValue = value;
}

bool cuInitFails() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().cuInitFails;
}

}  // namespace nxemu

using nxemu::state;

extern "C" {

void nxemu_set_compute_capability(int major, int minor) {
    state().config.major = major;
    state().config.minor = minor;
}

void nxemu_set_shared_memory(int per_block, int reserved_per_block, int optin_per_block) {
    state().config.smemPerBlock = per_block;
    state().config.smemReserved = reserved_per_block;
    state().config.smemOptin = optin_per_block;
}

void nxemu_set_max_threads_per_block(const char* kernel, int threads) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // A later limit for the same kernel name replaces the earlier one.
    state().maxThreads[kernel] = threads;
}

void nxemu_set_cuinit_fails(int fails) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().cuInitFails = fails != 0;
}

int nxemu_driver_initialized(void) { return nxemu::driverInitialized() ? 1 : 0; }

void nxemu_fail_malloc_after(int count) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().failMallocAfter = count;
}

void nxemu_hold_streams(int hold) { nxemu::holdStreams(hold != 0); }

void nxemu_read_counters(struct nxemu_counters* out) {
    std::lock_guard<std::mutex> lock(state().mutex);
    *out = state().counters;
}

long nxemu_compile_count(const char* kernel) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto found = state().compiles.find(kernel);
    return found == state().compiles.end() ? 0 : found->second;
}

int nxemu_launch_count(void) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return static_cast<int>(state().launches.size());
}

// An index out of range returns 0 and leaves out untouched.
int nxemu_launch_at(int index, struct nxemu_launch* out) {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= state().launches.size()) return 0;
    *out = state().launches[static_cast<std::size_t>(index)];
    return 1;
}

const char* nxemu_last_compile_options(void) {
    // A per-thread copy taken under the lock: the pointer stays valid until this thread calls
    // again, whatever other threads record meanwhile.
    thread_local std::string copy;
    std::lock_guard<std::mutex> lock(state().mutex);
    copy = state().compileOptions;
    return copy.c_str();
}

const char* nxemu_last_program_name(void) {
    thread_local std::string copy;
    std::lock_guard<std::mutex> lock(state().mutex);
    copy = state().programName;
    return copy.c_str();
}

int nxemu_last_jit_option_count(void) { return state().jitCount; }
int nxemu_last_jit_option(void) { return state().jitOption; }
long long nxemu_last_jit_value(void) { return state().jitValue; }

void* nxemu_primary_context(void) { return nxemu::primaryContext(); }

void* nxemu_primary_context_of(int device) {
    // Checked against MAX_DEVICES, not the device count set by tests, so devices past that count
    // still have tokens.
    return device >= 0 && device < nxemu::MAX_DEVICES ? nxemu::primaryContext(device) : nullptr;
}

void nxemu_set_device_count(int count) { nxemu::setDeviceCount(count); }

int nxemu_device_of_pointer(const void* p) { return nxemu::deviceOfPointer(p); }

int nxemu_current_device(void) { return nxemu::currentDeviceOfThread(); }

}
