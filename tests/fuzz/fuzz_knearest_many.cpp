// nx_knearest_many on arbitrary cells, counts, hints and masks, against
// nx_knearest_d2 and nx_knearest frame by frame. Promises checked: a failure
// leaves the rows untouched and a message; a success clears it; the three
// entry points agree bit for bit; every row is sorted, within the frame, and
// padded with -1 and NaN.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cost_guard.hpp"
#include "lattix/cell.hpp"
#include "lattix/minkowski.hpp"
#include "fuzz_reader.hpp"
#include "nexel.h"

using namespace nexel::fuzz;

namespace {

constexpr size_t kMaxAtoms = 24;
constexpr size_t kMaxFrames = 3;
constexpr size_t kMaxK = 20;
// Meshes up to this many bins run; past the library's limit of 2^24 they
// are refused at once.
constexpr double kMaxBins = 1e5;
constexpr double kSurelyTooFine = 4e7;
constexpr double kMaxAspect = 50;
constexpr double kMaxAspectNonFinite = 20;

void check_status(int32_t status) {
    require(status == 0 || status == 1);
    require((status == 0) == (nx_last_error() == nullptr));
}

bool same_bits(const double* a, const double* b, size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

// Counts, one of them now and then huge: the entry points must then refuse
// the call (overflow, or a zero count) before touching a buffer.
struct Counts {
    size_t n, frames, k;
    bool huge;
};

Counts read_counts(Reader& in) {
    const uint8_t mode = in.byte();
    Counts c{in.byte() % (kMaxAtoms + 1), in.byte() % (kMaxFrames + 1), in.byte() % (kMaxK + 1), mode % 8 < 4};
    switch (mode % 8) {
        case 0: c.k = SIZE_MAX; break;
        case 1: c.k = size_t{1} << 61; break;
        case 2: c.n = SIZE_MAX / 3 + 1; break;
        case 3: c.frames = SIZE_MAX; break;
        default: break;
    }
    return c;
}

// The walk's bins are as thin as the lattice's thinnest width, so its cost
// grows with the cube of the lattice's aspect ratio, measured in its
// Minkowski basis; a query with a non-finite coordinate never stops early
// and walks to the largest reach.
bool walk_too_long(const double* h, const std::vector<double>& xyz) {
    const double origin[3] = {0, 0, 0};
    auto cell = lattix::Cell::create(h, origin);
    if (!cell) return false;
    auto reduced = lattix::minkowski_reduce(*cell);
    if (!reduced) return false;
    const double* w = reduced->widths;
    double longest = 0;
    for (const auto& row : reduced->H) longest = std::fmax(longest, std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]));
    const double aspect = longest / std::fmin(w[0], std::fmin(w[1], w[2]));
    bool finite = true;
    for (double v : xyz) finite = finite && std::isfinite(v);
    return !(aspect <= (finite ? kMaxAspect : kMaxAspectNonFinite));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const Counts c = read_counts(in);
    const uint8_t flags = in.byte();
    std::vector<double> cell = in.reals(12);
    const double hint = in.real();
    const bool small = !c.huge;
    std::vector<int32_t> mask(small ? c.n : 0);
    for (auto& m : mask) m = static_cast<int8_t>(in.byte());
    std::vector<double> xyz = in.reals(small ? 3 * c.n * c.frames : 3);
    // The search bins with the hint when it is usable, else with edge 3.
    const double edge = std::isfinite(hint) && hint > 0 ? hint : 3.0;
    if (too_costly(bin_estimate(cell.data(), edge), kMaxBins, kSurelyTooFine)) return 0;
    if (small && walk_too_long(cell.data(), xyz)) return 0;

    const size_t rows = small ? c.n * c.frames * c.k : 1;
    auto out = patterned<int32_t>(rows + 1);
    auto out_d2 = patterned<double>(rows + 1);
    const int32_t* mask_arg = (flags & 1) && small ? mask.data() : nullptr;
    const double* xyz_arg = (flags & 2) ? nullptr : xyz.data();
    const double* cell_arg = (flags & 4) ? nullptr : cell.data();
    double* d2_arg = (flags & 8) ? nullptr : out_d2.data();

    const int32_t status =
        nx_knearest_many(xyz_arg, c.n, c.frames, cell_arg, c.k, mask_arg, out.data(), d2_arg, hint);
    check_status(status);
    if (status != 0) {
        require(untouched(out) && untouched(out_d2));
        return 0;
    }
    require(small);  // a huge count must be refused
    if (!d2_arg) require(untouched(out_d2));

    const size_t n = c.n, k = c.k;
    for (size_t f = 0; f < c.frames; ++f) {
        auto one = patterned<int32_t>(n * k + 1);
        auto one_d2 = patterned<double>(n * k + 1);
        const double* frame = xyz.data() + 3 * n * f;
        check_status(nx_knearest_d2(frame, n, cell.data(), k, mask_arg, one.data(), one_d2.data(), hint));
        require(std::memcmp(one.data(), out.data() + n * k * f, n * k * sizeof(int32_t)) == 0);
        if (d2_arg) require(same_bits(one_d2.data(), out_d2.data() + n * k * f, n * k));
        auto plain = patterned<int32_t>(n * k + 1);
        check_status(nx_knearest(frame, n, cell.data(), k, mask_arg, plain.data(), hint));
        require(std::memcmp(one.data(), plain.data(), n * k * sizeof(int32_t)) == 0);

        for (size_t i = 0; i < n; ++i) {
            const int32_t* row = one.data() + i * k;
            const double* d2 = one_d2.data() + i * k;
            bool padding = false;
            for (size_t s = 0; s < k; ++s) {
                if (row[s] == -1) {
                    padding = true;
                    require(std::isnan(d2[s]));
                    continue;
                }
                require(!padding && row[s] >= 0 && static_cast<size_t>(row[s]) < n);
                require(static_cast<size_t>(row[s]) != i);
                if (s > 0 && !std::isnan(d2[s]) && !std::isnan(d2[s - 1])) require(d2[s - 1] <= d2[s]);
            }
        }
    }
    return 0;
}
