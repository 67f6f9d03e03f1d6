// Selling reduction to an obtuse superbase and the closest-image search built
// on it, giving the exact minimum image in cells of any shape.

#include "lattix/selling.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "lattix/cell.hpp"
#include "lattix/vec3.hpp"

namespace lattix {

namespace {

// Upper bound on the size-reduction passes before the Selling steps begin.
constexpr int kPrePasses = 24;
// After this many flips a superbase that is still acute is given up, and the rows as given go to
// the brute-force search.
constexpr int kSellingSteps = 1064;
// The brute-force search tries every coefficient from -16 to 16 on each of s0, s1 and s2.
constexpr int kBruteShells = 16;

// Wrapping the array in a struct lets vectors be returned and assigned by value, which a bare C
// array cannot be.
struct Vec {
    double x[3];
};

Vec load(const double v[3]) { return {{v[0], v[1], v[2]}}; }
double dot(const Vec& a, const Vec& b) { return v3::dot(a.x, b.x); }
double norm2(const Vec& a) { return dot(a, a); }
Vec add(const Vec& a, const Vec& b) { return {{a.x[0] + b.x[0], a.x[1] + b.x[1], a.x[2] + b.x[2]}}; }
Vec neg(const Vec& a) { return {{-a.x[0], -a.x[1], -a.x[2]}}; }
Vec sub_scaled(const Vec& a, double m, const Vec& b) {
    return {{a.x[0] - m * b.x[0], a.x[1] - m * b.x[1], a.x[2] - m * b.x[2]}};
}

struct Superbase {
    Vec s[4];
};

// The fourth vector is minus the sum of the other three, so the four always add up to zero.
Superbase superbase_of(const Vec& a, const Vec& b, const Vec& c) {
    return {{a, b, c, neg(add(add(a, b), c))}};
}

// The first pair (in the order 01, 02, 03, 12, 13, 23) whose vectors make an
// acute angle beyond eps, or false when the superbase is obtuse.
bool acute_pair(const Superbase& sb, double eps, int& i, int& j) {
    static constexpr int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (const auto& p : kPairs) {
        // Only a dot product strictly above eps counts, so pairs within rounding of a right angle
        // are taken as obtuse and cause no flip.
        if (dot(sb.s[p[0]], sb.s[p[1]]) > eps) {
            i = p[0];
            j = p[1];
            return true;
        }
    }
    return false;
}

// Three compare-and-swaps sort by squared length, shortest first: lengths 9, 4, 1 become 4, 9, 1,
// then 4, 1, 9, then 1, 4, 9.
void sort_by_length(Vec& b0, Vec& b1, Vec& b2) {
    if (norm2(b1) < norm2(b0)) std::swap(b0, b1);
    if (norm2(b2) < norm2(b1)) {
        std::swap(b1, b2);
        if (norm2(b1) < norm2(b0)) std::swap(b0, b1);
    }
}

// Subtracts the nearest whole multiple of w from v; true when v changed (a
// NaN multiple counts as a change).
bool size_reduce(Vec& v, const Vec& w) {
    const double ww = norm2(w);
    // Written as a negated comparison so that a NaN length, as well as a zero or subnormal one,
    // leaves v alone instead of dividing by it.
    if (!(ww >= std::numeric_limits<double>::min())) return false;
    const double mu = std::round(dot(v, w) / ww);
    // A zero multiple means v is already reduced against w.
    if (mu == 0.0) return false;
    v = sub_scaled(v, mu, w);
    return true;
}

// A cheap size reduction first, so the Selling steps start close to the
// goal and rarely need many steps.
void pre_reduce(Vec& b0, Vec& b1, Vec& b2) {
    for (int pass = 0; pass < kPrePasses; ++pass) {
        sort_by_length(b0, b1, b2);
        // Each size_reduce call comes before `|| changed`, so it always runs; with the operands
        // swapped, short-circuiting would skip the later reductions once one had changed
        // something.
        bool changed = size_reduce(b1, b0);
        changed = size_reduce(b2, b1) || changed;
        changed = size_reduce(b2, b0) || changed;
        if (!changed) return;
    }
}

void fill_table(SellingBasis& out, const Superbase& sb) {
    // Each i from 0 to 15 is read as a four-bit mask over the superbase: i = 5 (bits 0 and 2)
    // stores s0 + s2.
    for (int i = 0; i < 16; ++i) {
        double sum[3] = {0, 0, 0};
        for (int k = 0; k < 4; ++k) {
            if (i & (1 << k))
                for (int x = 0; x < 3; ++x) sum[x] += sb.s[k].x[x];
        }
        std::copy(sum, sum + 3, out.table[i]);
    }
    for (int k = 0; k < 4; ++k) std::copy(sb.s[k].x, sb.s[k].x + 3, out.superbase[k]);
}

void clear_inverse(SellingBasis& out) {
    // An empty inverse and has_inverse false send closest_displacement to the brute-force search.
    std::memset(out.inv, 0, sizeof out.inv);
    out.triple[0] = 0;
    out.triple[1] = 1;
    out.triple[2] = 2;
    out.has_inverse = false;
}

SellingBasis finish_superbase(const Superbase& sb) {
    return lattix::finish(sb.s[0].x, sb.s[1].x, sb.s[2].x, sb.s[3].x);
}

// The superbase of the rows as given, searched by brute force.
SellingBasis unreduced(const Vec& a, const Vec& b, const Vec& c) {
    SellingBasis out;
    fill_table(out, superbase_of(a, b, c));
    clear_inverse(out);
    return out;
}

SellingBasis build(const double H[3][3]) {
    const Vec a = load(H[0]), b = load(H[1]), c = load(H[2]);
    // In proportion to the cell, whatever its unit.
    const double eps = 1e-10 * (norm2(a) + norm2(b) + norm2(c));
    int i, j;
    const Superbase given = superbase_of(a, b, c);
    // A superbase that is already obtuse is finished as given, with no pre-reduction.
    if (!acute_pair(given, eps, i, j)) return finish_superbase(given);

    Vec b0 = a, b1 = b, b2 = c;
    pre_reduce(b0, b1, b2);
    Superbase sb = superbase_of(b0, b1, b2);
    // Each pass flips the first acute pair found; the loop ends as soon as none is left.
    for (int step = 0; step < kSellingSteps; ++step) {
        if (!acute_pair(sb, eps, i, j)) return finish_superbase(sb);
        // Flip s_i and add it to the two vectors outside the pair; the sum of
        // the four stays zero and the sum of squared lengths drops.
        for (int k = 0; k < 4; ++k) {
            if (k != i && k != j) sb.s[k] = add(sb.s[k], sb.s[i]);
        }
        sb.s[i] = neg(sb.s[i]);
    }
    // Falls back to the unreduced rows, with no inverse, when the step bound runs out.
    return unreduced(a, b, c);
}

// One cache per thread, so threads never share slots; basis_for hands back copies.
thread_local BasisCache BASIS;

// The scalar triple product p . (q x r), the determinant of the matrix with rows p, q and r.
double det3(const double p[3], const double q[3], const double r[3]) {
    double qr[3];
    v3::cross(q, r, qr);
    return v3::dot(p, qr);
}

std::array<double, 3> closest_by_inverse(const SellingBasis& basis, const double d[3]) {
    double lambda[4] = {0, 0, 0, 0};
    // Coordinates of d along the chosen triple; the superbase vector left out of the triple keeps
    // coefficient zero.
    for (int q = 0; q < 3; ++q) lambda[basis.triple[q]] = v3::dot(basis.inv[q], d);
    double k[4];
    // Flooring gives a starting lattice vector, base = sum of k[i] * s_i, just below d in every
    // coordinate.
    for (int i = 0; i < 4; ++i) k[i] = std::floor(lambda[i]);

    std::array<double, 3> result{};
    for (int pass = 0; pass < 3; ++pass) {
        double base[3] = {0, 0, 0};
        for (int i = 0; i < 4; ++i)
            for (int x = 0; x < 3; ++x) base[x] += k[i] * basis.superbase[i][x];
        int best = 0;
        double best_len = 0;
        double best_r[3] = {0, 0, 0};
        // Masks 0 to 14 are tried; mask 15 sums all four vectors, which is zero like mask 0, so it
        // adds nothing.
        for (int j = 0; j < 15; ++j) {
            double r[3];
            for (int x = 0; x < 3; ++x) r[x] = d[x] - (basis.table[j][x] + base[x]);
            const double len = v3::dot(r, r);
            // Mask 0 seeds the search; the strict comparison keeps the lowest mask on ties, and a
            // NaN best is replaced by the first finite length.
            const bool better = j == 0 || len < best_len ||
                                (std::isnan(best_len) && std::isfinite(len));
            if (better) {
                best = j;
                best_len = len;
                std::copy(r, r + 3, best_r);
            }
        }
        result = {best_r[0], best_r[1], best_r[2]};
        // Mask 0 winning means the current base is already the closest; otherwise the chosen
        // vectors are added into k and the search repeats, at most three passes, the last pass's
        // answer standing.
        if (best == 0) break;
        for (int i = 0; i < 4; ++i)
            if (best & (1 << i)) k[i] += 1;
    }
    return result;
}

std::array<double, 3> closest_by_search(const SellingBasis& basis, const double d[3]) {
    const double* s0 = basis.superbase[0];
    const double* s1 = basis.superbase[1];
    const double* s2 = basis.superbase[2];
    std::array<double, 3> best = {d[0], d[1], d[2]};
    // The zero lattice vector, d itself, is the first candidate; a later one replaces it only when
    // strictly shorter.
    double best_len = v3::dot(d, d);
    auto offer = [&](int i, int j, int k) {
        double r[3];
        for (int x = 0; x < 3; ++x) r[x] = d[x] - (i * s0[x] + j * s1[x] + k * s2[x]);
        const double len = v3::dot(r, r);
        if (len < best_len) {
            best_len = len;
            best = {r[0], r[1], r[2]};
        }
    };
    for (int R = 0; R <= kBruteShells; ++R) {
        for (int i = -R; i <= R; ++i) {
            for (int j = -R; j <= R; ++j) {
                // Shell R holds the points whose largest absolute coefficient is R: when |i| and
                // |j| are both below R, only k = -R and k = R lie on it. For R = 1 that is 2 + 8 *
                // 3 = 26 points, the 27 of the cube minus the centre.
                if (R > 0 && std::abs(i) < R && std::abs(j) < R) {
                    offer(i, j, -R);
                    offer(i, j, R);
                } else {
                    for (int k = -R; k <= R; ++k) offer(i, j, k);
                }
            }
        }
    }
    return best;
}

}  // namespace

SellingBasis finish(const double s0[3], const double s1[3], const double s2[3],
                    const double s3[3]) {
    SellingBasis out;
    const Superbase sb = {{load(s0), load(s1), load(s2), load(s3)}};
    fill_table(out, sb);

    const double* s[4] = {s0, s1, s2, s3};
    static constexpr uint8_t kTriples[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
    int chosen = -1;
    double chosen_det = 0;
    // Each of the four triples leaves out one superbase vector; triples that spans_cell rejects
    // are skipped.
    for (int t = 0; t < 4; ++t) {
        const uint8_t* p = kTriples[t];
        if (!spans_cell(s[p[0]], s[p[1]], s[p[2]])) continue;
        const double det = det3(s[p[0]], s[p[1]], s[p[2]]);
        // The triple with the largest |det| wins, the strict comparison keeping the earlier one on
        // ties.
        if (chosen < 0 || std::fabs(det) > std::fabs(chosen_det)) {
            chosen = t;
            chosen_det = det;
        }
    }
    // No usable triple: the basis gets no inverse and the search falls back to brute force.
    if (chosen < 0) {
        clear_inverse(out);
        return out;
    }
    const uint8_t* p = kTriples[chosen];
    const double inv_det = 1.0 / chosen_det;
    for (int q = 0; q < 3; ++q) {
        double row[3];
        // Row q is the cross product of the triple's other two vectors over the determinant, so
        // dotting it with d gives the coordinate along the triple's q-th vector and zero along the
        // other two.
        v3::cross(s[p[(q + 1) % 3]], s[p[(q + 2) % 3]], row);
        for (int x = 0; x < 3; ++x) out.inv[q][x] = row[x] * inv_det;
        // Each kTriples row is ascending, so triple stays ascending.
        out.triple[q] = p[q];
    }
    out.has_inverse = true;
    return out;
}

SellingBasis basis_for(const double H[3][3]) {
    // A hit returns a copy of the cached basis; a miss builds one and stores it, replacing the
    // slot next in turn.
    if (const SellingBasis* hit = BASIS.find(H)) return *hit;
    return BASIS.insert(H, build(H));
}

std::array<double, 3> closest_displacement(const SellingBasis& basis, const double d[3]) {
    return basis.has_inverse ? closest_by_inverse(basis, d) : closest_by_search(basis, d);
}

int BasisCache::slot_of(const double H[3][3]) const {
    for (int s = 0; s < kSlots; ++s) {
        // Unfilled slots are skipped, so their unset keys are never compared.
        if (!slots_[s].filled) continue;
        bool same = true;
        for (int i = 0; i < 9 && same; ++i) same = slots_[s].key[i] == H[i / 3][i % 3];
        if (same) return s;
    }
    return -1;
}

const SellingBasis* BasisCache::find(const double H[3][3]) const {
    const int s = slot_of(H);
    return s < 0 ? nullptr : &slots_[s].basis;
}

const SellingBasis& BasisCache::insert(const double H[3][3], const SellingBasis& basis) {
    // No check for an existing match: basis_for inserts only after find missed.
    Slot& slot = slots_[next_];
    slot.filled = true;
    for (int i = 0; i < 9; ++i) slot.key[i] = H[i / 3][i % 3];
    slot.basis = basis;
    // Round robin over four slots: after slots 0 to 3 are filled, the fifth insert replaces slot
    // 0.
    next_ = (next_ + 1) % kSlots;
    return slot.basis;
}

}  // namespace lattix
