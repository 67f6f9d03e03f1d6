// The stencil of bin offsets, shell by shell, that the device k-nearest
// search walks.

#include <algorithm>
#include <cstdlib>

#include "gpu/knearest.hpp"

namespace nexel::gpu {

void buildStencil(int reach, std::vector<int>& sdx, std::vector<int>& sdy,
                  std::vector<int>& sdz, std::vector<int>& reachOff) {
    sdx.clear();
    sdy.clear();
    sdz.clear();
    // reach + 2 entries: reachOff[r] is where shell r starts in sdx/sdy/sdz, and the last entry is
    // the total. reachOff[0] stays 0.
    reachOff.assign(static_cast<std::size_t>(reach) + 2, 0);
    for (int r = 1; r <= reach; ++r) {
        reachOff[r] = static_cast<int>(sdx.size());
        for (int dx = -r; dx <= r; ++dx)
            for (int dy = -r; dy <= r; ++dy)
                for (int dz = -r; dz <= r; ++dz) {
                    // Shell 1 keeps the whole 3x3x3 cube, (0, 0, 0) included. Later shells keep
                    // only offsets whose largest component is r, so r = 2 adds 125 - 27 = 98.
                    if (r > 1 && std::max({std::abs(dx), std::abs(dy), std::abs(dz)}) != r) continue;
                    sdx.push_back(dx);
                    sdy.push_back(dy);
                    sdz.push_back(dz);
                }
    }
    reachOff[static_cast<std::size_t>(reach) + 1] = static_cast<int>(sdx.size());
}

}  // namespace nexel::gpu
