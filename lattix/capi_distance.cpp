#include <array>
#include <optional>

#include "lattix/capi.hpp"
#include "lattix/kernel.hpp"

using lattix::capi::OrthoRead;
using lattix::capi::set_error;

namespace {

// The wrapped q - p shared by lx_displacement and lx_dist2, or nullopt with
// the message stored. `out` is only tested for NULL, in its place in the
// check order.
std::optional<std::array<double, 3>> wrapped(const lx_cell* simbox, const double* p,
                                             const double* q, const void* out,
                                             const char* null_out) {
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
    const double d[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
    if (read.kind == OrthoRead::Box) {
        const auto& b = read.box;
        std::array<double, 3> w;
        for (int k = 0; k < 3; ++k)
            w[k] = lattix::kernel::wrap_box_inv(d[k], b.len[k], b.inv_len[k]);
        return w;
    }
    const auto cell = lattix::capi::read_cell(simbox);
    if (!cell) return std::nullopt;
    return cell->wrap_diff(d);
}

}  // namespace

extern "C" {

LX_API int32_t lx_displacement(const lx_cell* simbox, const double* p, const double* q,
                               double* dr) {
    const auto w = wrapped(simbox, p, q, dr, "null dr");
    if (!w) return 1;
    for (int k = 0; k < 3; ++k) dr[k] = (*w)[k];
    lattix::capi::clear_error();
    return 0;
}

LX_API int32_t lx_dist2(const lx_cell* simbox, const double* p, const double* q, double* out) {
    const auto w = wrapped(simbox, p, q, out, "null out");
    if (!w) return 1;
    *out = (*w)[0] * (*w)[0] + (*w)[1] * (*w)[1] + (*w)[2] * (*w)[2];
    lattix::capi::clear_error();
    return 0;
}

}
