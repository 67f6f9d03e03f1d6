// Reads a fuzz input front to back. Every real number costs one tag byte:
// small tags pick a value from a table of the awkward ones (NaN, infinities,
// subnormals, extremes), larger tags are followed by eight raw bytes. Past
// the end of the input every read gives zero, so any input is usable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace nexel::fuzz {

inline constexpr double kSpecials[] = {
    0.0,
    -0.0,
    1.0,
    -1.0,
    0.5,
    2.0,
    10.0,
    3.0,
    std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::min(),
    std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(),
    1e-300,
    1e300,
    1e-12,
    1e-9,
    1e6,
    1e9,
    0.3,
    -2.5,
    std::numeric_limits<double>::epsilon(),
};
inline constexpr unsigned kSpecialCount = sizeof kSpecials / sizeof kSpecials[0];

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}

    uint8_t byte() {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }

    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }

    double real() {
        const uint8_t tag = byte();
        if (tag < kSpecialCount) return kSpecials[tag];
        double v = 0.0;
        uint8_t raw[8] = {};
        for (auto& b : raw) b = byte();
        std::memcpy(&v, raw, sizeof v);
        return v;
    }

    std::vector<double> reals(size_t n) {
        std::vector<double> v(n);
        for (auto& x : v) x = real();
        return v;
    }

    size_t left() const { return left_; }

private:
    const uint8_t* p_;
    size_t left_;
};

// A harness reports a broken promise by stopping the process, which
// libFuzzer records as a crash with the input that caused it.
inline void require(bool ok) {
    if (!ok) std::abort();
}

// Output buffers are filled with this byte before a call, to see afterwards
// whether a failing call wrote anything.
inline constexpr uint8_t kPattern = 0xA5;

template <class T>
std::vector<T> patterned(size_t n) {
    std::vector<T> v(n);
    if (n) std::memset(v.data(), kPattern, n * sizeof(T));
    return v;
}

template <class T>
bool untouched(const std::vector<T>& v) {
    const auto* b = reinterpret_cast<const uint8_t*>(v.data());
    for (size_t k = 0; k < v.size() * sizeof(T); ++k)
        if (b[k] != kPattern) return false;
    return true;
}

}  // namespace nexel::fuzz
