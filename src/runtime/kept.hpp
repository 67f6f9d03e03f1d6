// Room kept from one search for the next, so that a run of searches does
// not fault in fresh pages each time: one slot per thread and kind of room.
// Large buffers are kept by size in the buffer pool (buffer_pool.hpp); this
// keeps whole sets of buffers (a mesh's, a frame's columns) as they are.
#pragma once

#include <optional>
#include <utility>

namespace nexel {

// The room of kind T kept on this thread: at most one, so a thread never
// holds more than one search's worth of each kind.
template <class T>
class ThreadKept {
public:
    // The kept room, or fresh room when none is kept.
    static T take() {
        std::optional<T>& s = slot();
        T room;
        if (s) room = std::move(*s);
        s.reset();
        return room;
    }
    // Keeps `room` unless some is kept already.
    static void keep(T&& room) {
        std::optional<T>& s = slot();
        if (!s) s = std::move(room);
    }
    static bool holds() { return slot().has_value(); }

private:
    static std::optional<T>& slot() {
        thread_local std::optional<T> kept;
        return kept;
    }
};

}  // namespace nexel
