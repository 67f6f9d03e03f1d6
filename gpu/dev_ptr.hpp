#pragma once

#include <cstddef>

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

private:
    void* p_ = nullptr;
};

// Throws "<tag>: <runtime error text>" unless the runtime result is 0.
void checkCuda(int result, const char* tag);

// Replaces the allocation by a fresh one of `bytes` (contents not kept);
// a failed cudaMalloc throws through checkCuda with `tag`.
void growOne(DevPtr& buffer, std::size_t bytes, const char* tag);

}  // namespace nexel::gpu
