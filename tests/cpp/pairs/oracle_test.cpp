// The pair search against a brute-force oracle on random systems of every
// shape, unit, hint and thread count, on every scan kernel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/cell.hpp"
#include "pairs/columns.hpp"
#include "pairs/search.hpp"
#include "support/pair_records.hpp"
#include "support/scan_kernels.hpp"
#include "runtime/parallel.hpp"
#include "support/pair_oracle.hpp"

namespace {

using namespace nexel;

// Every case runs once per scan kernel.
class PairsOracle : public kernels::KernelSuite {};
SCAN_KERNELS(PairsOracle);

// The order of the names must match the order of the enumerators, because `name` indexes the array
// with the enumerator's integer value; a new shape needs its name at the same position.
enum class Shape { Ortho, Lower, General, Sheared, LeftHanded, Small };
const char* name(Shape s) {
    const char* names[] = {"ortho", "lower", "general", "sheared", "left-handed", "small"};
    return names[static_cast<int>(s)];
}

// One random test system: a cell, its atoms as xyz triples, and the search options that the test
// passes to `run`. `hint` is read only when `hint_given` is set.
struct System {
    Shape shape;
    lattix::Cell cell;
    std::vector<double> xyz;
    std::vector<bool> mask;  // empty: no mask
    double cutoff;
    double hint;
    bool hint_given;
    bool half;
    // Builds the failure message for one system. The seed is not stored in the system, so the
    // caller passes it in.
    std::string label(int seed) const {
        return std::string(name(shape)) + " seed " + std::to_string(seed) + " n " +
               std::to_string(xyz.size() / 3) + (half ? " half" : " full") + (mask.empty() ? "" : " mask") +
               " cutoff " + std::to_string(cutoff) + (hint_given ? " hint " + std::to_string(hint) : "");
    }
};

// Builds a cell from nine row-major values, that is three rows of x, y, z, plus an origin. A
// refused cell is reported as a test failure.
lattix::Cell rows_cell(const double h[9], const double origin[3]) {
    auto c = lattix::Cell::create(h, origin);
    EXPECT_TRUE(c.ok());
    return *c;
}

// Draws edge lengths and a shape-specific tilt, an origin within 3 of zero, a cutoff scaled to the
// narrowest width, an optional hint, atoms (some far away, some duplicated) and an optional mask.
// Every draw comes from `rng`, so the order of the calls fixes the system.
System random_system(Shape shape, std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    auto in = [&](double lo, double hi) { return lo + (hi - lo) * u(rng); };
    const bool small = shape == Shape::Small;
    // Small cells have edges of 1 to 2.5 and later get cutoffs of 1.2 to 3.5 times their narrowest
    // width, so a pair can reach well beyond the nearest images.
    const double L[3] = {small ? in(1, 2.5) : in(5, 11), small ? in(1, 2.5) : in(5, 11),
                         small ? in(1, 2.5) : in(5, 11)};
    double h[9] = {L[0], 0, 0, 0, L[1], 0, 0, 0, L[2]};
    switch (shape) {
    case Shape::Ortho:
        break;
    case Shape::Lower:
        // Entries 3, 6 and 7 are the part of the matrix below the diagonal, so the rows stay
        // lower-triangular.
        h[3] = in(-0.5, 0.5) * L[0];
        h[6] = in(-0.5, 0.5) * L[0];
        h[7] = in(-0.5, 0.5) * L[1];
        break;
    case Shape::General:
    case Shape::Small:
        // `k / 3` is the row of entry `k`, so each off-diagonal entry is scaled by its own row's
        // length. For example, entry 5 is row 1's z component and is scaled by L[1].
        for (int k : {1, 2, 3, 5, 6, 7}) h[k] = in(-0.35, 0.35) * L[k / 3];
        break;
    case Shape::Sheared:
        // Rows b and c lean 1.5 to 3 times a's length along x, and row c also leans along y. This
        // makes the widths of the cell much smaller than its edge lengths.
        h[3] = in(1.5, 3.0) * L[0];
        h[6] = -in(1.5, 3.0) * L[0];
        h[7] = in(1.5, 2.5) * L[1];
        h[1] = in(-0.3, 0.3) * L[0];
        break;
    case Shape::LeftHanded:
        h[3] = in(-0.5, 0.5) * L[0];
        h[5] = in(-0.3, 0.3) * L[1];
        // Negating row b makes the determinant -L0*L1*L2 when h[1] and h[2] are zero, as they are
        // here. The cell is then left-handed.
        for (int k = 0; k < 3; ++k) h[3 + k] = -h[3 + k];
        break;
    }
    const double origin[3] = {in(-3, 3), in(-3, 3), in(-3, 3)};
    // The half flag is drawn 50/50 here. The cutoff is filled in below because it needs the cell's
    // widths.
    System s{shape, rows_cell(h, origin), {}, {}, 0, 0, false, u(rng) < 0.5};
    double wmin = std::min({s.cell.widths[0], s.cell.widths[1], s.cell.widths[2]});
    s.cutoff = small ? in(1.2, 3.5) * wmin : in(0.15, 0.7) * wmin;
    // In 40% of systems a hint of 0.3 to 1.5 times the cutoff is given.
    if (u(rng) < 0.4) {
        s.hint_given = true;
        s.hint = in(0.3, 1.5) * s.cutoff;
    }
    s.xyz.resize(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        double f[3] = {in(-0.2, 1.2), in(-0.2, 1.2), in(-0.2, 1.2)};
        const double roll = u(rng);
        if (roll < 0.05) {
            // Each fractional coordinate is moved by a whole number, so the atom is an exact image
            // of a point near the cell, up to about a thousand cells away.
            for (double& x : f) x += std::round(in(-1e3, 1e3));  // far outside the cell
        } else if (roll < 0.1 && i > 0) {
            // `src` is always below `i`, so the copied atom already has its coordinates. The
            // `continue` skips the fractional-to-Cartesian step below, and the two atoms sit at
            // distance zero.
            const std::size_t src = static_cast<std::size_t>(u(rng) * i);  // a duplicate
            for (int k = 0; k < 3; ++k) s.xyz[3 * i + k] = s.xyz[3 * src + k];
            continue;
        }
        for (int k = 0; k < 3; ++k)
            s.xyz[3 * i + k] = origin[k] + f[0] * h[k] + f[1] * h[3 + k] + f[2] * h[6 + k];
    }
    // In 40% of systems each atom is kept by the mask with probability 0.7.
    if (u(rng) < 0.4) {
        s.mask.resize(n);
        for (auto&& m : s.mask) m = u(rng) < 0.7;
    }
    return s;
}

// A hint of 0 stands for no hint. On failure the error is reported and an empty list is returned,
// so the oracle comparison can still run and label the system.
std::vector<Pair> run(const System& s) {
    const pair_records::Options options(s.half, s.mask, s.hint_given ? s.hint : 0);
    auto r = pair_records::search(s.xyz.data(), s.xyz.size() / 3, s.cell, s.cutoff, options);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : message(r.error()));
    return r.ok() ? *r : std::vector<Pair>{};
}

