// Preparing, reducing, constructing and reading cells in the geometry
// library, each check in its order and free of the unit of length.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lattix.h"
#include "lattix/capi.hpp"
#include "lattix/cell.hpp"

namespace {

using lattix::Cell;

// Builds a prepared cell from nine row-major entries (row a, then b, then c) and an origin that
// defaults to zero. Every caller in this file expects the preparation to succeed.
Cell make(std::initializer_list<double> rows, std::array<double, 3> origin = {0, 0, 0}) {
    double H[9];
    std::copy(rows.begin(), rows.end(), H);
    auto c = Cell::create(H, origin.data());
    EXPECT_TRUE(c.ok());
    return *c;
}

// Compares only the first want.size() entries of got, each to the absolute tolerance tol; passing
// 0 demands exact equality. The index in the message names the entry, so entry 4 is H[1][1].
void expect_rows(const double* got, std::initializer_list<double> want, double tol = 1e-12) {
    int i = 0;
    for (double w : want) {
        EXPECT_NEAR(got[i], w, tol) << "entry " << i;
        ++i;
    }
}

std::string last() {
    const char* e = lx_last_error();
    return e ? e : "<none>";
}

// A diagonal box is both orthogonal and lower triangular, and each of its widths is its diagonal
// entry.
TEST(LattixCell, PreparationFlagsWidthsAndInverse) {
    Cell box = make({10, 0, 0, 0, 20, 0, 0, 0, 30});
    EXPECT_TRUE(box.ortho);
    EXPECT_TRUE(box.tri);
    expect_rows(box.widths, {10, 20, 30});

    Cell sheared = make({10, 0, 0, 5, 10, 0, 0, 0, 10});
    EXPECT_FALSE(sheared.ortho);
    EXPECT_TRUE(sheared.tri);
    // The width across a is the volume over |b × c|. Here b × c = (5, 10, 0) × (0, 0, 10) = (100,
    // -50, 0), so the width is 1000 / 111.8, about 8.944. The other two widths stay 10.
    expect_rows(sheared.widths, {1000 / std::sqrt(100.0 * 100 + 50 * 50), 10, 10});
    // Reads nine consecutive doubles starting at lt.lx: the diagonal 10, 10, 10, then 5, 0, 0
    // carrying the single tilt, then three 0.1 values, the reciprocals of the diagonal.
    expect_rows(&sheared.lt.lx, {10, 10, 10, 5, 0, 0, 0.1, 0.1, 0.1});

    // r * Hinv gives fractional coordinates for a general cell.
    Cell general = make({3, 1, 0.5, -1, 4, 0.2, 0.3, -0.7, 5});
    // s holds fractional coordinates; r = s · H turns them into a Cartesian point by summing the
    // rows weighted by s.
    const double s[3] = {0.25, -0.5, 1.75};
    double r[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i) r[k] += s[i] * general.H[i][k];
    // Multiplying r by Hinv must give s back to within 1e-14.
    for (int j = 0; j < 3; ++j) {
        double sj = 0;
        for (int k = 0; k < 3; ++k) sj += r[k] * general.Hinv[k][j];
        EXPECT_NEAR(sj, s[j], 1e-14);
    }
    // A cell with entries above the diagonal is not lower triangular, and its lt block is left at
    // zero.
    EXPECT_FALSE(general.tri);
    EXPECT_EQ(general.lt.lx, 0.0);
}

// The volume, the handedness and the inverse of every cell in the library
// come from determinant() and invert(), which replaced first-row cofactor
// expansions written in several places: the two must agree bit for bit, or
// the bin edges and the rows they choose would move.
TEST(LattixCell, DeterminantVolumeAndInverseAreOneComputation) {
    // The fixed seed makes the 200 random cells the same on every run.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-12, 12);
    // These are, in order: a box, a sheared cell, a general cell, a left-handed box, a row swap
    // with det -1, and a tiny cell with det 1e-19.
    std::vector<std::array<double, 9>> cells = {
        {10, 0, 0, 0, 20, 0, 0, 0, 30}, {10, 0, 0, 5, 10, 0, 0, 0, 10},
        {3, 1, 0.5, -1, 4, 0.2, 0.3, -0.7, 5}, {-10, 0, 0, 0, 10, 0, 0, 0, 10},
        {0, 1, 0, 1, 0, 0, 0, 0, 1}, {1e-7, 0, 0, 0, 1e-7, 0, 0, 0, 1e-5},
    };
    for (int n = 0; n < 200; ++n) {
        std::array<double, 9> r;
        for (double& x : r) x = u(rng);
        cells.push_back(r);
    }
    for (const auto& m : cells) {
        const double H[3][3] = {{m[0], m[1], m[2]}, {m[3], m[4], m[5]}, {m[6], m[7], m[8]}};
        // A first-row cofactor expansion, in exactly this order of operations, is the reference
        // that the library results must match bit for bit.
        const double expanded = H[0][0] * (H[1][1] * H[2][2] - H[1][2] * H[2][1]) -
                                H[0][1] * (H[1][0] * H[2][2] - H[1][2] * H[2][0]) +
                                H[0][2] * (H[1][0] * H[2][1] - H[1][1] * H[2][0]);
        const double det = lattix::determinant(H[0], H[1], H[2]);
        // The magnitudes are compared as raw bit patterns, so even a last-bit difference fails.
        // The signs are checked separately on the next line.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(std::fabs(det)), std::bit_cast<std::uint64_t>(std::fabs(expanded)));
        EXPECT_EQ(det < 0, expanded < 0);

        // invert() returns the determinant, the inverse and the widths together, and its
        // determinant must equal determinant() exactly.
        const lattix::Inversion inv = lattix::invert(H);
        EXPECT_EQ(inv.det, det);
        // H · Hinv must be the identity to 1e-9 for every cell, random ones included.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int k = 0; k < 3; ++k) sum += H[r][k] * inv.Hinv[k][c];
                EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-9);
            }
        // Each width is the volume over the area of the face across it.
        double cr[3];
        // cr is b × c. For the first box it is (600, 0, 0), so width 0 is 6000 / 600 = 10.
        cr[0] = H[1][1] * H[2][2] - H[1][2] * H[2][1];
        cr[1] = H[1][2] * H[2][0] - H[1][0] * H[2][2];
        cr[2] = H[1][0] * H[2][1] - H[1][1] * H[2][0];
        EXPECT_EQ(inv.widths[0], std::fabs(expanded) / std::sqrt(cr[0] * cr[0] + cr[1] * cr[1] + cr[2] * cr[2]));

