#include <cstring>
#include <memory>
#include <string>

#include "lattix/capi.hpp"

namespace lattix::capi {

namespace {
thread_local std::unique_ptr<std::string> LAST_ERROR;
}

void set_error(const char* text, std::size_t length) {
    if (std::memchr(text, '\0', length) != nullptr) {
        LAST_ERROR = std::make_unique<std::string>("error message contained NUL");
        return;
    }
    LAST_ERROR = std::make_unique<std::string>(text, length);
}

void set_error(const char* text) { set_error(text, std::strlen(text)); }

void fail(Error e) { set_error(message(e)); }

void clear_error() { LAST_ERROR.reset(); }

}  // namespace lattix::capi

extern "C" {

LX_API const char* lx_last_error(void) {
    const auto& slot = lattix::capi::LAST_ERROR;
    return slot ? slot->c_str() : nullptr;
}

LX_API const char* lx_version(void) { return LATTIX_VERSION; }

}
