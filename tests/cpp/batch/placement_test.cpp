// The placement of a pair batch on its own: when a system's offset is
// final, where its records end whichever way they waited, and which failure
// a stopped batch reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch.hpp"
#include "batch/placement.hpp"
#include "batch/plan.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "pairs/columns.hpp"

namespace {

using namespace nexel;
using Place = BatchPlacement::Place;

// A plan for systems of the given atoms, the list's room and most records
// set by hand; the systems themselves are never searched here.
struct HandPlan {
    std::vector<BatchSystem> systems;
    BatchPlan plan;

    HandPlan(const std::vector<std::size_t>& atoms, std::size_t room, std::uint64_t most, std::size_t workers = 1)
        : systems(atoms.size()) {
        plan.first_atom.assign(atoms.size() + 1, 0);
        for (std::size_t s = 0; s < atoms.size(); ++s) {
            systems[s].n = atoms[s];
            plan.first_atom[s + 1] = plan.first_atom[s] + atoms[s];
        }
        plan.systems = systems;
        plan.room = room;
        plan.most = most;
        plan.limit = most * kRecordBytes;
        plan.workers = workers;
    }
};

// `count` made-up records of a system of `atoms` atoms, each told apart by
// seed and place.
PairColumns made_list(std::size_t count, std::size_t atoms, int seed) {
    PairColumns list;
    list.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        list.i[k] = static_cast<std::int32_t>((k + static_cast<std::size_t>(seed)) % atoms);
        list.j[k] = static_cast<std::int32_t>((3 * k + 1) % atoms);
        for (int a = 0; a < 3; ++a) list.S[3 * k + a] = seed * 10 + a - static_cast<int>(k);
        list.dist2[k] = seed + 0.25 * static_cast<double>(k);
    }
    return list;
}

UnplacedSystem unplaced_list(std::size_t system, PairColumns list) {
    UnplacedSystem u;
    u.system = system;
    u.records = list.size();
    u.list = std::move(list);
    return u;
}