        // Random cells that create() rejects are skipped; only accepted cells are compared with
        // invert().
        const double origin[3] = {0, 0, 0};
        const auto cell = Cell::create(H, origin);
        if (!cell) continue;
        // The volume, the widths and Hinv of a prepared cell must equal the free functions'
        // results exactly, not merely closely.
        EXPECT_EQ(cell->volume(), std::fabs(expanded));
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(cell->widths[r], inv.widths[r]);
            for (int c = 0; c < 3; ++c) EXPECT_EQ(cell->Hinv[r][c], inv.Hinv[r][c]);
        }
    }
}

TEST(LattixCell, RejectsDegenerateCells) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The first case has det 1e-13, which passes any small absolute bound. It is rejected only
    // relative to the product of the row lengths.
    const double cases[][9] = {
        {1, 0, 0, 0, 1, 0, 1, 1, 1e-13},       // volume 7e-14 of |a| |b| |c|
        {1, 2, 3, 1, 2, 3, 0, 0, 1},           // two equal rows
        {0, 0, 0, 0, 1, 0, 0, 0, 1},           // a row of zeros
        {nan, 0, 0, 0, 1, 0, 0, 0, 1},
        {inf, 0, 0, 0, 1, 0, 0, 0, 1},
    };
    const double o[3] = {0, 0, 0};
    // ASSERT stops at the first accepted case, before c.error() is read from a result that holds
    // no error.
    for (const auto& H : cases) {
        auto c = Cell::create(H, o);
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error(), lattix::Error::BadCell);
    }
    // Handedness plays no part, and neither does the unit: a cell of a few
    // angstrom written in metres has |det| near 1e-28.
    EXPECT_TRUE(Cell::create((const double[]){0, 10, 0, 10, 0, 0, 0, 0, 10}, o).ok());
    // The determinant is 1e-19 here and 1.2e-28 on the next line; both cells are accepted because
    // the check is scale-free.
    EXPECT_TRUE(Cell::create((const double[]){1e-7, 0, 0, 0, 1e-6, 0, 0, 0, 1e-6}, o).ok());
    EXPECT_TRUE(Cell::create((const double[]){5e-10, 0, 0, 1e-10, 4e-10, 0, 0, 0, 6e-10}, o).ok());
}

