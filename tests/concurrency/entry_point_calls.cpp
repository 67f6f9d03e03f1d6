// The calls of every C entry point that the concurrency test makes, each
// with inputs of its own seed.

#include "entry_point_calls.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <tuple>

#include "lattix.h"
#include "nexel.h"

namespace nexel::testing {
namespace {

// Appends the raw bytes of n objects, so outcomes compare byte for byte and doubles compare by bit
// pattern rather than by value.
template <class T>
void append(std::vector<uint8_t>& bytes, const T* p, size_t n) {
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n * sizeof(T));
}

// Records the status and the calling thread's own message, or an empty string when there is none;
// callers append the output bytes afterwards.
Outcome nx_outcome(int32_t status) { return {status, nx_last_error() ? nx_last_error() : "", {}}; }
Outcome lx_outcome(int32_t status) { return {status, lx_last_error() ? lx_last_error() : "", {}}; }

// xyz holds frames blocks of n atoms with three coordinates each; the first nine values of cell
// are H and the last three the origin, as record_of splits them.
struct Inputs {
    std::vector<double> xyz;  // frames * n atoms
    size_t n;
    size_t frames;
    std::vector<double> cell;  // 12 values
    std::vector<int32_t> mask;
};

// A cell tilted by an amount that depends on the seed, so that calls from
// different threads use different cells and take the general path.
Inputs make_inputs(unsigned seed, size_t n, size_t frames) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> tilt(-2.5, 2.5), coord(0.0, 12.0);
    // The tilts fill H[3], H[6] and H[7] below the diagonal of 12, 11 and 10.5, and the origin is
    // (0.5, −1, 2).
    Inputs in{{}, n, frames, {12.0, 0, 0, tilt(rng), 11.0, 0, tilt(rng), tilt(rng), 10.5, 0.5, -1.0, 2.0}, {}};
    in.xyz.resize(3 * n * frames);
    for (auto& v : in.xyz) v = coord(rng);
    in.mask.resize(n);
    // Masks out each atom whose index plus seed is a multiple of 5: with seed 1, atoms 4, 9, 14
    // and so on.
    for (size_t i = 0; i < n; ++i) in.mask[i] = (i + seed) % 5 != 0;
    return in;
}

// The pair list in a canonical order: the parallel walk may order it
// differently from run to run.
Outcome pairs_call(const Inputs& in, double cutoff, bool masked, int half, double hint) {
    const int32_t* mask = masked ? in.mask.data() : nullptr;
    size_t count = 0;
    // The first call only counts, with null arrays and a capacity of 0.
    int32_t status = nx_pairs_within(in.xyz.data(), in.n, in.cell.data(), cutoff, mask, hint, half, nullptr,
                                     nullptr, nullptr, nullptr, 0, &count);
    if (status != 0) return nx_outcome(status);
    // The extra slot keeps every pointer passed non-null even when count is zero, so the filling
    // call is never read as a counting one.
    std::vector<int32_t> i(count + 1), j(count + 1), S(3 * count + 3);
    std::vector<double> d2(count + 1);
    size_t filled = 0;
    status = nx_pairs_within(in.xyz.data(), in.n, in.cell.data(), cutoff, mask, hint, half, i.data(), j.data(),
                             S.data(), d2.data(), count, &filled);
    Outcome o = nx_outcome(status);
    std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t, double>> records;
    for (size_t k = 0; k < filled; ++k) records.emplace_back(i[k], j[k], S[3 * k], S[3 * k + 1], S[3 * k + 2], d2[k]);
    std::sort(records.begin(), records.end());
    // filled goes first, so a different count shows even when the sorted records agree.
    append(o.bytes, &filled, 1);
    for (const auto& [ri, rj, sa, sb, sc, rd2] : records) {
        const int32_t ints[5] = {ri, rj, sa, sb, sc};
        append(o.bytes, ints, 5);
        append(o.bytes, &rd2, 1);
    }
    return o;
}

Outcome knearest_call(const Inputs& in, size_t k, bool masked, double hint, int variant) {
    const int32_t* mask = masked ? in.mask.data() : nullptr;
    // Sized for k entries per atom per frame and preset to 77, so slots a call leaves unwritten
    // compare equal only if both runs leave them alike.
    std::vector<int32_t> out(in.n * in.frames * k, 77);
    std::vector<double> d2(out.size(), 77.0);
    int32_t status;
    // 0 calls nx_knearest, 1 calls nx_knearest_d2 and anything else nx_knearest_many; d2 stays all
    // 77 for variant 0.
    switch (variant) {
        case 0: status = nx_knearest(in.xyz.data(), in.n, in.cell.data(), k, mask, out.data(), hint); break;
        case 1: status = nx_knearest_d2(in.xyz.data(), in.n, in.cell.data(), k, mask, out.data(), d2.data(), hint); break;
        default:
            status = nx_knearest_many(in.xyz.data(), in.n, in.frames, in.cell.data(), k, mask, out.data(), d2.data(),
                                      hint);
    }
    Outcome o = nx_outcome(status);
    append(o.bytes, out.data(), out.size());
    append(o.bytes, d2.data(), d2.size());
    return o;
}

