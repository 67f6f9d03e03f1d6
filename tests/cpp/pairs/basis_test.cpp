// A pair search binning a thicker basis must still report every writing of
// a lattice in that writing's own rows, masks and non-finite atoms included.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/cell.hpp"
#include "pairs/basis.hpp"
#include "pairs/columns.hpp"
#include "pairs/search.hpp"
#include "pairs/search_room.hpp"
#include "support/pair_oracle.hpp"
#include "support/pair_records.hpp"

// One lattice, the cube of side 10, written with whole-period tilts: rows
// a0, m a0 + b0, m a0 - m b0 + c0. The pair search must report, for every
// writing, the records of that writing (shifts in its own rows, positions
// wrapped into its own cell), whatever basis it bins in.

namespace {

using namespace nexel;

constexpr double kSide = 10;

lattix::Cell tilted(std::int64_t m) {
    const double d = kSide * static_cast<double>(m);
    const double rows[9] = {kSide, 0, 0, d, kSide, 0, d, -d, kSide};
    const double origin[3] = {0.5, -1, 2};
    auto c = lattix::Cell::create(rows, origin);
    EXPECT_TRUE(c.ok());
    return *c;
}

// Caller rows of the cube's rows: cube = K * tilted, exactly.
std::array<std::array<std::int64_t, 3>, 3> cube_in_tilted_rows(std::int64_t m) {
    return {{{1, 0, 0}, {-m, 1, 0}, {-(m + m * m), m, 1}}};
}

struct Record {
    double dist2;
    std::array<double, 3> D;  // the pair's displacement, the same in every writing
};

// Brute force in the cube's basis, where few shifts can reach: every shift n
// of the cube around the nearest image, re-expressed in the tilted rows.
std::map<oracle::Key, Record> brute(const std::vector<double>& xyz, std::int64_t m, double cutoff,
                                    bool half, const std::vector<bool>& selected = {}) {
    const lattix::Cell cell = tilted(m);
    const auto K = cube_in_tilted_rows(m);
    const std::size_t n = xyz.size() / 3;
    std::vector<std::array<double, 3>> p(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto f = fold(cell, &xyz[3 * i]);
        p[i] = {f.p[0], f.p[1], f.p[2]};
    }
    const int reach = static_cast<int>(std::ceil(cutoff / kSide)) + 1;
    std::map<oracle::Key, Record> out;
    auto finite = [&](std::size_t i) {
        return std::isfinite(xyz[3 * i]) && std::isfinite(xyz[3 * i + 1]) && std::isfinite(xyz[3 * i + 2]);
    };
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // A non-finite position is at a NaN distance from everything.
            if (!finite(i) || !finite(j) || (!selected.empty() && (!selected[i] || !selected[j]))) continue;
            std::array<double, 3> d0;
            for (int k = 0; k < 3; ++k) d0[k] = p[j][k] - p[i][k];
            std::int64_t centre[3];
            for (int k = 0; k < 3; ++k) centre[k] = -std::llround(d0[k] / kSide);
            for (int a = -reach; a <= reach; ++a)
                for (int b = -reach; b <= reach; ++b)
                    for (int c = -reach; c <= reach; ++c) {
                        const std::int64_t nc[3] = {centre[0] + a, centre[1] + b, centre[2] + c};
                        std::array<double, 3> D;
                        for (int k = 0; k < 3; ++k) D[k] = d0[k] + static_cast<double>(nc[k]) * kSide;
                        const double d2 = D[0] * D[0] + D[1] * D[1] + D[2] * D[2];
                        if (!(d2 < cutoff * cutoff)) continue;
                        std::int64_t S[3];
                        for (int k = 0; k < 3; ++k) S[k] = nc[0] * K[0][k] + nc[1] * K[1][k] + nc[2] * K[2][k];
                        if (i == j && S[0] == 0 && S[1] == 0 && S[2] == 0) continue;
                        const oracle::Key key{static_cast<std::int64_t>(i), static_cast<std::int64_t>(j), S[0],
                                              S[1], S[2]};
                        if (!half || oracle::kept_in_half(key)) out[key] = {d2, D};
                    }
        }
    }
    return out;
}

