#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lattix.h"
#include "lattix/cell.hpp"

// The geometry library's C boundary: its per-thread error slot and the
// readers that every distance entry point applies to an incoming lx_cell.
namespace lattix::capi {

void set_error(const char* text, std::size_t length);
void set_error(const char* text);
void fail(Error e);
void clear_error();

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
