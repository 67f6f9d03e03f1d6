// Reduction of a list of index pairs to its sorted distinct pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lattix {

using IndexPair = std::int32_t[2];

// Drops pairs of an index with itself, sorts the rest by first then second
// index (signed), removes repeats and writes them to the front of `out`,
// which has room for pairs.size() pairs; returns how many were written.
// (i, j) and (j, i) are different pairs. `out` may be `pairs` itself.
std::size_t reduce_pairs(std::span<const IndexPair> pairs, std::span<IndexPair> out);

}  // namespace lattix
