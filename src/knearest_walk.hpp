#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "lattix/cell.hpp"
#include "src/bins.hpp"
#include "src/bins_layer.hpp"
#include "src/kheap.hpp"
#include "src/ksorted.hpp"

namespace nexel {

// How an image shift is made from the reduced cell. The three give the same
// neighbours for the same lattice; the special forms skip work.
enum class WalkMode {
    Box,              // ortho: diagonal entries only
    LowerTriangular,  // tri: a along x, b in the xy plane
    General,          // full rows
};

// Everything a query walk reads, shared read-only by all queries of a frame.
struct FrameView {
    const Mesh& mesh;
    // wrapped positions in bin order: by_bin[p] = mesh.wrapped[mesh.order[p]],
    // so a bin's points are read from one contiguous run of memory.
    const std::array<double, 3>* by_bin;
    const lattix::Cell& cell;  // the reduced cell the mesh was built on
    int32_t max_reach;         // no axis is searched beyond this radius in bins
    uint64_t k;
};

namespace walk_detail {

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// How far past the previous query's worst kept distance (squared) the next
// query's first box takes in points: neighbouring queries see about the same
// density, and a miss only costs a second pass over the first box.
inline constexpr double kFirstCapMargin = 1.4;

inline int32_t floor_div(int32_t u, int32_t m) {
    const int32_t t = u / m;
    return (u % m != 0 && u < 0) ? t - 1 : t;
}

template <WalkMode M>
inline std::array<double, 3> image_shift(const lattix::Cell& c, const int32_t t[3]) {
    if (t[0] == 0 && t[1] == 0 && t[2] == 0) return {0, 0, 0};
    const auto& H = c.H;
    if constexpr (M == WalkMode::Box) {
        return {t[0] * H[0][0], t[1] * H[1][1], t[2] * H[2][2]};
    } else if constexpr (M == WalkMode::LowerTriangular) {
        return {t[0] * H[0][0] + t[1] * H[1][0] + t[2] * H[2][0], t[1] * H[1][1] + t[2] * H[2][1],
                t[2] * H[2][2]};
    } else {
        std::array<double, 3> S;
        for (int x = 0; x < 3; ++x) S[x] = t[0] * H[0][x] + t[1] * H[1][x] + t[2] * H[2][x];
        return S;
    }
}

// One axis of a bin offset from the query's bin: the image number, the
// wrapped bin coordinate's share of the bin index, and the gap between the
// query and the image bin's slab along that axis (0 inside it).
struct AxisStep {
    int32_t image;
    std::size_t part;
    double gap;
};

inline AxisStep axis_step(int32_t b, int32_t o, int32_t m, std::size_t stride, double s, double w) {
    const int32_t u = b + o;
    const int32_t t = (u >= 0 && u < m) ? 0 : floor_div(u, m);
    const double lo = static_cast<double>(u) / m;
    const double hi = static_cast<double>(u + 1) / m;
    double g = 0;
    if (s < lo) g = (lo - s) * w;
    else if (s > hi) g = (s - hi) * w;
    return AxisStep{t, static_cast<std::size_t>(u - t * m) * stride, g};
}

// A lower bound on the distance from the query to anything in an image bin:
// the widest of its slab gaps (a NaN gap is ignored), shrunk a little so that
// rounding never prunes a bin that matters.
inline double slab_bound(double ga, double gb, double gc) {
    double V = 0;
    for (double g : {ga, gb, gc})
        if (g > V) V = g;
    if (V == 0 || std::isinf(V)) return 0;
    const double B = (V - 1e-8 * V) - 1e-12;
    return B > 0 ? B : 0;
}

// The square of a lower bound on the distance from the query to anything in
// an image bin, from its slab gaps. The slabs of a box meet at right angles,
// so there the gaps add in squares, which prunes far more bins than the
// widest gap alone; the margins keep it below the square of slab_bound's
// shrunk distance (B^2 >= s2 (1 - 2e-8)(1 - 1e-12) - 1e-12). Gaps here are
// finite: the walk that uses it has ruled NaN out.
template <WalkMode M>
inline double bin_bound2(double ga, double gb, double gc) {
    if constexpr (M == WalkMode::Box) {
        return (ga * ga + gb * gb + gc * gc) * (1 - 3e-8) - 1e-12;
    } else {
        const double B = slab_bound(ga, gb, gc);
        return B * B;
    }
}

// The steps of the offsets the box has reached, per axis, so that each offset
// is worked out once per query rather than once per bin it takes part in.
// Offsets beyond the table are worked out per bin.
class AxisSteps {
public:
    static constexpr int32_t kReach = 12;

    AxisSteps(const std::array<int32_t, 3>& b, const std::array<double, 3>& s, const int32_t m[3],
              const double w[3])
        : b_(b), s_(s), m_(m), w_(w), stride_{1, static_cast<std::size_t>(m[0]),
                                              static_cast<std::size_t>(m[0]) * static_cast<std::size_t>(m[1])} {}

