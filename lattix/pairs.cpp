// Sorting and deduplication of index pairs for lx_reduce_pairs.

#include "lattix/pairs.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace lattix {

// Every pair is copied into `kept` before anything is written, so `out` may alias `pairs` without
// later reads seeing earlier writes.
std::size_t reduce_pairs(std::span<const IndexPair> pairs, std::span<IndexPair> out) {
    std::vector<std::pair<std::int32_t, std::int32_t>> kept;
    kept.reserve(pairs.size());
    for (const auto& p : pairs)
        if (p[0] != p[1]) kept.emplace_back(p[0], p[1]);
    std::sort(kept.begin(), kept.end());
    // std::unique collapses only adjacent repeats, which the sort has made adjacent: (2,1), (0,3),
    // (2,1) becomes (0,3), (2,1) and the call returns 2.
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        out[k][0] = kept[k].first;
        out[k][1] = kept[k].second;
    }
    return kept.size();
}

}  // namespace lattix
