// Brute-force cutoff pairs over periodic images: every selected atom against
// every selected atom in every image shift that can possibly reach, written
// plainly so that it shares nothing with the bin walk but the folding rule.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/cell.hpp"
#include "pairs/columns.hpp"

namespace oracle {

using Key = std::array<std::int64_t, 5>;  // i, j, S_a, S_b, S_c

inline Key key_of(const nexel::Pair& p) {
    return {static_cast<std::int64_t>(p.i), static_cast<std::int64_t>(p.j), p.S[0], p.S[1], p.S[2]};
}

inline bool kept_in_half(const Key& k) {
    if (k[0] != k[1]) return k[0] < k[1];
    for (int a = 2; a < 5; ++a)
        if (k[a] != 0) return k[a] < 0;
    return false;
}

// Pairs with dist2 < limit2; selected: empty means every atom.
inline std::map<Key, double> brute_pairs(const std::vector<double>& xyz, const lattix::Cell& cell,
                                         const std::vector<bool>& selected, double cutoff, double limit2,
                                         bool half) {
    const std::size_t n = xyz.size() / 3;
    std::vector<std::array<double, 3>> p(n), s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto f = nexel::fold(cell, &xyz[3 * i]);
        p[i] = {f.p[0], f.p[1], f.p[2]};
        s[i] = {f.s[0], f.s[1], f.s[2]};
    }
    std::map<Key, double> out;
    for (std::size_t i = 0; i < n; ++i) {
        if (!selected.empty() && !selected[i]) continue;
        for (std::size_t j = 0; j < n; ++j) {
            if (!selected.empty() && !selected[j]) continue;
            // Along each axis the distance is at least |ds + S| times the
            // width: shifts outside [floor(-r - ds), ceil(r - ds)] are too far.
            int lo[3], hi[3];
            for (int a = 0; a < 3; ++a) {
                const double r = cutoff / cell.widths[a], ds = s[j][a] - s[i][a];
                lo[a] = static_cast<int>(std::floor(-r - ds));
                hi[a] = static_cast<int>(std::ceil(r - ds));
            }
            for (int sa = lo[0]; sa <= hi[0]; ++sa)
            for (int sb = lo[1]; sb <= hi[1]; ++sb)
            for (int sc = lo[2]; sc <= hi[2]; ++sc) {
                if (i == j && sa == 0 && sb == 0 && sc == 0) continue;
                double d[3];
                for (int k = 0; k < 3; ++k)
                    d[k] = p[j][k] + sa * cell.H[0][k] + sb * cell.H[1][k] + sc * cell.H[2][k] - p[i][k];
                const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                if (!(d2 < limit2)) continue;
                const Key k{static_cast<std::int64_t>(i), static_cast<std::int64_t>(j), sa, sb, sc};
                if (!half || kept_in_half(k)) out[k] = d2;
            }
        }
    }
    return out;
}

inline std::string describe(const Key& k) {
    std::ostringstream s;
    s << "(" << k[0] << ", " << k[1] << ", [" << k[2] << " " << k[3] << " " << k[4] << "])";
    return s.str();
}

// The list must be exactly the oracle's set: nothing missing that is clearly
// inside, nothing extra that is clearly outside, no duplicate, every dist2
// equal to the oracle's within rounding and strictly below cutoff^2.
inline void expect_matches(const std::vector<nexel::Pair>& got, const std::vector<double>& xyz,
                           const lattix::Cell& cell, const std::vector<bool>& selected, double cutoff,
                           bool half, const std::string& label) {
    const double c2 = cutoff * cutoff;
    const double slack = 1e-9 * c2 + 1e-12;
    const auto loose = brute_pairs(xyz, cell, selected, cutoff, c2 + slack, half);
    std::map<Key, double> seen;
    int reported = 0;
    for (const auto& p : got) {
        const Key k = key_of(p);
        EXPECT_LT(p.dist2, c2) << label;
        if (!seen.emplace(k, p.dist2).second && reported++ < 5) ADD_FAILURE() << label << " duplicate " << describe(k);
        auto it = loose.find(k);
        if (it == loose.end()) {
            if (reported++ < 5) ADD_FAILURE() << label << " extra " << describe(k) << " d2 " << p.dist2;
        } else if (std::fabs(it->second - p.dist2) > slack && reported++ < 5) {
            ADD_FAILURE() << label << " dist2 " << p.dist2 << " vs " << it->second << " for " << describe(k);
        }
    }
    for (const auto& [k, d2] : loose)
        if (d2 < c2 - slack && !seen.count(k) && reported++ < 5)
            ADD_FAILURE() << label << " missing " << describe(k) << " d2 " << d2;
    EXPECT_EQ(reported, 0) << label << ": " << got.size() << " records, oracle " << loose.size();
}

}  // namespace oracle
