// The host build of gpu/nexel.cu and gpu/pairs.cu (which runs after the
// opening of gpu/nexel.cu, as its program does) and the table through which the emulated
// driver finds its kernels by name.

#include <array>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "emu_core.hpp"
#include "emu_device.hpp"
#include "gpu/kernel_source.hpp"

#pragma GCC visibility push(hidden)
#include "gpu/nexel.cu"
#include "gpu/pairs.cu"
// Backs the dynamic shared memory of the included kernels, one array per thread. runGrid fills it
// with 0xFF bytes at the start of every block.
thread_local double nexel_shared[32768];
#pragma GCC visibility pop

namespace nxemu {

namespace {

// Parameter values are copied when the launch is made, as a driver does.
template <class... A, std::size_t... I>
std::function<void()> bindValues(void (*kernel)(A...), void** params, Dim3 grid, Dim3 block,
                                 std::size_t sharedBytes, std::index_sequence<I...>) {
    // Each params[I] is read as a pointer to the I-th parameter's type, so params must hold one
    // correctly typed address per kernel parameter.
    std::tuple<std::decay_t<A>...> values(*static_cast<std::decay_t<A>*>(params[I])...);
    const int device = deviceOfContext(current());
    bool foreign = false;
    // Marks the launch foreign when a pointer argument lies in an allocation owned by a device
    // other than the current context's. Host pointers, whose owner is -1, pass.
    auto check = [&](const auto& value) {
        if constexpr (std::is_pointer_v<std::decay_t<decltype(value)>>) {
            const int owner = deviceOfPointer(value);
            foreign = foreign || (owner >= 0 && owner != device);
        }
    };
    std::apply([&](const auto&... v) { (check(v), ...); }, values);
    if (foreign) return {};
    // The returned work holds its own copy of the values, so the caller's parameter storage may
    // change after the launch call returns.
    return [kernel, values, grid, block, sharedBytes] {
        runGrid(grid, block, sharedBytes, [&] { std::apply(kernel, values); });
    };
}

template <auto KERNEL>
std::function<void()> bindKernel(void** params, Dim3 grid, Dim3 block, std::size_t sharedBytes) {
    // Deduces the parameter types from the kernel's own signature, so one template serves every
    // entry of the table.
    return [&]<class... A>(void (*kernel)(A...)) {
        return bindValues(kernel, params, grid, block, sharedBytes, std::index_sequence_for<A...>{});
    }(KERNEL);
}

// cuModuleGetFunction and the compiler's name expressions resolve against these names; a kernel
// missing from this list cannot be found or launched.
const std::array<Kernel, 10> KERNELS = {{
    {"zero_i32", &bindKernel<zero_i32>},
    {"bin_atoms", &bindKernel<bin_atoms>},
    {"prefix_cells", &bindKernel<prefix_cells>},
    {"scatter_atoms", &bindKernel<scatter_atoms>},
    {"knearest_shells", &bindKernel<knearest_shells>},
    {"pairs_count_selected", &bindKernel<pairs_count_selected>},
    {"pairs_bin", &bindKernel<pairs_bin>},
    {"pairs_scatter", &bindKernel<pairs_scatter>},
    {"pairs_sort_bins", &bindKernel<pairs_sort_bins>},
    {"pairs_walk", &bindKernel<pairs_walk>},
}};

}  // namespace

// Builds the pair search's program text: the kernel source up to and including the shared-opening
// marker, then the pairs source. The result is empty when the marker is absent.
std::string pairsProgramText() {
    const std::string_view all = kernelSourceText();
    const std::size_t end = all.find(nexel::gpu::kSharedOpeningEnd);
    if (end == std::string_view::npos) return {};
    return std::string(all.substr(0, end + nexel::gpu::kSharedOpeningEnd.size())) + std::string(pairsSourceText());
}

// Linear search by exact name; null when no entry matches.
const Kernel* findKernel(std::string_view name) {
    for (const Kernel& k : KERNELS)
        if (name == k.name) return &k;
    return nullptr;
}

}  // namespace nxemu
