// Room of a pair batch's small systems kept from one batch to the next, so
// that the next batch's workers write to memory they already hold.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "pairs/columns.hpp"
#include "pairs/walk.hpp"

namespace nexel {

// Room of small systems (lists whose records were copied out, candidates
// whose records were written) kept as room for the next batch, so that its
// workers write to memory they already hold instead of allocating, faulting
// in and freeing room of their own for each system. Only room of the
// ordinary allocator is kept (larger buffers come from the buffer pool,
// which keeps them itself), and no more than kSpareBytes of each kind.
template <class Room>
class SpareRoom {
public:
    static constexpr std::size_t kSpareBytes = std::size_t{16} << 20;

    // Up to `most` of the kept buffers.
    std::vector<Room> take(std::size_t most);
    // Keeps what the bound allows of room, and empties it.
    void give(std::vector<Room>& room);

private:
    std::mutex lock_;
    std::vector<Room> kept_;
    std::size_t bytes_ = 0;
};

// The process's spare lists and spare candidates' scratches.
SpareRoom<PairColumns>& spare_lists();
SpareRoom<Scratch>& spare_scratches();

}  // namespace nexel
