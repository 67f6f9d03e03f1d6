#pragma once

#include <tbb/task_arena.h>

// Which worker of the pool is running: for state kept per worker (a
// thread's own scratch) across the tasks of one parallel step.
namespace nexel::parallel {

// Slots of the pool the caller runs in; every thread working in it holds
// one of 0 .. worker_slots() - 1, its own while it works there.
inline int worker_slots() { return tbb::this_task_arena::max_concurrency(); }

// The calling thread's slot; -1 outside any pool.
inline int worker_slot() { return tbb::this_task_arena::current_thread_index(); }

}  // namespace nexel::parallel