// Small and medium systems walk serially; from 512 binned atoms on, with two
// threads, the walk runs in chunks on the pool.
TEST_P(PairsOracle, RandomSystemsOfEveryShape) {
    std::mt19937_64 rng(20261216);
    const Shape shapes[] = {Shape::Ortho,   Shape::Lower,      Shape::General,
                            Shape::Sheared, Shape::LeftHanded, Shape::Small};
    int seed = 0;
    for (int round = 0; round < 20; ++round) {
        for (Shape shape : shapes) {
            // This gives 120 systems per kernel, 20 rounds of 6 shapes. Small cells hold 1 to 12
            // atoms and the others 1 to 220.
            const std::size_t n = shape == Shape::Small ? 1 + rng() % 12 : 1 + rng() % 220;
            const System s = random_system(shape, n, rng);
            oracle::expect_matches(run(s), s.xyz, s.cell, s.mask, s.cutoff, s.half, s.label(seed++));
        }
    }
}

TEST_P(PairsOracle, ParallelWalkOnTwoThreads) {
    std::mt19937_64 rng(77);
    const Shape shapes[] = {Shape::Ortho, Shape::Sheared, Shape::General, Shape::LeftHanded};
    int seed = 0;
    for (Shape shape : shapes) {
        // The sizes 511 and 600 sit on either side of the 512-atom threshold given above the first
        // test. Clearing the mask below keeps every atom in the search.
        for (std::size_t n : {511u, 600u}) {
            System s = random_system(shape, n, rng);
            s.mask.clear();
            s.cutoff *= 0.6;  // keeps the oracle's work modest at this size
            parallel::with_threads(2, [&] {
                oracle::expect_matches(run(s), s.xyz, s.cell, {}, s.cutoff, s.half, s.label(seed++));
            });
        }
    }
}

