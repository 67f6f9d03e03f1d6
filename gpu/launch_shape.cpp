// The choice of block size and lanes per point for the shell search.

#include "gpu/launch_shape.hpp"

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <optional>

namespace nexel::gpu {

namespace {

// Byte budget of dynamic shared memory for the shell search; `fits` rejects any shape whose
// `shellsSharedMemory` exceeds it.
constexpr std::size_t SHARED_MEMORY_BUDGET = 49152;

bool fits(LaunchShape s, int k) { return shellsSharedMemory(s.block, s.tpp, k) <= SHARED_MEMORY_BUDGET; }

LaunchShape firstFitting(std::initializer_list<LaunchShape> tried, int k) {
    for (LaunchShape s : tried)
        if (fits(s, k)) return s;
    // Returned when no tried shape fits, without checking it against the budget.
    return {128, 4};
}

// The allowed thread count picks the candidate list, tried in order. Below 64 no list is tried and
// {128, 4} is returned as is.
LaunchShape defaultShape(int m, int k) {
    if (m >= 512)
        return firstFitting({{256, 8}, {128, 8}, {64, 8}, {512, 8}, {128, 4}, {512, 4}, {128, 2},
                             {512, 2}, {128, 1}, {512, 1}},
                            k);
    if (m >= 256)
        return firstFitting({{256, 8}, {128, 8}, {64, 8}, {128, 4}, {128, 2}, {128, 1}}, k);
    if (m >= 128)
        return firstFitting(
            {{128, 8}, {64, 8}, {128, 4}, {64, 4}, {128, 2}, {64, 2}, {128, 1}, {64, 1}}, k);
    if (m >= 64) return firstFitting({{64, 8}, {64, 4}, {64, 2}, {64, 1}}, k);
    return {128, 4};
}

// Gives nullopt for null text, text with no leading digits, or a value out of range. Trailing
// characters are ignored, so "8x" reads as 8.
std::optional<long> decimal(const char* text) {
    if (!text) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE) return std::nullopt;
    return value;
}

}  // namespace

std::size_t shellsSharedMemory(int block, int tpp, int k) {
    // Example: block 256, tpp 8, k 4 gives 32 points, each taking (8 * 13 + 1) * 4 = 420 bytes,
    // for 13440 bytes in all.
    const auto points = static_cast<std::size_t>(block / tpp);
    return points * (static_cast<std::size_t>(tpp) * (3 * static_cast<std::size_t>(k) + 1) + 1) * 4;
}

LaunchShape chooseLaunchShape(int maxThreads, int k, const char* tppText, const char* blockText) {
    // Any value below 32, including 0 for unknown, is treated as 1024 threads.
    const int m = maxThreads > 31 ? maxThreads : 1024;
    LaunchShape shape = defaultShape(m, k);
    // The tpp override must divide the default block. The block override below is then checked
    // against the updated tpp and the budget.
    if (auto tpp = decimal(tppText); tpp && *tpp >= 1 && *tpp <= 32 && shape.block % *tpp == 0)
        shape.tpp = static_cast<int>(*tpp);
    if (auto block = decimal(blockText);
        block && *block >= 32 && *block <= m && *block % 32 == 0 && *block % shape.tpp == 0 &&
        shellsSharedMemory(static_cast<int>(*block), shape.tpp, k) <= SHARED_MEMORY_BUDGET)
        shape.block = static_cast<int>(*block);
    return shape;
}

}  // namespace nexel::gpu
