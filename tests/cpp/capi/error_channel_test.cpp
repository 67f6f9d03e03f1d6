// Each C interface keeps its own per-thread message, word for word, and one
// thread's failure never shows in another's.

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>

#include "lattix.h"
#include "lattix/capi.hpp"
#include "nexel.h"
#include "capi/guard.hpp"

namespace {

// A null message becomes a marker, so a missing message fails a comparison with readable output
// instead of building a string from a null pointer.
std::string text(const char* p) { return p ? p : "<none>"; }

TEST(ErrorChannels, FreshThreadHoldsNothingAndVersionsAreStatic) {
    // A new thread starts with empty slots, untouched by any message earlier tests left on the
    // main thread.
    std::thread([] {
        EXPECT_EQ(nx_last_error(), nullptr);
        EXPECT_EQ(lx_last_error(), nullptr);
        // Both version strings are fixed text, readable with no error set.
        EXPECT_STREQ(nx_version(), "0.3.8");
        EXPECT_STREQ(lx_version(), "0.1.3");
    }).join();
}

TEST(ErrorChannels, SearchMessagesAreVerbatim) {
    const char* want[] = {"k must be at least 1",
                          "singular or non-positive cell",
                          "no points",
                          "out buffer length must be n * k",
                          "n * k overflows",
                          "mask length must be n",
                          "linked-cell mesh is too fine",
                          "cutoff must be finite and positive",
                          "periodic image count exceeds 2^24"};
    // The cast relies on the Error enumerators 0 to 8 matching the messages in want in this order.
    for (int i = 0; i < 9; ++i) {
        nexel::capi::fail(static_cast<nexel::Error>(i));
        EXPECT_EQ(text(nx_last_error()), want[i]);
        // A call that does not fail, read between the two reads, must leave the message in place.
        EXPECT_STREQ(nx_version(), "0.3.8");
        EXPECT_EQ(text(nx_last_error()), want[i]) << "reading must not change the slot";
    }
    nexel::capi::clear_error();
    EXPECT_EQ(nx_last_error(), nullptr);
}

TEST(ErrorChannels, NulInAMessageIsReplaced) {
    // The view spans all 8 bytes, embedded NUL included; a C reader would stop at the NUL, so the
    // whole message is replaced.
    nexel::capi::set_error(std::string_view("bad\0text", 8));
    EXPECT_EQ(text(nx_last_error()), "error message contained NUL");
    lattix::capi::set_error("bad\0text", 8);
    EXPECT_EQ(text(lx_last_error()), "error message contained NUL");
    // The length bounds the copy: 2 bytes of "abc" leave "ab".
    lattix::capi::set_error("abc", 2);
    EXPECT_EQ(text(lx_last_error()), "ab");
}

TEST(ErrorChannels, TheTwoChannelsNeverTouchEachOther) {
    nexel::capi::fail(nexel::Error::NoPoints);
    lx_cell out;
    // A null ASE cell fails in lattix and sets only lattix's slot, so nexel's earlier message
    // stays.
    ASSERT_EQ(lx_cell_from_ase(nullptr, nullptr, &out), 1);
    EXPECT_EQ(text(nx_last_error()), "no points");
    EXPECT_EQ(text(lx_last_error()), "null ASE cell");
    const double h[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // A lattix success clears lattix's slot but leaves nexel's message.
    ASSERT_EQ(lx_cell_from_ase(h, nullptr, &out), 0);
    EXPECT_EQ(lx_last_error(), nullptr);
    EXPECT_EQ(text(nx_last_error()), "no points");
    // Clearing nexel's slot must not touch lattix's, and a later nexel failure must not overwrite
    // lattix's message.
    nexel::capi::clear_error();
    EXPECT_EQ(lx_last_error(), nullptr);
    ASSERT_EQ(lx_cell_from_ase(nullptr, nullptr, &out), 1);
    nexel::capi::fail(nexel::Error::KTooSmall);
    EXPECT_EQ(text(lx_last_error()), "null ASE cell");
}

TEST(ErrorChannels, ThreadsFailingAtOnceReadTheirOwnMessages) {
    // The barrier holds both threads after each has set its messages and before either reads, so
    // each read happens while the other thread's failures are in place.
    std::barrier sync(2);
    std::string got_a, got_b, got_lx_a, got_lx_b;
    std::thread a([&] {
        nexel::capi::fail(nexel::Error::KTooSmall);
        lx_cell out;
        lx_cell_from_ase(nullptr, nullptr, &out);
        sync.arrive_and_wait();
        got_a = text(nx_last_error());
        got_lx_a = text(lx_last_error());
    });
    std::thread b([&] {
        nexel::capi::fail(nexel::Error::BadCutoff);
        const double len[3] = {1, 1, 1};
        lx_cell_from_con_box(len, nullptr, nullptr);
        sync.arrive_and_wait();
        got_b = text(nx_last_error());
        got_lx_b = text(lx_last_error());
    });
    a.join();
    b.join();
    EXPECT_EQ(got_a, "k must be at least 1");
    EXPECT_EQ(got_b, "cutoff must be finite and positive");
    EXPECT_EQ(got_lx_a, "null ASE cell");
    EXPECT_EQ(got_lx_b, "null CON box");
}

}  // namespace