std::vector<double> atoms(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-0.3 * kSide, 1.3 * kSide);
    std::vector<double> xyz(3 * n);
    for (auto& v : xyz) v = u(rng);
    // Two atoms far outside every writing of the cell.
    for (int k = 0; k < 3; ++k) xyz[k] += 1e4 * (k + 1);
    for (int k = 0; k < 3; ++k) xyz[3 + k] -= 7.5e3;
    return xyz;
}

struct Case {
    std::size_t n;
    double cutoff;
    bool half;
};

// The records of a writing, keyed as the library reports them, with the
// displacement each stands for.
std::map<oracle::Key, Record> searched(const std::vector<double>& xyz, std::int64_t m, const Case& c,
                                       const std::string& label, const std::vector<bool>& selected = {}) {
    const lattix::Cell cell = tilted(m);
    auto r = pair_records::search(xyz.data(), c.n, cell, c.cutoff, pair_records::Options(c.half, selected));
    EXPECT_TRUE(r.ok()) << label << (r.ok() ? "" : message(r.error()));
    std::map<oracle::Key, Record> out;
    if (!r.ok()) return out;
    for (const Pair& p : *r) {
        const auto fi = fold(cell, &xyz[3 * p.i]);
        const auto fj = fold(cell, &xyz[3 * p.j]);
        std::array<double, 3> D;
        for (int k = 0; k < 3; ++k)
            D[k] = fj.p[k] + p.S[0] * cell.H[0][k] + p.S[1] * cell.H[1][k] + p.S[2] * cell.H[2][k] - fi.p[k];
        EXPECT_TRUE(out.emplace(oracle::key_of(p), Record{p.dist2, D}).second)
            << label << " duplicate " << oracle::describe(oracle::key_of(p));
    }
    // A full list gives each record and its mirror side by side.
    if (!c.half) {
        EXPECT_EQ(r->size() % 2, 0u) << label;
        for (std::size_t k = 0; k + 1 < r->size(); k += 2) {
            const Pair& a = (*r)[k];
            const Pair& b = (*r)[k + 1];
            const bool mirrored = a.i == b.j && a.j == b.i && a.S[0] == -b.S[0] && a.S[1] == -b.S[1] &&
                                  a.S[2] == -b.S[2] && a.dist2 == b.dist2;
            EXPECT_TRUE(mirrored) << label << " record " << k;
            if (!mirrored) break;
        }
    }
    return out;
}

void expect_same(const std::map<oracle::Key, Record>& got, const std::map<oracle::Key, Record>& want,
                 double tol, const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    int reported = 0;
    for (const auto& [key, w] : want) {
        auto it = got.find(key);
        if (it == got.end()) {
            if (reported++ < 5) ADD_FAILURE() << label << " missing " << oracle::describe(key);
            continue;
        }
        EXPECT_NEAR(it->second.dist2, w.dist2, tol) << label << " " << oracle::describe(key);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(it->second.D[k], w.D[k], tol) << label << " " << oracle::describe(key);
    }
}

// Records keyed by atoms and displacement, which every writing shares. Of an
// atom and its own image a half list keeps the record whose shift points
// negative first in the rows of that writing, so the two orientations count
// as one here.
std::map<std::array<std::int64_t, 5>, double> by_displacement(const std::map<oracle::Key, Record>& records) {
    std::map<std::array<std::int64_t, 5>, double> out;
    for (const auto& [key, r] : records) {
        std::array<std::int64_t, 3> D;
        for (int k = 0; k < 3; ++k) D[k] = std::llround(r.D[k] * 1e4);
        if (key[0] == key[1] && D > std::array<std::int64_t, 3>{0, 0, 0})
            for (auto& x : D) x = -x;
        out[{key[0], key[1], D[0], D[1], D[2]}] = r.dist2;
    }
    return out;
}

