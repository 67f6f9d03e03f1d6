// The C entry points of one wrapped displacement or squared distance between
// two points.

#include <array>
#include <optional>

#include "lattix/capi.hpp"
#include "lattix/kernel.hpp"
#include "lattix/simd.hpp"

using lattix::capi::OrthoRead;
using lattix::capi::set_error;

namespace {

struct Difference {
    OrthoRead read;
    double d[3];
};

// The record read and q - p, shared by lx_displacement and lx_dist2, or
// nullopt with the message stored. `out` is only tested for NULL, in its
// place in the check order.
std::optional<Difference> difference(const lx_cell* simbox, const double* p, const double* q,
                                     const void* out, const char* null_out) {
    const OrthoRead read = lattix::capi::read_ortho(simbox);
    if (read.kind == OrthoRead::Failed) return std::nullopt;
    if (p == nullptr) {
        set_error("null p");
        return std::nullopt;
    }
    if (q == nullptr) {
        set_error("null q");
        return std::nullopt;
    }
    if (out == nullptr) {
        set_error(null_out);
        return std::nullopt;
    }
    return Difference{read, {q[0] - p[0], q[1] - p[1], q[2] - p[2]}};
}

// The wrapped difference, or nullopt with the message stored.
std::optional<std::array<double, 3>> wrapped(const lx_cell* simbox, const Difference& diff) {
    if (diff.read.kind == OrthoRead::Box) {
        const auto& b = diff.read.box;
        std::array<double, 3> w;
        for (int k = 0; k < 3; ++k)
            w[k] = lattix::kernel::wrap_box_inv(diff.d[k], b.len[k], b.inv_len[k]);
        return w;
    }
    const auto cell = lattix::capi::read_cell(simbox);
    if (!cell) return std::nullopt;
    return cell->wrap_diff(diff.d);
}

}  // namespace

extern "C" {

LX_API int32_t lx_displacement(const lx_cell* simbox, const double* p, const double* q,
                               double* dr) {
    return lattix::capi::guarded([&]() -> int32_t {
        const auto diff = difference(simbox, p, q, dr, "null dr");
        if (!diff) return 1;
        const auto w = wrapped(simbox, *diff);
        if (!w) return 1;
        for (int k = 0; k < 3; ++k) dr[k] = (*w)[k];
        lattix::capi::clear_error();
        return 0;
    });
}

// In a box, the batch kernel's own arithmetic for one point, so that
// lx_dist2 and the batch functions give the same bits for the same points.
LX_API int32_t lx_dist2(const lx_cell* simbox, const double* p, const double* q, double* out) {
    return lattix::capi::guarded([&]() -> int32_t {
        const auto diff = difference(simbox, p, q, out, "null out");
        if (!diff) return 1;
        if (diff->read.kind == OrthoRead::Box) {
            *out = lattix::simd::dist2_ortho_one(diff->d, diff->read.box.len);
        } else {
            const auto w = wrapped(simbox, *diff);
            if (!w) return 1;
            *out = ((*w)[0] * (*w)[0] + (*w)[1] * (*w)[1]) + (*w)[2] * (*w)[2];
        }
        lattix::capi::clear_error();
        return 0;
    });
}

}
