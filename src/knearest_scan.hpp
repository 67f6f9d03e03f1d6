#pragma once

#include <cstdint>

#include "src/ksorted.hpp"

namespace nexel {

// The binned positions of a frame in bin order, one column per axis, so that
// a run of bins is a run of each column and a vector kernel loads it as is.
struct BinColumns {
    const double* x;
    const double* y;
    const double* z;
};

// A k-nearest scan kernel tests points [begin, end) of the columns (at most
// kNearScanChunk) against a query: each point moved by shift, less the query,
// squared and summed exactly as the walk's scalar test does, so the squared
// distances are bit for bit the same. It keeps, in ascending order, every
// point whose squared distance is not greater than `worst` (NaN kept, as
// the scalar test lets it through): offsets from begin into offset, their
// squared distances into d2. Returns how many it kept.
using NearScanKernel = uint32_t (*)(const BinColumns& columns, uint64_t begin, uint64_t end,
                                    const double shift[3], const double query[3], double worst,
                                    uint32_t* offset, double* d2);

inline constexpr uint64_t kNearScanChunk = 64;

// Four points per instruction.
uint32_t avx_near_scan(const BinColumns& columns, uint64_t begin, uint64_t end, const double shift[3],
                       const double query[3], double worst, uint32_t* offset, double* d2);
// Eight points per instruction, kept lanes compress-stored.
uint32_t avx512_near_scan(const BinColumns& columns, uint64_t begin, uint64_t end, const double shift[3],
                          const double query[3], double worst, uint32_t* offset, double* d2);

// KSorted's insertion in registers: the 16 slots compared with the
// candidate at once, then shifted past it by a permutation.
void avx512_sorted_insert(double* d2, uint32_t* index, uint32_t j, double d, uint32_t count);

// The kernel of the processor's (or the tests' forced) kernel choice;
// nullptr means the walk's own scalar test.
NearScanKernel near_scan_kernel();

// The vector insertion of the same choice, or nullptr.
KSorted::VectorInsert sorted_insert_kernel();

}  // namespace nexel
