// The options a search takes, each in the one form every boundary converts
// its callers' values into.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace nexel {

// The atoms a search starts from: n flags, true selecting an atom; nullopt
// selects every atom. Every boundary converts its own mask form (bytes,
// int32, floats) into this one and nothing else.
using Mask = std::optional<std::span<const bool>>;

// Which positions the shifts S of a pair record refer to, so that
// d = p_j - p_i + S.H.
enum class ShiftsOf {
    // The positions folded into the cell along the periodic axes (what the
    // fully periodic search has always reported).
    Wrapped,
    // The positions as the caller gave them, inside the cell or not.
    Given,
};

// The flags behind a Mask, made from any boundary's mask values (int32 from
// C, int32 or float64 from Python): a nonzero value selects. The one
// conversion.
class MaskFlags {
public:
    MaskFlags() = default;
    template <class T>
    static MaskFlags nonzero(const T* values, std::size_t n) {
        return where(n, [values](std::size_t i) { return values[i] != 0; });
    }
    // For values that cannot be read as an array of T (an address not
    // aligned to it): selects(i) reads value i and says whether it is nonzero.
    template <class Selects>
    static MaskFlags where(std::size_t n, const Selects& selects) {
        MaskFlags m;
        m.flags_ = std::make_unique<bool[]>(n);
        m.n_ = n;
        for (std::size_t i = 0; i < n; ++i) m.flags_[i] = selects(i);
        return m;
    }
    // nullopt when no mask was given.
    Mask view() const { return flags_ ? Mask(std::span<const bool>(flags_.get(), n_)) : std::nullopt; }

private:
    std::unique_ptr<bool[]> flags_;
    std::size_t n_ = 0;
};

// The bin edge a caller asks for, from whatever its boundary passed: a finite
// positive value is an edge to aim for; anything else (0, a negative number,
// NaN, infinity) asks for none. The one rule, at every boundary and wherever
// a hint is used.
inline std::optional<double> cell_hint_of(double value) {
    return std::isfinite(value) && value > 0 ? std::optional<double>(value) : std::nullopt;
}
inline std::optional<double> cell_hint_of(std::optional<double> value) {
    return value ? cell_hint_of(*value) : std::nullopt;
}

// The options both searches take. k-nearest ignores half and shifts.
struct SearchOptions {
    Mask mask;
    // The bin edge to aim for, made by cell_hint_of; without it the edge
    // follows the cutoff or the point density.
    std::optional<double> cell_hint;
    // Pairs: one record per pair instead of both directions.
    bool half = false;
    // Periodicity per lattice row. Along a row that is not periodic there
    // are no images (that component of S is 0), positions are not wrapped
    // and atoms may lie anywhere; the row itself may be zero.
    std::array<bool, 3> pbc{true, true, true};
    ShiftsOf shifts = ShiftsOf::Wrapped;

    bool fully_periodic() const { return pbc[0] && pbc[1] && pbc[2]; }
    // The hint when it is usable, else nullopt.
    std::optional<double> hint() const { return cell_hint_of(cell_hint); }
};

// The one check of a search's options against its atom count.
inline std::optional<Error> validate(const SearchOptions& options, std::size_t n) {
    if (options.mask && options.mask->size() != n) return Error::MaskLength;
    return std::nullopt;
}

// Ascending indices of the selected atoms; nullopt without a mask. The one
// place a mask becomes an index list.
inline std::optional<std::vector<std::uint64_t>> selection_of(const Mask& mask) {
    if (!mask) return std::nullopt;
    std::vector<std::uint64_t> selection;
    for (std::size_t i = 0; i < mask->size(); ++i)
        if ((*mask)[i]) selection.push_back(i);
    return selection;
}

}  // namespace nexel
