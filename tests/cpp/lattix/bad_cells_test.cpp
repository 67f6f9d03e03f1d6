// One rule decides which cells are usable, on every path: the box reader and
// the general preparation of the geometry library, its constructors, and the
// searches of the core. Bad cells are refused with the bad-cell message and
// nothing written; good ones are taken whatever their unit of length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lattix.h"
#include "nexel.h"

namespace {

// NaN and both infinities feed the non-finite cases. 1e-310 lies below the smallest normal double
// (about 2.2e-308), so it is a nonzero subnormal length.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSubnormal = 1e-310;
// The exact error text every refusal below must leave in the library's last-error slot.
const std::string kBad = "singular or non-positive cell";

std::string text(const char* p) { return p ? p : "<none>"; }

struct BadCell {
    const char* what;
    lx_cell cell;
};

// Each record is 9 matrix entries read as three rows, then a 3-entry origin. The volume cases rest
// on the product of the diagonal. 1e-110 cubed is 1e-330, below the smallest subnormal, so it
// rounds to zero. 1e110 cubed is 1e330, above the double maximum, so it becomes infinite. The flat
// cell has rows (10,0,0), (0,10,0) and (10,10,1e-12), so its determinant is 10·10·1e-12 = 1e-10.
const BadCell kBadCells[] = {
    {"NaN on the diagonal of a box", {{kNaN, 0, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}}},
    {"NaN last on the diagonal", {{10, 0, 0, 0, 10, 0, 0, 0, kNaN}, {0, 0, 0}}},
    {"infinite box length", {{10, 0, 0, 0, kInf, 0, 0, 0, 10}, {0, 0, 0}}},
    {"negative infinite box length", {{-kInf, 0, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}}},
    {"subnormal box length", {{10, 0, 0, 0, 10, 0, 0, 0, kSubnormal}, {0, 0, 0}}},
    {"box whose volume underflows", {{1e-110, 0, 0, 0, 1e-110, 0, 0, 0, 1e-110}, {0, 0, 0}}},
    {"box whose volume overflows", {{1e110, 0, 0, 0, 1e110, 0, 0, 0, 1e110}, {0, 0, 0}}},
    {"NaN origin of a box", {{10, 0, 0, 0, 10, 0, 0, 0, 10}, {0, kNaN, 0}}},
    {"infinite origin of a box", {{10, 0, 0, 0, 10, 0, 0, 0, 10}, {0, 0, -kInf}}},
    {"NaN origin of a sheared cell", {{10, 0, 0, 4, 10, 0, 1, 2, 10}, {kNaN, 0, 0}}},
    {"infinite origin of a general cell", {{7, 2, 1, 3, 9, -3, 4, 4, 9}, {kInf, 0, 0}}},
    {"NaN tilt", {{10, 0, 0, kNaN, 10, 0, 0, 0, 10}, {0, 0, 0}}},
    {"infinite tilt", {{10, 0, 0, 0, 10, 0, kInf, 0, 10}, {0, 0, 0}}},
    {"flat sheared cell", {{10, 0, 0, 0, 10, 0, 10, 10, 1e-12}, {0, 0, 0}}},
    {"two equal rows", {{10, 0, 0, 10, 0, 0, 0, 0, 10}, {0, 0, 0}}},
    {"row of zeros", {{10, 0, 0, 0, 0, 0, 0, 0, 10}, {0, 0, 0}}},
};

// A call through one entry point with sentinel outputs; true when it failed
// with the bad-cell message and left every output as it was.
struct Outcome {
    // Status code returned by the entry point; the tests expect 1 for a refused cell.
    int32_t status;
    // Last-error text read right after the call, before any other library call can replace it.
    std::string message;
    // True only when every output slot still holds the value it was filled with before the call.
    bool untouched;
};

using Call = std::function<Outcome(const lx_cell&)>;

// Pairs a printable name, used in failure messages, with a call that wraps one library function.
struct EntryPoint {
    const char* name;
    Call call;
};

// kP is one point. kQs holds three points of three coordinates each.
const double kP[3] = {1, 1, 1};
const double kQs[9] = {9, 1, 1, 2, 8, 3, -4, 5, 16};
// Outputs are prefilled with this value, so any write of a different value shows up as untouched
// == false.
constexpr double kSentinel = -7.0;

// N is deduced from the array reference, so the whole buffer of each caller is checked, not just
// the slots the function should fill.
template <std::size_t N>
Outcome outcome(int32_t status, const double (&out)[N]) {
    // Exact comparison is intended: an untouched slot still holds the very bits of kSentinel.
    const bool untouched = std::all_of(out, out + N, [](double x) { return x == kSentinel; });
    return {status, text(lx_last_error()), untouched};
}

const EntryPoint kDistanceFunctions[] = {
    {"lx_displacement",
     [](const lx_cell& c) {
         double dr[3] = {kSentinel, kSentinel, kSentinel};
         return outcome(lx_displacement(&c, kP, kQs, dr), dr);
     }},
    {"lx_dist2",
     [](const lx_cell& c) {
         double out[1] = {kSentinel};
         return outcome(lx_dist2(&c, kP, kQs, out), out);
     }},
    {"lx_displacement_euclidean",
     [](const lx_cell& c) {
         double dr[3] = {kSentinel, kSentinel, kSentinel};
         return outcome(lx_displacement_euclidean(&c, kP, kQs, dr), dr);
     }},
    {"lx_dist2_many",
     [](const lx_cell& c) {
         double out[3] = {kSentinel, kSentinel, kSentinel};
         // Squared distances from kP to each of the three points in kQs, one per slot.
         return outcome(lx_dist2_many(&c, kP, kQs, 3, out), out);
     }},
    {"lx_dist2_pairs",
     [](const lx_cell& c) {
         double out[3] = {kSentinel, kSentinel, kSentinel};
         // Two pairs: the points starting at kQs+3 against the first two points of kQs. The third
         // slot is never a target, yet it is still checked.
         return outcome(lx_dist2_pairs(&c, kQs + 3, kQs, 2, out), out);
     }},
    {"lx_wrap_many",
     [](const lx_cell& c) {
         double out[9];
         std::fill(out, out + 9, kSentinel);
         // Wraps all three points of kQs, filling 3×3 = 9 coordinates.
         return outcome(lx_wrap_many(&c, kQs, 3, out), out);
     }},
};

// Flattens a cell into the 12-double record the nx_ searches take: the 9 matrix entries, then the
// 3 origin entries.
std::vector<double> record_of(const lx_cell& c) {
    std::vector<double> r(c.H, c.H + 9);
    r.insert(r.end(), c.origin, c.origin + 3);
    return r;
}

const double kXyz[9] = {1, 1, 1, 9, 1, 1, 5, 5, 5};

// ints must all still be -7 and doubles kSentinel. count must still be 77, the value callers
// preset for the pair count.
Outcome search_outcome(int32_t status, const std::vector<int32_t>& ints,
                       const std::vector<double>& doubles, size_t count) {
    const bool untouched =
        std::all_of(ints.begin(), ints.end(), [](int32_t x) { return x == -7; }) &&
        std::all_of(doubles.begin(), doubles.end(), [](double x) { return x == kSentinel; }) &&
        count == 77;
    return {status, text(nx_last_error()), untouched};
}

const EntryPoint kSearches[] = {
    {"nx_pairs_within",
     [](const lx_cell& c) {
         const auto cell = record_of(c);
         // Room for 8 pairs. S gets 3 integers per pair, hence 24.
         std::vector<int32_t> i(8, -7), j(8, -7), S(24, -7);
         std::vector<double> d2(8, kSentinel);
         size_t n = 77;
         const int32_t status = nx_pairs_within(kXyz, 3, cell.data(), 4.0, nullptr, 0.0, 0,
                                                 i.data(), j.data(), S.data(), d2.data(), 8, &n);
         // j and S are appended to i, so one check covers every integer output.
         i.insert(i.end(), j.begin(), j.end());
         i.insert(i.end(), S.begin(), S.end());
         return search_outcome(status, i, d2, n);
     }},
    {"nx_knearest_d2",
     [](const lx_cell& c) {
         const auto cell = record_of(c);
         std::vector<int32_t> out(6, -7);
         std::vector<double> d2(6, kSentinel);
         const int32_t status =
             nx_knearest_d2(kXyz, 3, cell.data(), 2, nullptr, out.data(), d2.data(), 0.0);
         return search_outcome(status, out, d2, 77);
     }},
};

TEST(LattixBadCells, EveryDistanceFunctionAndSearchRefusesThem) {
    // Every bad record is tried against every entry point. A failure message names both.
    for (const BadCell& bc : kBadCells) {
        for (const EntryPoint& f : kDistanceFunctions) {
            // Twice: the second call meets the reader's cache.
            for (int round = 0; round < 2; ++round) {
                const Outcome o = f.call(bc.cell);
                EXPECT_EQ(o.status, 1) << f.name << ": " << bc.what;
                EXPECT_EQ(o.message, kBad) << f.name << ": " << bc.what;
                EXPECT_TRUE(o.untouched) << f.name << ": " << bc.what << ": output written";
            }
        }
        // Searches are called once per record, unlike the distance functions above.
        for (const EntryPoint& f : kSearches) {
            const Outcome o = f.call(bc.cell);
            EXPECT_EQ(o.status, 1) << f.name << ": " << bc.what;
            EXPECT_EQ(o.message, kBad) << f.name << ": " << bc.what;
            EXPECT_TRUE(o.untouched) << f.name << ": " << bc.what << ": output written";
        }
    }
}

TEST(LattixBadCells, ConstructorsRefuseThem) {
    for (const BadCell& bc : kBadCells) {
        // Aggregate initialisation sets H[0] and origin[0] to the sentinel and the rest to zero.
        // Only H[0] is checked afterwards.
        lx_cell out{{kSentinel}, {kSentinel}};
        EXPECT_EQ(lx_cell_from_ase(bc.cell.H, bc.cell.origin, &out), 1) << bc.what;
        EXPECT_EQ(text(lx_last_error()), kBad) << bc.what;
        EXPECT_EQ(out.H[0], kSentinel) << bc.what;
        // The three rows of the same matrix are passed as separate vectors.
        EXPECT_EQ(lx_cell_from_vectors(bc.cell.H, bc.cell.H + 3, bc.cell.H + 6, bc.cell.origin,
                                       &out),
                  1)
            << bc.what;
        EXPECT_EQ(out.H[0], kSentinel) << bc.what;
    }
}

TEST(LattixBadCells, BoxLengthsOfTheComponentKernel) {
    // Each triple is one box: an infinite, NaN, subnormal, negative or zero side, or a volume that
    // overflows (1e330) or underflows (1e-330).
    const double bad[][3] = {{kInf, 10, 10},  {10, kNaN, 10},   {10, 10, kSubnormal},
                             {10, -10, 10},   {0, 10, 10},      {1e110, 1e110, 1e110},
                             {1e-110, 1e-110, 1e-110}};
    // Two difference vectors, one component per array, so out has two squared distances.
    const double dx[2] = {12, 1}, dy[2] = {0, 2}, dz[2] = {-27, 3};
    for (const auto& L : bad) {
        double out[2] = {kSentinel, kSentinel};
        EXPECT_EQ(lx_dist2_ortho_diffs(dx, dy, dz, out, 2, L[0], L[1], L[2]), 1) << L[0] << " "
                                                                                  << L[1] << " "
                                                                                  << L[2];
        EXPECT_EQ(text(lx_last_error()), kBad);
        EXPECT_EQ(out[0], kSentinel);
        EXPECT_EQ(out[1], kSentinel);
    }
}

TEST(LattixBadCells, ConstructorArgumentsOutsideTheirRange) {
    const double lengths[3] = {10, 10, 10};
    // Angles above 180, negative, exactly 0 or 180, NaN and infinite. The first operand of each
    // failure line shows which triple failed.
    const double bad_angles[][3] = {{200, 90, 90}, {90, 200, 90}, {90, 90, 200}, {90, 90, -60},
                                    {0, 90, 90},   {90, 180, 90}, {kNaN, 90, 90}, {90, 90, kInf}};
    for (const auto& angles : bad_angles) {
        lx_cell out{{kSentinel}, {kSentinel}};
        EXPECT_EQ(lx_cell_from_con_box(lengths, angles, &out), 1)
            << angles[0] << " " << angles[1] << " " << angles[2];
        EXPECT_EQ(text(lx_last_error()), kBad);
        EXPECT_EQ(out.H[0], kSentinel);
    }
    const double inf_lengths[3] = {10, kInf, 10};
    const double right[3] = {90, 90, 90};
    // out is reused from here on. H[0] still equals the sentinel after every refused call only if
    // none of them wrote it.
    lx_cell out{{kSentinel}, {kSentinel}};
    EXPECT_EQ(lx_cell_from_con_box(inf_lengths, right, &out), 1);
    EXPECT_EQ(out.H[0], kSentinel);

    // hi below lo on each axis in turn, and negative extents.
    EXPECT_EQ(lx_cell_from_lammps(12, 0, 0, 10, 0, 10, 0, 0, 0, &out), 1);
    EXPECT_EQ(lx_cell_from_lammps(0, 12, 10, 0, 0, 10, 0, 0, 0, &out), 1);
    EXPECT_EQ(lx_cell_from_lammps(0, 12, 0, 10, 10, 0, 0, 0, 0, &out), 1);
    EXPECT_EQ(text(lx_last_error()), kBad);
    EXPECT_EQ(lx_cell_from_lammps_bounds(12, 10, -10, 0, 0, 0, 0, 0, 0, &out), 1);
    EXPECT_EQ(lx_cell_from_lammps_bounds(-12, 10, 10, 0, 0, 0, 0, 0, 0, &out), 1);
    EXPECT_EQ(out.H[0], kSentinel);
    // The good forms next to them still work.
    ASSERT_EQ(lx_cell_from_lammps(0, 12, 0, 10, 0, 10, 2, 0, 0, &out), 0);
    // The checks expect the tilt 2 passed here to land at H[3], the first entry of the second row.
    EXPECT_EQ(out.H[3], 2);
    const double obtuse[3] = {90, 90, 120};
    ASSERT_EQ(lx_cell_from_con_box(lengths, obtuse, &out), 0);
    // The test only requires the obtuse gamma to give a second row with a positive H[4].
    EXPECT_GT(out.H[4], 0);
}

// ---- Units: the same cells in angstrom and in metres -----------------------

const lx_cell kGoodCells[] = {
    {{10, 0, 0, 0, 12, 0, 0, 0, 9}, {0.5, -1, 2}},
    {{10, 0, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}},
    {{10, 0, 0, 4, 10, 0, -2, 3, 10}, {0, 0, 0}},
    {{7, 2, 1, 3, 9, -3, 4, 4, 9}, {1, 2, 3}},
    // Nearly a box: the tilt is a thousandth of an angstrom, which must not
    // be taken for rounding noise in either unit.
    {{10, 0, 0, 1e-3, 10, 0, 0, 0, 10}, {0, 0, 0}},
    {{5, 0, 0, 9, 3, 0, -7, 8, 4}, {0, 0, 0}},  // strongly sheared
};

// Scales every matrix and origin entry, so lengths grow by s and volumes by s cubed.
lx_cell scaled(const lx_cell& c, double s) {
    lx_cell out = c;
    for (double& x : out.H) x *= s;
    for (double& x : out.origin) x *= s;
    return out;
}

// A fixed seed makes the points the same on every run and for every scale of one cell.
std::vector<double> uniform(std::size_t n, double lo, double hi, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    return v;
}

// Every distance function on the same cell and points written in angstrom,
// in metres and in nanometre-sized units of other kinds: the results differ by
// the square of the scale and by rounding only.
TEST(LattixBadCells, ValidityAndResultsDoNotDependOnTheUnit) {
    // 1e-10 turns angstrom into metres. The others cover other small and large units.
    const double scales[] = {1e-10, 1e-8, 1e-2, 1e3};
    constexpr std::size_t n = 9;
    for (const lx_cell& ref : kGoodCells) {
        // The cell's index also seeds its points, so each cell gets its own set.
        const std::size_t at = &ref - kGoodCells;
        const auto p = uniform(3, -5, 15, unsigned(at));
        const auto qs = uniform(3 * n, -25, 35, unsigned(at) + 10);
        std::vector<double> many(n), pairs(n), wraps(3 * n), one(n), eu(3 * n);
        std::vector<double> ps;
        // ps repeats p n times, so the pairs call measures the same n pairs as the many call.
        for (std::size_t i = 0; i < n; ++i) ps.insert(ps.end(), p.begin(), p.end());
        // Reference results at scale 1; the loop below compares each scale against them.
        ASSERT_EQ(lx_dist2_many(&ref, p.data(), qs.data(), n, many.data()), 0) << at;
        ASSERT_EQ(lx_dist2_pairs(&ref, ps.data(), qs.data(), n, pairs.data()), 0) << at;
        ASSERT_EQ(lx_wrap_many(&ref, qs.data(), n, wraps.data()), 0) << at;
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(lx_dist2(&ref, p.data(), &qs[3 * i], &one[i]), 0) << at;
            ASSERT_EQ(lx_displacement_euclidean(&ref, p.data(), &qs[3 * i], &eu[3 * i]), 0) << at;
        }
        for (double s : scales) {
            const lx_cell c = scaled(ref, s);
            // Points are scaled by the same s as the cell, so only the unit changes.
            auto sp = p, sqs = qs, sps = ps;
            for (double& x : sp) x *= s;
            for (double& x : sqs) x *= s;
            for (double& x : sps) x *= s;
            std::vector<double> m(n), pr(n), w(3 * n), o(n), e(3 * n);
            ASSERT_EQ(lx_dist2_many(&c, sp.data(), sqs.data(), n, m.data()), 0)
                << at << " scale " << s << ": " << text(lx_last_error());
            ASSERT_EQ(lx_dist2_pairs(&c, sps.data(), sqs.data(), n, pr.data()), 0) << at;
            ASSERT_EQ(lx_wrap_many(&c, sqs.data(), n, w.data()), 0) << at;
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(lx_dist2(&c, sp.data(), &sqs[3 * i], &o[i]), 0) << at;
                ASSERT_EQ(lx_displacement_euclidean(&c, sp.data(), &sqs[3 * i], &e[3 * i]), 0)
                    << at << " scale " << s << ": " << text(lx_last_error());
            }
            // Squared distances scale by s², so they are divided back. For s = 1e-10, s² = 1e-20.
            const double s2 = s * s;
            for (std::size_t i = 0; i < n; ++i) {
                // Relative tolerance of 1e-9, because squared distances span a wide range.
                EXPECT_NEAR(m[i] / s2, many[i], 1e-9 * many[i]) << at << " scale " << s;
                EXPECT_NEAR(pr[i] / s2, pairs[i], 1e-9 * pairs[i]) << at << " scale " << s;
                EXPECT_NEAR(o[i] / s2, one[i], 1e-9 * one[i]) << at << " scale " << s;
                for (int k = 0; k < 3; ++k) {
                    // Wrapped coordinates and displacements scale by s alone and are compared with
                    // an absolute 1e-9.
                    EXPECT_NEAR(w[3 * i + k] / s, wraps[3 * i + k], 1e-9) << at << " scale " << s;
                    EXPECT_NEAR(e[3 * i + k] / s, eu[3 * i + k], 1e-9) << at << " scale " << s;
                }
            }
        }
    }
}

