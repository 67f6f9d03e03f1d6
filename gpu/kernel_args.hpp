// Kernel launch arguments laid out as the kernel cache reads them.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace nexel::gpu {

// Launch arguments: each value in its own zeroed 8-byte slot, so that the
// kernel cache may read every argument as 8 bytes when it looks for device
// pointers, whatever the parameter's own size.
class KernelArgs {
public:
    template <class... T>
    explicit KernelArgs(const T&... values) : slots_(sizeof...(T), 0) {
        std::size_t i = 0;
        (store(i++, values), ...);
    }

    std::vector<void*> pointers() {
        std::vector<void*> out;
        for (auto& slot : slots_) out.push_back(&slot);
        return out;
    }

private:
    template <class T>
    void store(std::size_t i, const T& value) {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(std::uint64_t));
        std::memcpy(&slots_[i], &value, sizeof(T));
    }

    std::vector<std::uint64_t> slots_;
};

}  // namespace nexel::gpu
