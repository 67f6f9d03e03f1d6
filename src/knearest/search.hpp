// The k-nearest searches: every frame's rows of the k nearest other points
// under the minimum image, and the cell a search walks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lattix/cell.hpp"
#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/options.hpp"
#include "knearest/walk.hpp"

namespace nexel {

// Output layout of every k-nearest search: row f*n + i holds the k nearest
// other points of point i in frame f, best first (ascending squared distance,
// then index), indices within the frame; unused slots hold -1 and the quiet
// NaN. A point that the mask leaves out has an unused row and appears in no
// row.
//
// Both searches return nullopt on success. Indices leave as int32, so a
// frame holds at most kMaxIndexedPoints points.
constexpr uint64_t kMaxIndexedPoints = uint64_t{1} << 31;

// All frames of positions (frames * n triples, frame-major) in one cell.
// Frames are searched in order; the first failing frame's error is returned
// and later frames are left untouched. mask and cell_hint as write_one's.
std::optional<Error> knearest_into_many(std::span<const double> positions, uint64_t n,
                                        uint64_t frames, const lattix::Cell& cell, uint64_t k,
                                        Mask mask, std::optional<double> cell_hint,
                                        std::span<int32_t> out,
                                        std::optional<std::span<double>> out_d2);

// All frames in a cell record periodic along the rows options.pbc selects
// (options.half and options.shifts are not used). Along a non-periodic row
// distances are plain differences; the row itself is not used and may be
// zero. Each frame takes the buffers it needs before its first row is
// written, so a failure (out of memory included) leaves that frame's rows
// and the later frames' as they were.
std::optional<Error> knearest_into_many(std::span<const double> positions, uint64_t n, uint64_t frames,
                                        const CellRecord& cell, uint64_t k, const SearchOptions& options,
                                        std::span<int32_t> out, std::optional<std::span<double>> out_d2);

// One frame of positions (n triples). A failed call leaves the rows as they
// were. cell_hint is the bin edge to aim for (read by cell_hint_of; without
// a usable one the edge follows the point density).
std::optional<Error> write_one(std::span<const double> positions, const lattix::Cell& cell,
                               uint64_t k, Mask mask, std::optional<double> cell_hint,
                               std::span<int32_t> out, std::optional<std::span<double>> out_d2);

// The cell a search walks: a shorter basis of the same lattice in the same
// frame (the input itself when it is a box or cannot be reduced).
lattix::Cell search_cell(const lattix::Cell& cell);

// The walk mode that the flags of a search cell select.
WalkMode walk_mode(const lattix::Cell& search_cell);

}  // namespace nexel
