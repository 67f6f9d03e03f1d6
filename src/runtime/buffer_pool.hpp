// The pool that large buffers come from and go back to, so that a repeated
// search writes to pages already present.
#pragma once

#include <cstddef>

namespace nexel {

// Large buffers (pair lists, their scratch) are mapped from the system by the
// library itself and, when freed, kept in a process-wide pool up to a bound,
// so that the next search writes to pages that are already present instead
// of having the kernel fault and zero every page again. The pool concerns
// only the library's own mappings: the C library's allocator and its
// settings are never touched. Beyond the bound, the oldest kept buffers go
// back to the system. Thread-safe.

// Buffers of at least this many bytes come from the pool; smaller ones from
// the ordinary allocator.
inline constexpr std::size_t kPooledFrom = std::size_t{1} << 20;
// Bytes the pool keeps at most unless a test forces another bound: enough for
// a 100,000-atom full pair list (about 150 MB of records, 180 MB as
// reserved) and its scratch.
inline constexpr std::size_t kPoolBound = std::size_t{256} << 20;

// Asks for huge pages over the whole 2 MiB pages inside [data, data + bytes)
// when bytes is at least `from`: fresh memory written page by page then
// faults once per 2 MiB instead of once per 4 KiB. Concerns only that memory.
inline constexpr std::size_t kHugePagesFrom = std::size_t{32} << 20;
void advise_huge_pages(const void* data, std::size_t bytes, std::size_t from = kHugePagesFrom) noexcept;

// Room for `bytes` (at least kPooledFrom), page-aligned; throws std::bad_alloc
// when the system has none. Its contents are unspecified.
void* pool_take(std::size_t bytes);
// Hands back a buffer from pool_take with the same byte count.
void pool_give(void* buffer, std::size_t bytes) noexcept;

// Gives the system the whole pages of a buffer of `capacity` bytes (from
// pool_take when capacity >= kPooledFrom, else left alone) past its first
// `used` bytes: room reserved but never filled stops counting as memory in
// use. The buffer stays whole and writable.
void pool_release_tail(void* buffer, std::size_t used, std::size_t capacity) noexcept;

// Bytes the pool keeps now, and the bound it keeps them under.
std::size_t pool_held_bytes() noexcept;
std::size_t pool_bound() noexcept;
// Returns every kept buffer to the system.
void pool_release() noexcept;

// Sets the pool's bound for its lifetime (tests), trimming the pool to it.
class ForcedPoolBound {
public:
    explicit ForcedPoolBound(std::size_t bytes);
    ~ForcedPoolBound();
    ForcedPoolBound(const ForcedPoolBound&) = delete;
    ForcedPoolBound& operator=(const ForcedPoolBound&) = delete;

private:
    std::size_t previous_;
};

// Makes every pool_take of at least `bytes` fail as if the system had no
// memory, for its lifetime (tests of what a search does when it runs out).
class ForcedPoolFailure {
public:
    explicit ForcedPoolFailure(std::size_t bytes);
    ~ForcedPoolFailure();
    ForcedPoolFailure(const ForcedPoolFailure&) = delete;
    ForcedPoolFailure& operator=(const ForcedPoolFailure&) = delete;

private:
    std::size_t previous_;
};

}  // namespace nexel
