// The geometry library's distance entry points: checks in order with nothing
// written on failure, batches equal to single points, and exact shortest
// images.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lattix.h"
#include "lattix/cell.hpp"
#include "lattix/simd.hpp"

namespace {

using V3 = std::array<double, 3>;

// Shared records: a negative-diagonal box, a sheared cell, a general cell with an origin, and a
// cell whose b row is zero.
const lx_cell kBox{{10, 0, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}};
const lx_cell kNegBox{{-10, 0, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}};
const lx_cell kTri{{10, 0, 0, 5, 10, 0, 0, 0, 10}, {0, 0, 0}};
const lx_cell kGeneral{{7, 2, 1, 12, 9, -3, 4, 4, 9}, {1, 2, 3}};
const lx_cell kSingular{{10, 0, 0, 0, 0, 0, 0, 0, 10}, {0, 0, 0}};  // not a box either

const std::string kBad = "singular or non-positive cell";

std::string last() {
    const char* e = lx_last_error();
    return e ? e : "<none>";
}

// Squared length of a triple.
double norm2(const double* v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

// Buffers every call in the check-order tables may write to; each case
// starts from a known fill so that a failure can be shown to write nothing.
struct Buffers {
    // p and q are 8 apart along x; the rows of d serve as dx, dy and dz, or as point lists; pairs
    // holds two index pairs.
    double p[3] = {1, 1, 1}, q[3] = {9, 1, 1}, shift[3] = {10, 0, 0};
    double d[3][3] = {{12, 0, -27}, {1, 2, 3}, {-4, 5, 6}};
    double out[9];
    int32_t pairs[4] = {1, 2, 2, 2};
    int32_t pair_out[4];
    size_t out_n;

    Buffers() { reset(); }
    // Only the output buffers get sentinels (-7 and 77); untouched() checks nothing else.
    void reset() {
        std::fill(std::begin(out), std::end(out), -7.0);
        std::fill(std::begin(pair_out), std::end(pair_out), -7);
        out_n = 77;
    }
    bool untouched() const {
        for (double x : out)
            if (x != -7.0) return false;
        for (int32_t x : pair_out)
            if (x != -7) return false;
        return out_n == 77;
    }
};

struct Case {
    const char* what;
    std::function<int32_t(Buffers&)> call;
    // A null message marks a case that must succeed.
    const char* message;  // nullptr: the call succeeds
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& tc : cases) {
        Buffers b;
        // Calling with every pointer null fails and leaves a message. A success must then actively
        // clear the slot, and a failure must replace the message with its own.
        ASSERT_EQ(lx_cell_from_ase(nullptr, nullptr, nullptr), 1);  // a stale message
        const int32_t status = tc.call(b);
        if (tc.message == nullptr) {
            EXPECT_EQ(status, 0) << tc.what << ": " << last();
            EXPECT_EQ(lx_last_error(), nullptr) << tc.what << ": success must clear the slot";
        } else {
            EXPECT_EQ(status, 1) << tc.what;
            EXPECT_EQ(last(), tc.message) << tc.what;
            EXPECT_TRUE(b.untouched()) << tc.what << ": output written on failure";
        }
    }
}

TEST(LattixDistanceChecks, SinglePoint) {
    const lx_cell* box = &kBox;
    const lx_cell* bad = &kSingular;
    run_cases({
        {"disp null simbox", [](Buffers& b) { return lx_displacement(nullptr, b.p, b.q, b.out); }, "null simbox"},
        {"disp all null", [](Buffers&) { return lx_displacement(nullptr, nullptr, nullptr, nullptr); }, "null simbox"},
        {"disp null p", [=](Buffers& b) { return lx_displacement(box, nullptr, b.q, b.out); }, "null p"},
        {"disp null p, singular", [=](Buffers& b) { return lx_displacement(bad, nullptr, b.q, b.out); }, "null p"},
        {"disp null q", [=](Buffers& b) { return lx_displacement(box, b.p, nullptr, b.out); }, "null q"},
        {"disp null dr", [=](Buffers& b) { return lx_displacement(box, b.p, b.q, nullptr); }, "null dr"},
        {"disp null dr, singular", [=](Buffers& b) { return lx_displacement(bad, b.p, b.q, nullptr); }, "null dr"},
        {"disp singular", [=](Buffers& b) { return lx_displacement(bad, b.p, b.q, b.out); }, kBad.c_str()},
        {"disp negative box", [](Buffers& b) { return lx_displacement(&kNegBox, b.p, b.q, b.out); }, nullptr},
        {"dist2 null simbox", [](Buffers& b) { return lx_dist2(nullptr, b.p, b.q, b.out); }, "null simbox"},
        {"dist2 null p", [=](Buffers& b) { return lx_dist2(bad, nullptr, b.q, b.out); }, "null p"},
        {"dist2 null q", [=](Buffers& b) { return lx_dist2(box, b.p, nullptr, b.out); }, "null q"},
        {"dist2 null out", [=](Buffers& b) { return lx_dist2(bad, b.p, b.q, nullptr); }, "null out"},
        {"dist2 singular", [=](Buffers& b) { return lx_dist2(bad, b.p, b.q, b.out); }, kBad.c_str()},
        {"dist2 tri", [](Buffers& b) { return lx_dist2(&kTri, b.p, b.q, b.out); }, nullptr},
        {"eucl null cell", [](Buffers& b) { return lx_displacement_euclidean(nullptr, b.p, b.q, b.out); }, "null cell"},
        {"eucl singular before null p", [=](Buffers& b) { return lx_displacement_euclidean(bad, nullptr, b.q, b.out); }, kBad.c_str()},
        {"eucl null p", [=](Buffers& b) { return lx_displacement_euclidean(box, nullptr, b.q, b.out); }, "null p"},
        {"eucl null q", [=](Buffers& b) { return lx_displacement_euclidean(box, b.p, nullptr, b.out); }, "null q"},
        {"eucl null dr", [=](Buffers& b) { return lx_displacement_euclidean(box, b.p, b.q, nullptr); }, "null dr"},
        {"eucl general", [](Buffers& b) { return lx_displacement_euclidean(&kGeneral, b.p, b.q, b.out); }, nullptr},
    });
}

TEST(LattixDistanceChecks, Batches) {
    const lx_cell* box = &kBox;
    const lx_cell* bad = &kSingular;
    const double* q = &kBox.H[0];  // any readable triple
    run_cases({
        {"many null simbox", [=](Buffers& b) { return lx_dist2_many(nullptr, b.p, q, 1, b.out); }, "null simbox"},
        {"many null simbox n=0", [=](Buffers& b) { return lx_dist2_many(nullptr, b.p, q, 0, b.out); }, "null simbox"},
        {"many null p n=0", [=](Buffers& b) { return lx_dist2_many(box, nullptr, q, 0, b.out); }, "null p"},
        {"many n=0 singular", [=](Buffers& b) { return lx_dist2_many(bad, b.p, nullptr, 0, nullptr); }, nullptr},
        {"many null qs", [=](Buffers& b) { return lx_dist2_many(bad, b.p, nullptr, 1, b.out); }, "null qs"},
        {"many null out", [=](Buffers& b) { return lx_dist2_many(bad, b.p, q, 1, nullptr); }, "null out"},
        {"many singular", [=](Buffers& b) { return lx_dist2_many(bad, b.p, q, 1, b.out); }, kBad.c_str()},
        {"many negative box", [=](Buffers& b) { return lx_dist2_many(&kNegBox, b.p, q, 3, b.out); }, nullptr},
        {"pairs null simbox n=0", [](Buffers&) { return lx_dist2_pairs(nullptr, nullptr, nullptr, 0, nullptr); }, "null simbox"},
        {"pairs n=0 singular", [=](Buffers&) { return lx_dist2_pairs(bad, nullptr, nullptr, 0, nullptr); }, nullptr},
        {"pairs null ps", [=](Buffers& b) { return lx_dist2_pairs(box, nullptr, nullptr, 1, b.out); }, "null ps"},
        {"pairs null qs", [=](Buffers& b) { return lx_dist2_pairs(box, b.p, nullptr, 1, b.out); }, "null qs"},
        {"pairs null out", [=](Buffers& b) { return lx_dist2_pairs(bad, b.p, q, 1, nullptr); }, "null out"},
        {"pairs singular", [=](Buffers& b) { return lx_dist2_pairs(bad, b.p, q, 1, b.out); }, kBad.c_str()},
        {"pairs general", [](Buffers& b) { return lx_dist2_pairs(&kGeneral, b.d[0], b.d[1], 2, b.out); }, nullptr},
        {"shifted null p", [=](Buffers& b) { return lx_dist2_shifted_many(nullptr, q, b.shift, 0, b.out); }, "null p"},
        {"shifted null shift", [=](Buffers& b) { return lx_dist2_shifted_many(b.p, q, nullptr, 0, b.out); }, "null shift"},
        {"shifted n=0", [](Buffers& b) { return lx_dist2_shifted_many(b.p, nullptr, b.shift, 0, nullptr); }, nullptr},
        {"shifted null qs", [](Buffers& b) { return lx_dist2_shifted_many(b.p, nullptr, b.shift, 1, b.out); }, "null qs"},
        {"shifted null out", [=](Buffers& b) { return lx_dist2_shifted_many(b.p, q, b.shift, 1, nullptr); }, "null out"},
        {"diffs n=0 all null", [](Buffers&) { return lx_dist2_ortho_diffs(nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0); }, nullptr},
        {"diffs null dx", [](Buffers& b) { return lx_dist2_ortho_diffs(nullptr, b.d[1], b.d[2], b.out, 1, 10, 10, 10); }, "null diff buffer"},
        {"diffs null dz, bad length", [](Buffers& b) { return lx_dist2_ortho_diffs(b.d[0], b.d[1], nullptr, b.out, 1, 10, 10, 0); }, "null diff buffer"},
        {"diffs null out", [](Buffers& b) { return lx_dist2_ortho_diffs(b.d[0], b.d[1], b.d[2], nullptr, 1, 10, 10, 10); }, "null diff buffer"},
        {"diffs Lz = 0", [](Buffers& b) { return lx_dist2_ortho_diffs(b.d[0], b.d[1], b.d[2], b.out, 1, 10, 10, 0); }, kBad.c_str()},
        {"diffs Ly < 0", [](Buffers& b) { return lx_dist2_ortho_diffs(b.d[0], b.d[1], b.d[2], b.out, 1, 10, -10, 10); }, kBad.c_str()},
        {"diffs Lx NaN", [](Buffers& b) { return lx_dist2_ortho_diffs(b.d[0], b.d[1], b.d[2], b.out, 1, NAN, 10, 10); }, kBad.c_str()},
        {"wrap null simbox n=0", [](Buffers&) { return lx_wrap_many(nullptr, nullptr, 0, nullptr); }, "null simbox"},
        {"wrap n=0 singular", [=](Buffers&) { return lx_wrap_many(bad, nullptr, 0, nullptr); }, nullptr},
        {"wrap null diffs", [=](Buffers& b) { return lx_wrap_many(box, nullptr, 1, b.out); }, "null diffs"},
        {"wrap null out", [=](Buffers&) { return lx_wrap_many(bad, q, 1, nullptr); }, "null out"},
        {"wrap singular", [=](Buffers& b) { return lx_wrap_many(bad, q, 1, b.out); }, kBad.c_str()},
        {"wrap tri", [](Buffers& b) { return lx_wrap_many(&kTri, &b.d[0][0], 3, b.out); }, nullptr},
        {"reduce null out_n", [](Buffers& b) { return lx_reduce_pairs(b.pairs, 2, b.pair_out, nullptr); }, "null out_n"},
        {"reduce null pairs", [](Buffers& b) { return lx_reduce_pairs(nullptr, 2, b.pair_out, &b.out_n); }, "null pair buffer"},
        {"reduce null out", [](Buffers& b) { return lx_reduce_pairs(b.pairs, 2, nullptr, &b.out_n); }, "null pair buffer"},
    });
    // With n = 0 and no buffers, the call succeeds and writes 0 to the count.
    size_t n = 5;
    EXPECT_EQ(lx_reduce_pairs(nullptr, 0, nullptr, &n), 0);
    EXPECT_EQ(n, 0u);
}

TEST(LattixDistance, WorkedExamples) {
    const double p[3] = {1, 1, 1}, near[3] = {9, 1, 1}, half[3] = {6, 1, 1};
    double d2 = 0;
    double dr[3];
    ASSERT_EQ(lx_dist2(&kBox, p, near, &d2), 0);
    // The difference is 8, which wraps to 8 - 10 = -2 and squares to 4.
    EXPECT_EQ(d2, 4);
    ASSERT_EQ(lx_displacement(&kBox, p, near, dr), 0);
    EXPECT_EQ(V3(std::to_array(dr)), (V3{-2, 0, 0}));
    // A difference of exactly half the period, 5, comes out as -5.
    ASSERT_EQ(lx_dist2(&kBox, p, half, &d2), 0);  // +5 becomes -5
    EXPECT_EQ(d2, 25);
    ASSERT_EQ(lx_displacement(&kBox, p, half, dr), 0);
    EXPECT_EQ(V3(std::to_array(dr)), (V3{-5, 0, 0}));
    ASSERT_EQ(lx_dist2(&kNegBox, p, near, &d2), 0);  // read as a box of lengths 10
    EXPECT_EQ(d2, 4);

    // The centred-cell wrap is not the shortest image in a sheared cell; the
    // inscribed-sphere radius 0.5 * 8.944... is too small to accept it.
    const double o[3] = {0, 0, 0}, up[3] = {0, 6, 0};
    // Fractional coordinates of (0, 6, 0) are (-0.3, 0.6). Centring gives (-0.3, -0.4), hence (-5,
    // -4, 0) with length² 41.
    ASSERT_EQ(lx_displacement(&kTri, o, up, dr), 0);
    EXPECT_NEAR(dr[0], -5, 1e-12);
    EXPECT_NEAR(dr[1], -4, 1e-12);
    EXPECT_NEAR(dr[2], 0, 1e-12);
    // √41 ≈ 6.4 exceeds the radius 4.47, so the search returns the shorter (0, 6, 0), with length²
    // 36.
    ASSERT_EQ(lx_displacement_euclidean(&kTri, o, up, dr), 0);
    EXPECT_NEAR(dr[0], 0, 1e-12);
    EXPECT_NEAR(dr[1], 6, 1e-12);
    EXPECT_NEAR(dr[2], 0, 1e-12);

    const double zero[3] = {0, 0, 0}, shift[3] = {10, 0, 0}, q1[3] = {1, 0, 0};
    ASSERT_EQ(lx_dist2_shifted_many(zero, q1, shift, 1, &d2), 0);
    // The shift is added with no wrapping: 1 + 10 = 11, squared 121.
    EXPECT_EQ(d2, 121);

    const double dx[1] = {12}, dy[1] = {0}, dz[1] = {-27};
    // 12 wraps to 2 and -27 to 3, so the result is 4 + 0 + 9 = 13.
    ASSERT_EQ(lx_dist2_ortho_diffs(dx, dy, dz, &d2, 1, 10, 10, 10), 0);
    EXPECT_EQ(d2, 13);

    // The pair (2, 2) and the repeat of (1, 2) are dropped. The rest come back sorted by first
    // then second index, each pair kept in its given order, and m = 3 pairs are written.
    const int32_t pairs[] = {3, 1, 1, 2, 2, 2, 1, 2, -1, 5};
    int32_t out[10];
    std::fill(std::begin(out), std::end(out), 99);
    size_t m = 0;
    ASSERT_EQ(lx_reduce_pairs(pairs, 5, out, &m), 0);
    ASSERT_EQ(m, 3u);
    // Entries past 2·m keep their 99 fill.
    const int32_t want[] = {-1, 5, 1, 2, 3, 1, 99, 99, 99, 99};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], want[i]) << i;

    // The output may be the input buffer itself, with the same result.
    int32_t inplace[] = {3, 1, 1, 2, 2, 2, 1, 2, -1, 5};
    ASSERT_EQ(lx_reduce_pairs(inplace, 5, inplace, &m), 0);
    ASSERT_EQ(m, 3u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(inplace[i], want[i]) << i;
}

