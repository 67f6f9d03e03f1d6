// The module's two bridges to the GPU layer's C functions.
#pragma once

#include <cstddef>

#include "binding/py.hpp"

namespace nexel::py {

// RuntimeError with the GPU layer's last error text.
[[noreturn]] void raise_gpu_error();
// Device to host; a failure raises the GPU layer's error.
void copy_dtoh(void* dst, const void* src, std::size_t bytes);

}  // namespace nexel::py
