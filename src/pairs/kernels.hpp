// The pair search's vector kernels, behind one signature each so that the
// walk picks one per search.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/simd.hpp"

namespace nexel {

struct Coords;
struct Block;
struct Scratch;

// A vector kernel appends the accepted pairs of one block to the scratch,
// which the caller has already grown by the block's worst case.
using ScanKernel = void (*)(const Coords& coords, const std::uint64_t* order, const Block& block,
                            double cutoff2, Scratch& scratch);

// A counting kernel: the candidates a vector kernel would append for the
// block, the same test lane for lane, with nothing stored.
using CountKernel = std::uint64_t (*)(const Coords& coords, const Block& block, double cutoff2);

// The vector kernel of a choice; nullptr means the scalar kernel of the walk.
ScanKernel scan_kernel(std::uint8_t choice);

// Four doubles per instruction: sources in pairs against groups of 4 targets.
void avx_scan(const Coords& coords, const std::uint64_t* order, const Block& block, double cutoff2,
              Scratch& scratch);
// Eight doubles per instruction: sources in quartets against groups of 8
// targets, accepted lanes compress-stored.
void avx512_scan(const Coords& coords, const std::uint64_t* order, const Block& block, double cutoff2,
                 Scratch& scratch);

// The counting kernel of a choice; nullptr: count with the scan kernel.
CountKernel count_kernel(std::uint8_t choice);
std::uint64_t avx512_count(const Coords& coords, const Block& block, double cutoff2);

// Columns that records go to: record k is i[k], j[k], S[3k .. 3k + 3) and
// dist2[k].
struct RecordColumns {
    std::int32_t* i;
    std::int32_t* j;
    std::int32_t* S;
    double* dist2;
};

// The records of candidates [first, end) (atoms, squared distances) of one
// block with shift S, written from record k on: in a full list each
// candidate and then its mirror, in a half list each oriented with i < j
// (for an atom and its own image, the shift pointing negative first).
// Eight candidates at a time; the same records the walk writes one by one.
void avx512_write_records(const std::uint32_t* sources, const std::uint64_t* targets, const double* dist2,
                          std::size_t first, std::size_t end, const std::int32_t S[3], bool half,
                          const RecordColumns& out, std::size_t k);

}  // namespace nexel