    void reach(const std::array<int32_t, 3>& r) {
        for (int a = 0; a < 3; ++a) {
            const int32_t want = std::min(r[a], kReach);
            for (int32_t o = ready_[a] + 1; o <= want; ++o) {
                table_[a][kReach + o] = compute(a, o);
                table_[a][kReach - o] = compute(a, -o);
            }
            if (ready_[a] < 0 && want >= 0) table_[a][kReach] = compute(a, 0);
            ready_[a] = std::max(ready_[a], want);
        }
    }

    AxisStep operator()(int a, int32_t o) const {
        return o >= -kReach && o <= kReach ? table_[a][kReach + o] : compute(a, o);
    }

private:
    AxisStep compute(int a, int32_t o) const { return axis_step(b_[a], o, m_[a], stride_[a], s_[a], w_[a]); }

    std::array<int32_t, 3> b_;
    std::array<double, 3> s_;
    const int32_t* m_;
    const double* w_;
    std::size_t stride_[3];
    int32_t ready_[3] = {-1, -1, -1};
    AxisStep table_[3][2 * kReach + 1];
};

// Distance from the query to the nearer face of the box along one axis,
// squared; 0 when it is not a finite positive number.
inline double face_gap2(double s, int32_t b, int32_t r, int32_t m, double w) {
    const double below = (s - static_cast<double>(b - r) / m) * w;
    const double above = (static_cast<double>(b + r + 1) / m - s) * w;
    const double d = std::min(below, above);
    return (std::isfinite(d) && d > 0) ? d * d : 0;
}

// The rows (b, c offsets) of the first box of a walk, nearest first: the
// query's own row, then the rows across a face, then across an edge. Met in
// this order, the candidates that stay come early and fewer are taken in
// only to be dropped again.
inline constexpr int8_t kFirstRowsNearFirst[9][2] = {
    {0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1},
};

}  // namespace walk_detail

// The k nearest other binned points of binned point i, written best first
// into out_row (and out_d2_row when not null). Walks boxes of bins around the
// query's bin, growing each axis by one layer while a nearer point could
// still lie beyond that axis's faces.
//
// Set is the candidate set (KHeap, or KSorted for k <= 16). With AnyOrder the
// first box is met nearest bins first and every layer is pruned with the
// tightest bound the cell allows: the set after each layer, and so every
// decision of the walk, is then the same, but only because the candidate
// order is total; a NaN distance would make what the set keeps depend on the
// order of the offers.
//
// first_cap (AnyOrder only) is a guess at the worst distance the query will
// keep, carried from one query to the next: the first box takes in only
// points within it, which spares most of the candidates that would be
// dropped again. If fewer than k points are within it, the first box is met
// again without it; either way the set after the first box is its k best.
// On return it holds the next query's guess.
template <WalkMode M, class Set, bool AnyOrder>
void walk_source(const FrameView& v, uint64_t i, int32_t* out_row, double* out_d2_row, double& first_cap) {
    using namespace walk_detail;
    const Mesh& mesh = v.mesh;
    const lattix::Cell& cell = v.cell;
    const int32_t* m = mesh.dims;
    const double* w = mesh.widths;
    const int32_t mr = v.max_reach;
    const uint64_t* starts = mesh.starts.data();
    const uint64_t* order = mesh.order.data();
    const std::array<double, 3>* by_bin = v.by_bin;

    Set heap(v.k);
    const std::array<int32_t, 3> b = mesh.bin_of[i];
    const std::array<double, 3> s = mesh.frac[i];
    const std::array<double, 3> q = mesh.wrapped[i];
    std::array<int32_t, 3> r = {1, 1, 1};
    std::array<int32_t, 3> prev = {-1, -1, -1};
    bool pruning = false;
    // Points beyond it are not taken in while the set has room.
    double cap = kInfinity;

    AxisSteps steps(b, s, m, w);
    // While the box is no wider than the mesh along every axis, each bin
    // appears once in it, so every point is met at most once.
    bool met_once = true;

    auto scan = [&](uint64_t begin, uint64_t end, const AxisStep& xa, const AxisStep& xb,
                    const AxisStep& xc) __attribute__((always_inline)) {
        const int32_t t[3] = {xa.image, xb.image, xc.image};
        const std::array<double, 3> S = image_shift<M>(cell, t);
        // Most points of the outer layers fail the test against the worst
        // held distance (or the cap while the set has room), before their
        // index is read; a NaN passes on to the set's own rules.
        double worst = heap.full() ? heap.worst_d2() : cap;
        for (uint64_t p = begin; p < end; ++p) {
            const std::array<double, 3>& pj = by_bin[p];
            const double dx = (pj[0] + S[0]) - q[0];
            const double dy = (pj[1] + S[1]) - q[1];
            const double dz = (pj[2] + S[2]) - q[2];
            const double d2 = (dx * dx + dy * dy) + dz * dz;
            if (d2 > worst) continue;
            const uint64_t j = order[p];
            if (j == i) continue;
            if (met_once) heap.push_new(j, d2);
            else heap.push(j, d2);
            worst = heap.full() ? heap.worst_d2() : cap;
        }
    };

    // The plain walk: pruning is off in the first box, and in a box mesh
    // never applies to a bin of one point.
    auto visit = [&](int32_t oa, int32_t ob, int32_t oc) {
        const AxisStep xa = steps(0, oa), xb = steps(1, ob), xc = steps(2, oc);
        const std::size_t bin = xa.part + xb.part + xc.part;
        const uint64_t begin = starts[bin], end = starts[bin + 1];
        if (begin == end) return;
        const bool prunable = M != WalkMode::Box || end - begin >= 2;
        if (pruning && prunable && heap.full()) {
            const double B = slab_bound(xa.gap, xb.gap, xc.gap);
            if (heap.worst_d2() <= B * B) return;
        }
        scan(begin, end, xa, xb, xc);
    };

    // The walk in any order prunes every bin it can, before it reads where
    // the bin's points are.
    auto prunes = [&](double ga, double gb, double gc) __attribute__((always_inline)) {
        return heap.full() && heap.worst_d2() <= bin_bound2<M>(ga, gb, gc);
    };
    // The bins oa = lo ... hi of one row lie next to each other in memory, and
    // so do their points, except where the row crosses the cell's edge: each
    // stretch of one image number is scanned as one run. Bins at either end
    // that cannot hold a better point are left out first.
    auto visit_row = [&](int32_t lo, int32_t hi, const AxisStep& xb, const AxisStep& xc) {
        while (lo <= hi && prunes(steps(0, lo).gap, xb.gap, xc.gap)) ++lo;
        while (hi > lo && prunes(steps(0, hi).gap, xb.gap, xc.gap)) --hi;
        const std::size_t row = xb.part + xc.part;
        while (lo <= hi) {
            const AxisStep first = steps(0, lo);
            const int32_t last = std::min<int32_t>(hi, lo + (m[0] - 1 - static_cast<int32_t>(first.part)));
            const uint64_t begin = starts[row + first.part];
            const uint64_t end = starts[row + first.part + static_cast<std::size_t>(last - lo) + 1];
            if (begin != end) scan(begin, end, first, xb, xc);
            lo = last + 1;
        }
    };
    // The bins of the box with radii r outside the box with radii prev;
    // planes and rows that lie wholly beyond the worst candidate are skipped
    // at once.
    auto new_layer_any = [&] {
        for (int32_t oc = -r[2]; oc <= r[2]; ++oc) {
            const AxisStep xc = steps(2, oc);
            if (prunes(0, 0, xc.gap)) continue;
            const bool c_inside = std::abs(oc) <= prev[2];
            for (int32_t ob = -r[1]; ob <= r[1]; ++ob) {
                const AxisStep xb = steps(1, ob);
                if (prunes(0, xb.gap, xc.gap)) continue;
                if (c_inside && std::abs(ob) <= prev[1]) {
                    visit_row(-r[0], -prev[0] - 1, xb, xc);
                    visit_row(prev[0] + 1, r[0], xb, xc);
                } else {
                    visit_row(-r[0], r[0], xb, xc);
                }
            }
        }
    };

    for (;;) {
        steps.reach(r);
        for (int a = 0; a < 3; ++a) met_once = met_once && 2 * static_cast<int64_t>(r[a]) + 1 <= m[a];
        if constexpr (AnyOrder) {
            if (prev[0] < 0) {
                auto first_box = [&] {
                    for (const auto& o : kFirstRowsNearFirst) {
                        const AxisStep xb = steps(1, o[0]), xc = steps(2, o[1]);
                        if (!prunes(0, xb.gap, xc.gap)) visit_row(-1, 1, xb, xc);
                    }
                };
                cap = first_cap;
                first_box();
                if (!heap.full() && cap < kInfinity) {
                    heap.clear();
                    cap = kInfinity;
                    first_box();
                }
                cap = kInfinity;
            } else {
                new_layer_any();
            }
        } else {
            for_new_layer(prev, r, visit);
        }
        prev = r;
        if (!heap.full()) {
            if (r[0] >= mr && r[1] >= mr && r[2] >= mr) break;
            for (int a = 0; a < 3; ++a)
                if (r[a] < mr) ++r[a];
            pruning = true;
            continue;
        }
        const double W = heap.worst_d2();
        double gap2[3];
        for (int a = 0; a < 3; ++a) gap2[a] = face_gap2(s[a], b[a], r[a], m[a], w[a]);
        if (std::min({gap2[0], gap2[1], gap2[2]}) >= W) break;
        bool raised = false;
        for (int a = 0; a < 3; ++a) {
            if (r[a] < mr && gap2[a] < W) {
                ++r[a];
                raised = true;
            }
        }
        if (!raised) break;
        pruning = true;
    }
    if constexpr (AnyOrder) first_cap = heap.full() ? heap.worst_d2() * kFirstCapMargin : kInfinity;
    heap.write_sorted(out_row, out_d2_row);
}

}  // namespace nexel