// Each case lists the input rows and the rows expected after reduction, both row-major.
TEST(LattixCell, ReduceTilts) {
    struct Case {
        std::initializer_list<double> in, out;
    };
    // 7 is more than half of 10, so a is subtracted once: 7 - 10 = -3. The next case keeps 5.003,
    // a tilt just over half, while the following test shows that 5.007 is reduced.
    const Case cases[] = {
        {{10, 0, 0, 7, 10, 0, 0, 0, 10}, {10, 0, 0, -3, 10, 0, 0, 0, 10}},
        {{10, 0, 0, 5.003, 10, 0, 0, 0, 10}, {10, 0, 0, 5.003, 10, 0, 0, 0, 10}},
        {{10, 0, 0, 0, 10, 0, 0, 8, 10}, {10, 0, 0, 0, 10, 0, 0, -2, 10}},
        // Left-handed: rotated into the frame, c ends up pointing down.
        {{0, 10, 0, 10, 0, 0, 0, 0, 10}, {10, 0, 0, 0, 10, 0, 0, 0, -10}},
        // c - b also moves xz: yz first, then xz, then xy.
        {{10, 0, 0, 3, 10, 0, 9, 14, 10}, {10, 0, 0, 3, 10, 0, -4, 4, 10}},
    };
    for (const auto& tc : cases) {
        auto r = make(tc.in).reduce_tilts();
        ASSERT_TRUE(r.ok());
        // The reduced rows are read as nine doubles from H[0][0].
        expect_rows(&r->H[0][0], tc.out);
    }
}

// The same cells in metres reduce to the same rows in metres: the shape
// tolerances are in proportion to the cell. (A fixed tolerance of 1e-12 is
// a fifth of a percent of such a cell: the tilt of 0.5007 below passed for
// already small, and the tiny tilt of the last case made a box.)
TEST(LattixCell, FlagsAndTiltReductionDoNotDependOnTheUnit) {
    struct Case {
        std::initializer_list<double> in, out;
    };
    const Case cases[] = {
        {{10, 0, 0, 7, 10, 0, 0, 0, 10}, {10, 0, 0, -3, 10, 0, 0, 0, 10}},
        {{10, 0, 0, 5.007, 10, 0, 0, 0, 10}, {10, 0, 0, -4.993, 10, 0, 0, 0, 10}},
        {{10, 0, 0, 0, 10, 0, 0, 8, 10}, {10, 0, 0, 0, 10, 0, 0, -2, 10}},
        {{10, 0, 0, 0.001, 10, 0, 0, 0, 10}, {10, 0, 0, 0.001, 10, 0, 0, 0, 10}},
    };
    // Scaling by kMetre turns an angstrom value into metres. Inputs and expected outputs are both
    // scaled, and so is the tolerance, so the relative accuracy asked for stays 1e-12.
    constexpr double kMetre = 1e-10;
    for (const auto& tc : cases) {
        const Cell angstrom = make(tc.in);
        std::vector<double> in(tc.in), out(tc.out);
        for (double& x : in) x *= kMetre;
        for (double& x : out) x *= kMetre;
        double H[9];
        std::copy(in.begin(), in.end(), H);
        const auto metres = Cell::create(H, (const double[]){0, 0, 0});
        ASSERT_TRUE(metres.ok());
        // Both flags must agree between the angstrom and metre preparations of the same shape.
        EXPECT_EQ(metres->ortho, angstrom.ortho);
        EXPECT_EQ(metres->tri, angstrom.tri);
        auto r = metres->reduce_tilts();
        ASSERT_TRUE(r.ok());
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR((&r->H[0][0])[i], out[i], 1e-12 * kMetre) << "entry " << i;
    }
}

TEST(LattixCell, ReduceTiltsRotatesGeneralCellAndOrigin) {
    // A box rotated by 90 degrees about z, with an origin.
    Cell c = make({0, 10, 0, -20, 0, 0, 0, 0, 30}, {1, 2, 3});
    // The rows are rotated by (x, y, z) → (y, -x, z): a = (0, 10, 0) becomes (10, 0, 0) and b =
    // (-20, 0, 0) becomes (0, 20, 0).
    auto r = c.reduce_tilts();
    ASSERT_TRUE(r.ok());
    expect_rows(&r->H[0][0], {10, 0, 0, 0, 20, 0, 0, 0, 30});
    // The origin is rotated by the same map: (1, 2, 3) becomes (2, -1, 3).
    expect_rows(r->origin, {2, -1, 3});
    EXPECT_TRUE(r->ortho);
}

