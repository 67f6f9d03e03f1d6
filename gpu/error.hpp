// The GPU layer's one exception, turned into a status at its C boundary.
#pragma once

#include <stdexcept>
#include <string>

namespace nexel::gpu {

// The GPU layer's failure: one message, caught at the C boundary.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message)
        : std::runtime_error(message.empty() ? "nexel: knearest failed" : message) {}
    int code() const { return 1; }
};

}  // namespace nexel::gpu
