// Calls of every C entry point, each captured as its status, the calling
// thread's message and the bytes it wrote, so that a call made under load can
// be compared with the same call made alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nexel::testing {

struct Outcome {
    int32_t status = -1;
    std::string message;       // "" when the slot is empty
    std::vector<uint8_t> bytes;  // the outputs, in a fixed order

    bool operator==(const Outcome&) const = default;
};

struct Call {
    std::string name;
    std::function<Outcome()> run;
};

// Searches and geometry calls on inputs made from `seed`, successes and
// failures mixed, every exported function with outputs among them.
std::vector<Call> entry_point_calls(unsigned seed);

}  // namespace nexel::testing