TEST(LattixDistance, NanCoordinatesPropagate) {
    const double p[3] = {0, 0, 0}, q[3] = {NAN, 1, 1};
    for (const lx_cell* c : {&kBox, &kTri, &kGeneral}) {
        double d2 = 0, dr[3];
        // A NaN coordinate is not an error: the status is 0 and NaN flows into the result.
        ASSERT_EQ(lx_dist2(c, p, q, &d2), 0);
        EXPECT_TRUE(std::isnan(d2));
        ASSERT_EQ(lx_displacement_euclidean(c, p, q, dr), 0);
        EXPECT_TRUE(std::isnan(norm2(dr)));
    }
}

// 3n coordinates, uniform in [-spread, spread], repeatable through seed.
std::vector<double> random_points(std::size_t n, double spread, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-spread, spread);
    std::vector<double> xyz(3 * n);
    for (double& x : xyz) x = u(rng);
    return xyz;
}

// Each batch entry point gives, point by point, what the single-point entry
// points give, on every path: box record, sheared cell, general cell.
TEST(LattixDistance, BatchesAgreeWithSinglePoints) {
    for (const lx_cell* c : {&kBox, &kTri, &kGeneral}) {
        for (std::size_t n : {1, 3, 4, 5, 9, 70, 300}) {
            const auto ps = random_points(n, 25, 1), qs = random_points(n, 25, 2);
            std::vector<double> many(n), pairs(n), wrapped(3 * n);
            // lx_dist2_many measures from the single point ps[0] to every q, while lx_dist2_pairs
            // measures ps[i] to qs[i].
            ASSERT_EQ(lx_dist2_many(c, ps.data(), qs.data(), n, many.data()), 0);
            ASSERT_EQ(lx_dist2_pairs(c, ps.data(), qs.data(), n, pairs.data()), 0);
            std::vector<double> diffs(3 * n);
            for (std::size_t i = 0; i < 3 * n; ++i) diffs[i] = qs[i] - ps[i];
            ASSERT_EQ(lx_wrap_many(c, diffs.data(), n, wrapped.data()), 0);
            for (std::size_t i = 0; i < n; ++i) {
                double d_many, d_pair, dr[3];
                ASSERT_EQ(lx_dist2(c, ps.data(), &qs[3 * i], &d_many), 0);
                ASSERT_EQ(lx_dist2(c, &ps[3 * i], &qs[3 * i], &d_pair), 0);
                ASSERT_EQ(lx_displacement(c, &ps[3 * i], &qs[3 * i], dr), 0);
                // The tolerance is relative, 1e-12 · (1 + d), so that large squared distances are
                // not held to an absolute bound.
                EXPECT_NEAR(many[i], d_many, 1e-12 * (1 + d_many));
                EXPECT_NEAR(pairs[i], d_pair, 1e-12 * (1 + d_pair));
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(wrapped[3 * i + k], dr[k], 1e-12);
            }
        }
    }
}

