// Vectors whose growth leaves new elements unwritten and whose large buffers
// come from the buffer pool, for output the searches fill themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "runtime/buffer_pool.hpp"

namespace nexel {

// Leaves new elements of plain types uninitialised when a vector grows, so
// that sizing a buffer its writers fill later costs nothing until they write.
// Large buffers come from the library's bounded pool (buffer_pool.hpp) and go
// back to it when freed, wherever the vector ends: a result handed out
// through the C or Python boundary returns its pages for the next search.
//
// Pooled = false keeps a buffer on the ordinary heap: the search's own
// per-atom working buffers, whose sizes repeat from search to search. In the
// pool, which cuts a larger kept buffer down to what is asked, they would
// trade rooms with the list's columns and fault their pages in again.
template <class T, bool Pooled = true>
struct UnclearedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnclearedAllocator<U, Pooled>;
    };
    UnclearedAllocator() noexcept = default;
    template <class U>
    UnclearedAllocator(const UnclearedAllocator<U, Pooled>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        if (Pooled && n * sizeof(T) >= kPooledFrom) return static_cast<T*>(pool_take(n * sizeof(T)));
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (Pooled && n * sizeof(T) >= kPooledFrom) pool_give(p, n * sizeof(T));
        else std::allocator<T>::deallocate(p, n);
    }

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T>
using UnclearedVector = std::vector<T, UnclearedAllocator<T>>;
template <class T>
using HeapUnclearedVector = std::vector<T, UnclearedAllocator<T, false>>;

}  // namespace nexel
