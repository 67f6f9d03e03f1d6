// The pool every parallel step of the search core runs on, and when a step
// runs on its caller instead.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "core/error.hpp"
#include "runtime/handoff.hpp"

// Every parallel step of the search core goes through these few functions, so
// that the pool and the control of its size live in one place. A caller that
// is not a worker of the pool joins the work and blocks until it is done.
namespace nexel::parallel {

// A long call can be stopped from outside (an interactive caller's Ctrl-C):
// the caller names a check for the length of the call, and every parallel
// step inside polls it before each block of work, on whichever thread runs
// the block. Once it has asked to stop, the blocks not yet begun are skipped
// and the call returns Error::Interrupted; whatever it had made is dropped.
// The stop travels from the poll to stoppable() as an exception, so the code
// of a stoppable call keeps what it owns in objects that free it (as the
// core does throughout); callers that give no check never see one.
struct StopCheck {
    bool (*requested)(void* context) = nullptr;
    void* context = nullptr;
};

namespace stop_detail {

struct Stopping {
    StopCheck check;
    std::atomic<bool> stopped{false};
};

// Unwinds a stopped call as far as its stoppable(), never further: the pool
// cancels the step's other blocks and rethrows it in the thread that waits.
struct Stopped {};

// The call whose work this thread is doing, if it can be stopped.
Stopping*& current();

inline void poll(Stopping* s) {
    if (!s) return;
    if (!s->stopped.load(std::memory_order_relaxed) && s->check.requested(s->check.context))
        s->stopped.store(true, std::memory_order_relaxed);
    if (s->stopped.load(std::memory_order_relaxed)) throw Stopped{};
}

// fn as a block of call s's work on whatever thread: polled first, and with
// s current inside, so that the steps it starts are polled too.
template <class Fn>
decltype(auto) within(Stopping* s, Fn&& fn) {
    poll(s);
    struct Back {
        Stopping* saved;
        ~Back() { current() = saved; }
    } back{std::exchange(current(), s)};
    return std::forward<Fn>(fn)();
}

}  // namespace stop_detail

// Runs f() with check polled per block of work; f's result, or
// Error::Interrupted in f's result type when the check asked to stop.
template <class F>
std::invoke_result_t<F> stoppable(StopCheck check, F&& f) {
    stop_detail::Stopping stopping{check};
    try {
        return stop_detail::within(&stopping, std::forward<F>(f));
    } catch (const stop_detail::Stopped&) {
        return std::invoke_result_t<F>(Error::Interrupted);
    }
}

// For a long stretch of serial work inside a step: stops the call here if
// it has been asked to stop.
inline void poll() { stop_detail::poll(stop_detail::current()); }

namespace inline_detail {
bool& here();
}  // namespace inline_detail

// Work too small to share. While an Inline lives on a thread, every parallel
// step that thread starts runs on it, in order, as one block, and
// thread_count() there is 1: no worker is woken nor waited for, which for a
// search of a few atoms costs more than the search. Results are those of a
// pool of one thread.
class Inline {
public:
    explicit Inline(bool on = true) : saved_(inline_detail::here()) { inline_detail::here() = saved_ || on; }
    Inline(const Inline&) = delete;
    Inline& operator=(const Inline&) = delete;
    ~Inline() { inline_detail::here() = saved_; }

private:
    bool saved_;
};

// Whether the steps this thread starts run on it (an Inline lives here).
inline bool inline_here() { return inline_detail::here(); }

// A search over at most this many atoms (all frames together) runs on the
// thread that called it: waking the pool's workers and waiting for them
// costs more than they could save on so few atoms. Below this size the pair
// walk is serial anyway (kParallelWalk); only small steps around it would
// have gone to the pool. Every boundary that starts a search applies it:
//     const parallel::Inline small(parallel::runs_inline(atoms));
inline constexpr std::uint64_t kInlineAtoms = 512;

inline bool runs_inline(std::uint64_t atoms) { return atoms <= kInlineAtoms; }

// Threads of the pool the caller runs in (the default pool outside any),
// never more than the process-wide limit. Read afresh at each decision,
// never cached.
int thread_count();

// Per-thread state of a step: slots() places, and the place of the calling
// thread, unique among the threads of the pool that run the step at once.
std::size_t slots();
std::size_t slot();

// The process-wide limit on the threads of every pool: n >= 1 sets it, 0
// returns to the default (the cores the process may run on). Returns false,
// changing nothing, for n < 0.
bool set_thread_limit(int n);

// The limit in force: the one set, else the default.
int thread_limit();

// Runs f inside a pool of `threads` threads and returns its result; every
// parallel step inside sees that pool. Tests compare one thread with many.
template <class F>
decltype(auto) with_threads(int threads, F&& f) {
    if (inline_here()) return stop_detail::within(stop_detail::current(), std::forward<F>(f));
    tbb::task_arena arena(threads);
    stop_detail::Stopping* const stop = stop_detail::current();
    int token;
    hand_over(&token);
    struct Back {
        int* token;
        ~Back() { take_over(token); }
    } back{&token};
    return arena.execute([&]() -> decltype(auto) {
        return handed(&token, [&]() -> decltype(auto) { return stop_detail::within(stop, std::forward<F>(f)); });
    });
}

template <class A, class B>
void join(A&& a, B&& b) {
    stop_detail::Stopping* const stop = stop_detail::current();
    if (inline_here()) {
        stop_detail::within(stop, std::forward<A>(a));
        stop_detail::within(stop, std::forward<B>(b));
        return;
    }
    int token;
    hand_over(&token);
    tbb::parallel_invoke([&] { handed(&token, [&] { stop_detail::within(stop, std::forward<A>(a)); }); },
                         [&] { handed(&token, [&] { stop_detail::within(stop, std::forward<B>(b)); }); });
    take_over(&token);
}

// body(b, e) for pieces [b, e) that together cover [begin, end) once, so a
// body can carry state from one item of its piece to the next.
template <class Body>
void for_blocks(std::size_t begin, std::size_t end, const Body& body) {
    if (begin >= end) return;
    stop_detail::Stopping* const stop = stop_detail::current();
    if (inline_here()) {
        stop_detail::within(stop, [&] { body(begin, end); });
        return;
    }
    int token;
    hand_over(&token);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          handed(&token, [&] { stop_detail::within(stop, [&] { body(r.begin(), r.end()); }); });
                      });
    take_over(&token);
}

