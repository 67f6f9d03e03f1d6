// Every failure of every C entry point with output buffers, each made with
// the buffers filled with a byte pattern: the call must fail with its message
// and leave every output byte as it was.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lattix.h"
#include "nexel.h"

namespace {

// Every output byte starts as this value, so a write that changes any byte shows.
constexpr uint8_t kPattern = 0xC3;
constexpr size_t kRoom = 64;  // records, rows or triples each buffer has
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One set of output buffers for every function, patterned.
struct Outputs {
    // S holds three ints per record; d2 holds 3 * kRoom doubles so it also serves as displacement
    // triples and as the cell storage behind cell().
    std::vector<int32_t> i = filled<int32_t>(kRoom), j = filled<int32_t>(kRoom), S = filled<int32_t>(3 * kRoom);
    std::vector<double> d2 = filled<double>(3 * kRoom);
    // The count starts as the pattern byte repeated over eight bytes, so any store to it shows as
    // a change.
    size_t count = 0xC3C3C3C3C3C3C3C3;

    template <class T>
    static std::vector<T> filled(size_t n) {
        std::vector<T> v(n);
        // memset fills bytes, so ints and doubles alike hold the repeated byte, not the value
        // 0xC3.
        std::memset(v.data(), kPattern, n * sizeof(T));
        return v;
    }
    template <class T>
    static bool intact(const std::vector<T>& v) {
        // The check goes byte by byte because the pattern is defined per byte, whatever value
        // those bytes make as a double.
        const auto* b = reinterpret_cast<const uint8_t*>(v.data());
        for (size_t k = 0; k < v.size() * sizeof(T); ++k)
            if (b[k] != kPattern) return false;
        return true;
    }
    bool arrays_intact() const { return intact(i) && intact(j) && intact(S) && intact(d2); }
    // The lattix constructors write their cell into the patterned d2 buffer, so a write by them
    // fails arrays_intact.
    lx_cell* cell() { return reinterpret_cast<lx_cell*>(d2.data()); }
};

struct Failure {
    const char* what;
    const char* message;
    std::function<int32_t(Outputs&)> call;
    // Only a short pair buffer tells the caller the count it needs; every other failure must leave
    // count as it was.
    bool count_written = false;  // only a pair buffer too short sets *out_n
};

std::vector<double> atoms(size_t n) {
    std::vector<double> xyz(3 * n);
    // fmod keeps each coordinate in [0, 9.5); the multiplier spreads them so the atoms differ.
    for (size_t k = 0; k < xyz.size(); ++k) xyz[k] = std::fmod(k * 1.618, 9.5);
    return xyz;
}

// Twenty atoms, matching the twenty entries of kMask.
const std::vector<double> kAtoms = atoms(20);
const double* const xyz = kAtoms.data();
const double kCell[12] = {10, 0, 0, 1, 10, 0, 0, 2, 10, 0, 0, 0};
// The second row of kFlat, (20, 0, 0), is parallel to the first, (10, 0, 0), so the cell is
// singular.
const double kFlat[12] = {10, 0, 0, 20, 0, 0, 0, 0, 10, 0, 0, 0};
// A cube 10^12 wide; the mesh case pairs it with a hint of 1e-6, which asks for about 10^18 mesh
// cells along each axis.
const double kHuge[12] = {1e12, 0, 0, 0, 1e12, 0, 0, 0, 1e12, 0, 0, 0};
const int32_t kMask[20] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// The defaults make a call that can succeed; the flags drop out_j or out_n one at a time, and
// capacity can be cut short.
int32_t pairs(Outputs& o, const double* x, size_t n, const double* cell, double cutoff, double hint = 0,
              size_t capacity = kRoom, bool j_given = true, bool count_given = true) {
    return nx_pairs_within(x, n, cell, cutoff, kMask, hint, 0, o.i.data(), j_given ? o.j.data() : nullptr,
                           o.S.data(), o.d2.data(), capacity, count_given ? &o.count : nullptr);
}

// Where a case breaks two checks its message names the one that comes first: out_j NULL with a NaN
// cutoff must report the null pointer, not the cutoff. The 2^31 atoms and the k of SIZE_MAX / 4 or
// frames of SIZE_MAX / 5 all run over a 20-atom array, so these checks must fail before any
// coordinate is read. A cutoff of 1e4 in a cell about 10 wide goes a thousand cells out on each
// axis, past the image limit. Capacity 1 with cutoff 3 relies on the twenty atoms holding more
// than one pair.
std::vector<Failure> search_failures() {
    // The 2^31 atoms of the n = 2^31 case.
    const size_t big = size_t{1} << 31;
    return {
        {"pairs: out_n NULL", "null pointer", [](Outputs& o) { return pairs(o, xyz, 20, kCell, 3, 0, kRoom, true, false); }},
        {"pairs: n = 0", "no points", [](Outputs& o) { return pairs(o, xyz, 0, kCell, 3); }},
        {"pairs: xyz NULL", "null pointer", [](Outputs& o) { return pairs(o, nullptr, 20, kCell, 3); }},
        {"pairs: cell NULL", "null pointer", [](Outputs& o) { return pairs(o, xyz, 20, nullptr, 3); }},
        {"pairs: n = 2^31", "n * k overflows", [=](Outputs& o) { return pairs(o, xyz, big, kCell, 3); }},
        {"pairs: flat cell", "singular or non-positive cell", [](Outputs& o) { return pairs(o, xyz, 20, kFlat, 3); }},
        {"pairs: NaN cutoff", "cutoff must be finite and positive", [](Outputs& o) { return pairs(o, xyz, 20, kCell, kNaN); }},
        {"pairs: infinite cutoff", "cutoff must be finite and positive", [](Outputs& o) { return pairs(o, xyz, 20, kCell, kInf); }},
        {"pairs: zero cutoff", "cutoff must be finite and positive", [](Outputs& o) { return pairs(o, xyz, 20, kCell, 0); }},
        {"pairs: too many images", "periodic image count exceeds 2^24", [](Outputs& o) { return pairs(o, xyz, 20, kCell, 1e4); }},
        {"pairs: out_j NULL", "null pointer", [](Outputs& o) { return pairs(o, xyz, 20, kCell, 3, 0, kRoom, false); }},
        {"pairs: out_j NULL before the cutoff", "null pointer",
         [](Outputs& o) { return pairs(o, xyz, 20, kCell, kNaN, 0, kRoom, false); }},
        {"pairs: capacity short", "pair buffer is shorter than the pair count",
         [](Outputs& o) { return pairs(o, xyz, 20, kCell, 3, 0, 1); }, true},
        {"knearest: n = 0", "no points", [](Outputs& o) { return nx_knearest(xyz, 0, kCell, 2, nullptr, o.i.data(), 0); }},
        {"knearest: k = 0", "k must be at least 1", [](Outputs& o) { return nx_knearest(xyz, 20, kCell, 0, nullptr, o.i.data(), 0); }},
        {"knearest: xyz NULL", "null pointer", [](Outputs& o) { return nx_knearest(nullptr, 20, kCell, 2, nullptr, o.i.data(), 0); }},
        {"knearest: flat cell", "singular or non-positive cell",
         [](Outputs& o) { return nx_knearest(xyz, 20, kFlat, 2, kMask, o.i.data(), 0); }},
        {"knearest_d2: cell NULL", "null pointer",
         [](Outputs& o) { return nx_knearest_d2(xyz, 20, nullptr, 2, nullptr, o.i.data(), o.d2.data(), 0); }},
        {"knearest_d2: n * k overflows", "n * k overflows",
         [](Outputs& o) { return nx_knearest_d2(xyz, 20, kCell, SIZE_MAX / 4, nullptr, o.i.data(), o.d2.data(), 0); }},
        {"knearest_d2: NaN cell", "singular or non-positive cell", [](Outputs& o) {
             // A NaN entry must fail the same check as a singular cell.
             const double cell[12] = {kNaN, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0};
             return nx_knearest_d2(xyz, 20, cell, 2, nullptr, o.i.data(), o.d2.data(), 0);
         }},
        {"knearest_many: frames = 0", "no points",
         [](Outputs& o) { return nx_knearest_many(xyz, 10, 0, kCell, 2, nullptr, o.i.data(), o.d2.data(), 0); }},
        {"knearest_many: out NULL", "null pointer",
         [](Outputs& o) { return nx_knearest_many(xyz, 10, 2, kCell, 2, nullptr, nullptr, o.d2.data(), 0); }},
        {"knearest_many: frames overflow", "n * k overflows",
         [](Outputs& o) { return nx_knearest_many(xyz, 10, SIZE_MAX / 5, kCell, 2, nullptr, o.i.data(), o.d2.data(), 0); }},
        {"knearest_many: mesh too fine", "linked-cell mesh is too fine",
         [](Outputs& o) { return nx_knearest_many(xyz, 10, 2, kHuge, 2, kMask, o.i.data(), o.d2.data(), 1e-6); }},
    };
}

TEST(FailureLeavesOutputs, SearchEntryPoints) {
    for (const auto& f : search_failures()) {
        // Fresh buffers for each case, so a write left by one case cannot make a later case look
        // wrong.
        Outputs o;
        EXPECT_EQ(f.call(o), 1) << f.what;
        ASSERT_NE(nx_last_error(), nullptr) << f.what;
        EXPECT_STREQ(nx_last_error(), f.message) << f.what;
        EXPECT_TRUE(o.arrays_intact()) << f.what << ": an output array was written";
        // The count changes exactly when the case says it may, which only the short-capacity case
        // does.
        EXPECT_EQ(o.count != 0xC3C3C3C3C3C3C3C3, f.count_written) << f.what;
    }
}

const lx_cell kBox = {{10, 0, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}};
// The first two rows, (10, 0, 0) and (20, 0, 0), are parallel, so the cell is singular even though
// its third row is not flat.
const lx_cell kSkewFlat = {{10, 0, 0, 20, 0, 0, 1, 1, 10}, {0, 0, 0}};
// A NaN entry, which the cases below expect to be reported as a singular or non-positive cell.
const lx_cell kNaNCell = {{kNaN, 1, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}};

std::vector<Failure> geometry_failures() {
    // sing has parallel first and second rows, so any cell built from it is singular, and its
    // three rows are coplanar as vectors.
    const double h[9] = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    const double sing[9] = {1, 0, 0, 2, 0, 0, 0, 0, 1};
    const double len[3] = {10, 10, 10}, bad_angles[3] = {90, 90, 180};
    const double* p = xyz;
    const double* q = xyz + 3;
    // static so the capture-less lambdas below can name it; the other locals are copied into their
    // lambdas by [=].
    static int32_t pair_list[8] = {1, 2, 2, 1, 3, 3, 0, 5};
    return {
        {"from_ase: singular", "singular or non-positive cell", [=](Outputs& o) { return lx_cell_from_ase(sing, nullptr, o.cell()); }},
        {"from_ase: h NULL", nullptr, [](Outputs& o) { return lx_cell_from_ase(nullptr, nullptr, o.cell()); }},
        {"from_con: NaN", nullptr, [](Outputs& o) {
             const double v[9] = {kNaN, 0, 0, 0, 1, 0, 0, 0, 1};
             return lx_cell_from_con(v, o.cell());
         }},
        {"from_vesin: singular", nullptr, [=](Outputs& o) { return lx_cell_from_vesin(sing, o.cell()); }},
        {"from_con_box: flat angles", nullptr, [=](Outputs& o) { return lx_cell_from_con_box(len, bad_angles, o.cell()); }},
        {"from_con_box: angles NULL", nullptr, [=](Outputs& o) { return lx_cell_from_con_box(len, nullptr, o.cell()); }},
        {"from_lammps: zero x extent", nullptr,
         [](Outputs& o) { return lx_cell_from_lammps(5, 5, 0, 5, 0, 5, 0, 0, 0, o.cell()); }},
        {"from_lammps: infinite tilt", nullptr,
         [](Outputs& o) { return lx_cell_from_lammps(0, 5, 0, 5, 0, 5, kInf, 0, 0, o.cell()); }},
        {"from_lammps_bounds: zero extent", nullptr,
         [](Outputs& o) { return lx_cell_from_lammps_bounds(0, 5, 5, 0, 0, 0, 0, 0, 0, o.cell()); }},
        {"from_vectors: c NULL", nullptr, [=](Outputs& o) { return lx_cell_from_vectors(h, h + 3, nullptr, nullptr, o.cell()); }},
        {"from_vectors: coplanar", nullptr, [=](Outputs& o) { return lx_cell_from_vectors(sing, sing + 3, sing + 6, nullptr, o.cell()); }},
        {"displacement: simbox NULL", "null simbox", [=](Outputs& o) { return lx_displacement(nullptr, p, q, o.d2.data()); }},
        {"displacement: q NULL", "null q", [=](Outputs& o) { return lx_displacement(&kBox, p, nullptr, o.d2.data()); }},
        {"displacement: flat cell", "singular or non-positive cell",
         [=](Outputs& o) { return lx_displacement(&kSkewFlat, p, q, o.d2.data()); }},
        {"dist2: NaN cell", "singular or non-positive cell", [=](Outputs& o) { return lx_dist2(&kNaNCell, p, q, o.d2.data()); }},
        {"dist2: p NULL", "null p", [=](Outputs& o) { return lx_dist2(&kBox, nullptr, q, o.d2.data()); }},
        {"euclidean: flat cell", "singular or non-positive cell",
         [=](Outputs& o) { return lx_displacement_euclidean(&kSkewFlat, p, q, o.d2.data()); }},
        {"euclidean: cell NULL", "null cell", [=](Outputs& o) { return lx_displacement_euclidean(nullptr, p, q, o.d2.data()); }},
        {"dist2_many: qs NULL", "null qs", [=](Outputs& o) { return lx_dist2_many(&kBox, p, nullptr, 10, o.d2.data()); }},
        {"dist2_many: flat cell", "singular or non-positive cell",
         [=](Outputs& o) { return lx_dist2_many(&kSkewFlat, p, xyz, 10, o.d2.data()); }},
        {"dist2_pairs: ps NULL", "null ps", [=](Outputs& o) { return lx_dist2_pairs(&kBox, nullptr, xyz, 10, o.d2.data()); }},
        {"dist2_pairs: NaN cell", "singular or non-positive cell",
         [=](Outputs& o) { return lx_dist2_pairs(&kNaNCell, xyz, xyz + 30, 10, o.d2.data()); }},
        {"shifted_many: shift NULL", "null shift", [=](Outputs& o) { return lx_dist2_shifted_many(p, xyz, nullptr, 10, o.d2.data()); }},
        {"shifted_many: qs NULL", "null qs", [=](Outputs& o) { return lx_dist2_shifted_many(p, nullptr, q, 10, o.d2.data()); }},
        {"ortho_diffs: NaN length", "singular or non-positive cell",
         [=](Outputs& o) { return lx_dist2_ortho_diffs(xyz, xyz + 10, xyz + 20, o.d2.data(), 10, 5, kNaN, 5); }},
        {"ortho_diffs: dz NULL", "null diff buffer",
         [=](Outputs& o) { return lx_dist2_ortho_diffs(xyz, xyz + 10, nullptr, o.d2.data(), 10, 5, 5, 5); }},
        {"wrap_many: flat cell", "singular or non-positive cell",
         [=](Outputs& o) { return lx_wrap_many(&kSkewFlat, xyz, 10, o.d2.data()); }},
        {"wrap_many: diffs NULL", "null diffs", [=](Outputs& o) { return lx_wrap_many(&kBox, nullptr, 10, o.d2.data()); }},
        {"reduce_pairs: out_n NULL", "null out_n", [](Outputs& o) { return lx_reduce_pairs(pair_list, 4, o.i.data(), nullptr); }},
        {"reduce_pairs: pairs NULL", "null pair buffer", [](Outputs& o) { return lx_reduce_pairs(nullptr, 4, o.i.data(), &o.count); }},
    };
}

TEST(FailureLeavesOutputs, GeometryEntryPoints) {
    for (const auto& f : geometry_failures()) {
        Outputs o;
        EXPECT_EQ(f.call(o), 1) << f.what;
        ASSERT_NE(lx_last_error(), nullptr) << f.what;
        // A case with no message only needs some message to be set, whatever its text.
        if (f.message) EXPECT_STREQ(lx_last_error(), f.message) << f.what;
        EXPECT_TRUE(o.arrays_intact()) << f.what << ": an output was written";
        // No geometry failure here may store to the count, not even reduce_pairs with a count
        // pointer given.
        EXPECT_EQ(o.count, 0xC3C3C3C3C3C3C3C3) << f.what;
    }
}

// A failed wrap in place must leave the caller's input, which is also the
// output, as it was.
TEST(FailureLeavesOutputs, InPlaceWrapOnAFlatCell) {
    // The first ten triples of the atoms, thirty doubles.
    std::vector<double> diffs(kAtoms.begin(), kAtoms.begin() + 30);
    const std::vector<double> before = diffs;
    // The same pointer is both input and output, so any partial write before the failure would
    // change the input.
    EXPECT_EQ(lx_wrap_many(&kSkewFlat, diffs.data(), 10, diffs.data()), 1);
    // memcmp compares bytes, so the values must be exactly as they were, not just equal as
    // doubles.
    EXPECT_EQ(std::memcmp(diffs.data(), before.data(), before.size() * sizeof(double)), 0);
}

}  // namespace
