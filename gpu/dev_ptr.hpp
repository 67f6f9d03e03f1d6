// Device memory owned like host memory, so that a failed search frees what
// it allocated.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace nexel::gpu {

// The owner of one device allocation; empty when null.
class DevPtr {
public:
    DevPtr() = default;
    DevPtr(const DevPtr&) = delete;
    DevPtr& operator=(const DevPtr&) = delete;
    ~DevPtr() { release(); }

    // Frees the allocation (result ignored) when the runtime is loaded.
    void release();
    // Empties the owner and hands out its slot for an allocation to fill.
    void** receive() {
        release();
        return &p_;
    }

    void* get() const { return p_; }
    template <class T>
    T* as() const {
        return static_cast<T*>(p_);
    }
    explicit operator bool() const { return p_ != nullptr; }
    void swap(DevPtr& other) noexcept { std::swap(p_, other.p_); }

private:
    void* p_ = nullptr;
};

// Throws "<tag>: <runtime error text>" unless the runtime result is 0.
void checkCuda(int result, const char* tag);

// One buffer of a group that grows together: its owner, the new size and
// the tag of its allocation failures.
struct Growth {
    DevPtr& buffer;
    std::size_t bytes;
    const char* tag;
};

// Replaces every buffer of the group by a fresh one of its size (contents
// not kept), or none of them: the new buffers are all allocated before any
// old one is given up, and a failed cudaMalloc frees those already made and
// throws through checkCuda with its buffer's tag. A caller records the new
// capacity only after this returns.
void growAll(std::initializer_list<Growth> group);

}  // namespace nexel::gpu
