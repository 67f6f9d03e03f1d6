// The few three-vector operations the geometry library needs.
#pragma once

#include <cmath>

namespace lattix::v3 {

inline void cross(const double a[3], const double b[3], double out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

inline double dot(const double a[3], const double b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline double norm(const double a[3]) { return std::sqrt(dot(a, a)); }

}  // namespace lattix::v3
