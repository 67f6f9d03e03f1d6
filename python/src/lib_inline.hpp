// Which host searches run on the calling thread alone.
#pragma once

#include <cstdint>

namespace nexel::py {

// A host search over at most this many atoms (all frames together) runs on
// the thread that called it: waking the pool's workers and waiting for them
// costs more than they could save on so few atoms. Below this size the pair
// walk is serial anyway (kParallelWalk); only small steps around it would
// have gone to the pool.
inline constexpr uint64_t kInlineAtoms = 512;

inline bool runs_inline(uint64_t atoms) { return atoms <= kInlineAtoms; }

}  // namespace nexel::py
