#include "src/parallel.hpp"

#include <algorithm>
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

int thread_count() { return std::min(tbb::this_task_arena::max_concurrency(), thread_limit()); }

bool set_thread_limit(int n) {
    if (n < 0) return false;
    Limit& held = limit();
    const std::lock_guard<std::mutex> lock(held.mutex);
    held.control.reset();
    if (n > 0)
        held.control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                             static_cast<std::size_t>(n));
    return true;
}

int thread_limit() {
    return static_cast<int>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

}  // namespace nexel::parallel
