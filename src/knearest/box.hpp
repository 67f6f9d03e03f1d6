// The 3 x 3 x 3 bins around a bin gathered once into columns, so that every
// query of the bin starts from the same box without revisiting the mesh.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "knearest/axes.hpp"
#include "knearest/kernels/scan.hpp"
#include "knearest/walk.hpp"

namespace nexel {

// The points of the 3 x 3 x 3 bins around one bin, each moved by its image
// shift, in columns: every query of the bin reads the same box, so it is
// gathered once for all of them and then tested eight points a time with no
// run ends, shifts or bin bounds in between. Takes a mesh of at least three
// bins along every axis, so that each bin, and each point, is in the box
// once. The buffers keep their capacity from bin to bin. The threads' boxes
// lie side by side, each on lines of its own: a gather writes its box's
// count, which would otherwise share a line with the next box's columns,
// read by another thread at every query.
template <WalkMode M>
class alignas(64) NearBox {
public:
    // The box around bin b.
    void gather(const FrameView& v, const std::array<int32_t, 3>& b) {
        const Mesh& mesh = v.mesh;
        const int32_t* m = mesh.dims;
        const uint64_t* starts = mesh.starts.data();
        const std::size_t stride1 = static_cast<std::size_t>(m[0]);
        const std::size_t stride2 = stride1 * static_cast<std::size_t>(m[1]);
        struct Run {
            uint64_t begin, end;
            int32_t image[3];
        };
        Run runs[18];
        int count = 0;
        uint64_t total = 0;
        for (int32_t oc = -1; oc <= 1; ++oc) {
            const int32_t uc = b[2] + oc, tc = AxisEdges::floor_div(uc, m[2]);
            for (int32_t ob = -1; ob <= 1; ++ob) {
                const int32_t ub = b[1] + ob, tb = AxisEdges::floor_div(ub, m[1]);
                const std::size_t row = static_cast<std::size_t>(ub - tb * m[1]) * stride1 +
                                        static_cast<std::size_t>(uc - tc * m[2]) * stride2;
                // The row's three bins, split where they cross the cell's edge.
                for (int32_t oa = -1; oa <= 1;) {
                    const int32_t ua = b[0] + oa, ta = AxisEdges::floor_div(ua, m[0]);
                    const int32_t part = ua - ta * m[0];
                    const int32_t last = std::min<int32_t>(1, oa + (m[0] - 1 - part));
                    Run& r = runs[count++];
                    r.begin = starts[row + static_cast<std::size_t>(part)];
                    r.end = starts[row + static_cast<std::size_t>(part + last - oa) + 1];
                    r.image[0] = ta;
                    r.image[1] = tb;
                    r.image[2] = tc;
                    if (ob == 0 && oc == 0 && oa <= 0 && last >= 0)
                        center_ = total + (starts[row + static_cast<std::size_t>(b[0])] - r.begin);
                    total += r.end - r.begin;
                    oa = last + 1;
                }
            }
        }
        reserve(total);
        const double* __restrict cx = v.by_bin.x;
        const double* __restrict cy = v.by_bin.y;
        const double* __restrict cz = v.by_bin.z;
        const uint64_t* __restrict order = mesh.order.data();
        double* __restrict x = x_.data();
        double* __restrict y = y_.data();
        double* __restrict z = z_.data();
        uint32_t* __restrict index = index_.data();
        for (int r = 0; r < count; ++r) {
            const std::array<double, 3> S = walk_detail::image_shift<M>(v.cell, runs[r].image);
            const uint64_t begin = runs[r].begin, n = runs[r].end - begin;
            for (uint64_t p = 0; p < n; ++p) {
                x[p] = cx[begin + p] + S[0];
                y[p] = cy[begin + p] + S[1];
                z[p] = cz[begin + p] + S[2];
                index[p] = static_cast<uint32_t>(order[begin + p]);
            }
            x += n;
            y += n;
            z += n;
            index += n;
        }
        count_ = total;
    }

    // Room for boxes of up to `total` points, taken before any row is
    // written: gather then never allocates.
    void reserve(uint64_t total) {
        const std::size_t size = static_cast<std::size_t>(total + kBoxPad);
        if (x_.size() >= size) return;
        for (auto* column : {&x_, &y_, &z_, &d2_, &kept_d2_}) column->resize(size);
        index_.resize(size);
        kept_index_.resize(size);
    }

    BoxColumns columns() const { return BoxColumns{x_.data(), y_.data(), z_.data(), index_.data(), count_}; }
    BoxScratch scratch() { return BoxScratch{d2_.data(), kept_d2_.data(), kept_index_.data()}; }
    // The box entry of the first point of the box's own bin.
    uint64_t center() const { return center_; }

private:
    std::vector<double> x_, y_, z_, d2_, kept_d2_;
    std::vector<uint32_t> index_, kept_index_;
    uint64_t count_ = 0;
    uint64_t center_ = 0;
};

}  // namespace nexel
