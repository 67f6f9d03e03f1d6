// What a pair record is made of and the small rules every search, list and
// batch applies to records alike: their size, the orientation of an atom's
// own image in a half list, which atoms take part, and saturating counts.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace nexel {

// Bytes of one record in the caller's columns: i and j (int32), S (three
// int32) and the squared distance (double).
inline constexpr std::uint64_t kRecordBytes =
    2 * sizeof(std::int32_t) + 3 * sizeof(std::int32_t) + sizeof(double);

// 4 pi / 3: records in a ball of the cutoff per unit of volume.
inline constexpr double kSphere = 4.1887902047863905;

// In a half list an atom meets each of its own images twice, with S and -S;
// the record kept is the one whose first non-zero component of S is
// negative.
inline bool points_negative_first(const std::int32_t* S) {
    for (int k = 0; k < 3; ++k)
        if (S[k] != 0) return S[k] < 0;
    return false;
}

// An atom with a coordinate that is not finite meets nobody.
inline bool finite_atom(const double* r) { return std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]); }

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t s;
    return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

// A non-negative estimate as a count: NaN and negatives give 0, values past
// the largest count saturate.
inline std::uint64_t saturating_count(double x) {
    if (!(x > 0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

}  // namespace nexel
