// The pool's process-wide thread limit and the per-thread state of its steps.
#include "runtime/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <tbb/global_control.h>
#include <tbb/info.h>

namespace nexel::parallel {

namespace {

// The one limit the process has set, if any: TBB keeps the smallest of the
// live controls, so the limit is replaced, never stacked.
struct Limit {
    std::mutex mutex;
    std::unique_ptr<tbb::global_control> control;
    // The value set, 0 for none; read without the lock at every decision.
    std::atomic<int> set{0};
};

Limit& limit() {
    static Limit held;
    return held;
}

}  // namespace

stop_detail::Stopping*& stop_detail::current() {
    thread_local Stopping* call = nullptr;
    return call;
}

bool& inline_detail::here() {
    thread_local bool on = false;
    return on;
}

// Only a limit the process has set caps the count: without one, a pool made
// larger than the machine (as tests make to split work finely) keeps its size.
int thread_count() {
    if (inline_here()) return 1;
    const int set = limit().set.load(std::memory_order_relaxed);
    const int pool = tbb::this_task_arena::max_concurrency();
    return set > 0 ? std::min(pool, set) : pool;
}

std::size_t slots() { return static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1)); }

std::size_t slot() {
    const int index = tbb::this_task_arena::current_thread_index();
    return index < 0 ? 0 : static_cast<std::size_t>(index);
}

bool set_thread_limit(int n) {
    if (n < 0) return false;
    Limit& held = limit();
    const std::lock_guard<std::mutex> lock(held.mutex);
    held.control.reset();
    held.set.store(n, std::memory_order_relaxed);
    if (n > 0)
        held.control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                             static_cast<std::size_t>(n));
    return true;
}

int thread_limit() {
    return static_cast<int>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

}  // namespace nexel::parallel
