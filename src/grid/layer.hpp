// The walk over one shell of bin offsets at a time, shared by the searches
// that widen their reach step by step.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>

namespace nexel {

// Calls visit(oa, ob, oc) for every bin offset of the box with radii `cur`
// that lies outside the box with radii `prev`, c outermost and a innermost,
// each ascending. Radii of -1 make the previous box empty.
template <class Visit>
void for_new_layer(const std::array<int32_t, 3>& prev, const std::array<int32_t, 3>& cur,
                   Visit&& visit) {
    for (int32_t oc = -cur[2]; oc <= cur[2]; ++oc) {
        const bool c_inside = std::abs(oc) <= prev[2];
        for (int32_t ob = -cur[1]; ob <= cur[1]; ++ob) {
            if (c_inside && std::abs(ob) <= prev[1]) {
                // Only the two caps along a lie outside the previous box.
                for (int32_t oa = -cur[0]; oa < -prev[0]; ++oa) visit(oa, ob, oc);
                for (int32_t oa = prev[0] + 1; oa <= cur[0]; ++oa) visit(oa, ob, oc);
            } else {
                for (int32_t oa = -cur[0]; oa <= cur[0]; ++oa) visit(oa, ob, oc);
            }
        }
    }
}

}  // namespace nexel
