// Keeps the room of a pair batch's small systems for the next batch, within
// a bound, and hands it out again.
#include "batch/spare_room.hpp"

#include <cstdint>
#include <utility>

#include "runtime/buffer_pool.hpp"

namespace nexel {

namespace {

// Bytes of a buffer's columns as reserved.
std::size_t reserved_bytes(const PairColumns& c) {
    return c.i.capacity() * sizeof(std::int32_t) + c.j.capacity() * sizeof(std::int32_t) +
           c.S.capacity() * sizeof(std::int32_t) + c.dist2.capacity() * sizeof(double);
}
std::size_t reserved_bytes(const Scratch& c) {
    return c.sources.capacity() * sizeof(std::uint32_t) + c.targets.capacity() * sizeof(std::uint64_t) +
           c.dist2.capacity() * sizeof(double) + c.block_shifts.capacity() * sizeof(c.block_shifts[0]) +
           c.block_ends.capacity() * sizeof(std::uint64_t);
}

// Whether a buffer came from the buffer pool: its widest column.
bool pooled(const PairColumns& c) { return c.S.capacity() * sizeof(std::int32_t) >= kPooledFrom; }
bool pooled(const Scratch& c) {
    return c.targets.capacity() * sizeof(std::uint64_t) >= kPooledFrom ||
           c.dist2.capacity() * sizeof(double) >= kPooledFrom;
}

}  // namespace

template <class Room>
std::vector<Room> SpareRoom<Room>::take(std::size_t most) {
    std::lock_guard guard(lock_);
    std::vector<Room> out;
    while (out.size() < most && !kept_.empty()) {
        bytes_ -= reserved_bytes(kept_.back());
        out.push_back(std::move(kept_.back()));
        kept_.pop_back();
    }
    return out;
}

template <class Room>
void SpareRoom<Room>::give(std::vector<Room>& room) {
    std::lock_guard guard(lock_);
    for (Room& c : room) {
        const std::size_t b = reserved_bytes(c);
        if (b == 0 || pooled(c) || bytes_ + b > kSpareBytes) continue;
        bytes_ += b;
        kept_.push_back(std::move(c));
    }
    room.clear();
}

template class SpareRoom<PairColumns>;
template class SpareRoom<Scratch>;

// Never destroyed: workers may outlive static destruction.
SpareRoom<PairColumns>& spare_lists() {
    static auto* lists = new SpareRoom<PairColumns>;
    return *lists;
}
SpareRoom<Scratch>& spare_scratches() {
    static auto* scratches = new SpareRoom<Scratch>;
    return *scratches;
}

}  // namespace nexel
