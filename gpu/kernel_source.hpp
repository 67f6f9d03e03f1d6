// The text of the k-nearest kernels, compiled at run time, and the opening
// the pair kernels share with it.
#pragma once

#include <string_view>

namespace nexel::gpu {

// The CUDA C text of gpu/nexel.cu, embedded at build time and compiled at
// run time for the device present.
std::string_view kernel_source();

// The line that closes the opening of gpu/nexel.cu that the pair search's
// program shares (the fold, the bin of a point, zero_i32, prefix_cells).
inline constexpr std::string_view kSharedOpeningEnd = "// ---- end of the opening shared with gpu/pairs.cu ----\n";

// That opening, through its closing line.
std::string_view shared_kernel_source();

}  // namespace nexel::gpu
