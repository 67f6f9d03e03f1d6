// The C boundary's error slot and the firewall that keeps every exception
// inside the library.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string_view>

#include "nexel.h"
#include "core/error.hpp"

namespace nexel::capi {

// Store a message for the calling thread. They cannot fail: when there is no
// memory left to copy the text, the slot holds kOutOfMemory instead.
void set_error(std::string_view text) noexcept;
void fail(Error e) noexcept;
void clear_error() noexcept;

inline constexpr const char* kOutOfMemory = "out of memory";
inline constexpr const char* kTooLarge = "out of memory: a buffer size exceeds what can be allocated";
inline constexpr const char* kInternal = "internal error in the search";

// Runs the body of an extern "C" entry point, whose result is its status. No
// exception may cross into C: one that escapes becomes status 1 and a message,
// and since the body writes its outputs only once nothing can fail any more,
// they are untouched.
template <class Body>
std::int32_t guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        set_error(kOutOfMemory);
    } catch (const std::length_error&) {
        set_error(kTooLarge);
    } catch (...) {
        set_error(kInternal);
    }
    return 1;
}

}  // namespace nexel::capi
