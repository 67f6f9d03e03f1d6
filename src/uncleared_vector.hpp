#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace nexel {

// Leaves new elements of plain types uninitialised when a vector grows, so
// that sizing a buffer its writers fill later costs nothing until they write.
template <class T>
struct UnclearedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnclearedAllocator<U>;
    };
    UnclearedAllocator() noexcept = default;
    template <class U>
    UnclearedAllocator(const UnclearedAllocator<U>&) noexcept {}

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

}  // namespace nexel
