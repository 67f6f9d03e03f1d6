// The C pair entry points: count then fill, records written straight into
// the caller's columns, checks in order and lists too large refused.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "nexel.h"
#include "runtime/buffer_pool.hpp"
#include "runtime/parallel.hpp"

namespace {

std::string last() { return nx_last_error() ? nx_last_error() : "<none>"; }

const double kCube[12] = {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0};

// Caller buffers filled with a sentinel, to see that failures leave them be.
struct Buffers {
    explicit Buffers(std::size_t capacity)
        : i(capacity, -7), j(capacity, -7), S(3 * capacity, -7), d2(capacity, -7.0) {}
    std::vector<int32_t> i, j, S;
    std::vector<double> d2;
    bool untouched() const {
        for (auto v : i) if (v != -7) return false;
        for (auto v : j) if (v != -7) return false;
        for (auto v : S) if (v != -7) return false;
        for (auto v : d2) if (v != -7.0) return false;
        return true;
    }
};

std::vector<double> random_atoms(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 10);
    std::vector<double> xyz(3 * n);
    for (auto& v : xyz) v = u(rng);
    return xyz;
}

using Record = std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t, double>;

std::vector<Record> records(const Buffers& b, std::size_t count) {
    std::vector<Record> out;
    for (std::size_t k = 0; k < count; ++k)
        out.emplace_back(b.i[k], b.j[k], b.S[3 * k], b.S[3 * k + 1], b.S[3 * k + 2], b.d2[k]);
    return out;
}

std::vector<Record> search(const std::vector<double>& xyz, double cutoff, const int32_t* mask,
                           double hint, int half) {
    size_t count = 0;
    EXPECT_EQ(nx_pairs_within(xyz.data(), xyz.size() / 3, kCube, cutoff, mask, hint, half, nullptr,
                              nullptr, nullptr, nullptr, 0, &count),
              0);
    Buffers b(count);
    size_t filled = 0;
    EXPECT_EQ(nx_pairs_within(xyz.data(), xyz.size() / 3, kCube, cutoff, mask, hint, half, b.i.data(),
                              b.j.data(), b.S.data(), b.d2.data(), count, &filled),
              0);
    EXPECT_EQ(filled, count);
    return records(b, count);
}

TEST(PairsEntry, CountThenFill) {
    const auto xyz = random_atoms(300, 1);
    size_t count = 12345;
    ASSERT_EQ(nx_pairs_within(xyz.data(), 300, kCube, 2.0, nullptr, 0, 0, nullptr, nullptr, nullptr,
                              nullptr, 0, &count),
              0);
    EXPECT_EQ(nx_last_error(), nullptr);
    ASSERT_GT(count, 0u);

    Buffers shorter(count - 1);
    size_t needed = 0;
    EXPECT_EQ(nx_pairs_within(xyz.data(), 300, kCube, 2.0, nullptr, 0, 0, shorter.i.data(),
                              shorter.j.data(), shorter.S.data(), shorter.d2.data(), count - 1, &needed),
              1);
    EXPECT_EQ(last(), "pair buffer is shorter than the pair count");
    EXPECT_EQ(needed, count);
    EXPECT_TRUE(shorter.untouched());

    Buffers enough(count + 5);
    size_t filled = 0;
    ASSERT_EQ(nx_pairs_within(xyz.data(), 300, kCube, 2.0, nullptr, 0, 0, enough.i.data(),
                              enough.j.data(), enough.S.data(), enough.d2.data(), count + 5, &filled),
              0);
    EXPECT_EQ(nx_last_error(), nullptr);
    EXPECT_EQ(filled, count);
    for (std::size_t k = 0; k < count; ++k) {
        ASSERT_GE(enough.i[k], 0);
        ASSERT_LT(enough.i[k], 300);
        ASSERT_LT(enough.d2[k], 4.0);
    }
    EXPECT_EQ(enough.i[count], -7) << "nothing written past the count";

    // Every full record has its mirror.
    std::set<Record> full;
    for (const auto& r : records(enough, count)) full.insert(r);
    for (const auto& [i, j, a, b, c, d2] : full) EXPECT_TRUE(full.count({j, i, -a, -b, -c, d2}));
}

