#pragma once

#include <cstdint>

namespace nexel {

struct Coords;
struct Block;
struct Scratch;

// A vector kernel appends the accepted pairs of one block to the scratch,
// which the caller has already grown by the block's worst case.
using ScanKernel = void (*)(const Coords& coords, const std::uint64_t* order, const Block& block,
                            double cutoff2, Scratch& scratch);

// The kernel choice for this processor: 0 scalar, 1 AVX, 2 AVX-512.
std::uint8_t simd_mode();

// The vector kernel of a choice; nullptr means the scalar kernel of the walk.
ScanKernel scan_kernel(std::uint8_t choice);

}  // namespace nexel