// m = 300 is beyond the periodic-image limit of the cell as written (its
// thinnest width is about 1e-4), so it runs only in the reduced basis.
TEST(PairsReducedBasis, TiltedWritingsOfOneLatticeGiveTheirOwnRecords) {
    const Case cases[] = {{200, 3.0, false}, {200, 3.0, true}, {6, 12.0, false}, {6, 12.0, true}};
    for (const Case& c : cases) {
        const auto xyz = atoms(c.n, static_cast<unsigned>(c.n));
        std::map<std::array<std::int64_t, 5>, double> reference;
        for (std::int64_t m : {0, 5, 10, 50, 300}) {
            const std::string label = "m " + std::to_string(m) + " n " + std::to_string(c.n) + " cutoff " +
                                      std::to_string(c.cutoff) + (c.half ? " half" : " full");
            const auto got = searched(xyz, m, c, label);
            // Wrapping into a cell written with tilts m loses about m^2 ulps
            // of position: the records' distances agree to that.
            const double tol = 1e-9 + 1e-10 * static_cast<double>(m * m);
            expect_same(got, brute(xyz, m, c.cutoff, c.half), tol, label);
            // Every writing gives the same pairs at the same displacements.
            const auto shared = by_displacement(got);
            if (m == 0) reference = shared;
            else EXPECT_EQ(shared.size(), reference.size()) << label;
            for (const auto& [key, d2] : shared) EXPECT_TRUE(reference.count(key)) << label;
        }
    }
}

// Non-finite atoms take part in no record and a mask selects as in the
// caller's cell, also when the search bins a reduced basis.
TEST(PairsReducedBasis, MasksAndNonFiniteAtomsInATiltedWriting) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto xyz = atoms(150, 9);
    xyz[3 * 4] = nan;
    xyz[3 * 9 + 1] = inf;
    xyz[3 * 11 + 2] = -inf;
    std::vector<bool> selected(150, true);
    for (std::size_t i = 0; i < 150; i += 7) selected[i] = false;
    for (bool half : {false, true}) {
        const Case c{150, 3.0, half};
        for (std::int64_t m : {0, 10}) {
            const std::string label = "m " + std::to_string(m) + (half ? " half" : " full");
            const double tol = 1e-9 + 1e-10 * static_cast<double>(m * m);
            expect_same(searched(xyz, m, c, label), brute(xyz, m, 3.0, half), tol, label);
            expect_same(searched(xyz, m, c, label + " mask", selected), brute(xyz, m, 3.0, half, selected), tol,
                        label + " mask");
        }
    }
}

// In a reduced basis the shifts are rewritten after the walk, whichever way
// the walk ran: counted and filled in place for a caller offering its
// columns, or gathered in a thread's workspace, the columns carry the
// shifts of the returned list.
TEST(PairsReducedBasis, ColumnsCarryTheSameShifts) {
    const auto xyz = atoms(120, 3);
    const CellRecord record = pair_records::record_of(tilted(10));
    for (bool half : {false, true}) {
        const pair_records::Options options(half);
        auto returned = pairs_within_columns(xyz.data(), 120, record, 3.0, options);
        ASSERT_TRUE(returned.ok());
        const auto list = pair_records::records_of(*returned);
        ASSERT_GT(list.size(), 0u);
        PairColumns room;
        room.resize(list.size());
        CallerColumns into{slots_of(room), room.size()};
        auto offered = pairs_within_columns(xyz.data(), 120, record, 3.0, options, nullptr, &into);
        PairSearchRoom workspace;
        workspace.may_hold = true;
        auto serial = pairs_within_columns_serial(xyz.data(), 120, record, 3.0, options, nullptr, workspace);
        ASSERT_TRUE(offered.ok() && serial.ok());
        EXPECT_EQ(into.outcome, CallerColumns::Outcome::Returned) << "shifts to rewrite are returned";
        EXPECT_FALSE(workspace.held) << "shifts to rewrite are not held";
        for (const PairColumns* columns : {&*offered, &*serial}) {
            ASSERT_EQ(list.size(), columns->size());
            for (std::size_t k = 0; k < list.size(); ++k) {
                const Pair& p = list[k];
                ASSERT_EQ(static_cast<std::uint64_t>(columns->i[k]), p.i);
                ASSERT_EQ(static_cast<std::uint64_t>(columns->j[k]), p.j);
                for (int a = 0; a < 3; ++a) ASSERT_EQ(columns->S[3 * k + a], p.S[a]) << "record " << k;
                ASSERT_EQ(columns->dist2[k], p.dist2);
            }
        }
    }
}

