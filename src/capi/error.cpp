// The C boundary's per-thread error slot and the library's version text.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "capi/guard.hpp"

namespace nexel::capi {

namespace {
thread_local std::unique_ptr<std::string> LAST_ERROR;
// Set instead of LAST_ERROR when copying a message found no memory.
thread_local const char* LAST_ERROR_FIXED = nullptr;
}

void set_error(std::string_view text) noexcept {
    if (text.find('\0') != std::string_view::npos) text = "error message contained NUL";
    LAST_ERROR.reset();
    LAST_ERROR_FIXED = nullptr;
    try {
        LAST_ERROR = std::make_unique<std::string>(text);
    } catch (...) {
        LAST_ERROR_FIXED = kOutOfMemory;
    }
}

void fail(Error e) noexcept { set_error(message(e)); }

void clear_error() noexcept {
    LAST_ERROR.reset();
    LAST_ERROR_FIXED = nullptr;
}

}  // namespace nexel::capi

extern "C" {

NX_API const char* nx_last_error(void) {
    const auto& slot = nexel::capi::LAST_ERROR;
    return slot ? slot->c_str() : nexel::capi::LAST_ERROR_FIXED;
}

NX_API const char* nx_version(void) { return NEXEL_VERSION; }

}
