// Every lx_* function, chosen by the first byte, on arbitrary records,
// points, counts and NULL arguments. Promises checked: a failure leaves every
// output untouched and a message; a success clears it; lx_reduce_pairs
// returns a sorted list of distinct pairs without (i, i).

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_reader.hpp"
#include "lattix.h"

using namespace nexel::fuzz;

namespace {

// Bounds n in batch and reduce: a byte taken modulo 65 gives 0 to 64 points or pairs.
constexpr size_t kMaxCount = 64;

// Holds the reader by reference, so each helper that takes Args by value still advances the one
// shared input.
struct Args {
    Reader& in;
    uint8_t nulls;  // bit k: pass argument k as NULL

    // Read-only view of v, or NULL when bit `bit` of nulls is set; with nulls = 6, bits 1 and 2
    // come back NULL and bit 0 does not.
    template <class T>
    const T* maybe(const std::vector<T>& v, int bit) const {
        return (nulls >> bit) & 1 ? nullptr : v.data();
    }
    // Writable twin of the overload above, used to route output buffers through the same NULL
    // bits.
    template <class T>
    T* maybe(std::vector<T>& v, int bit) const {
        return (nulls >> bit) & 1 ? nullptr : v.data();
    }
};

// Consumes one tagged real per H entry, then one per origin entry, in that order.
lx_cell read_record(Reader& in) {
    lx_cell c;
    for (double& x : c.H) x = in.real();
    for (double& x : c.origin) x = in.real();
    return c;
}

// A status and the outputs the call may have written.
struct Outcome {
    int32_t status;
    // Point at the helpers' static buffers, so they outlive the call and main can check them for
    // the fill pattern.
    std::vector<std::vector<double>*> reals;
    std::vector<std::vector<int32_t>*> ints;
};

// Bit 0 drops the destination; the other bits drop input arrays, which are slices of one 12-real
// vector.
Outcome constructor(Args a, uint8_t which) {
    static std::vector<double> out;
    // Twelve patterned doubles stand in for an lx_cell through the cast below.
    out = patterned<double>(12);
    auto* cell = reinterpret_cast<lx_cell*>(out.data());
    lx_cell* dst = (a.nulls & 1) ? nullptr : cell;
    std::vector<double> v = a.in.reals(12);
    int32_t s = 1;
    switch (which) {
        case 0: s = lx_cell_from_ase(a.maybe(v, 1), (a.nulls & 4) ? nullptr : v.data() + 9, dst); break;
        case 1: s = lx_cell_from_con(a.maybe(v, 1), dst); break;
        case 2: s = lx_cell_from_vesin(a.maybe(v, 1), dst); break;
        case 3: s = lx_cell_from_con_box(a.maybe(v, 1), (a.nulls & 4) ? nullptr : v.data() + 3, dst); break;
        // Nine scalars and no input pointers: only the destination can be NULL here.
        case 4: s = lx_cell_from_lammps(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], dst); break;
        case 5: s = lx_cell_from_lammps_bounds(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], dst); break;
        default:
            s = lx_cell_from_vectors(a.maybe(v, 1), (a.nulls & 4) ? nullptr : v.data() + 3,
                                     (a.nulls & 8) ? nullptr : v.data() + 6,
                                     (a.nulls & 16) ? nullptr : v.data() + 9, dst);
    }
    return {s, {&out}, {}};
}

Outcome distance(Args a, uint8_t which) {
    static std::vector<double> out;
    const lx_cell rec = read_record(a.in);
    const lx_cell* cell = (a.nulls & 1) ? nullptr : &rec;
    // One rule for every path: the box reader of lx_dist2 and the preparation
    // of lx_displacement_euclidean take and refuse the same records.
    {
        const double at[3] = {0, 0, 0};
        double d2, dr[3];
        // Compares only the two statuses on the unmodified record, whatever the NULL bits, so both
        // readers must accept or refuse it alike.
        require(lx_dist2(&rec, at, at, &d2) == lx_displacement_euclidean(&rec, at, at, dr));
    }
    std::vector<double> p = a.in.reals(3), q = a.in.reals(3);
    out = patterned<double>(3);
    int32_t s = 1;
    switch (which) {
        // Bit 3 drops the output; bits 1 and 2 drop p and q.
        case 0: s = lx_displacement(cell, a.maybe(p, 1), a.maybe(q, 2), a.maybe(out, 3)); break;
        case 1: s = lx_dist2(cell, a.maybe(p, 1), a.maybe(q, 2), a.maybe(out, 3)); break;
        default: s = lx_displacement_euclidean(cell, a.maybe(p, 1), a.maybe(q, 2), a.maybe(out, 3));
    }
    return {s, {&out}, {}};
}