// A half list is exactly one record of each mirrored pair of the full list.
TEST_P(PairsOracle, HalfIsOneOfEachFullPair) {
    std::mt19937_64 rng(5);
    for (Shape shape : {Shape::Small, Shape::Sheared, Shape::General}) {
        System s = random_system(shape, shape == Shape::Small ? 6 : 150, rng);
        s.half = false;
        const auto full = run(s);
        s.half = true;
        const auto half = run(s);
        std::map<oracle::Key, double> full_set, half_set;
        for (const auto& p : full) full_set[oracle::key_of(p)] = p.dist2;
        for (const auto& p : half) half_set[oracle::key_of(p)] = p.dist2;
        // Each pair appears twice in the full list and once in the half list, so the full list is
        // exactly twice as long.
        ASSERT_EQ(full.size(), 2 * half.size()) << name(shape);
        for (const auto& [k, d2] : full_set) {
            // A key holds i, j and the three shift components. The mirror swaps the atoms and
            // negates the shift.
            const oracle::Key mirror{k[1], k[0], -k[2], -k[3], -k[4]};
            ASSERT_TRUE(full_set.count(mirror)) << oracle::describe(k);
            EXPECT_EQ(full_set.at(mirror), d2);
            // Exactly one of the two orientations is in the half list, and `kept_in_half` decides
            // which one.
            EXPECT_EQ(half_set.count(k) + half_set.count(mirror), 1u) << oracle::describe(k);
            if (half_set.count(k)) {
                EXPECT_TRUE(oracle::kept_in_half(k)) << oracle::describe(k);
                EXPECT_EQ(half_set.at(k), d2);
            }
        }
    }
}

lattix::Cell box(double side) {
    const double h[9] = {side, 0, 0, 0, side, 0, 0, 0, side};
    const double origin[3] = {0, 0, 0};
    return rows_cell(h, origin);
}

// Uniform atoms in the cell's fractional box, scaled by `spread` around its
// middle, with every third atom doubled at a small offset (overlaps).
std::vector<double> cluster(const lattix::Cell& cell, std::size_t n, double spread, double offset,
                            std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0.5 - 0.5 * spread, 0.5 + 0.5 * spread);
    std::vector<double> xyz(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // Every third atom is the previous atom moved by offset/4, offset/2 and 3*offset/4 along
        // x, y and z. That is a distance of about 0.935*offset. With offset 0.02 and cutoff 0.03
        // this gives 0.0187, which is inside the cutoff, so every case below has pairs.
        if (i % 3 == 2) {
            for (int k = 0; k < 3; ++k) xyz[3 * i + k] = xyz[3 * (i - 1) + k] + offset * (k + 1) / 4;
            continue;
        }
        const double f[3] = {u(rng), u(rng), u(rng)};
        for (int k = 0; k < 3; ++k)
            xyz[3 * i + k] = cell.origin[k] + f[0] * cell.H[0][k] + f[1] * cell.H[1][k] + f[2] * cell.H[2][k];
    }
    return xyz;
}

// A small cutoff in a large box (finding overlapping atoms, a molecule in
// vacuum, a cell in metres) needs no hint: the mesh is coarsened instead of
// refused as too fine.
TEST_P(PairsOracle, SmallCutoffsInLargeBoxesNeedNoHint) {
    struct Case {
        const char* name;
        lattix::Cell cell;
        std::size_t n;
        double spread, offset, cutoff;
    };
    const double sheared_rows[9] = {1e4, 0, 0, 3e3, 1e4, 0, -2e3, 4e3, 1e4};
    const double origin[3] = {0, 0, 0};
    // `spread` shrinks the cluster in fractional terms. For example, 2e-3 of a 1e4 box is a
    // cluster about 20 wide, and 1e-11 of 1e12 is about 10 wide.
    const Case cases[] = {
        {"10 A box, cutoff 0.03", box(10), 150, 1.0, 0.02, 0.03},
        {"300 A box, cutoff 1", box(300), 300, 0.05, 0.5, 1.0},
        {"vacuum 1e4 A, cutoff 3", box(1e4), 200, 2e-3, 1.0, 3.0},
        {"sheared 1e4 A, cutoff 2", rows_cell(sheared_rows, origin), 200, 2e-3, 1.0, 2.0},
        {"astronomic 1e12 box, cutoff 1", box(1e12), 60, 1e-11, 0.5, 1.0},
    };
    std::mt19937_64 rng(15);
    for (const Case& c : cases) {
        const auto xyz = cluster(c.cell, c.n, c.spread, c.offset, rng);
        for (bool half : {false, true}) {
            auto r = pair_records::search(xyz.data(), c.n, c.cell, c.cutoff, pair_records::Options(half));
            ASSERT_TRUE(r.ok()) << c.name << ": " << message(r.error());
            EXPECT_FALSE(r->empty()) << c.name;
            oracle::expect_matches(*r, xyz, c.cell, {}, c.cutoff, half, c.name);
        }
    }
}

