#include "src/pairs_kernels.hpp"

namespace nexel {

// Only the scalar kernel exists so far; the vector kernels register here.
std::uint8_t simd_mode() { return 0; }

ScanKernel scan_kernel(std::uint8_t) { return nullptr; }

}  // namespace nexel