TEST(LattixConstructors, WorkedExamples) {
    lx_cell out;
    const double h[9] = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    // A null origin gives a zero origin, and success leaves no error message.
    ASSERT_EQ(lx_cell_from_ase(h, nullptr, &out), 0);
    expect_rows(out.H, {10, 0, 0, 0, 10, 0, 0, 0, 10}, 0);
    expect_rows(out.origin, {0, 0, 0}, 0);
    EXPECT_EQ(lx_last_error(), nullptr);

    const double cubic_len[3] = {10, 10, 10}, cubic_ang[3] = {90, 90, 90};
    ASSERT_EQ(lx_cell_from_con_box(cubic_len, cubic_ang, &out), 0);
    // cos 90° in double is about 6.12e-17; times 10 it leaves these off-diagonal residues. The
    // tolerance of 1e-30 pins them exactly.
    expect_rows(out.H, {10, 0, 0, 6.123233995736766e-16, 10, 0, 6.123233995736766e-16,
                        6.123233995736766e-16, 10},
                1e-30);
    // Those residues are small enough relative to 10 that the prepared cell still counts as a box.
    EXPECT_TRUE(lattix::Cell::create(out.H, out.origin)->ortho);

    const double hex_len[3] = {3, 3, 5}, hex_ang[3] = {90, 90, 120};
    ASSERT_EQ(lx_cell_from_con_box(hex_len, hex_ang, &out), 0);
    // With gamma 120°, b = (3 cos 120°, 3 sin 120°, 0) = (-1.5, 2.598..., 0).
    expect_rows(out.H, {3, 0, 0, -1.5, 2.598076211353316, 0, 3.06e-16, 5.30e-16, 5}, 1e-15);
    // The c-row residues come from the 90° angles. They are checked more tightly than the 1e-15
    // used for the whole row.
    EXPECT_NEAR(out.H[6], 3.06e-16, 1e-18);
    EXPECT_NEAR(out.H[7], 5.30e-16, 1e-18);

    // The x range 0..12 includes the tilt 2, so a has length 12 - 0 - 2 = 10 and the origin stays
    // at 0.
    ASSERT_EQ(lx_cell_from_lammps(0, 12, 0, 10, 0, 10, 2, 0, 0, &out), 0);
    expect_rows(out.H, {10, 0, 0, 2, 10, 0, 0, 0, 10}, 0);
    expect_rows(out.origin, {0, 0, 0}, 0);
    lx_cell bounds;
    ASSERT_EQ(lx_cell_from_lammps_bounds(12, 10, 10, 2, 0, 0, 0, 0, 0, &bounds), 0);
    // The bounds form with these arguments must give a record identical byte for byte, padding
    // included.
    EXPECT_EQ(std::memcmp(&bounds, &out, sizeof out), 0);

    // With tilt -2 the range is shifted instead: the origin moves to x = 2 and a is still 12 - 2 =
    // 10 long.
    ASSERT_EQ(lx_cell_from_lammps(0, 12, 0, 10, 0, 10, -2, 0, 0, &out), 0);
    expect_rows(out.H, {10, 0, 0, -2, 10, 0, 0, 0, 10}, 0);
    expect_rows(out.origin, {2, 0, 0}, 0);

    const double a[3] = {1, 0, 0}, b[3] = {0, 2, 0}, c[3] = {0, 0, 3}, o[3] = {4, 5, 6};
    // Vectors and origin are copied into the rows and the origin exactly.
    ASSERT_EQ(lx_cell_from_vectors(a, b, c, o, &out), 0);
    expect_rows(out.H, {1, 0, 0, 0, 2, 0, 0, 0, 3}, 0);
    expect_rows(out.origin, {4, 5, 6}, 0);
}