struct SearchResult {
    size_t pair_count = 0;
    std::vector<int32_t> nearest;
};

// Runs both searches on the cell and points scaled by the same factor. The cutoff 3.0 is scaled
// too, so the same pairs qualify in any unit.
SearchResult search(const lx_cell& ref, const std::vector<double>& xyz, double scale) {
    const auto cell = record_of(scaled(ref, scale));
    auto sx = xyz;
    for (double& x : sx) x *= scale;
    const size_t n = xyz.size() / 3;
    SearchResult r;
    r.nearest.resize(2 * n);
    std::vector<double> d2(2 * n);
    // Null outputs and capacity 0 make this call only count the pairs within the cutoff into
    // pair_count.
    EXPECT_EQ(nx_pairs_within(sx.data(), n, cell.data(), 3.0 * scale, nullptr, 0.0, 0, nullptr,
                              nullptr, nullptr, nullptr, 0, &r.pair_count),
              0)
        << scale << ": " << text(nx_last_error());
    EXPECT_EQ(
        nx_knearest_d2(sx.data(), n, cell.data(), 2, nullptr, r.nearest.data(), d2.data(), 0.0), 0)
        << scale << ": " << text(nx_last_error());
    return r;
}

// The searches take the cell in metres as they take it in angstrom.
TEST(LattixBadCells, SearchesTakeACellInMetres) {
    const lx_cell ref{{10, 0, 0, 4, 10, 0, -2, 3, 10}, {0, 0, 0}};
    // 40 points in [0,10) on each axis, inside the span of the sheared rows.
    const auto xyz = uniform(3 * 40, 0, 10, 7);
    const SearchResult angstrom = search(ref, xyz, 1.0);
    const SearchResult metres = search(ref, xyz, 1e-10);
    EXPECT_GT(angstrom.pair_count, 0u);
    // Counts and neighbour indices must match exactly: uniform scaling keeps the order of
    // distances, leaving only rounding to matter.
    EXPECT_EQ(metres.pair_count, angstrom.pair_count);
    EXPECT_EQ(metres.nearest, angstrom.nearest);
}