TEST(LattixDistance, WrapManyInABoxIsTheScalarWrapWithOrWithoutAvx) {
    const double L[3] = {10, 10, 10};
    // Displacements well away from the half-period ends.
    const std::vector<double> diffs = {12.5, -3, 0.25, -17, 44.5, 3.3, 6,    -6,
                                       1,    2,  3,    -41, 0.75, 9, -12.25};
    std::vector<double> got(15), want(15);
    ASSERT_EQ(lx_wrap_many(&kBox, diffs.data(), 5, got.data()), 0);
    // The spans view the flat buffers as five triples. The library result must equal the scalar
    // routine bit for bit.
    lattix::simd::wrap_many_ortho_scalar(
        L, {reinterpret_cast<const double(*)[3]>(diffs.data()), 5},
        {reinterpret_cast<double(*)[3]>(want.data()), 5});
    EXPECT_EQ(got, want);
}

// The shortest image by brute force: any image no longer than the wrap w has
// fractional coordinates within |w| / width of those of d, so the integer
// shifts in that range are all the candidates there are.
double exhaustive_min2(const lattix::Cell& c, const double d[3]) {
    // The wrap w bounds the answer, and its length sets how many fractional units each search axis
    // spans.
    const auto w = c.wrap_diff(d);
    const double bound = std::sqrt(norm2(w.data()));
    double f[3];
    for (int i = 0; i < 3; ++i) f[i] = d[0] * c.Hinv[0][i] + d[1] * c.Hinv[1][i] + d[2] * c.Hinv[2][i];
    int lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
        // Each range gets one extra integer at both ends as a margin.
        lo[i] = int(std::floor(f[i] - bound / c.widths[i])) - 1;
        hi[i] = int(std::ceil(f[i] + bound / c.widths[i])) + 1;
    }
    // Starting from |w|² means the search can only match the wrap or improve on it.
    double best = norm2(w.data());
    for (int a = lo[0]; a <= hi[0]; ++a)
        for (int b = lo[1]; b <= hi[1]; ++b)
            for (int k = lo[2]; k <= hi[2]; ++k) {
                double r[3];
                for (int x = 0; x < 3; ++x) r[x] = d[x] - a * c.H[0][x] - b * c.H[1][x] - k * c.H[2][x];
                best = std::min(best, norm2(r));
            }
    return best;
}