// Counted in every order, a system's place is known once it and every
// system before it are counted, and lies within the room exactly when its
// records end there.
TEST(BatchPlacement, OffsetsAreKnownOnceEverySystemBeforeIsCounted) {
    const std::vector<std::uint64_t> counts = {3, 0, 5, 4};
    const std::size_t room = 8;
    std::vector<std::size_t> order = {0, 1, 2, 3};
    do {
        HandPlan hand({2, 2, 2, 2}, room, 1000);
        BatchPlacement placement(hand.plan);
        std::vector<bool> counted(counts.size(), false);
        for (const std::size_t s : order) {
            auto locked = placement.lock();
            ASSERT_TRUE(placement.count(locked, s, counts[s]));
            counted[s] = true;
            std::uint64_t end = 0;
            bool known = true;
            for (std::size_t t = 0; t < counts.size(); ++t) {
                known = known && counted[t];
                end += counts[t];
                const Place expected = !known ? Place::NotKnown : end <= room ? Place::InRoom : Place::PastRoom;
                EXPECT_EQ(placement.place_of(locked, t), expected) << "system " << t << " after " << s;
            }
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

// Records written in the room, left in a worker's store after others, and
// kept in a list of their own all end at their system's offset, their atom
// indices moved to the concatenated numbering.
TEST(BatchPlacement, RecordsEndAtTheirOffsetsWhicheverWayTheyWaited) {
    const std::vector<std::size_t> atoms = {5, 6, 4, 7};
    const std::vector<std::size_t> counts = {3, 4, 2, 5};
    HandPlan hand(atoms, 6, 1000, 2);
    BatchPlacement placement(hand.plan);
    std::vector<PairColumns> lists;
    for (std::size_t s = 0; s < counts.size(); ++s) lists.push_back(made_list(counts[s], atoms[s], static_cast<int>(s) + 1));

    {
        auto locked = placement.lock();
        for (std::size_t s = 0; s < counts.size(); ++s) ASSERT_TRUE(placement.count(locked, s, counts[s]));
        ASSERT_EQ(placement.place_of(locked, 0), Place::InRoom);
        for (std::size_t s = 1; s < counts.size(); ++s) ASSERT_EQ(placement.place_of(locked, s), Place::PastRoom);
    }
    UnplacedSystem first = unplaced_list(0, lists[0]);
    placement.write(first);
    // System 1 after two records of no system in worker 1's store, system 3
    // at the start of worker 0's, system 2 in a list of its own.
    PairColumns& store1 = placement.store(1);
    store1 = made_list(2, 9, 9);
    store1.resize(2 + counts[1]);
    copy_records(lists[1], store1, 2);
    placement.store(0) = lists[3];
    UnplacedSystem own = unplaced_list(2, lists[2]);
    {
        auto locked = placement.lock();
        placement.left_in_store(locked, 1, 1, 2);
        placement.left_in_store(locked, 3, 0, 0);
        placement.keep_for_end(locked, own);
    }
    auto done = placement.finish();
    ASSERT_TRUE(done.ok());

    std::vector<std::uint64_t> offsets = {0};
    PairColumns expected;
    std::int32_t first_atom = 0;
    for (std::size_t s = 0; s < counts.size(); ++s) {
        for (std::size_t k = 0; k < counts[s]; ++k) {
            Pair p{};
            p.i = static_cast<std::uint64_t>(lists[s].i[k] + first_atom);
            p.j = static_cast<std::uint64_t>(lists[s].j[k] + first_atom);
            for (int a = 0; a < 3; ++a) p.S[a] = lists[s].S[3 * k + a];
            p.dist2 = lists[s].dist2[k];
            expected.push_back(p);
        }
        offsets.push_back(offsets.back() + counts[s]);
        first_atom += static_cast<std::int32_t>(atoms[s]);
    }
    EXPECT_EQ(done->offsets, offsets);
    ASSERT_EQ(done->records.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(done->records.i[k], expected.i[k]) << k;
        EXPECT_EQ(done->records.j[k], expected.j[k]) << k;
        for (int a = 0; a < 3; ++a) EXPECT_EQ(done->records.S[3 * k + a], expected.S[3 * k + a]) << k;
        EXPECT_EQ(done->records.dist2[k], expected.dist2[k]) << k;
    }
}

// Whatever order the workers meet them in, the failure reported is the
// first in system order: a system's own, or the list passing the limit at
// the first systems whose records pass it (named as the number of
// systems); a system counted past a failure never makes the list too large.
TEST(BatchPlacement, FirstFailureInSystemOrderIsReported) {
    constexpr std::uint64_t kMost = 10;
    constexpr std::size_t kSystems = 5;
    struct Event {
        std::size_t system;
        std::optional<std::uint64_t> records;  // none: the system fails
    };
    struct Row {
        std::string name;
        std::vector<Event> events;
        Error error;
        std::size_t system;
        std::uint64_t need_records;
    };
    const std::vector<Row> rows = {
        {"later failure met first", {{3, {}}, {1, {}}, {0, 2}}, Error::BadCutoff, 1, 0},
        {"too large, then a failure after it", {{0, 4}, {1, 7}, {3, {}}}, Error::PairListTooLarge, kSystems, 11},
        {"too large with the systems just before a failing one", {{2, {}}, {0, 4}, {1, 7}},
         Error::PairListTooLarge, kSystems, 11},
        {"failure before the systems past the limit", {{2, 20}, {0, 3}, {1, {}}}, Error::BadCutoff, 1, 0},
        {"a system waiting on a failure passes nothing", {{0, 2}, {1, {}}, {2, 50}, {3, 50}}, Error::BadCutoff, 1, 0},
    };
    for (const Row& row : rows) {
        HandPlan hand(std::vector<std::size_t>(kSystems, 3), 100, kMost);
        BatchPlacement placement(hand.plan);
        bool stopped_for_size = false;
        for (const Event& e : row.events) {
            auto locked = placement.lock();
            if (!e.records) placement.fail(locked, BatchFailure{Error::BadCutoff, e.system});
            else stopped_for_size = !placement.count(locked, e.system, *e.records) || stopped_for_size;
        }
        EXPECT_EQ(stopped_for_size, row.error == Error::PairListTooLarge) << row.name;
        auto done = placement.finish();
        ASSERT_FALSE(done.ok()) << row.name;
        EXPECT_EQ(done.error().error, row.error) << row.name;
        EXPECT_EQ(done.error().system, row.system) << row.name;
        if (row.error == Error::PairListTooLarge) {
            EXPECT_EQ(done.error().need.records, row.need_records) << row.name;
            EXPECT_EQ(done.error().need.bytes, row.need_records * kRecordBytes) << row.name;
            EXPECT_EQ(done.error().need.limit, kMost * kRecordBytes) << row.name;
        }
        // No system at or after the stop is handed out.
        std::size_t last = 0;
        for (auto s = placement.next_system(); s; s = placement.next_system()) last = std::max(last, *s + 1);
        EXPECT_LE(last, row.error == Error::PairListTooLarge ? 0 : row.system) << row.name;
    }
}

}  // namespace