// The basis the search bins: reduced when markedly thicker, the caller's
// otherwise, and always an exact unimodular change of the caller's rows.
TEST(PairsReducedBasis, BasisIsReducedOnlyWhenThicker) {
    struct Shape {
        const char* name;
        double rows[9];
        bool reduced;
    };
    const Shape shapes[] = {
        {"cube", {10, 0, 0, 0, 10, 0, 0, 0, 10}, false},
        {"half tilt", {10, 0, 0, 5, 10, 0, 0, 0, 10}, false},
        {"general, already short", {10, 1, 0, 2, 9, 1, -1, 2, 11}, false},
        {"whole tilts", {10, 0, 0, 50, 10, 0, 50, -50, 10}, true},
        {"sliver", {5, 0, 0, 4.9, 1e-3, 0, 0, 0, 5}, true},
    };
    const double origin[3] = {1, 2, 3};
    for (const Shape& s : shapes) {
        auto caller = lattix::Cell::create(s.rows, origin);
        ASSERT_TRUE(caller.ok()) << s.name;
        const PairBasis basis = pair_basis(*caller);
        EXPECT_EQ(basis.reduced, s.reduced) << s.name;
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) {
                double row = 0;
                for (int l = 0; l < 3; ++l) row += static_cast<double>(basis.M[i][l]) * caller->H[l][k];
                EXPECT_NEAR(basis.cell.H[i][k], row, 1e-9 * (1 + std::fabs(row))) << s.name;
            }
        for (int k = 0; k < 3; ++k) EXPECT_EQ(basis.cell.origin[k], origin[k]) << s.name;
    }
    auto cube = lattix::Cell::create(shapes[3].rows, origin);
    EXPECT_TRUE(pair_basis(*cube).cell.ortho) << "a tilted cube is binned as the box it is";
}

}  // namespace

// The quick test that spares the rewrite of given shifts may only say
// "inside" where the fold moves no atom by a row, down to the last bit at
// both faces; and it must say so for ordinary positions inside.
TEST(PairsReducedBasis, InsideCellOnlyWhereNoAtomFoldsByARow) {
    const double rows[9] = {10, 0, 0, 3, 9, 0, -2, 1, 11};
    const double origin[3] = {1, 2, 3};
    auto ortho = lattix::Cell::create(std::array<double, 9>{10, 0, 0, 0, 9, 0, 0, 0, 11}.data(), origin);
    auto tilted = lattix::Cell::create(rows, origin);
    ASSERT_TRUE(ortho.ok() && tilted.ok());
    const double below_one = std::nextafter(1.0, 0.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double s[3];
        bool inside;
    };
    const Case cases[] = {
        {"middle", {0.5, 0.25, 0.75}, true},
        {"on the lower faces", {0.0, 0.0, 0.0}, true},
        {"negative zero", {-0.0, 0.5, 0.5}, true},
        {"just below the upper face", {below_one, 0.5, 0.5}, true},
        {"on an upper face", {0.5, 1.0, 0.5}, false},
        {"just below a lower face", {0.5, 0.5, -1e-300}, false},
        {"a period away", {1.5, 0.5, 0.5}, false},
        {"not a number", {0.5, nan, 0.5}, false},
        {"infinite", {0.5, 0.5, -inf}, false},
    };
    for (const lattix::Cell* cell : {&*ortho, &*tilted}) {
        for (const Case& c : cases) {
            // Positions written from s; the cell's own fractional coordinates
            // then decide, so only "inside" is checked against the fold.
            double r[3];
            for (int k = 0; k < 3; ++k)
                r[k] = cell->origin[k] + c.s[0] * cell->H[0][k] + c.s[1] * cell->H[1][k] + c.s[2] * cell->H[2][k];
            double s[3];
            fractional(*cell, r, s);
            const bool exact = std::equal(s, s + 3, c.s) || !std::isfinite(s[0] + s[1] + s[2]);
            const bool inside = inside_cell(*cell, r, 1);
            if (cell->ortho && exact) EXPECT_EQ(inside, c.inside) << c.name;
            if (inside) {
                const auto t = fold_rows(*cell, r, 1, {true, true, true});
                EXPECT_EQ(t[0], (std::array<std::int64_t, 3>{0, 0, 0})) << c.name;
            }
        }
        // One atom outside among many inside is enough to say no.
        std::vector<double> many(3 * 50);
        for (std::size_t i = 0; i < 50; ++i)
            for (int k = 0; k < 3; ++k)
                many[3 * i + k] = cell->origin[k] + 0.3 * cell->H[0][k] + 0.4 * cell->H[1][k] + 0.5 * cell->H[2][k];
        EXPECT_TRUE(inside_cell(*cell, many.data(), 50));
        many[3 * 49] += 100;
        EXPECT_FALSE(inside_cell(*cell, many.data(), 50));
    }
}