// Strongly skewed: a near-cubic cell sheared by several whole rows, then
// rotated so that it is not lower triangular either.
lx_cell skewed_cell(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> len(4, 12), jitter(-1.5, 1.5), angle(0, 6.283185307179586);
    std::uniform_int_distribution<int> shear(-3, 3);
    double a[3] = {len(rng), jitter(rng), jitter(rng)};
    double b[3] = {jitter(rng), len(rng), jitter(rng)};
    double c[3] = {jitter(rng), jitter(rng), len(rng)};
    // Adding whole multiples of other rows keeps the lattice and the volume while skewing the rows
    // strongly.
    const int s1 = shear(rng), s2 = shear(rng), s3 = shear(rng);
    for (int k = 0; k < 3; ++k) {
        b[k] += s1 * a[k];
        c[k] += s2 * a[k] + s3 * b[k];
    }
    // A rotation about y by a random angle mixes x and z, so the rows are no longer lower
    // triangular. The origin stays zero.
    const double t = angle(rng), ct = std::cos(t), st = std::sin(t);
    lx_cell out{};
    const double* rows[3] = {a, b, c};
    for (int r = 0; r < 3; ++r) {
        out.H[3 * r + 0] = ct * rows[r][0] - st * rows[r][2];
        out.H[3 * r + 1] = rows[r][1];
        out.H[3 * r + 2] = st * rows[r][0] + ct * rows[r][2];
    }
    return out;
}