lx_cell record_of(const Inputs& in) {
    lx_cell c;
    std::copy(in.cell.begin(), in.cell.begin() + 9, c.H);
    std::copy(in.cell.begin() + 9, in.cell.end(), c.origin);
    return c;
}

// The calls keep the inputs alive: they read them through raw pointers.
std::vector<Call> geometry_calls(std::shared_ptr<const Inputs> keep) {
    // The lambdas capture these by value, and h and xyz point into *keep, which each lambda also
    // holds.
    const Inputs& in = *keep;
    const lx_cell cell = record_of(in);
    const double* h = in.cell.data();
    const double* xyz = in.xyz.data();
    const size_t n = in.n;
    // Twelve doubles preset to 77 are enough for an lx_cell written through the cast, a
    // displacement or one d2; all twelve are recorded either way.
    auto single = [keep](auto fn) {
        return [fn, keep] {
            double out[12];
            std::fill(std::begin(out), std::end(out), 77.0);
            Outcome o = lx_outcome(fn(out));
            append(o.bytes, out, 12);
            return o;
        };
    };
    // width is the number of values per atom: 1 for a squared distance, 3 for a wrapped vector.
    auto many = [n, keep](auto fn, size_t width) {
        return [fn, n, width, keep] {
            std::vector<double> out(width * n, 77.0);
            Outcome o = lx_outcome(fn(out.data()));
            append(o.bytes, out.data(), out.size());
            return o;
        };
    };
    const double lengths[3] = {h[0], 9.0, 8.0}, angles[3] = {80.0, 95.0, 100.0};
    // The first two rows are parallel, so the determinant is zero; flat's second row is likewise
    // twice its first.
    const double singular[9] = {1, 0, 0, 2, 0, 0, 0, 0, 1};
    const lx_cell flat = {{1, 0.1, 0, 2, 0.2, 0, 0, 0, 1}, {0, 0, 0}};
    return {
        {"lx_cell_from_ase", single([=](double* o) { return lx_cell_from_ase(h, h + 9, reinterpret_cast<lx_cell*>(o)); })},
        {"lx_cell_from_con", single([=](double* o) { return lx_cell_from_con(h, reinterpret_cast<lx_cell*>(o)); })},
        {"lx_cell_from_vesin", single([=](double* o) { return lx_cell_from_vesin(h, reinterpret_cast<lx_cell*>(o)); })},
        {"lx_cell_from_con_box", single([=](double* o) { return lx_cell_from_con_box(lengths, angles, reinterpret_cast<lx_cell*>(o)); })},
        {"lx_cell_from_lammps", single([=](double* o) {
             return lx_cell_from_lammps(-1, h[0] + 2, 0, 11, 0, 10, h[3], 1.0, -0.5, reinterpret_cast<lx_cell*>(o));
         })},
        {"lx_cell_from_lammps_bounds", single([=](double* o) {
             return lx_cell_from_lammps_bounds(h[0] + 3, 11, 10, h[3], 1.0, -0.5, -1, 0, 0, reinterpret_cast<lx_cell*>(o));
         })},
        {"lx_cell_from_vectors", single([=](double* o) {
             return lx_cell_from_vectors(h, h + 3, h + 6, h + 9, reinterpret_cast<lx_cell*>(o));
         })},
        {"lx_cell_from_con singular", single([=](double* o) { return lx_cell_from_con(singular, reinterpret_cast<lx_cell*>(o)); })},
        {"lx_displacement", single([=](double* o) { return lx_displacement(&cell, xyz, xyz + 3, o); })},
        {"lx_dist2", single([=](double* o) { return lx_dist2(&cell, xyz + 6, xyz + 9, o); })},
        {"lx_displacement_euclidean", single([=](double* o) { return lx_displacement_euclidean(&cell, xyz, xyz + 9, o); })},
        {"lx_displacement_euclidean null q", single([=](double* o) { return lx_displacement_euclidean(&cell, xyz, nullptr, o); })},
        {"lx_dist2 flat", single([=](double* o) { return lx_dist2(&flat, xyz, xyz + 3, o); })},
        {"lx_dist2_many", many([=](double* o) { return lx_dist2_many(&cell, xyz, xyz, n, o); }, 1)},
        {"lx_dist2_pairs", many([=](double* o) { return lx_dist2_pairs(&cell, xyz, xyz + 3 * n / 2, n / 2, o); }, 1)},
        {"lx_dist2_shifted_many", many([=](double* o) { return lx_dist2_shifted_many(xyz, xyz, h + 3, n, o); }, 1)},
        {"lx_dist2_ortho_diffs", many([=](double* o) {
             // The coordinates are read as three columns of n values each, standing in for dx, dy
             // and dz.
             return lx_dist2_ortho_diffs(xyz, xyz + n, xyz + 2 * n, o, n, h[0], 11.0, 10.5);
         }, 1)},
        {"lx_dist2_ortho_diffs bad length", many([=](double* o) {
             // The negative second length should make the call fail.
             return lx_dist2_ortho_diffs(xyz, xyz + n, xyz + 2 * n, o, n, h[0], -1.0, 10.5);
         }, 1)},
        {"lx_wrap_many", many([=](double* o) { return lx_wrap_many(&cell, xyz, n, o); }, 3)},
        {"lx_wrap_many null diffs", many([=](double* o) { return lx_wrap_many(&cell, nullptr, n, o); }, 3)},
        {"lx_reduce_pairs", [=] {
             (void)keep;
             // Coordinates in 0..12 times 3, truncated, then taken mod 7 give pair entries from 0
             // to 6, with many repeats.
             std::vector<int32_t> pairs(2 * n), out(2 * n, 77);
             for (size_t k = 0; k < pairs.size(); ++k) pairs[k] = static_cast<int32_t>(xyz[k] * 3) % 7;
             size_t count = 0;
             Outcome o = lx_outcome(lx_reduce_pairs(pairs.data(), n, out.data(), &count));
             append(o.bytes, &count, 1);
             append(o.bytes, out.data(), out.size());
             return o;
         }},
        {"lx_reduce_pairs null out_n", [n] {
             // Every pair is (1, 1), and the count pointer is null.
             std::vector<int32_t> pairs(2 * n, 1), out(2 * n, 77);
             Outcome o = lx_outcome(lx_reduce_pairs(pairs.data(), n, out.data(), nullptr));
             append(o.bytes, out.data(), out.size());
             return o;
         }},
    };
}

}  // namespace