// The search writes its records straight into the caller's columns, in the
// order of the library's own columns, on any number of threads: with the
// library's pool refusing every buffer of a list's size, a list of several
// megabytes still comes. A shorter buffer is refused before anything is
// written, and a search whose S the library rewrites (periodicity given per
// axis) fills the caller's columns from a list of its own, as before.
TEST(PairsEntry, RecordsGoStraightIntoTheCallersColumns) {
    const auto xyz = random_atoms(6000, 11);
    const std::size_t n = xyz.size() / 3;
    for (int half : {0, 1}) {
        const std::vector<Record> expected = search(xyz, 2.0, nullptr, 0, half);
        const std::size_t count = expected.size();
        ASSERT_GT(count * sizeof(int32_t), std::size_t{1} << 20) << "the columns must be pool-sized";
        for (int threads : {1, 2, 3}) {
            const nexel::ForcedPoolFailure no_lists(std::size_t{1} << 20);
            Buffers b(count);
            size_t filled = 0;
            const int32_t status = nexel::parallel::with_threads(threads, [&] {
                return nx_pairs_within(xyz.data(), n, kCube, 2.0, nullptr, 0, half, b.i.data(), b.j.data(),
                                       b.S.data(), b.d2.data(), count, &filled);
            });
            ASSERT_EQ(status, 0) << last() << ", " << threads << " threads";
            ASSERT_EQ(filled, count);
            EXPECT_TRUE(records(b, count) == expected) << threads << " threads, half " << half;

            Buffers shorter(count - 1);
            size_t needed = 0;
            EXPECT_EQ(nx_pairs_within(xyz.data(), n, kCube, 2.0, nullptr, 0, half, shorter.i.data(),
                                      shorter.j.data(), shorter.S.data(), shorter.d2.data(), count - 1, &needed),
                      1);
            EXPECT_EQ(needed, count);
            EXPECT_TRUE(shorter.untouched());
        }
        const int32_t all[3] = {1, 1, 1};
        Buffers given(count);
        size_t filled = 0;
        ASSERT_EQ(nx_pairs_within_pbc(xyz.data(), n, kCube, all, 2.0, nullptr, 0, half, given.i.data(),
                                      given.j.data(), given.S.data(), given.d2.data(), count, &filled),
                  0);
        EXPECT_TRUE(records(given, filled) == expected) << "positions inside the cell: the same records";
    }
}

