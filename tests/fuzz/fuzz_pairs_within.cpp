// nx_pairs_within on arbitrary cells, cutoffs, hints, masks and buffer
// shapes. Promises checked: a failure leaves every output array untouched and
// a message; a success clears the message; the count query and the filled
// list agree; every record is in range, selected and strictly within the
// cutoff.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cost_guard.hpp"
#include "fuzz_reader.hpp"
#include "nexel.h"

using namespace nexel::fuzz;

namespace {

constexpr size_t kMaxAtoms = 24;
// Cases whose list could grow past this many records are skipped; cases the
// search must refuse for too many images always run.
constexpr double kMaxRecords = 2e5;
constexpr double kSurelyRefused = 1e9;
// Meshes up to this many bins as written run; the library coarsens finer
// ones itself, but their cost is not estimated here.
constexpr double kMaxBins = 1e5;
constexpr double kMaxBinPairs = 2e6;

void check_status(int32_t status) {
    require(status == 0 || status == 1);
    require((status == 0) == (nx_last_error() == nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const size_t n = in.byte() % (kMaxAtoms + 1);
    const uint8_t flags = in.byte();
    std::vector<double> cell = in.reals(12);
    const double cutoff = in.real();
    const double hint = in.real();
    const int half = static_cast<int8_t>(in.byte());
    std::vector<int32_t> mask(n);
    for (auto& m : mask) m = static_cast<int8_t>(in.byte());
    std::vector<double> xyz = in.reals(3 * n);
    const size_t capacity_wish = in.byte();

    // The search bins a reduced basis of the lattice, so only the basis-free
    // count of translations tells what it must refuse; the written cell's
    // own count stays an upper bound of the work.
    const double translations = lattice_points(cell.data(), cutoff);
    const double images = std::fmax(image_estimate(cell.data(), cutoff), translations);
    const double edge = std::isfinite(hint) && hint > 0 ? hint : cutoff;
    const double bins = bin_estimate(cell.data(), edge);
    const bool refused = translations > kSurelyRefused;
    if (!refused && (images * static_cast<double>(n * n) > kMaxRecords || bins > kMaxBins ||
                     stencil_work(cell.data(), cutoff, edge) > kMaxBinPairs))
        return 0;

    const int32_t* mask_arg = (flags & 1) ? mask.data() : nullptr;
    const double* xyz_arg = (flags & 2) ? nullptr : xyz.data();
    const double* cell_arg = (flags & 4) ? nullptr : cell.data();

    size_t count = 0;
    const int32_t counted = nx_pairs_within(xyz_arg, n, cell_arg, cutoff, mask_arg, hint, half,
                                            nullptr, nullptr, nullptr, nullptr, 0, &count);
    check_status(counted);

    const size_t capacity = (flags & 8) ? capacity_wish : count;
    // One spare record, so that no array is empty and passed as NULL.
    auto out_i = patterned<int32_t>(capacity + 1);
    auto out_j = patterned<int32_t>(capacity + 1);
    auto out_S = patterned<int32_t>(3 * capacity + 3);
    auto out_d2 = patterned<double>(capacity + 1);
    // One array left out now and then: a "null pointer" failure.
    int32_t* j_arg = (flags & 16) ? nullptr : out_j.data();
    size_t filled = SIZE_MAX;
    const int32_t status = nx_pairs_within(xyz_arg, n, cell_arg, cutoff, mask_arg, hint, half,
                                           out_i.data(), j_arg, out_S.data(), out_d2.data(),
                                           capacity, &filled);
    check_status(status);

    if (status != 0) {
        require(untouched(out_i) && untouched(out_j) && untouched(out_S) && untouched(out_d2));
        // Only a buffer too short reports the count it needed; every other
        // failure leaves *out_n alone.
        const bool too_short = std::strcmp(nx_last_error(), "pair buffer is shorter than the pair count") == 0;
        if (too_short) require(counted == 0 && filled == count);
        else require(filled == SIZE_MAX);
        return 0;
    }
    require(counted == 0 && filled == count && count <= capacity);
    for (size_t k = 0; k < count; ++k) {
        require(out_i[k] >= 0 && static_cast<size_t>(out_i[k]) < n);
        require(out_j[k] >= 0 && static_cast<size_t>(out_j[k]) < n);
        if (mask_arg) require(mask[out_i[k]] != 0 && mask[out_j[k]] != 0);
        require(out_d2[k] >= 0.0 && out_d2[k] < cutoff * cutoff);
    }
    return 0;
}
