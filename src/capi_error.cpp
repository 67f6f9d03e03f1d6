/*
 * Keeps one error message per thread. set_error replaces the calling thread's message, a text
 * holding NUL being swapped for a fixed one. clear_error empties it, and nx_last_error returns it,
 * or null when none is set.
 */
#include <cstring>
#include <memory>
#include <string>

#include "src/capi.hpp"

namespace nexel::capi {

namespace {
thread_local std::unique_ptr<std::string> LAST_ERROR;
}

void set_error(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) text = "error message contained NUL";
    LAST_ERROR = std::make_unique<std::string>(text);
}

void fail(Error e) { set_error(message(e)); }

void clear_error() { LAST_ERROR.reset(); }

}  // namespace nexel::capi

extern "C" {

NX_API const char* nx_last_error(void) {
    const auto& slot = nexel::capi::LAST_ERROR;
    return slot ? slot->c_str() : nullptr;
}

NX_API const char* nx_version(void) { return NEXEL_VERSION; }

}