Outcome batch(Args a, uint8_t which) {
    static std::vector<double> out;
    const lx_cell rec = read_record(a.in);
    const lx_cell* cell = (a.nulls & 1) ? nullptr : &rec;
    const size_t n = a.in.byte() % (kMaxCount + 1);
    std::vector<double> p = a.in.reals(3), xs = a.in.reals(3 * n), ys = a.in.reals(3 * n);
    const bool in_place = a.nulls & 64;
    // One spare slot keeps the buffer non-empty when n is 0.
    out = patterned<double>(3 * n + 1);
    int32_t s = 1;
    switch (which) {
        case 0: s = lx_dist2_many(cell, a.maybe(p, 2), a.maybe(xs, 3), n, a.maybe(out, 4)); break;
        case 1: s = lx_dist2_pairs(cell, a.maybe(xs, 2), a.maybe(ys, 3), n, a.maybe(out, 4)); break;
        case 2: s = lx_dist2_shifted_many(a.maybe(p, 1), a.maybe(xs, 2), a.maybe(ys, 3), n, a.maybe(out, 4)); break;
        case 3: {
            const double* d = xs.data();
            // The 3n reals of xs act as three columns: x at d, y at d + n, z at d + 2n; p supplies
            // three scalars.
            s = lx_dist2_ortho_diffs(a.maybe(xs, 1), (a.nulls & 4) ? nullptr : d + n, (a.nulls & 8) ? nullptr : d + 2 * n,
                                     a.maybe(out, 4), n, p[0], p[1], p[2]);
            break;
        }
        default:
            // Bit 6 survives in most inputs even when no other bit is set, so this in-place path
            // is common.
            if (in_place) {
                std::vector<double> inout = xs;
                // Input and output alias unless bit 4 drops the output.
                s = lx_wrap_many(cell, inout.data(), n, (a.nulls & 16) ? nullptr : inout.data());
                // A failing call must leave the aliased buffer equal to its starting copy.
                if (s != 0 && !xs.empty())
                    require(std::memcmp(inout.data(), xs.data(), xs.size() * sizeof(double)) == 0);
                // No outputs listed, since the aliased buffer was checked directly above.
                return {s, {}, {}};
            }
            s = lx_wrap_many(cell, a.maybe(xs, 3), n, a.maybe(out, 4));
    }
    return {s, {&out}, {}};
}

Outcome reduce(Args a) {
    static std::vector<int32_t> out;
    const size_t n = a.in.byte() % (kMaxCount + 1);
    std::vector<int32_t> pairs(2 * n + 1);
    // Small indices, so that repeats and (i, i) are common; now and then a
    // full 32-bit value.
    for (auto& x : pairs) {
        const uint8_t b = a.in.byte();
        // Bytes below 240 give indices from -7 to 7: 239 is -17 as int8, and -17 % 8 is -1.
        x = b < 240 ? static_cast<int8_t>(b) % 8 : static_cast<int32_t>(a.in.u16() | (a.in.u16() << 16));
    }
    out = patterned<int32_t>(2 * n + 1);
    // A sentinel that no success can report, since count stays at most n.
    size_t count = SIZE_MAX;
    const bool in_place = a.nulls & 64;
    int32_t* dst = in_place ? pairs.data() : a.maybe(out, 2);
    // Snapshot taken after dst is chosen, so in-place failures are compared against the input.
    const std::vector<int32_t> given = pairs;
    const int32_t s = lx_reduce_pairs(a.maybe(pairs, 1), n, dst, (a.nulls & 8) ? nullptr : &count);
    if (s != 0) {
        require(count == SIZE_MAX && pairs == given);
        return {s, {}, {&out}};
    }
    const int32_t* r = in_place ? pairs.data() : out.data();
    require(count <= n);
    for (size_t k = 0; k < count; ++k) {
        require(r[2 * k] != r[2 * k + 1]);
        if (k > 0) {
            // Strictly ascending by (first, second), which also rules out repeated pairs.
            const bool ascending = r[2 * k - 2] < r[2 * k] || (r[2 * k - 2] == r[2 * k] && r[2 * k - 1] < r[2 * k + 1]);
            require(ascending);
        }
    }
    return {s, {}, {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    // Selectors 0–6 pick a constructor, 7–9 a distance, 10–14 a batch call, 15–16 the pair
    // reduction.
    const uint8_t which = in.byte() % 17;
    // NULL arguments in about one case of eight.
    const uint8_t nulls_byte = in.byte();
    // Values from 224 up keep every bit, 32 of 256 byte values; below that only bit 6 is kept.
    Args a{in, static_cast<uint8_t>(nulls_byte < 224 ? nulls_byte & 64 : nulls_byte)};
    Outcome o;
    if (which < 7) o = constructor(a, which);
    else if (which < 10) o = distance(a, which - 7);
    else if (which < 15) o = batch(a, which - 10);
    else o = reduce(a);

    require(o.status == 0 || o.status == 1);
    require((o.status == 0) == (lx_last_error() == nullptr));
    if (o.status != 0) {
        for (auto* v : o.reals) require(untouched(*v));
        for (auto* v : o.ints) require(untouched(*v));
    }
    return 0;
}
