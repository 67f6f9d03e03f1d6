// The part of gpu/nexel.cu that the pair search's program shares.

#include "gpu/kernel_source.hpp"

#include "gpu/error.hpp"

namespace nexel::gpu {

std::string_view shared_kernel_source() {
    const std::string_view all = kernel_source();
    const std::size_t end = all.find(kSharedOpeningEnd);
    if (end == std::string_view::npos) throw Error("gpu/nexel.cu lost the line that closes its shared opening");
    return all.substr(0, end + kSharedOpeningEnd.size());
}

}  // namespace nexel::gpu