TEST(LattixConstructors, CheckOrderAndMessages) {
    const double ok[9] = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    // Rows a and b are equal, so the cell is singular.
    const double singular[9] = {1, 0, 0, 1, 0, 0, 0, 0, 1};
    const double zero_row[9] = {0, 0, 0, 0, 1, 0, 0, 0, 1};
    const double len[3] = {10, 10, 10}, ang[3] = {90, 90, 90};
    const double zero_len[3] = {10, 0, 10}, nan_len[3] = {10, NAN, 10};
    // flat_ang has gamma 0; bad_ang (alpha 10°, beta 170°) leaves no real z component for c, which
    // the case name calls cz2 <= 0.
    const double flat_ang[3] = {90, 90, 0}, bad_ang[3] = {10, 170, 90};
    const double v[3] = {1, 0, 0};
    // Each case expects status 1, its own message, and an output record left unchanged.
    const std::string null_out = "null cell output", bad = "singular or non-positive cell";

    struct Case {
        const char* what;
        std::function<int32_t(lx_cell*)> call;
        bool null_out_first;  // does "null cell output" win over the cell check?
        std::string message;
    };
    const Case cases[] = {
        {"ase null h", [&](lx_cell* o) { return lx_cell_from_ase(nullptr, nullptr, o); }, false, "null ASE cell"},
        {"con null h", [&](lx_cell* o) { return lx_cell_from_con(nullptr, o); }, false, "null ASE cell"},
        {"vesin null h", [&](lx_cell* o) { return lx_cell_from_vesin(nullptr, o); }, false, "null ASE cell"},
        {"ase singular", [&](lx_cell* o) { return lx_cell_from_ase(singular, nullptr, o); }, true, bad},
        {"ase zero row", [&](lx_cell* o) { return lx_cell_from_ase(zero_row, nullptr, o); }, true, bad},
        {"box null lengths", [&](lx_cell* o) { return lx_cell_from_con_box(nullptr, ang, o); }, false, "null CON box"},
        {"box null angles", [&](lx_cell* o) { return lx_cell_from_con_box(len, nullptr, o); }, false, "null CON box"},
        {"box zero length", [&](lx_cell* o) { return lx_cell_from_con_box(zero_len, ang, o); }, true, bad},
        {"box NaN length", [&](lx_cell* o) { return lx_cell_from_con_box(nan_len, ang, o); }, true, bad},
        {"box gamma 0", [&](lx_cell* o) { return lx_cell_from_con_box(len, flat_ang, o); }, true, bad},
        {"box cz2 <= 0", [&](lx_cell* o) { return lx_cell_from_con_box(len, bad_ang, o); }, true, bad},
        {"lammps flat", [&](lx_cell* o) { return lx_cell_from_lammps(0, 10, 0, 10, 0, 0, 0, 0, 0, o); }, true, bad},
        {"lammps bounds NaN", [&](lx_cell* o) { return lx_cell_from_lammps_bounds(NAN, 1, 1, 0, 0, 0, 0, 0, 0, o); }, true, bad},
        {"vectors null origin", [&](lx_cell* o) { return lx_cell_from_vectors(v, v, v, nullptr, o); }, false, "null lattice vector"},
        {"vectors null a", [&](lx_cell* o) { return lx_cell_from_vectors(nullptr, v, v, v, o); }, false, "null lattice vector"},
        {"vectors singular", [&](lx_cell* o) { return lx_cell_from_vectors(v, v, v, v, o); }, true, bad},
    };
    for (const auto& tc : cases) {
        lx_cell scratch;
        // A success just before each case means any message read afterwards was set by the case
        // itself.
        ASSERT_EQ(lx_cell_from_ase(ok, nullptr, &scratch), 0);  // clears the slot
        lx_cell out, before;
        // The 0x5a byte fill, and a copy of it, let memcmp show that a failure wrote nothing.
        std::memset(&out, 0x5a, sizeof out);
        std::memcpy(&before, &out, sizeof out);
        EXPECT_EQ(tc.call(&out), 1) << tc.what;
        EXPECT_EQ(last(), tc.message) << tc.what;
        EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0) << tc.what << ": output touched";
        // With a null output, null inputs are still reported first, while invalid cells lose to
        // "null cell output"; null_out_first picks which message is expected.
        EXPECT_EQ(tc.call(nullptr), 1) << tc.what;
        EXPECT_EQ(last(), tc.null_out_first ? null_out : tc.message) << tc.what << " (NULL out)";
    }
}

