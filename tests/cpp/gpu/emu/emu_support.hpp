// Helpers of the GPU tests that run on the host emulation of CUDA: device
// arrays through the nx_gpu_ interface, random frames, and a brute-force
// minimum-image oracle written plainly here.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "emu_control.h"
#include "gpu/capi.h"

namespace gpu_test {

inline std::string lastError() {
    const char* e = nx_gpu_last_error();
    return e ? e : "<none>";
}

// Owns one device allocation of count elements of T, made through nx_gpu_alloc and released by
// nx_gpu_free in the destructor. Copying is deleted, so each buffer has a single owner. Allocation
// and copy failures are recorded as non-fatal test failures rather than thrown, so a test keeps
// running past them.
template <class T>
class DeviceArray {
public:
    // The element count is fixed here. download always reads count_ elements, whether or not they
    // were written.
    explicit DeviceArray(std::size_t count) : count_(count) {
        void* p = nullptr;
        EXPECT_EQ(nx_gpu_alloc(&p, count * sizeof(T)), 0) << lastError();
        p_ = static_cast<T*>(p);
    }
    // The delegating constructor allocates host.size() elements first, then copies the vector
    // over.
    explicit DeviceArray(const std::vector<T>& host) : DeviceArray(host.size()) { upload(host); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
    ~DeviceArray() { nx_gpu_free(p_); }

    T* get() const { return p_; }
    std::size_t size() const { return count_; }
    // Copies host.size() elements, not count_, so a shorter vector fills only the front of the
    // array. Direction 1 is the one used for host-to-device copies here, and 2 in download for
    // device-to-host.
    void upload(const std::vector<T>& host) {
        EXPECT_EQ(nx_gpu_memcpy(p_, host.data(), host.size() * sizeof(T), 1), 0) << lastError();
    }
    std::vector<T> download() const {
        std::vector<T> host(count_);
        EXPECT_EQ(nx_gpu_memcpy(host.data(), p_, count_ * sizeof(T), 2), 0) << lastError();
        return host;
    }

private:
    T* p_ = nullptr;
    std::size_t count_;
};

// Holds one search workspace for a test scope and frees it on destruction. The member initializer
// creates it before the constructor body checks that it is non-null.
struct WorkspaceHandle {
    void* ws = nx_gpu_workspace_new();
    WorkspaceHandle() { EXPECT_NE(ws, nullptr) << lastError(); }
    WorkspaceHandle(const WorkspaceHandle&) = delete;
    WorkspaceHandle& operator=(const WorkspaceHandle&) = delete;
    ~WorkspaceHandle() { nx_gpu_workspace_free(ws); }
};

// 12 values: rows a, b, c, then the origin.
struct TestCell {
    const char* name;
    // Nine values for the cell vectors a, b and c as rows, then three for the origin. minimumImage
    // reads only the first nine; the origin matters only in randomFrames.
    double v[12];
};

// Positions spread a little beyond the cell, so that folding matters.
inline std::vector<double> randomFrames(const TestCell& cell, std::size_t n, std::size_t frames,
                                        unsigned seed) {
    // A fixed seed gives the same frames on every run. Each point is drawn in fractional
    // coordinates in [-0.3, 1.3) and mapped as s0·a + s1·b + s2·c + origin. In the cube of side
    // 10, s = (1.2, 0, 0.5) gives (12, 0, 5), outside the cell along a.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-0.3, 1.3);
    std::vector<double> xyz(3 * n * frames);
    for (std::size_t p = 0; p < n * frames; ++p) {
        const double s[3] = {u(rng), u(rng), u(rng)};
        for (int c = 0; c < 3; ++c)
            xyz[3 * p + c] = s[0] * cell.v[c] + s[1] * cell.v[3 + c] + s[2] * cell.v[6 + c] + cell.v[9 + c];
    }
    return xyz;
}

// One oracle entry: the squared minimum-image distance and the neighbour's index within its frame.
struct Neighbour {
    double d2;
    int j;
};

// Smallest squared distance between r_i and any periodic image of r_j: fold
// the difference to the nearest fractional image, then try every image that
// could be as close, found from the face-to-face widths.
inline double minimumImage(const double H[9], const double d[3]) {
    const double* a = H;
    const double* b = H + 3;
    const double* c = H + 6;
    auto cross = [](const double* x, const double* y, double* out) {
        out[0] = x[1] * y[2] - x[2] * y[1];
        out[1] = x[2] * y[0] - x[0] * y[2];
        out[2] = x[0] * y[1] - x[1] * y[0];
    };
    double bc[3], ca[3], ab[3];
    cross(b, c, bc);
    cross(c, a, ca);
    cross(a, b, ab);
    // det is a·(b×c), the signed cell volume. It is negative for a left-handed cell; dividing by
    // it keeps s consistent, and fabs removes the sign for the widths.
    const double det = a[0] * bc[0] + a[1] * bc[1] + a[2] * bc[2];
    double s[3], width[3];
    const double* duals[3] = {bc, ca, ab};
    for (int k = 0; k < 3; ++k) {
        // s[k] is the fractional coordinate of d along axis k, taken from the dual vector over
        // det. Subtracting its rounding folds it into [-0.5, 0.5].
        s[k] = (d[0] * duals[k][0] + d[1] * duals[k][1] + d[2] * duals[k][2]) / det;
        s[k] -= std::round(s[k]);
        // The width is the distance between the two faces spanned by the other two axes. For the
        // cube of side 10, the dual is (100, 0, 0) and det is 1000, so the width is 10.
        width[k] = std::fabs(det) / std::sqrt(duals[k][0] * duals[k][0] + duals[k][1] * duals[k][1] +
                                              duals[k][2] * duals[k][2]);
    }
    auto length2 = [&](double t0, double t1, double t2) {
        double sum = 0;
        for (int x = 0; x < 3; ++x) {
            const double v = (s[0] + t0) * a[x] + (s[1] + t1) * b[x] + (s[2] + t2) * c[x];
            sum += v * v;
        }
        return sum;
    };
    // No image can be closer than the folded one if it lies more than first away along any face
    // normal, so first divided by each width bounds the shifts to try.
    const double first = std::sqrt(length2(0, 0, 0));
    double best = first * first;
    int lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        // lo and hi bound the integer shifts t for which |s + t| stays within first/width; the
        // 1e-9 slack keeps boundary images in. For a cube of width 10, first 4 and s0 0.4: lo =
        // ceil(-0.8) = 0 and hi = floor(0) = 0, so only t0 = 0 is tried.
        lo[k] = static_cast<int>(std::ceil(-first / width[k] - s[k] - 1e-9));
        hi[k] = static_cast<int>(std::floor(first / width[k] - s[k] + 1e-9));
    }
    for (int t0 = lo[0]; t0 <= hi[0]; ++t0)
        for (int t1 = lo[1]; t1 <= hi[1]; ++t1)
            for (int t2 = lo[2]; t2 <= hi[2]; ++t2) best = std::min(best, length2(t0, t1, t2));
    return best;
}

// The k nearest other selected atoms of every (frame, atom), best first.
inline std::vector<std::vector<Neighbour>> oracle(const std::vector<double>& xyz, std::size_t n,
                                                  std::size_t frames, const TestCell& cell,
                                                  std::size_t k, const std::vector<int>* mask) {
    // Rows are indexed f*n + i. A masked-out atom keeps an empty row and is skipped as a
    // neighbour. Any non-zero mask value selects, and the mask holds one entry per atom per frame.
    std::vector<std::vector<Neighbour>> rows(n * frames);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t i = 0; i < n; ++i) {
            if (mask && !(*mask)[f * n + i]) continue;
            auto& row = rows[f * n + i];
            for (std::size_t j = 0; j < n; ++j) {
                if (j == i || (mask && !(*mask)[f * n + j])) continue;
                const double d[3] = {xyz[3 * (f * n + j)] - xyz[3 * (f * n + i)],
                                     xyz[3 * (f * n + j) + 1] - xyz[3 * (f * n + i) + 1],
                                     xyz[3 * (f * n + j) + 2] - xyz[3 * (f * n + i) + 2]};
                row.push_back({minimumImage(cell.v, d), static_cast<int>(j)});
            }
            // Ties in distance are ordered by index, so the row order is fixed. Rows with fewer
            // than k candidates stay short, and expectRows then expects -1 and NaN in their
            // remaining slots.
            std::sort(row.begin(), row.end(), [](const Neighbour& x, const Neighbour& y) {
                return x.d2 < y.d2 || (x.d2 == y.d2 && x.j < y.j);
            });
            if (row.size() > k) row.resize(k);
        }
    return rows;
}