TEST(PairsEntry, ChecksInOrderAndLeavesBuffersOnFailure) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto xyz = random_atoms(20, 2);
    const double singular[12] = {1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0};
    const double one_atom_cell[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    struct Case {
        const char* label;
        const double* xyz;
        size_t n;
        const double* cell;
        double cutoff;
        double hint;
        bool null_out_n;
        int given_outputs;  // 4: all, 0: none, else only out_j
        const char* message;
        bool out_n_written;
    };
    const Case cases[] = {
        {"out_n first", nullptr, 0, kCube, 2, 0, true, 4, "null pointer", false},
        {"n before pointers", nullptr, 0, kCube, 2, 0, false, 4, "no points", false},
        {"xyz", nullptr, 20, kCube, 2, 0, false, 4, "null pointer", false},
        {"cell", xyz.data(), 20, nullptr, 2, 0, false, 4, "null pointer", false},
        {"n too large", xyz.data(), size_t{1} << 31, kCube, 2, 0, false, 4, "n * k overflows", false},
        {"cell before cutoff", xyz.data(), 20, singular, nan, 0, false, 4, "singular or non-positive cell", false},
        {"cutoff", xyz.data(), 20, kCube, -1, 0, false, 4, "cutoff must be finite and positive", false},
        {"cutoff NaN", xyz.data(), 20, kCube, nan, 0, false, 0, "cutoff must be finite and positive", false},
        {"images", xyz.data(), 1, one_atom_cell, 200, 0, false, 4, "periodic image count exceeds 2^24", false},
        // Every argument is checked before the search, and only a buffer too
        // short for the list sets *out_n.
        {"some outputs", xyz.data(), 20, kCube, 2, 0, false, 1, "null pointer", false},
        {"some outputs before the cell", xyz.data(), 20, singular, 2, 0, false, 1, "null pointer", false},
        {"some outputs before the cutoff", xyz.data(), 20, kCube, nan, 0, false, 1, "null pointer", false},
        {"some outputs before the images", xyz.data(), 1, one_atom_cell, 200, 0, false, 1, "null pointer", false},
    };
    for (const Case& c : cases) {
        Buffers b(4096);
        size_t out_n = 999999;
        const bool all = c.given_outputs == 4;
        const int32_t status = nx_pairs_within(
            c.xyz, c.n, c.cell, c.cutoff, nullptr, c.hint, 0, all ? b.i.data() : nullptr,
            c.given_outputs ? b.j.data() : nullptr, all ? b.S.data() : nullptr,
            all ? b.d2.data() : nullptr, 4096, c.null_out_n ? nullptr : &out_n);
        EXPECT_EQ(status, 1) << c.label;
        EXPECT_EQ(last(), c.message) << c.label;
        EXPECT_TRUE(b.untouched()) << c.label;
        if (c.out_n_written) EXPECT_NE(out_n, 999999u) << c.label;
        else EXPECT_EQ(out_n, 999999u) << c.label;
    }
}

TEST(PairsEntry, MaskHalfAndHint) {
    const auto xyz = random_atoms(400, 3);
    const auto full = search(xyz, 2.5, nullptr, 0, 0);
    const auto half = search(xyz, 2.5, nullptr, 0, 1);
    EXPECT_EQ(search(xyz, 2.5, nullptr, 0, 2), half) << "any non-zero half is a half list";
    EXPECT_EQ(full.size(), 2 * half.size());

    // The hint changes the bins, so a pair may be found from its other end:
    // the same records, dist2 equal up to rounding.
    auto keyed = [](const std::vector<Record>& list) {
        std::map<std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t>, double> out;
        for (const auto& [i, j, a, b, c, d2] : list) out[{i, j, a, b, c}] = d2;
        return out;
    };
    const auto reference = keyed(full);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A hint far below the cutoff is raised, never refused as too fine.
    for (double hint : {0.0, -1.0, nan, double(INFINITY), 0.7, 1.3, 25.0, 1e-6, 1e300}) {
        const auto got = keyed(search(xyz, 2.5, nullptr, hint, 0));
        ASSERT_EQ(got.size(), reference.size()) << "hint " << hint;
        for (const auto& [key, d2] : got) {
            ASSERT_TRUE(reference.count(key)) << "hint " << hint;
            EXPECT_NEAR(reference.at(key), d2, 1e-12) << "hint " << hint;
        }
    }

    // Any non-zero mask value selects; the pairs are those among the
    // selected atoms.
    std::vector<int32_t> mask(400);
    for (int k = 0; k < 400; ++k) mask[k] = k % 3 == 0 ? 0 : (k % 3 == 1 ? -5 : 1);
    std::set<Record> among;
    for (const auto& r : full)
        if (mask[std::get<0>(r)] != 0 && mask[std::get<1>(r)] != 0) among.insert(r);
    const auto masked = search(xyz, 2.5, mask.data(), 0, 0);
    EXPECT_EQ(std::set<Record>(masked.begin(), masked.end()), among);

    const std::vector<int32_t> none(400, 0);
    for (bool buffers : {false, true}) {
        Buffers b(4);
        size_t count = 77;
        EXPECT_EQ(nx_pairs_within(xyz.data(), 400, kCube, 2.5, none.data(), 0, 0,
                                  buffers ? b.i.data() : nullptr, buffers ? b.j.data() : nullptr,
                                  buffers ? b.S.data() : nullptr, buffers ? b.d2.data() : nullptr, 4, &count),
                  0);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(nx_last_error(), nullptr);
    }
}

