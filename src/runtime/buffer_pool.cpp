// The process-wide pool of large mapped buffers that keeps a freed pair list's
// pages for the next search.

#include "runtime/buffer_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace nexel {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t page_size() {
    static const std::size_t page = [] {
        const long p = sysconf(_SC_PAGE_SIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return page;
}

// What a buffer of `bytes` occupies: whole pages.
std::size_t mapped_size(std::size_t bytes) {
    const std::size_t page = page_size();
    if (bytes > SIZE_MAX - page) throw std::bad_alloc();
    return (bytes + page - 1) / page * page;
}

// A fresh mapping of `size` bytes, on a huge-page boundary when large (from
// kHugePagesFrom): such a buffer then takes huge pages over its whole length.
void* map_fresh(std::size_t size) {
    const bool huge = size >= kHugePagesFrom;
    const std::size_t asked = huge ? size + kHugePage : size;
    void* p = mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (!huge) return p;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (begin + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > begin) munmap(p, aligned - begin);
    const std::uintptr_t end = begin + asked;
    if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    void* out = reinterpret_cast<void*>(aligned);
    advise_huge_pages(out, size);
    return out;
}

struct Kept {
    void* buffer;
    std::size_t size;
};

struct Pool {
    std::mutex mutex;
    std::vector<Kept> kept;  // oldest first
    std::size_t held = 0;
    std::size_t bound = kPoolBound;

    // Removes the oldest kept buffers until at most `limit` bytes are held;
    // they are unmapped by the caller, outside the lock.
    void evict_to(std::size_t limit, std::vector<Kept>& out) {
        std::size_t drop = 0;
        while (held > limit && drop < kept.size()) held -= kept[drop++].size;
        out.insert(out.end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
    }
};

// Never destroyed: results may be freed from any thread until the very end
// of the process, after static destructors have run. Held across fork, so
// that a child never inherits the lock taken by a thread it does not have.
Pool& pool() {
    static Pool* p = [] {
        auto* made = new Pool;
        pthread_atfork([] { pool().mutex.lock(); }, [] { pool().mutex.unlock(); },
                       [] { pool().mutex.unlock(); });
        return made;
    }();
    return *p;
}

// Made when the library is loaded: a thread still inside a first, lazy
// initialisation when another thread forks would leave the child waiting on
// that initialisation for ever.
[[maybe_unused]] const bool made_at_load = (page_size(), pool(), true);

void unmap_all(const std::vector<Kept>& buffers) {
    for (const Kept& k : buffers) munmap(k.buffer, k.size);
}

// Resizes a kept buffer to `size`, keeping the pages it has; a fresh mapping
// when the system cannot move it.
void* fit(Kept k, std::size_t size) {
    if (k.size == size) return k.buffer;
    if (k.size > size) {
        munmap(static_cast<char*>(k.buffer) + size, k.size - size);
        return k.buffer;
    }
#if defined(MREMAP_MAYMOVE)
    void* moved = mremap(k.buffer, k.size, size, MREMAP_MAYMOVE);
    if (moved != MAP_FAILED) {
        advise_huge_pages(moved, size);
        return moved;
    }
#endif
    munmap(k.buffer, k.size);
    return map_fresh(size);
}

std::atomic<std::size_t> failing_from{SIZE_MAX};

}  // namespace

void advise_huge_pages(const void* data, std::size_t bytes, std::size_t from) noexcept {
#if defined(MADV_HUGEPAGE)
    if (bytes < from) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t last = (begin + bytes) / kHugePage * kHugePage;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
    (void)from;
#endif
}

void* pool_take(std::size_t bytes) {
    if (bytes >= failing_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
    const std::size_t size = mapped_size(std::max<std::size_t>(bytes, 1));
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    // The smallest kept buffer that holds `size`, else the largest one, grown.
    std::size_t best = p.kept.size();
    for (std::size_t k = 0; k < p.kept.size(); ++k) {
        const std::size_t s = p.kept[k].size;
        if (best == p.kept.size()) {
            best = k;
            continue;
        }
        const std::size_t b = p.kept[best].size;
        const bool holds = s >= size, best_holds = b >= size;
        if (holds ? (!best_holds || s < b) : (!best_holds && s > b)) best = k;
    }
    if (best == p.kept.size()) {
        lock.unlock();
        return map_fresh(size);
    }
    const Kept k = p.kept[best];
    p.kept.erase(p.kept.begin() + static_cast<std::ptrdiff_t>(best));
    p.held -= k.size;
    lock.unlock();
    return fit(k, size);
}

void pool_give(void* buffer, std::size_t bytes) noexcept {
    if (!buffer) return;
    const std::size_t size = mapped_size(std::max<std::size_t>(bytes, 1));
    Pool& p = pool();
    std::vector<Kept> evicted;
    bool kept = false;
    {
        std::lock_guard lock(p.mutex);
        if (size <= p.bound) {
            try {
                evicted.reserve(p.kept.size() + 1);
                p.kept.push_back({buffer, size});
                kept = true;
                p.held += size;
                p.evict_to(p.bound, evicted);
            } catch (const std::bad_alloc&) {
                // No room to note it: the buffer goes back to the system.
            }
        }
    }
    if (!kept) munmap(buffer, size);
    unmap_all(evicted);
}

void pool_release_tail(void* buffer, std::size_t used, std::size_t capacity) noexcept {
    if (!buffer || capacity < kPooledFrom || used >= capacity) return;
    const std::size_t page = page_size();
    const std::size_t from = (used + page - 1) / page * page;
    const std::size_t to = (capacity + page - 1) / page * page;
    if (to > from) madvise(static_cast<char*>(buffer) + from, to - from, MADV_DONTNEED);
}

std::size_t pool_held_bytes() noexcept {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.held;
}

std::size_t pool_bound() noexcept {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.bound;
}

void pool_release() noexcept {
    Pool& p = pool();
    std::vector<Kept> all;
    {
        std::lock_guard lock(p.mutex);
        all.swap(p.kept);
        p.held = 0;
    }
    unmap_all(all);
}

ForcedPoolBound::ForcedPoolBound(std::size_t bytes) {
    Pool& p = pool();
    std::vector<Kept> evicted;
    {
        std::lock_guard lock(p.mutex);
        previous_ = p.bound;
        p.bound = bytes;
        p.evict_to(bytes, evicted);
    }
    unmap_all(evicted);
}

ForcedPoolBound::~ForcedPoolBound() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.bound = previous_;
}

ForcedPoolFailure::ForcedPoolFailure(std::size_t bytes) : previous_(failing_from.exchange(bytes)) {}

ForcedPoolFailure::~ForcedPoolFailure() { failing_from.store(previous_); }

}  // namespace nexel