TEST(LattixDistance, EuclideanIsNeverLongerThanAnExhaustiveSearch) {
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> u(-40, 40);
    int searched = 0;
    for (int cell_no = 0; cell_no < 40; ++cell_no) {
        const lx_cell rec = skewed_cell(rng);
        auto prepared = lattix::Cell::create(rec.H, rec.origin);
        ASSERT_TRUE(prepared.ok());
        for (int t = 0; t < 25; ++t) {
            const double p[3] = {u(rng), u(rng), u(rng)}, q[3] = {u(rng), u(rng), u(rng)};
            const double d[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
            double dr[3];
            ASSERT_EQ(lx_displacement_euclidean(&rec, p, q, dr), 0);
            const double best = exhaustive_min2(*prepared, d);
            // A small relative and absolute slack absorbs rounding between the two computations.
            EXPECT_LE(norm2(dr), best * (1 + 1e-10) + 1e-12) << "cell " << cell_no << " t " << t;
            // And it is an image of d: d - dr is a whole lattice vector.
            const double diff[3] = {d[0] - dr[0], d[1] - dr[1], d[2] - dr[2]};
            for (int i = 0; i < 3; ++i) {
                // n is the fractional coordinate of d - dr along axis i, which must be an integer
                // to within 1e-8.
                const double n = diff[0] * prepared->Hinv[0][i] + diff[1] * prepared->Hinv[1][i] +
                                 diff[2] * prepared->Hinv[2][i];
                EXPECT_NEAR(n, std::round(n), 1e-8);
            }
            ++searched;
        }
    }
    // 40 cells times 25 point pairs each.
    EXPECT_EQ(searched, 1000);
}

// Inside the inscribed sphere the wrap is kept as it is, bit for bit.
TEST(LattixDistance, EuclideanKeepsAShortWrap) {
    const double p[3] = {0, 0, 0}, q[3] = {0.7, -0.4, 1.1};
    double w[3], e[3];
    // A displacement of length about 1.4 is well inside this cell's inscribed sphere, so the
    // search must leave the wrap untouched.
    ASSERT_EQ(lx_displacement(&kGeneral, p, q, w), 0);
    ASSERT_EQ(lx_displacement_euclidean(&kGeneral, p, q, e), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(e[k], w[k]);
}

}  // namespace
