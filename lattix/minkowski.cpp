// Minkowski reduction of a lattice basis, so that a cell however written is
// searched through its shortest rows.

#include "lattix/minkowski.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "lattix/vec3.hpp"

namespace lattix {

namespace {

// Relative to the lengths compared, so that a cell reduces the same way in
// any unit of length.
constexpr double kSlack = 1e-12;
constexpr int kMaxIterations = 10000;

struct Vec {
    double x[3];
};

double norm2(const Vec& v) { return v3::dot(v.x, v.x); }

double dot(const Vec& a, const Vec& b) { return v3::dot(a.x, b.x); }

// a - m * b
Vec sub_scaled(const Vec& a, double m, const Vec& b) {
    return {{a.x[0] - m * b.x[0], a.x[1] - m * b.x[1], a.x[2] - m * b.x[2]}};
}

Vec combine(int ma, const Vec& a, int mb, const Vec& b, int mc, const Vec& c) {
    Vec out;
    for (int i = 0; i < 3; ++i) out.x[i] = ma * a.x[i] + mb * b.x[i] + mc * c.x[i];
    return out;
}

// Strict comparisons, so rows of equal length keep their order.
void sort_by_length(Vec& a, Vec& b, Vec& c) {
    if (norm2(a) > norm2(b)) std::swap(a, b);
    if (norm2(b) > norm2(c)) std::swap(b, c);
    if (norm2(b) < norm2(a)) std::swap(a, b);
}

// Nearest integer with halves away from zero, as a 32-bit count: NaN gives
// 0 and values beyond the range are clamped.
int32_t round_to_i32(double x) {
    const double r = std::round(x);
    if (std::isnan(r)) return 0;
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(r);
}

bool reduced(const Vec& a, const Vec& b, const Vec& c) {
    return is_minkowski_reduced(a.x, b.x, c.x);
}

struct Pair {
    Vec shorter;
    Vec longer;
};

// Gauss reduction of two rows.
Pair reduce_pair(Vec a, Vec b) {
    Vec u = a;
    Vec w = b;
    const double degenerate = kSlack * (norm2(a) + norm2(b));
    for (int step = 1; step <= kMaxIterations; ++step) {
        if (norm2(a) > norm2(b) * (1 + kSlack)) {
            u = b;
            w = a;
        } else {
            u = a;
            w = b;
        }
        const double uu = norm2(u);
        if (uu < degenerate) break;
        const int32_t mu = round_to_i32(dot(a, b) / uu);
        if (mu == 0) break;
        w = sub_scaled(w, mu, u);
        if (step == kMaxIterations) break;
        a = u;
        b = w;
    }
    return {u, w};
}

// The shortest of c's nine translates by -1, 0, 1 times u and w after
// projecting out the nearest whole multiples; the first of equal length wins.
Vec reduce_against(Vec c, const Vec& u, const Vec& w) {
    c = sub_scaled(c, std::round(dot(c, u) / norm2(u)), u);
    const Vec c0 = sub_scaled(c, std::round(dot(c, w) / norm2(w)), w);
    static constexpr int kSteps[9][2] = {{0, 0},  {-1, -1}, {-1, 0}, {-1, 1}, {0, -1},
                                         {0, 1},  {1, -1},  {1, 0},  {1, 1}};
    Vec best = c0;
    double best_len = norm2(c0);
    for (const auto& s : kSteps) {
        const Vec v = combine(1, c0, s[0], u, s[1], w);
        const double len = norm2(v);
        if (len < best_len) {
            best = v;
            best_len = len;
        }
    }
    return best;
}

Result<Cell, Error> prepared(const Vec& a, const Vec& b, const Vec& c, const double origin[3]) {
    const double H[3][3] = {{a.x[0], a.x[1], a.x[2]}, {b.x[0], b.x[1], b.x[2]},
                            {c.x[0], c.x[1], c.x[2]}};
    return Cell::create(H, origin);
}

}  // namespace

bool is_minkowski_reduced(const double a_[3], const double b_[3], const double c_[3]) {
    const Vec a{{a_[0], a_[1], a_[2]}};
    const Vec b{{b_[0], b_[1], b_[2]}};
    const Vec c{{c_[0], c_[1], c_[2]}};
    if (!(norm2(a) <= norm2(b) * (1 + kSlack) && norm2(b) <= norm2(c) * (1 + kSlack)))
        return false;
    struct Check {
        int ma, mb, mc;
        int row;  // 0, 1, 2 for a, b, c
    };
    static constexpr Check kChecks[] = {
        {0, 1, 0, 0},  {0, 0, 1, 1},  {1, 1, 0, 1},   {1, 0, 1, 2},
        {0, 1, 1, 2},  {1, -1, 0, 1}, {1, 0, -1, 2},  {0, 1, -1, 2},
        {1, 1, 1, 2},  {1, -1, 1, 2}, {1, 1, -1, 2},  {1, -1, -1, 2},
    };
    const Vec* rows[3] = {&a, &b, &c};
    for (const Check& k : kChecks) {
        const double combined = std::sqrt(norm2(combine(k.ma, a, k.mb, b, k.mc, c)));
        if (!(combined >= std::sqrt(norm2(*rows[k.row])) * (1 - kSlack))) return false;
    }
    return true;
}

Result<Cell, Error> minkowski_reduce(const Cell& cell) {
    if (is_minkowski_reduced(cell.H[0], cell.H[1], cell.H[2])) return cell;
    Vec a{{cell.H[0][0], cell.H[0][1], cell.H[0][2]}};
    Vec b{{cell.H[1][0], cell.H[1][1], cell.H[1][2]}};
    Vec c{{cell.H[2][0], cell.H[2][1], cell.H[2][2]}};
    const double degenerate = kSlack * (norm2(a) + norm2(b) + norm2(c));
    Result<Cell, Error> last = Error::BadCell;
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        sort_by_length(a, b, c);
        Pair p = reduce_pair(a, b);
        if (norm2(p.shorter) < degenerate || norm2(p.longer) < degenerate) return Error::BadCell;
        Vec nc = reduce_against(c, p.shorter, p.longer);
        sort_by_length(p.shorter, p.longer, nc);
        a = p.shorter;
        b = p.longer;
        c = nc;
        last = prepared(a, b, c, cell.origin);
        if (!last) return Error::BadCell;
        if (reduced(a, b, c)) return last;
    }
    return last;
}

}  // namespace lattix