// body(i) for every i in [begin, end).
template <class Body>
void for_range(std::size_t begin, std::size_t end, const Body& body) {
    for_blocks(begin, end, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i != e; ++i) body(i);
    });
}

// body(a[i], b[i], ...) for every position of equal-length arrays.
template <class Body, class First, class... Rest>
void for_zip(const Body& body, std::span<First> first, std::span<Rest>... rest) {
    assert(((rest.size() == first.size()) && ...));
    for_range(0, first.size(), [&](std::size_t i) { body(first[i], rest[i]...); });
}

// One result per item, delivered in item order whatever thread made it.
template <class Item, class Fn>
auto map_collect(std::span<const Item> items, const Fn& fn) {
    using R = decltype(fn(items[0]));
    std::vector<R> out(items.size());
    stop_detail::Stopping* const stop = stop_detail::current();
    if (inline_here()) {
        stop_detail::within(stop, [&] {
            for (std::size_t k = 0; k != items.size(); ++k) out[k] = fn(items[k]);
        });
        return out;
    }
    int token;
    hand_over(&token);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          handed(&token, [&] {
                              stop_detail::within(stop, [&] {
                                  for (std::size_t k = r.begin(); k != r.end(); ++k) out[k] = fn(items[k]);
                              });
                          });
                      });
    take_over(&token);
    return out;
}

// body(k, items[k]) for every element.
template <class Item, class Body>
void for_each_enumerated(std::span<Item> items, const Body& body) {
    stop_detail::Stopping* const stop = stop_detail::current();
    if (inline_here()) {
        stop_detail::within(stop, [&] {
            for (std::size_t k = 0; k != items.size(); ++k) body(k, items[k]);
        });
        return;
    }
    int token;
    hand_over(&token);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          handed(&token, [&] {
                              stop_detail::within(stop, [&] {
                                  for (std::size_t k = r.begin(); k != r.end(); ++k) body(k, items[k]);
                              });
                          });
                      });
    take_over(&token);
}

}  // namespace nexel::parallel
