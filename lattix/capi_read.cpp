// Reads an incoming lx_cell into a prepared cell or a box, remembering the
// last record per thread so that repeated calls on one cell skip the work.

#include <algorithm>
#include <cmath>
#include <optional>

#include "lattix/capi.hpp"
#include "lattix/vec3.hpp"

namespace lattix::capi {

namespace {

// Keys compare as floating-point numbers: 0.0 matches -0.0 and a NaN never
// matches, so a record holding a NaN is read afresh on every call.
bool same_record(const lx_cell& a, const lx_cell& b) {
    for (int i = 0; i < 9; ++i)
        if (!(a.H[i] == b.H[i])) return false;
    for (int i = 0; i < 3; ++i)
        if (!(a.origin[i] == b.origin[i])) return false;
    return true;
}

struct LightEntry {
    lx_cell key;
    Cell cell;
};

struct OrthoEntry {
    lx_cell key;
    OrthoRead outcome;
};

thread_local std::optional<LightEntry> CACHED_LIGHT;
thread_local std::optional<OrthoEntry> CACHED_ORTHO;

// A box is a record of the box shape that passes the same validation as any
// other cell: a box-shaped record that fails it is read as not a box, so that
// preparing it fails just as it does for every other shape, with the same
// message and in the same place of the check order.
OrthoRead classify_box(const lx_cell& r) {
    const double* a = r.H;
    const double* b = r.H + 3;
    const double* c = r.H + 6;
    const double T = 1e-12 * (v3::norm(a) + v3::norm(b) + v3::norm(c));
    const double off[6] = {a[1], a[2], b[0], b[2], c[0], c[1]};
    for (double x : off)
        if (!(std::fabs(x) <= T)) return {OrthoRead::NotBox, {}};
    if (!Cell::create(r.H, r.origin)) return {OrthoRead::NotBox, {}};
    const double diag[3] = {a[0], b[1], c[2]};
    OrthoRead out{OrthoRead::Box, {}};
    for (int i = 0; i < 3; ++i) {
        if (!(diag[i] != 0)) return {OrthoRead::NotBox, {}};
        out.box.len[i] = std::fabs(diag[i]);
        out.box.inv_len[i] = 1.0 / out.box.len[i];
    }
    return out;
}

}  // namespace

int32_t write_cell(const Result<Cell, Error>& result, lx_cell* out) {
    if (out == nullptr) {
        set_error("null cell output");
        return 1;
    }
    if (!result) {
        fail(result.error());
        return 1;
    }
    const Cell& c = *result;
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) out->H[3 * i + k] = c.H[i][k];
        out->origin[i] = c.origin[i];
    }
    clear_error();
    return 0;
}

std::optional<Cell> read_cell(const lx_cell* p) {
    if (p == nullptr) {
        set_error("null cell");
        return std::nullopt;
    }
    if (CACHED_LIGHT && same_record(CACHED_LIGHT->key, *p)) return CACHED_LIGHT->cell;
    auto prepared = Cell::create(p->H, p->origin);
    if (!prepared) {
        fail(prepared.error());
        return std::nullopt;
    }
    CACHED_LIGHT = LightEntry{*p, *prepared};
    return *prepared;
}

OrthoRead read_ortho(const lx_cell* p) {
    if (p == nullptr) {
        set_error("null simbox");
        return {OrthoRead::Failed, {}};
    }
    if (CACHED_ORTHO && same_record(CACHED_ORTHO->key, *p)) return CACHED_ORTHO->outcome;
    const OrthoRead outcome = classify_box(*p);
    CACHED_ORTHO = OrthoEntry{*p, outcome};
    return outcome;
}

}  // namespace lattix::capi
