// The geometry library's errors and their fixed messages.
#pragma once

namespace lattix {

enum class Error {
    BadCell,
    LengthMismatch,
};

constexpr const char* message(Error e) {
    switch (e) {
    case Error::BadCell: return "singular or non-positive cell";
    case Error::LengthMismatch: return "out buffer length must match the pair count";
    }
    return "unknown error";
}

}  // namespace lattix
