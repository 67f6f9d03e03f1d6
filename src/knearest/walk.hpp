// The walk of one query outwards through shells of bins, keeping its k best
// until no unvisited bin can hold a nearer point.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "lattix/cell.hpp"
#include "grid/mesh.hpp"
#include "grid/reach.hpp"
#include "grid/layer.hpp"
#include "knearest/kheap.hpp"
#include "knearest/axes.hpp"
#include "knearest/kernels/scan.hpp"
#include "knearest/ksorted.hpp"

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
    // wrapped positions in bin order: column p holds mesh.wrapped[mesh.order[p]],
    // so a bin's points are read from one contiguous run of memory.
    BinColumns by_bin;
    const AxisEdges& edges;
    const lattix::Cell& cell;  // the reduced cell the mesh was built on
    int32_t max_reach;         // no axis is searched beyond this radius in bins
    uint64_t k;
    NearScanKernel kernel;     // nullptr: the scalar test
    KSorted::VectorInsert sorted_insert;  // nullptr: KSorted's own
    BoxSelectKernel box_select;
};

namespace walk_detail {

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// How far past the previous query's worst kept distance (squared) the next
// query's first box takes in points: neighbouring queries see about the same
// density, and a miss only costs a second pass over the first box.
inline constexpr double kFirstCapMargin = 1.4;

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

// A lower bound on the distance from the query to anything in an image bin:
// the widest of its slab gaps (a NaN gap is ignored), shrunk a little so that
// rounding never prunes a bin that matters.
inline double slab_bound(double ga, double gb, double gc) {
    double V = 0;
    for (double g : {ga, gb, gc})
        if (g > V) V = g;
    return conservative_gap(V);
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

// What the walk of one query holds, and what both walks below do with it:
// the k nearest other binned points of binned point i are sought in boxes of
// bins around the query's bin, each axis grown by one layer while a nearer
// point could still lie beyond that axis's faces. Set is the candidate set
// (KHeap, or KSorted for k <= 16). Walker, the walk built on it, gives each
// walk its own copy of the scans, so that the compiler inlines them into
// that walk's loops for that walk alone: one copy shared by both walks is
// inlined into neither as well.
template <WalkMode M, class Set, class Walker>
class QueryWalkState {
public:
    QueryWalkState(const QueryWalkState&) = delete;
    QueryWalkState& operator=(const QueryWalkState&) = delete;

    // The whole row: the held candidates best first, then -1 and the quiet
    // NaN in the slots no point filled.
    void write(int32_t* out_row, double* out_d2_row) const {
        set_.write_sorted(out_row, out_d2_row);
        for (uint64_t r = set_.size(); r < v_.k; ++r) {
            out_row[r] = -1;
            if (out_d2_row) out_d2_row[r] = std::numeric_limits<double>::quiet_NaN();
        }
    }

protected:
    // room, for KHeap, is the calling thread's (see KHeapRoom). The query's
    // bin, fractional and wrapped position come from a caller that holds
    // them already: in atom order they would be a cache miss each.
    QueryWalkState(const FrameView& v, uint64_t i, const std::array<int32_t, 3>& bin,
                   const std::array<double, 3>& frac, const std::array<double, 3>& wrapped, KHeapRoom* room)
        : v_(v), i_(i), set_(make_set(v, room)), b_(bin), s_(frac), q_(wrapped) {
        make_near_steps();
    }

    static Set make_set(const FrameView& v, KHeapRoom* room) {
        if constexpr (std::is_same_v<Set, KSorted>) return KSorted(v.k, v.sorted_insert);
        else return Set(v.k, room);
    }

    // Steps within one bin of the query's are read from near_, made once.
    [[gnu::always_inline]] AxisStep step(int a, int32_t o) const {
        if (o >= -1 && o <= 1) return near_[a][o + 1];
        return v_.edges(a, b_[a], o, s_[a]);
    }

    void make_near_steps() {
        for (int a = 0; a < 3; ++a)
            for (int32_t o = -1; o <= 1; ++o) near_[a][o + 1] = v_.edges(a, b_[a], o, s_[a]);
    }

    // Before each layer: whether the box is still no wider than the mesh.
    void note_box_width() {
        for (int a = 0; a < 3; ++a)
            met_once_ = met_once_ && 2 * static_cast<int64_t>(r_[a]) + 1 <= v_.mesh.dims[a];
    }

    // Points beyond it are not taken in: the worst held while the set is
    // full, else the cap.
    double bound() const { return set_.full() ? set_.worst_d2() : cap_; }

    void offer(uint64_t p, double d2) {
        const uint64_t j = v_.mesh.order[p];
        if (j == i_) return;
        if (met_once_) set_.push_new(j, d2);
        else set_.push(j, d2);
    }

    // The points [begin, end) of one image of a run of bins. Most points of
    // the outer layers fail the test against the bound before their index is
    // read; a NaN passes on to the set's own rules. The bound only falls as
    // points are taken in, so a vector kernel may test a chunk against the
    // bound at its start and leave the final word to the same test here.
    void scan(uint64_t begin, uint64_t end, const AxisStep& xa, const AxisStep& xb, const AxisStep& xc) {
        const int32_t t[3] = {xa.image, xb.image, xc.image};
        const std::array<double, 3> S = walk_detail::image_shift<M>(v_.cell, t);
        if (v_.kernel) {
            scan_with_kernel(begin, end, S);
            return;
        }
        const BinColumns& c = v_.by_bin;
        double worst = bound();
        for (uint64_t p = begin; p < end; ++p) {
            const double dx = (c.x[p] + S[0]) - q_[0];
            const double dy = (c.y[p] + S[1]) - q_[1];
            const double dz = (c.z[p] + S[2]) - q_[2];
            const double d2 = (dx * dx + dy * dy) + dz * dz;
            if (d2 > worst) continue;
            offer(p, d2);
            worst = bound();
        }
    }

    void scan_with_kernel(uint64_t begin, uint64_t end, const std::array<double, 3>& S) {
        uint32_t offset[kNearScanChunk];
        double d2[kNearScanChunk];
        for (uint64_t from = begin; from < end; from += kNearScanChunk) {
            const uint64_t to = std::min(end, from + kNearScanChunk);
            double worst = bound();
            const uint32_t kept = v_.kernel(v_.by_bin, from, to, S.data(), q_.data(), worst, offset, d2);
            for (uint32_t e = 0; e < kept; ++e) {
                if (d2[e] > worst) continue;
                offer(from + offset[e], d2[e]);
                worst = bound();
            }
        }
    }

    // Widens the box after a layer: every axis while the set is not full,
    // else the axes whose faces are nearer than the worst held point. False
    // when the walk is done.
    bool grow() {
        const int32_t mr = v_.max_reach;
        if (!set_.full()) {
            if (r_[0] >= mr && r_[1] >= mr && r_[2] >= mr) return false;
            for (int a = 0; a < 3; ++a)
                if (r_[a] < mr) ++r_[a];
            return true;
        }
        const double W = set_.worst_d2();
        double gap2[3];
        for (int a = 0; a < 3; ++a)
            gap2[a] = walk_detail::face_gap2(s_[a], b_[a], r_[a], v_.mesh.dims[a], v_.mesh.widths[a]);
        if (std::min({gap2[0], gap2[1], gap2[2]}) >= W) return false;
        bool raised = false;
        for (int a = 0; a < 3; ++a) {
            if (r_[a] < mr && gap2[a] < W) {
                ++r_[a];
                raised = true;
            }
        }
        return raised;
    }

    const FrameView& v_;
    const uint64_t i_;
    Set set_;
    const std::array<int32_t, 3> b_;
    const std::array<double, 3> s_;
    const std::array<double, 3> q_;
    std::array<int32_t, 3> r_ = {1, 1, 1};
    std::array<int32_t, 3> prev_ = {-1, -1, -1};
    double cap_ = walk_detail::kInfinity;
    // While the box is no wider than the mesh along every axis, each bin
    // appears once in it, so every point is met at most once.
    bool met_once_ = true;
    AxisStep near_[3][3];
};

// The walk whose candidate order matters: the layers are met in the plain
// order of for_new_layer and a bin is pruned by its widest slab gap only.
// It is the walk for a frame where a distance may be NaN: what a set keeps
// then depends on the order of the offers.
template <WalkMode M, class Set>
class PlainWalk : public QueryWalkState<M, Set, PlainWalk<M, Set>> {
    using State = QueryWalkState<M, Set, PlainWalk<M, Set>>;
    using State::b_, State::prev_, State::r_, State::set_, State::v_;
    using State::grow, State::note_box_width, State::scan, State::step;

public:
    PlainWalk(const FrameView& v, uint64_t i, KHeapRoom* room = nullptr)
        : State(v, i, v.mesh.bin_of[i], v.mesh.frac[i], v.mesh.wrapped[i], room) {}

    void run() {
        for (;;) {
            note_box_width();
            for_new_layer(prev_, r_, [this](int32_t oa, int32_t ob, int32_t oc) { visit_bin(oa, ob, oc); });
            prev_ = r_;
            if (!grow()) break;
            pruning_ = true;
        }
    }

private:
    // Pruning is off in the first box, and in a box mesh never applies to a
    // bin of one point.
    void visit_bin(int32_t oa, int32_t ob, int32_t oc) {
        const AxisStep xa = step(0, oa), xb = step(1, ob), xc = step(2, oc);
        const std::size_t bin = xa.part + xb.part + xc.part;
        const uint64_t begin = v_.mesh.starts[bin], end = v_.mesh.starts[bin + 1];
        if (begin == end) return;
        const bool prunable = M != WalkMode::Box || end - begin >= 2;
        if (pruning_ && prunable && set_.full()) {
            const double B = walk_detail::slab_bound(xa.gap, xb.gap, xc.gap);
            if (set_.worst_d2() <= B * B) return;
        }
        scan(begin, end, xa, xb, xc);
    }

    bool pruning_ = false;
};

// The walk that orders its bins to prune more, for frames where every
// distance is a number: the first box is met nearest rows first, within a
// cap carried from the previous query, and every layer is pruned with the
// tightest bound the cell allows. It may meet the candidates in any order:
// the candidate order is total, so the set after each layer, and so every
// decision of the walk, is the same whatever that order.
template <WalkMode M, class Set>
class OrderedWalk : public QueryWalkState<M, Set, OrderedWalk<M, Set>> {
    using State = QueryWalkState<M, Set, OrderedWalk<M, Set>>;
    using State::cap_, State::prev_, State::r_, State::set_, State::v_;
    using State::grow, State::note_box_width, State::scan, State::step;

public:
    // room, for KHeap, is the calling thread's (see KHeapRoom).
    OrderedWalk(const FrameView& v, uint64_t i, KHeapRoom* room = nullptr)
        : State(v, i, v.mesh.bin_of[i], v.mesh.frac[i], v.mesh.wrapped[i], room) {}
    // The same walk for a caller that holds the query's bin, fractional and
    // wrapped position already.
    OrderedWalk(const FrameView& v, uint64_t i, const std::array<int32_t, 3>& bin, const std::array<double, 3>& frac,
                const std::array<double, 3>& wrapped, KHeapRoom* room = nullptr)
        : State(v, i, bin, frac, wrapped, room) {}

    // first_cap is a guess at the worst distance the query will keep,
    // carried from one query to the next: the first box takes in only points
    // within it, which spares most of the candidates that would be dropped
    // again. If fewer than k points are within it, the first box is met
    // again without it; either way the set after the first box is its k
    // best. On return it holds the next query's guess.
    void run(double& first_cap) {
        for (;;) {
            note_box_width();
            if (prev_[0] < 0) first_box(first_cap);
            else layer_any();
            prev_ = r_;
            if (!grow()) break;
        }
        first_cap = next_cap();
    }

    // The walk after its first box, when that box was searched elsewhere:
    // the set starts from the box's best (count of them, best first) and
    // the walk goes on from there as run would. On return first_cap holds
    // the next query's guess, as run leaves it.
    void resume(const double* d2, const uint32_t* index, uint32_t count, double& first_cap) {
        static_assert(std::is_same_v<Set, KSorted>);
        set_.assign(d2, index, count);
        prev_ = r_;
        while (grow()) {
            note_box_width();
            layer_any();
            prev_ = r_;
        }
        first_cap = next_cap();
    }

private:
    double next_cap() const {
        return set_.full() ? set_.worst_d2() * walk_detail::kFirstCapMargin : walk_detail::kInfinity;
    }

    // Every bin it can is pruned before where its points lie is read.
    bool prunes(double ga, double gb, double gc) const {
        return set_.full() && set_.worst_d2() <= walk_detail::bin_bound2<M>(ga, gb, gc);
    }

    // The bins oa = lo ... hi of one row lie next to each other in memory, and
    // so do their points, except where the row crosses the cell's edge: each
    // stretch of one image number is scanned as one run. Bins at either end
    // that cannot hold a better point are left out first.
    void visit_row(int32_t lo, int32_t hi, const AxisStep& xb, const AxisStep& xc) {
        while (lo <= hi && prunes(step(0, lo).gap, xb.gap, xc.gap)) ++lo;
        while (hi > lo && prunes(step(0, hi).gap, xb.gap, xc.gap)) --hi;
        const int32_t m0 = v_.mesh.dims[0];
        const uint64_t* starts = v_.mesh.starts.data();
        const std::size_t row = xb.part + xc.part;
        while (lo <= hi) {
            const AxisStep first = step(0, lo);
            const int32_t last = std::min<int32_t>(hi, lo + (m0 - 1 - static_cast<int32_t>(first.part)));
            const uint64_t begin = starts[row + first.part];
            const uint64_t end = starts[row + first.part + static_cast<std::size_t>(last - lo) + 1];
            if (begin != end) scan(begin, end, first, xb, xc);
            lo = last + 1;
        }
    }

    // The 3x3x3 box, rows nearest first, within the carried cap; met again
    // without it when the cap let fewer than k points in.
    void first_box(double first_cap) {
        auto rows = [this] {
            for (const auto& o : walk_detail::kFirstRowsNearFirst) {
                const AxisStep xb = step(1, o[0]), xc = step(2, o[1]);
                if (!prunes(0, xb.gap, xc.gap)) visit_row(-1, 1, xb, xc);
            }
        };
        cap_ = first_cap;
        rows();
        if (!set_.full() && cap_ < walk_detail::kInfinity) {
            set_.clear();
            cap_ = walk_detail::kInfinity;
            rows();
        }
        cap_ = walk_detail::kInfinity;
    }

    // The bins of the box with radii r outside the box with radii prev;
    // planes and rows that lie wholly beyond the worst candidate are skipped
    // at once.
    void layer_any() {
        for (int32_t oc = -r_[2]; oc <= r_[2]; ++oc) {
            const AxisStep xc = step(2, oc);
            if (prunes(0, 0, xc.gap)) continue;
            const bool c_inside = std::abs(oc) <= prev_[2];
            for (int32_t ob = -r_[1]; ob <= r_[1]; ++ob) {
                const AxisStep xb = step(1, ob);
                if (prunes(0, xb.gap, xc.gap)) continue;
                if (c_inside && std::abs(ob) <= prev_[1]) {
                    visit_row(-r_[0], -prev_[0] - 1, xb, xc);
                    visit_row(prev_[0] + 1, r_[0], xb, xc);
                } else {
                    visit_row(-r_[0], r_[0], xb, xc);
                }
            }
        }
    }
};

// The k nearest other binned points of binned point i, written best first
// into the whole of out_row (and out_d2_row when not null): the ordered walk
// with AnyOrder, the plain walk without.
template <WalkMode M, class Set, bool AnyOrder>
void walk_source(const FrameView& v, uint64_t i, int32_t* out_row, double* out_d2_row, double& first_cap,
                 KHeapRoom* room) {
    if constexpr (AnyOrder) {
        OrderedWalk<M, Set> walk(v, i, room);
        walk.run(first_cap);
        walk.write(out_row, out_d2_row);
    } else {
        PlainWalk<M, Set> walk(v, i, room);
        walk.run();
        walk.write(out_row, out_d2_row);
    }
}

}  // namespace nexel