// The box path and the general path agree on every record: a record read as
// a box by lx_dist2 is prepared by lx_displacement_euclidean, which never
// reads records as boxes.
TEST(LattixBadCells, BoxAndGeneralPathsAgree) {
    std::vector<lx_cell> records;
    for (const BadCell& bc : kBadCells) records.push_back(bc.cell);
    // Cubes from 1e-300 to 1e300 on a side. The smallest cube's volume underflows and the largest
    // one's overflows, while the middle ones stay in range.
    for (double L : {1e-300, 1e-100, 1e-30, 1e-9, 1.0, 1e9, 1e100, 1e300})
        records.push_back({{L, 0, 0, 0, L, 0, 0, 0, L}, {0, 0, 0}});
    // Nanometre cubes whose tilt is 1e-13 to 1e-9 of their side.
    for (double tilt : {1e-13, 1e-11, 1e-9})
        records.push_back({{1e-9, 0, 0, tilt * 1e-9, 1e-9, 0, 0, 0, 1e-9}, {0, 0, 0}});
    for (const lx_cell& c : records) {
        double d2 = kSentinel, dr[3];
        const int32_t box_path = lx_dist2(&c, kP, kQs, &d2);
        const int32_t general_path = lx_displacement_euclidean(&c, kP, kQs, dr);
        // Only the two statuses must agree; the test does not require either call to accept a
        // given record.
        EXPECT_EQ(box_path, general_path) << c.H[0] << " " << c.H[1] << " " << c.H[3];
        if (box_path == 0) {
            // When the box path accepts a record, its squared distance must be finite, not NaN or
            // infinite.
            EXPECT_TRUE(std::isfinite(d2)) << c.H[0];
        }
    }
}

}  // namespace
