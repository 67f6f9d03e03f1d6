// What the pair scan kernels share: one block opened as plain pointers to
// its inputs and to the room its candidates go to.
#pragma once

#include <cstdint>

#include "pairs/walk.hpp"

namespace nexel::scan {

// A vector kernel's view of one block: its read-only inputs and the room its
// candidates go to.
struct Scan {
    const double* x;
    const double* y;
    const double* z;
    const std::uint64_t* order;
    double shift[3];
    double cutoff2;
    // Sources and targets overlap in the unshifted image: position p must not
    // meet itself. Positions stand for atoms one to one, so comparing
    // positions is comparing atoms.
    bool skip_self;
    std::uint32_t* sources;
    std::uint64_t* targets;
    double* dist2;
    std::uint64_t count;
};

// Grows the scratch by the block's worst case and opens the block on the new
// room; `base` is where the block's candidates start.
inline Scan open(const Coords& coords, const std::uint64_t* order, const Block& b, double cutoff2,
                 Scratch& scratch, std::uint64_t& base) {
    base = scratch.candidates();
    scratch.extend_uncleared((b.s1 - b.s0) * (b.t1 - b.t0));
    const bool unshifted = b.S[0] == 0 && b.S[1] == 0 && b.S[2] == 0;
    return Scan{coords.x.data(),
                coords.y.data(),
                coords.z.data(),
                order,
                {b.shift[0], b.shift[1], b.shift[2]},
                cutoff2,
                unshifted && !b.same_bin,
                scratch.sources.data() + base,
                scratch.targets.data() + base,
                scratch.dist2.data() + base,
                0};
}

}  // namespace nexel::scan
