#pragma once

#include <string_view>

namespace nexel::gpu {

// The CUDA C text of gpu/nexel.cu, embedded at build time and compiled at
// run time for the device present.
std::string_view kernel_source();

}  // namespace nexel::gpu