// The same pairs in Angstrom and in metres: the search has no length unit.
// A molecule of 240 atoms sits in a vacuum cell of about 2e4 A = 2e-6 m
// (whose determinant in metres is still above the geometry library's floor).
TEST_P(PairsOracle, PairsDoNotDependOnTheLengthUnit) {
    std::mt19937_64 rng(16);
    const double to_m = 1e-10;
    double rows[9] = {20, 0, 0, 3, 18, 0, -2, 4, 25};
    // The rows become about 2e4 long. The cluster below, with a spread of 1e-3, is then about 20
    // to 25 across.
    for (double& x : rows) x *= 1e3;
    const double origin[3] = {-5, 1, 2};
    const lattix::Cell angstrom = rows_cell(rows, origin);
    const auto xyz = cluster(angstrom, 240, 1e-3, 0.3, rng);
    double m_rows[9], m_origin[3];
    for (int k = 0; k < 9; ++k) m_rows[k] = rows[k] * to_m;
    for (int k = 0; k < 3; ++k) m_origin[k] = origin[k] * to_m;
    const lattix::Cell metres = rows_cell(m_rows, m_origin);
    std::vector<double> xyz_m(xyz.size());
    for (std::size_t k = 0; k < xyz.size(); ++k) xyz_m[k] = xyz[k] * to_m;
    for (bool half : {false, true}) {
        auto a = pair_records::search(xyz.data(), 240, angstrom, 2.5, pair_records::Options(half));
        auto b = pair_records::search(xyz_m.data(), 240, metres, 2.5 * to_m, pair_records::Options(half));
        ASSERT_TRUE(a.ok()) << message(a.error());
        ASSERT_TRUE(b.ok()) << message(b.error());
        ASSERT_FALSE(a->empty());
        oracle::expect_matches(*a, xyz, angstrom, {}, 2.5, half, "angstrom");
        std::map<oracle::Key, double> in_a, in_b;
        for (const auto& p : *a) in_a[oracle::key_of(p)] = p.dist2;
        for (const auto& p : *b) in_b[oracle::key_of(p)] = p.dist2;
        ASSERT_EQ(in_a.size(), in_b.size());
        for (const auto& [k, d2] : in_a) {
            ASSERT_TRUE(in_b.count(k)) << oracle::describe(k);
            // Squared distances scale by to_m squared, so the metre result is scaled back. The
            // tolerance is relative, with a tiny absolute floor for the duplicated atoms at small
            // distances.
            EXPECT_NEAR(in_b.at(k) / (to_m * to_m), d2, 1e-9 * d2 + 1e-12) << oracle::describe(k);
        }
    }
}

// A hint only sizes the bins: however small (the cost of a mesh grows as
// the sixth power of the edge's inverse) or large (one bin), the records are
// the oracle's.
TEST_P(PairsOracle, AnyHintGivesTheOracleRecords) {
    std::mt19937_64 rng(5);
    const lattix::Cell cell = box(10);
    const auto xyz = cluster(cell, 20, 1.0, 0.7, rng);
    // The hints run from 1e-300 up to 1e300, against a cutoff of 3.
    for (double hint : {1e-3, 1e-300, 0.2, 0.3, 1.0, 7.0, 1e300}) {
        for (bool half : {false, true}) {
            auto r = pair_records::search(xyz.data(), 20, cell, 3.0, pair_records::Options(half, {}, hint));
            ASSERT_TRUE(r.ok()) << "hint " << hint << ": " << message(r.error());
            oracle::expect_matches(*r, xyz, cell, {}, 3.0, half, "hint " + std::to_string(hint));
        }
    }
}