TEST(LattixReaders, ReadOrthoCases) {
    using lattix::capi::OrthoRead;
    struct Case {
        lx_cell rec;
        OrthoRead::Kind kind;
        std::array<double, 3> len;
    };
    // Case by case: a negative diagonal is read by its lengths; an off-diagonal of 1e-12 against
    // 10 still reads as a box, while 1e-10 does not. A zero row or a NaN entry gives NotBox.
    const Case cases[] = {
        {{{-10, 0, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}}, OrthoRead::Box, {10, 10, 10}},
        {{{10, 1e-12, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}}, OrthoRead::Box, {10, 10, 10}},
        {{{10, 1e-10, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}}, OrthoRead::NotBox, {}},
        {{{10, 0, 0, 0, 0, 0, 0, 0, 10}, {0, 0, 0}}, OrthoRead::NotBox, {}},
        {{{10, NAN, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}}, OrthoRead::NotBox, {}},
    };
    for (const auto& tc : cases) {
        auto r = lattix::capi::read_ortho(&tc.rec);
        ASSERT_EQ(r.kind, tc.kind);
        if (r.kind == OrthoRead::Box)
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(r.box.len[i], tc.len[i]);
                // inv_len must be exactly 1 / len, not merely close.
                EXPECT_EQ(r.box.inv_len[i], 1.0 / tc.len[i]);
            }
    }
    // A null record is a distinct third outcome, Failed, which sets a message.
    EXPECT_EQ(lattix::capi::read_ortho(nullptr).kind, OrthoRead::Failed);
    EXPECT_EQ(last(), "null simbox");
}

TEST(LattixReaders, ReadCellCachesOnlySuccessfulPreparations) {
    // A key with -0.0 where the cached one has 0.0 matches, so the sign of
    // the returned entry tells whether the cell came from the cache.
    lx_cell rec{{10, 0, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}};
    auto first = lattix::capi::read_cell(&rec);
    ASSERT_TRUE(first.has_value());
    lx_cell negzero = rec;
    // H[1] is H[0][1] in the row-major record.
    negzero.H[1] = -0.0;
    auto again = lattix::capi::read_cell(&negzero);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(std::signbit(again->H[0][1])) << "a matching key must be served from the cache";

    lx_cell moved = rec;
    moved.origin[0] = 1;
    // An origin that differs is a different key, so the cell is prepared again and carries the new
    // origin.
    auto other = lattix::capi::read_cell(&moved);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->origin[0], 1.0) << "a changed origin prepares again";

    lx_cell singular{{1, 0, 0, 1, 0, 0, 0, 0, 1}, {0, 0, 0}};
    // The singular rows (a equal to b) are rejected, and the rejection is reported through the
    // message slot.
    EXPECT_FALSE(lattix::capi::read_cell(&singular).has_value());
    EXPECT_EQ(last(), "singular or non-positive cell");
    // The failed preparation left the entry for `moved` in place.
    lx_cell moved_negzero = moved;
    moved_negzero.H[1] = -0.0;
    // A positive zero where the key had -0.0 shows that the entry for moved was served from the
    // cache.
    EXPECT_FALSE(std::signbit(lattix::capi::read_cell(&moved_negzero)->H[0][1]));

    // A NaN record never matches, so it is prepared (and rejected) each time,
    // and the entry for `moved` stays.
    lx_cell nan_rec = rec;
    // NaN compares unequal to itself, so a key holding it cannot match any cached entry.
    nan_rec.origin[2] = NAN;
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(lattix::capi::read_cell(&nan_rec).has_value());
        EXPECT_EQ(last(), "singular or non-positive cell");
    }
    EXPECT_FALSE(std::signbit(lattix::capi::read_cell(&moved_negzero)->H[0][1]));

    EXPECT_FALSE(lattix::capi::read_cell(nullptr).has_value());
    EXPECT_EQ(last(), "null cell");
}

// The main thread caches rec, and a new thread then reads the -0.0 variant. A positive sign there
// would mean the entry was shared across threads.
TEST(LattixReaders, CachesArePerThread) {
    lx_cell rec{{10, 0, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}};
    ASSERT_TRUE(lattix::capi::read_cell(&rec).has_value());
    lx_cell negzero = rec;
    negzero.H[1] = -0.0;
    bool served_from_other_thread = true;
    // join() completes before the flag is read, so no synchronisation beyond it is needed.
    std::thread([&] {
        served_from_other_thread = !std::signbit(lattix::capi::read_cell(&negzero)->H[0][1]);
    }).join();
    EXPECT_FALSE(served_from_other_thread);
}

}  // namespace
