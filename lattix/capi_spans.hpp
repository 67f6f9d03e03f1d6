// Views of the C interface's flat arrays as the kernels' spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Views of the C interface's flat arrays as the kernels' spans of triples
// and pairs.
namespace lattix::capi {

inline std::span<const double[3]> triples(const double* xyz, std::size_t n) {
    return {reinterpret_cast<const double(*)[3]>(xyz), n};
}

inline std::span<double[3]> triples(double* xyz, std::size_t n) {
    return {reinterpret_cast<double(*)[3]>(xyz), n};
}

inline std::span<const std::int32_t[2]> index_pairs(const std::int32_t* ij, std::size_t n) {
    return {reinterpret_cast<const std::int32_t(*)[2]>(ij), n};
}

inline std::span<std::int32_t[2]> index_pairs(std::int32_t* ij, std::size_t n) {
    return {reinterpret_cast<std::int32_t(*)[2]>(ij), n};
}

}  // namespace lattix::capi