// The seed varies the cutoff and k: seeds 1 to 6 give cutoffs 3.1, 3.2, 3.3, 3.0, 3.1 and 3.2, and
// k from 7 to 8 and then 6.
std::vector<Call> entry_point_calls(unsigned seed) {
    const Inputs one = make_inputs(seed, 900, 1);
    // Offsetting the seed by 1000 gives the frames inputs coordinates other than those of one.
    const Inputs frames = make_inputs(seed + 1000, 300, 3);
    Inputs bad_cell = make_inputs(seed, 50, 1);
    // Zeroing the second row of H makes the cell singular for both bad-cell calls.
    std::fill(bad_cell.cell.begin() + 3, bad_cell.cell.begin() + 6, 0.0);
    std::vector<Call> calls = {
        {"nx_pairs_within full", [=] { return pairs_call(one, 3.0 + 0.1 * (seed % 4), false, 0, 0.0); }},
        {"nx_pairs_within half masked", [=] { return pairs_call(one, 2.5, true, 1, 1.3); }},
        {"nx_pairs_within bad cutoff", [=] { return pairs_call(one, -1.0, false, 0, 0.0); }},
        {"nx_pairs_within bad cell", [=] { return pairs_call(bad_cell, 2.0, false, 0, 0.0); }},
        {"nx_knearest", [=] { return knearest_call(one, 6 + seed % 3, false, 0.0, 0); }},
        {"nx_knearest_d2 masked", [=] { return knearest_call(one, 4, true, 2.0, 1); }},
        {"nx_knearest_many", [=] { return knearest_call(frames, 5, true, 0.0, 2); }},
        {"nx_knearest bad cell", [=] { return knearest_call(bad_cell, 3, false, 0.0, 0); }},
        {"nx_knearest_many k zero", [=] { return knearest_call(frames, 0, false, 0.0, 2); }},
    };
    // The geometry calls share one heap copy of one, which stays alive as long as any of the calls
    // does.
    for (auto& c : geometry_calls(std::make_shared<const Inputs>(one))) calls.push_back(std::move(c));
    return calls;
}

}  // namespace nexel::testing
