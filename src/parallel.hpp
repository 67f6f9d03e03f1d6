#pragma once

#include <cassert>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "src/handoff.hpp"

// Every parallel step of the search core goes through these few functions, so
// that the pool and the control of its size live in one place. A caller that
// is not a worker of the pool joins the work and blocks until it is done.
namespace nexel::parallel {

// Threads of the pool the caller runs in (the default pool outside any).
// Read afresh at each decision, never cached.
int thread_count();

// Runs f inside a pool of `threads` threads and returns its result; every
// parallel step inside sees that pool. Tests compare one thread with many.
template <class F>
decltype(auto) with_threads(int threads, F&& f) {
    tbb::task_arena arena(threads);
    int token;
    hand_over(&token);
    struct Back {
        int* token;
        ~Back() { take_over(token); }
    } back{&token};
    return arena.execute([&]() -> decltype(auto) { return handed(&token, std::forward<F>(f)); });
}

template <class A, class B>
void join(A&& a, B&& b) {
    int token;
    hand_over(&token);
    tbb::parallel_invoke([&] { handed(&token, std::forward<A>(a)); }, [&] { handed(&token, std::forward<B>(b)); });
    take_over(&token);
}

// body(b, e) for pieces [b, e) that together cover [begin, end) once, so a
// body can carry state from one item of its piece to the next.
template <class Body>
void for_blocks(std::size_t begin, std::size_t end, const Body& body) {
    if (begin >= end) return;
    int token;
    hand_over(&token);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          handed(&token, [&] { body(r.begin(), r.end()); });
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
    int token;
    hand_over(&token);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          handed(&token, [&] {
                              for (std::size_t k = r.begin(); k != r.end(); ++k) out[k] = fn(items[k]);
                          });
                      });
    take_over(&token);
    return out;
}

// body(k, items[k]) for every element.
template <class Item, class Body>
void for_each_enumerated(std::span<Item> items, const Body& body) {
    int token;
    hand_over(&token);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          handed(&token, [&] {
                              for (std::size_t k = r.begin(); k != r.end(); ++k) body(k, items[k]);
                          });
                      });
    take_over(&token);
}

}  // namespace nexel::parallel
