#pragma once

#include <string_view>

#include "nexel.h"
#include "src/error.hpp"

// The search core's C boundary: its per-thread error slot.
namespace nexel::capi {

void set_error(std::string_view text);
void fail(Error e);
void clear_error();

}  // namespace nexel::capi
