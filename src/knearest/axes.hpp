// The steps of a k-nearest walk along each axis, tabled once per frame so
// that a query's box costs no division.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid/mesh.hpp"

namespace nexel {

// One axis of a bin offset from the query's bin: the image number, the
// wrapped bin coordinate's share of the bin index, and the gap between the
// query and the image bin's slab along that axis (0 inside it).
struct AxisStep {
    int32_t image;
    std::size_t part;
    double gap;
};

// The slab edges u / m of the bins a walk reaches along each axis, worked
// out once per frame: a query then finds every step of its box without a
// division. Bins far outside the cell, and axes too long to be worth a
// table, are worked out as they come.
class AxisEdges {
public:
    // Offsets within this many bins of the cell's own are tabled.
    static constexpr int32_t kReach = 12;
    // Longer axes are not tabled: the table would outgrow the mesh's own
    // arrays for no gain.
    static constexpr int32_t kMaxTabled = 1 << 14;

    explicit AxisEdges(const Mesh& mesh) : m_{mesh.dims[0], mesh.dims[1], mesh.dims[2]},
                                           w_{mesh.widths[0], mesh.widths[1], mesh.widths[2]} {
        stride_[0] = 1;
        stride_[1] = static_cast<std::size_t>(m_[0]);
        stride_[2] = stride_[1] * static_cast<std::size_t>(m_[1]);
        for (int a = 0; a < 3; ++a) {
            if (m_[a] > kMaxTabled) continue;
            edges_[a].resize(static_cast<std::size_t>(m_[a]) + 2 * kReach + 2);
            for (int32_t u = -kReach; u <= m_[a] + kReach + 1; ++u)
                edges_[a][static_cast<std::size_t>(u + kReach)] = static_cast<double>(u) / m_[a];
        }
    }

    // The step of offset o along axis a from bin coordinate b, for a query at
    // fractional coordinate s.
    [[gnu::always_inline]] AxisStep operator()(int a, int32_t b, int32_t o, double s) const {
        const int32_t m = m_[a];
        const int32_t u = b + o;
        const int32_t t = (u >= 0 && u < m) ? 0 : floor_div(u, m);
        double lo, hi;
        if (u >= -kReach && u <= m + kReach && !edges_[a].empty()) {
            const double* e = edges_[a].data() + (u + kReach);
            lo = e[0];
            hi = e[1];
        } else {
            lo = static_cast<double>(u) / m;
            hi = static_cast<double>(u + 1) / m;
        }
        double g = 0;
        if (s < lo) g = (lo - s) * w_[a];
        else if (s > hi) g = (s - hi) * w_[a];
        return AxisStep{t, static_cast<std::size_t>(u - t * m) * stride_[a], g};
    }

    static int32_t floor_div(int32_t u, int32_t m) {
        const int32_t t = u / m;
        return (u % m != 0 && u < 0) ? t - 1 : t;
    }

private:
    int32_t m_[3];
    double w_[3];
    std::size_t stride_[3];
    std::vector<double> edges_[3];
};

}  // namespace nexel