// The tolerance is 1e-9 relative to |y|, but never below 1e-9 absolute. For y = 100, a difference
// of up to 1e-7 passes.
inline bool close(double x, double y) { return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(y)); }

// Every row equals the oracle's: distances within rounding, indices exactly,
// except that atoms whose distances tie within rounding may trade places.
inline void expectRows(const std::vector<std::vector<Neighbour>>& want, const std::vector<int>& idx,
                       const std::vector<double>& d2, std::size_t k, const std::string& label) {
    // Only the first five mismatches of a call produce a failure message, so one broken search
    // cannot flood the output.
    int reported = 0;
    for (std::size_t r = 0; r < want.size(); ++r) {
        const auto& row = want[r];
        for (std::size_t t = 0; t < k; ++t) {
            const int got = idx[r * k + t];
            const double gotD2 = d2[r * k + t];
            bool ok;
            // Slots past the end of the oracle's row must hold index -1 and a NaN distance.
            if (t >= row.size()) {
                ok = got == -1 && std::isnan(gotD2);
            } else {
                ok = close(gotD2, row[t].d2);
                // A different index is still accepted when the oracle row holds that index at a
                // distance close to this slot's, so atoms that tie within rounding may appear in
                // either order.
                if (ok && got != row[t].j)
                    ok = std::any_of(row.begin(), row.end(), [&](const Neighbour& o) {
                        return o.j == got && close(o.d2, row[t].d2);
                    });
            }
            if (!ok && reported++ < 5)
                ADD_FAILURE() << label << ": row " << r << " slot " << t << " got (" << got << ", "
                              << gotD2 << ") want "
                              << (t < row.size() ? "(" + std::to_string(row[t].j) + ", " +
                                                       std::to_string(row[t].d2) + ")"
                                                 : std::string("(-1, NaN)"));
        }
    }
}

}  // namespace gpu_test
