// The pair walk counted without storing a record: how long a list would be,
// and a bound on that length from the mesh and its partners alone.
#pragma once

#include <cstdint>

#include "grid/mesh.hpp"
#include "pairs/walk.hpp"

namespace nexel {

// Records the walk can at most produce: one per position pair its blocks test.
std::uint64_t most_records(const Mesh& mesh, const PartnerTable& partners, bool half);

// The length of the walk's list; gives up, returning a count beyond stop,
// once the records counted so far pass stop.
std::uint64_t count_records(const Walk& walk, std::uint64_t stop);

}  // namespace nexel
