// The C entry points that work on many points or displacements in one call.

#include <optional>

#include "lattix/batch.hpp"
#include "lattix/capi.hpp"
#include "lattix/capi_spans.hpp"
#include "lattix/simd.hpp"

using lattix::capi::OrthoRead;
using lattix::capi::triples;

namespace {

// Clears this thread's error slot before returning 0, so a success leaves no message from an
// earlier failed call.
int32_t succeed() {
    lattix::capi::clear_error();
    return 0;
}

// Stores one fixed message and returns the failure status 1.
int32_t reject(const char* message) {
    lattix::capi::set_error(message);
    return 1;
}

// Maps a batch routine's outcome to the C status: nullopt is success, and an Error becomes its
// stored message and 1.
int32_t finish(std::optional<lattix::Error> error) {
    if (!error) return succeed();
    lattix::capi::fail(*error);
    return 1;
}

}  // namespace

extern "C" {

// The record is first read as an axis-aligned box, whose lengths go straight to the box kernel
// without preparing a Cell; only a record that is not a box is prepared in full by read_cell.
LX_API int32_t lx_dist2_many(const lx_cell* simbox, const double* p, const double* qs, size_t n,
                             double* out) {
    return lattix::capi::guarded([&]() -> int32_t {
        const OrthoRead read = lattix::capi::read_ortho(simbox);
        if (read.kind == OrthoRead::Failed) return 1;
        // p is checked before the empty case, so an empty batch with a null p still fails, while
        // qs and out may be null when n is zero.
        if (p == nullptr) return reject("null p");
        if (n == 0) return succeed();
        if (qs == nullptr) return reject("null qs");
        if (out == nullptr) return reject("null out");
        if (read.kind == OrthoRead::Box) {
            lattix::batch::dist2_many_ortho(read.box.len, p, triples(qs, n), {out, n});
            return succeed();
        }
        // NotBox: the prepared cell chooses between its own box kernel and the general wrap_diff
        // path inside dist2_many.
        const auto cell = lattix::capi::read_cell(simbox);
        if (!cell) return 1;
        return finish(lattix::batch::dist2_many(*cell, p, triples(qs, n), {out, n}));
    });
}

// The empty case comes straight after the cell check, so with n zero only the cell is validated
// and all three buffers may be null.
LX_API int32_t lx_dist2_pairs(const lx_cell* simbox, const double* ps, const double* qs,
                              size_t n, double* out) {
    return lattix::capi::guarded([&]() -> int32_t {
        const OrthoRead read = lattix::capi::read_ortho(simbox);
        if (read.kind == OrthoRead::Failed) return 1;
        if (n == 0) return succeed();
        if (ps == nullptr) return reject("null ps");
        if (qs == nullptr) return reject("null qs");
        if (out == nullptr) return reject("null out");
        if (read.kind == OrthoRead::Box) {
            lattix::batch::dist2_pairs_ortho(read.box.len, triples(ps, n), triples(qs, n),
                                             {out, n});
            return succeed();
        }
        const auto cell = lattix::capi::read_cell(simbox);
        if (!cell) return 1;
        return finish(lattix::batch::dist2_pairs(*cell, triples(ps, n), triples(qs, n), {out, n}));
    });
}

// No cell is read: p and shift are required even for an empty batch, and the work is handed whole
// to simd::shifted_many.
LX_API int32_t lx_dist2_shifted_many(const double* p, const double* qs, const double* shift,
                                     size_t n, double* out) {
    return lattix::capi::guarded([&]() -> int32_t {
        if (p == nullptr) return reject("null p");
        if (shift == nullptr) return reject("null shift");
        if (n == 0) return succeed();
        if (qs == nullptr) return reject("null qs");
        if (out == nullptr) return reject("null out");
        lattix::simd::shifted_many(p, triples(qs, n), shift, {out, n});
        return succeed();
    });
}

LX_API int32_t lx_dist2_ortho_diffs(const double* dx, const double* dy, const double* dz,
                                    double* out, size_t n, double Lx, double Ly, double Lz) {
    return lattix::capi::guarded([&]() -> int32_t {
        // An empty call succeeds before the lengths are looked at, so zero or NaN lengths pass
        // when n is zero.
        if (n == 0) return succeed();
        if (dx == nullptr || dy == nullptr || dz == nullptr || out == nullptr)
            return reject("null diff buffer");
        // The lengths pass the rule of every other cell: finite, normal, and
        // of a volume that does not underflow or overflow.
        const double a[3] = {Lx, 0, 0}, b[3] = {0, Ly, 0}, c[3] = {0, 0, Lz};
        // Written as negated comparisons so a NaN length fails as well as a zero or negative one.
        if (!(Lx > 0) || !(Ly > 0) || !(Lz > 0) || !lattix::spans_cell(a, b, c)) {
            lattix::capi::fail(lattix::Error::BadCell);
            return 1;
        }
        const double L[3] = {Lx, Ly, Lz};
        lattix::simd::dist2_ortho_diffs({dx, n}, {dy, n}, {dz, n}, L, {out, n});
        return succeed();
    });
}

// Three paths: a record read as a box, a record that prepares into an axis-aligned cell anyway (it
// takes the same vector kernel with the cell's widths), and the general cell, wrapped one
// difference at a time.
LX_API int32_t lx_wrap_many(const lx_cell* simbox, const double* diffs, size_t n, double* out) {
    return lattix::capi::guarded([&]() -> int32_t {
        const OrthoRead read = lattix::capi::read_ortho(simbox);
        if (read.kind == OrthoRead::Failed) return 1;
        if (n == 0) return succeed();
        if (diffs == nullptr) return reject("null diffs");
        if (out == nullptr) return reject("null out");
        if (read.kind == OrthoRead::Box) {
            lattix::simd::wrap_many_ortho(read.box.len, triples(diffs, n), triples(out, n));
            return succeed();
        }
        const auto cell = lattix::capi::read_cell(simbox);
        if (!cell) return 1;
        if (cell->ortho) {
            lattix::simd::wrap_many_ortho(cell->widths, triples(diffs, n), triples(out, n));
            return succeed();
        }
        // Each wrapped difference is copied component by component into the three doubles of its
        // own output row.
        for (size_t i = 0; i < n; ++i) {
            const auto w = cell->wrap_diff(diffs + 3 * i);
            for (int k = 0; k < 3; ++k) out[3 * i + k] = w[k];
        }
        return succeed();
    });
}

}