// The same records in the same order whatever the pool's size.
TEST_P(PairsOracle, OneThreadAndDefaultPoolGiveIdenticalRecords) {
    const std::size_t n = 100000;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    // side = cbrt(1e6) = 100 gives 0.1 atoms per unit volume. That is about 0.1 * 4/3 * pi * 27,
    // or roughly 11 neighbours per atom within 3, so the list is longer than n.
    const double side = std::cbrt(n / 0.1);
    const double rows[2][9] = {{side, 0, 0, 0, side, 0, 0, 0, side},
                               {side, 0, 0, 0.3 * side, side, 0, -0.2 * side, 0.25 * side, side}};
    const double origin[3] = {0, 0, 0};
    for (int shape = 0; shape < 2; ++shape) {
        const lattix::Cell cell = rows_cell(rows[shape], origin);
        std::vector<double> xyz(3 * n);
        // Positions span 0 to 120 along each Cartesian axis, whatever the shape of the cell, so
        // some atoms lie outside it.
        for (auto& v : xyz) v = u(rng) * side * 1.2;
        // The half list is tested on the sheared cell only.
        const bool half = shape == 1;
        auto search = [&] { return pair_records::search(xyz.data(), n, cell, 3.0, pair_records::Options(half)); };
        auto one = parallel::with_threads(1, search);
        auto many = search();
        auto two = parallel::with_threads(2, search);
        ASSERT_TRUE(one.ok() && many.ok() && two.ok());
        ASSERT_GT(one->size(), n);
        // Records are compared by position, not as sets, so the order must match exactly.
        for (const auto* other : {&*many, &*two}) {
            ASSERT_EQ(one->size(), other->size());
            for (std::size_t k = 0; k < one->size(); ++k) {
                const Pair& a = (*one)[k];
                const Pair& b = (*other)[k];
                ASSERT_TRUE(a.i == b.i && a.j == b.j && a.S[0] == b.S[0] && a.S[1] == b.S[1] &&
                            a.S[2] == b.S[2] && a.dist2 == b.dist2)
                    << "record " << k;
            }
        }
    }
}

// A bin too crowded for the vector kernel goes to the scalar one, whose
// records the walk holds apart from the vector kernel's candidates; the list
// keeps one order all the same, however the pool splits the bins.
TEST_P(PairsOracle, CrowdedBinKeepsOneOrderForAnyPool) {
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> u(0, 1);
    const lattix::Cell cell = box(24);
    std::vector<double> xyz;
    // All 1100 atoms lie in a cube of edge 0.8, at most 0.8*sqrt(3), about 1.39, apart. Every pair
    // among them is within the cutoff of 3, so even the half list has at least 1100*1099/2
    // records.
    for (int k = 0; k < 1100; ++k)  // one bin of more than 1024 atoms
        for (int a = 0; a < 3; ++a) xyz.push_back(6 + 0.8 * u(rng));
    for (int k = 0; k < 3000; ++k)
        for (int a = 0; a < 3; ++a) xyz.push_back(24 * u(rng));
    const std::size_t n = xyz.size() / 3;
    for (bool half : {false, true}) {
        auto pairs = [&] { return pair_records::search(xyz.data(), n, cell, 3.0, pair_records::Options(half)); };
        const auto one = parallel::with_threads(1, pairs);
        ASSERT_TRUE(one.ok());
        ASSERT_GT(one->size(), 1100u * 1099u / 2);
        for (int threads : {2, 3, 4}) {
            const std::string label = (half ? "half, " : "full, ") + std::to_string(threads) + " threads";
            const auto other = parallel::with_threads(threads, pairs);
            ASSERT_TRUE(other.ok());
            ASSERT_EQ(one->size(), other->size()) << label;
            for (std::size_t k = 0; k < one->size(); ++k) {
                const Pair& a = (*one)[k];
                const Pair& b = (*other)[k];
                ASSERT_TRUE(a.i == b.i && a.j == b.j && a.S[0] == b.S[0] && a.S[1] == b.S[1] &&
                            a.S[2] == b.S[2] && a.dist2 == b.dist2)
                    << label << ", record " << k;
            }
        }
    }
}

}  // namespace
