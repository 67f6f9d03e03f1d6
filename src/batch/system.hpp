// What every batch path asks of one system alone: the options of its search
// and the check that a system with no atom still gets.
#pragma once

#include <cmath>
#include <optional>

#include "batch/batch.hpp"
#include "core/error.hpp"
#include "core/options.hpp"

namespace nexel {

// A batch takes no mask nor hint, and its shifts refer to the positions as
// given, as the searches with periodicity per axis report them.
inline SearchOptions options_of(const BatchSystem& sys, bool half) {
    SearchOptions o;
    o.half = half;
    o.pbc = sys.pbc;
    o.shifts = ShiftsOf::Given;
    return o;
}

// A system with no atom has no record, but its cutoff is checked as a
// single call would check it: BadCutoff, or nothing.
inline std::optional<Error> empty_system_error(const BatchSystem& sys) {
    if (!std::isfinite(sys.cutoff) || !(sys.cutoff > 0)) return Error::BadCutoff;
    return std::nullopt;
}

}  // namespace nexel