TEST(PairsEntry, WorkedExampleThroughC) {
    const std::vector<double> xyz = {1, 0, 0, 9, 0, 0};
    const auto full = search(xyz, 3, nullptr, 0, 0);
    const std::vector<Record> want = {{1, 0, 1, 0, 0, 4.0}, {0, 1, -1, 0, 0, 4.0}};
    EXPECT_EQ(full, want);
}

}  // namespace

namespace {

// Records within the cutoff, counted plainly over every image the cutoff can
// reach; the atoms are inside the cube already.
size_t brute_count(const std::vector<double>& xyz, double cutoff, bool half) {
    const size_t n = xyz.size() / 3;
    const int reach = static_cast<int>(std::ceil(cutoff / 10.0));
    size_t count = 0;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            for (int a = -reach; a <= reach; ++a)
                for (int b = -reach; b <= reach; ++b)
                    for (int c = -reach; c <= reach; ++c) {
                        if (i == j && a == 0 && b == 0 && c == 0) continue;
                        const double dx = xyz[3 * j] + 10.0 * a - xyz[3 * i];
                        const double dy = xyz[3 * j + 1] + 10.0 * b - xyz[3 * i + 1];
                        const double dz = xyz[3 * j + 2] + 10.0 * c - xyz[3 * i + 2];
                        if ((dx * dx + dy * dy) + dz * dz < cutoff * cutoff) ++count;
                    }
    return half ? count / 2 : count;
}

}  // namespace

// The count-only call counts without building the list; it must still agree
// with the list and with a plain count, for bins the vector kernels scan and
// for a bin so full that the walk scans it one pair at a time.
TEST(PairsEntry, CountOnlyAgreesWithTheList) {
    struct Case {
        size_t atoms;
        double cutoff;
        double hint;
        int half;
    };
    const Case cases[] = {
        {300, 2.5, 0, 0}, {300, 2.5, 0, 1}, {300, 4.0, 1.1, 0}, {1100, 6.0, 0, 0}, {1100, 6.0, 0, 1}, {40, 17.0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto xyz = random_atoms(c.atoms, 11);
        const auto list = search(xyz, c.cutoff, nullptr, c.hint, c.half);  // count, then fill
        EXPECT_EQ(list.size(), brute_count(xyz, c.cutoff, c.half != 0))
            << c.atoms << " atoms, cutoff " << c.cutoff << ", half " << c.half;
    }
}

// A list that could never be held (about 10^11 records) is refused before any
// search, with the size it needs, and nothing is written.
TEST(PairsEntry, ListTooLargeToHoldIsRefusedAtOnce) {
    const auto xyz = random_atoms(10000, 5);
    for (int half : {0, 1}) {
        Buffers b(16);
        size_t out_n = 999999;
        EXPECT_EQ(nx_pairs_within(xyz.data(), 10000, kCube, 100.0, nullptr, 0, half, b.i.data(), b.j.data(),
                                  b.S.data(), b.d2.data(), 16, &out_n),
                  1);
        const std::string message = last();
        const std::string lead = "pair list too large: it needs at least ";
        ASSERT_EQ(message.rfind(lead, 0), 0u) << message;
        const double records = std::stod(message.substr(lead.size()));
        EXPECT_GT(records, half ? 5e10 : 1e11) << message;
        EXPECT_NE(message.find(" bytes), above the limit of "), std::string::npos) << message;
        EXPECT_TRUE(b.untouched());
        EXPECT_EQ(out_n, 999999u);
    }
}
