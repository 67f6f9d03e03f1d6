// What every lx_* entry point shares, so that each fails the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lattix.h"
#include "lattix/cell.hpp"

// The geometry library's C boundary: its per-thread error slot and the
// readers that every distance entry point applies to an incoming lx_cell.
namespace lattix::capi {

// Never throw: when no memory is left to copy a message, the slot reads
// "out of memory" instead.
void set_error(const char* text, std::size_t length) noexcept;
void set_error(const char* text) noexcept;
void fail(Error e) noexcept;
void clear_error() noexcept;

// Called inside a catch block: stores the message of the exception in flight
// ("out of memory" for a failed or impossible allocation) and returns 1.
int32_t fail_with_current_exception() noexcept;

// The body of every extern "C" entry point runs inside this: no exception
// crosses the C boundary, one that would becomes status 1 with its message.
// The bodies write their outputs only after the last step that can throw, so
// outputs stay untouched then too.
template <class Body>
int32_t guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return fail_with_current_exception();
    }
}

// Stores the outcome of a preparation into *out; returns the C status.
int32_t write_cell(const Result<Cell, Error>& result, lx_cell* out);

// The prepared cell of a record, or nullopt with the message stored.
std::optional<Cell> read_cell(const lx_cell* p);

struct OrthoBox {
    double len[3];
    double inv_len[3];
};

// A record read as an axis-aligned box.
struct OrthoRead {
    enum Kind { Failed, NotBox, Box } kind;
    OrthoBox box;
};
OrthoRead read_ortho(const lx_cell* p);

}  // namespace lattix::capi
