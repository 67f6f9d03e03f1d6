// The geometry library's per-thread error slot, which lx_last_error reads.

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "lattix/capi.hpp"

namespace lattix::capi {

namespace {

constexpr const char* kOutOfMemory = "out of memory";

thread_local std::unique_ptr<std::string> LAST_ERROR;
// Read in place of LAST_ERROR when there was no memory to copy a message
// into: a fixed text needs none, so a failure is reported even then.
thread_local const char* FIXED_ERROR = nullptr;

void store(const char* text, std::size_t length) noexcept {
    try {
        LAST_ERROR = std::make_unique<std::string>(text, length);
        FIXED_ERROR = nullptr;
    } catch (...) {
        LAST_ERROR.reset();
        FIXED_ERROR = kOutOfMemory;
    }
}

}  // namespace

void set_error(const char* text, std::size_t length) noexcept {
    static constexpr char kNul[] = "error message contained NUL";
    if (std::memchr(text, '\0', length) != nullptr) {
        store(kNul, sizeof kNul - 1);
        return;
    }
    store(text, length);
}

void set_error(const char* text) noexcept { set_error(text, std::strlen(text)); }

void fail(Error e) noexcept { set_error(message(e)); }

void clear_error() noexcept {
    LAST_ERROR.reset();
    FIXED_ERROR = nullptr;
}

int32_t fail_with_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        set_error(kOutOfMemory);
    } catch (const std::length_error&) {
        // A buffer longer than the library can ever hold, asked for by a count.
        set_error(kOutOfMemory);
    } catch (...) {
        set_error("internal error");
    }
    return 1;
}

}  // namespace lattix::capi

extern "C" {

LX_API const char* lx_last_error(void) {
    const auto& slot = lattix::capi::LAST_ERROR;
    return slot ? slot->c_str() : lattix::capi::FIXED_ERROR;
}

LX_API const char* lx_version(void) { return LATTIX_VERSION; }

}
