// The list as columns holds the records of the pair list in its order, and
// refuses indices past int32.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pairs/columns.hpp"
#include "pairs/search.hpp"
#include "pairs/search_room.hpp"
#include "runtime/parallel.hpp"
#include "support/pair_records.hpp"
#include "support/scan_kernels.hpp"

namespace {

using namespace nexel;

class PairColumnsForm : public kernels::KernelSuite {};
SCAN_KERNELS(PairColumnsForm);

struct Case {
    std::string name;
    lattix::Cell cell;
    std::vector<double> xyz;
    std::vector<bool> mask;  // empty: no mask
    double cutoff;
    double hint;  // 0: none
};

lattix::Cell box(double a, double b, double c, double tilt = 0) {
    const double h[9] = {a, 0, 0, tilt, b, 0, -tilt, tilt, c};
    const double origin[3] = {0, 0, 0};
    return *lattix::Cell::create(h, origin);
}

std::vector<double> uniform(std::size_t n, double a, double b, double c, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> xyz;
    for (std::size_t k = 0; k < n; ++k) {
        xyz.push_back(u(rng) * a);
        xyz.push_back(u(rng) * b);
        xyz.push_back(u(rng) * c);
    }
    return xyz;
}

std::vector<Case> cases() {
    std::mt19937_64 rng(31);
    std::vector<Case> out;
    out.push_back({"triclinic", box(9, 8, 7, 2.5), uniform(400, 9, 8, 7, rng), {}, 3.0, 0});
    // The cutoff exceeds the cell, so atoms meet their own images.
    out.push_back({"small cell", box(3, 2.5, 2, 0.5), uniform(12, 3, 2.5, 2, rng), {}, 3.2, 0});
    Case masked{"masked", box(16, 16, 16), uniform(3000, 16, 16, 16, rng), {}, 2.5, 0};
    for (std::size_t k = 0; k < 3000; ++k) masked.mask.push_back(k % 3 == 0);
    out.push_back(masked);
    // Large enough for the walk to run in chunks on several threads.
    out.push_back({"large", box(40, 40, 40), uniform(24000, 40, 40, 40, rng), {}, 2.5, 0});
    // Three bins, the outer two crowded past the vector kernel's block limit:
    // chunks mix direct records with expanded candidates.
    std::uniform_real_distribution<double> u(0, 1);
    Case crowded{"crowded bins", box(30, 10, 10), {}, {}, 1.2, 9.5};
    for (std::size_t k = 0; k < 2300; ++k) {
        const double x = k < 1100 ? u(rng) * 9.9 : k < 1200 ? 10.05 + u(rng) * 9.9 : 20.05 + u(rng) * 9.9;
        crowded.xyz.insert(crowded.xyz.end(), {x, u(rng) * 10, u(rng) * 10});
    }
    out.push_back(crowded);
    return out;
}

// The columns hold the list's records field by field, in the list's order.
void expect_same_records(const std::vector<Pair>& list, const PairColumns& columns, const std::string& label) {
    ASSERT_EQ(columns.size(), list.size()) << label;
    ASSERT_EQ(columns.i.size(), list.size()) << label;
    ASSERT_EQ(columns.j.size(), list.size()) << label;
    ASSERT_EQ(columns.S.size(), 3 * list.size()) << label;
    for (std::size_t k = 0; k < list.size(); ++k) {
        const Pair& p = list[k];
        const bool same = columns.i[k] == static_cast<std::int32_t>(p.i) &&
                          columns.j[k] == static_cast<std::int32_t>(p.j) && columns.dist2[k] == p.dist2 &&
                          columns.S[3 * k] == p.S[0] && columns.S[3 * k + 1] == p.S[1] &&
                          columns.S[3 * k + 2] == p.S[2];
        ASSERT_TRUE(same) << label << ": record " << k << " differs";
    }
}

// However a search hands its columns over (returned, placed straight into a
// caller's columns, made in a thread's workspace, or held there as the walk's
// candidates for the caller to write out), they hold the records of the
// returned list in its order, on one thread or several.
TEST_P(PairColumnsForm, HoldsTheRecordsOfThePairListInOrder) {
    for (const Case& c : cases()) {
        const std::size_t n = c.xyz.size() / 3;
        const CellRecord record = pair_records::record_of(c.cell);
        for (bool half : {false, true}) {
            const pair_records::Options options(half, c.mask, c.hint);
            for (int threads : {1, 4}) {
                const std::string label =
                    c.name + (half ? " half" : " full") + ", " + std::to_string(threads) + " threads";
                parallel::with_threads(threads, [&] {
                    const auto returned = pairs_within_columns(c.xyz.data(), n, record, c.cutoff, options);
                    ASSERT_TRUE(returned.ok()) << label;
                    const auto list = pair_records::records_of(*returned);
                    ASSERT_GT(list.size(), 0u) << label;
                    expect_same_records(list, *returned, label + ", returned");

                    PairColumns room;
                    room.resize(list.size());
                    CallerColumns into{slots_of(room), room.size()};
                    const auto placed = pairs_within_columns(c.xyz.data(), n, record, c.cutoff, options, nullptr,
                                                             &into);
                    ASSERT_TRUE(placed.ok()) << label;
                    if (into.outcome == CallerColumns::Outcome::Placed) {
                        EXPECT_EQ(into.count, list.size()) << label;
                        EXPECT_EQ(placed->size(), 0u) << label;
                        expect_same_records(list, room, label + ", placed");
                    } else {
                        ASSERT_EQ(into.outcome, CallerColumns::Outcome::Returned) << label;
                        expect_same_records(list, *placed, label + ", offered room, returned");
                    }

                    for (bool may_hold : {false, true}) {
                        PairSearchRoom workspace;
                        workspace.may_hold = may_hold;
                        const auto made = pairs_within_columns_serial(c.xyz.data(), n, record, c.cutoff, options,
                                                                      nullptr, workspace);
                        ASSERT_TRUE(made.ok()) << label;
                        if (!workspace.held) {
                            expect_same_records(list, *made, label + ", in a workspace");
                            continue;
                        }
                        EXPECT_TRUE(may_hold) << label;
                        EXPECT_EQ(made->size(), 0u) << label;
                        PairColumns written;
                        written.resize(static_cast<std::size_t>(held_records(workspace.scratch, half)));
                        write_held(workspace.scratch, half, slots_of(written), 0, 0);
                        expect_same_records(list, written, label + ", held");
                    }
                });
            }
        }
    }
}

// The count alone decides, before any position is read.
TEST(PairColumnsForm, IndicesPastInt32AreRefused) {
    const double xyz[3] = {1, 1, 1};
    const lattix::Cell cell = box(10, 10, 10);
    const std::size_t limit = std::size_t{1} << 31;
    const pair_records::Options options(false);
    const auto too_many = pair_records::columns(xyz, limit, cell, 2.0, options);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error(), Error::Overflow);
    const auto bad_cutoff = pair_records::columns(xyz, limit, cell, -1.0, options);
    ASSERT_FALSE(bad_cutoff.ok());
    EXPECT_EQ(bad_cutoff.error(), Error::BadCutoff);
    EXPECT_TRUE(pair_records::columns(xyz, 1, cell, 2.0, options).ok());
}

}  // namespace
