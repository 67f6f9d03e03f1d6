// The k-nearest search's kernels, each computing its squared distances bit
// for bit as the walk's scalar test does.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "knearest/ksorted.hpp"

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

// The points of the bins around a query's bin, each already moved by its
// image shift (x + S, rounded once as the walk rounds it), with their point
// indices. Each column is readable kBoxPad entries past count.
struct BoxColumns {
    const double* x;
    const double* y;
    const double* z;
    const uint32_t* index;
    uint64_t count;
};

inline constexpr uint64_t kBoxPad = 16;

// Working room of a box selection, each array count + kBoxPad long.
struct BoxScratch {
    double* d2;
    double* kept_d2;
    uint32_t* kept_index;
};

// Past this many candidates within the threshold a box selection gives up
// (its ranking costs the square of their number) and the query walks.
inline constexpr uint32_t kBoxMaxKept = 96;
inline constexpr uint32_t kBoxGaveUp = UINT32_MAX;
// The threshold search: a guess too low is raised by kBoxRaise until k
// points are within it (after kBoxRaises steps it lets everything in); one
// letting more than k + kBoxTightKept in is lowered to where about
// k + kBoxTightKept / 2 are expected, at most kBoxLowerings times. Counting
// is cheap next to ranking the kept candidates.
inline constexpr double kBoxRaise = 2.0;
inline constexpr int kBoxRaises = 8;
inline constexpr int kBoxLowerings = 4;
inline constexpr uint32_t kBoxTightKept = 8;

// A box selection finds the k (<= KSorted::kMax) best points of the box but
// entry `self` (the query), by (squared distance, index), and writes them
// best first to best_d2 and best_index; returns how many (fewer than k only
// when the box holds fewer), or kBoxGaveUp. Squared distances are formed
// exactly as the walk's scalar test forms them. guess is a squared distance
// within which about k points are expected; any value gives the same
// answer.
using BoxSelectKernel = uint32_t (*)(const BoxColumns& box, const double query[3], uint64_t self, uint32_t k,
                                     double guess, const BoxScratch& scratch, double* best_d2,
                                     uint32_t* best_index);

// The threshold a box selection keeps its candidates within: from the guess,
// raised until at least k points are within it (or everything is), then
// lowered while more than kBoxTightKept are and at least k remain. `within`
// counts the points at or below a squared distance.
// The threshold is first the guess made usable; its count may come with
// the distances (first_kept), else it is counted here.
inline double box_first_threshold(double guess) {
    constexpr double kMax = std::numeric_limits<double>::max();
    return guess > 0 && guess < kMax ? guess : kMax;
}

template <class Within>
[[gnu::always_inline]] inline double box_threshold(double guess, uint32_t k, const Within& within, uint32_t& kept,
                                                   std::optional<uint32_t> first_kept = std::nullopt) {
    constexpr double kMax = std::numeric_limits<double>::max();
    double t = box_first_threshold(guess);
    kept = first_kept ? *first_kept : within(t);
    for (int step = 0; kept < k && t < kMax; ++step) {
        t = step < kBoxRaises && t < kMax / kBoxRaise ? t * kBoxRaise : kMax;
        kept = within(t);
    }
    for (int step = 0; step < kBoxLowerings && kept > k + kBoxTightKept; ++step) {
        // The count grows about as the cube of the distance, so the squared
        // distance that keeps k + kBoxTightKept / 2 is about share^(2/3)
        // of t; its tangent at 1 lies above it and aims a little high.
        const double share = static_cast<double>(k + kBoxTightKept / 2) / kept;
        const double lower = t * ((1 + 2 * share) / 3);
        const uint32_t fewer = within(lower);
        if (fewer < k) break;
        t = lower;
        kept = fewer;
    }
    return t;
}

uint32_t scalar_box_select(const BoxColumns& box, const double query[3], uint64_t self, uint32_t k, double guess,
                           const BoxScratch& scratch, double* best_d2, uint32_t* best_index);
// Four points per instruction, the best chosen by rank.
uint32_t avx_box_select(const BoxColumns& box, const double query[3], uint64_t self, uint32_t k, double guess,
                        const BoxScratch& scratch, double* best_d2, uint32_t* best_index);
// Eight points per instruction, the best chosen by rank.
uint32_t avx512_box_select(const BoxColumns& box, const double query[3], uint64_t self, uint32_t k, double guess,
                           const BoxScratch& scratch, double* best_d2, uint32_t* best_index);

// The box selection of the kernel choice.
BoxSelectKernel box_select_kernel();

// The kernel of the processor's (or the tests' forced) kernel choice;
// nullptr means the walk's own scalar test.
NearScanKernel near_scan_kernel();

// The vector insertion of the same choice, or nullptr.
KSorted::VectorInsert sorted_insert_kernel();

}  // namespace nexel
