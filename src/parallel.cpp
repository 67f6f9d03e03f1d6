#include "src/parallel.hpp"

namespace nexel::parallel {

stop_detail::Stopping*& stop_detail::current() {
    thread_local Stopping* call = nullptr;
    return call;
}

int thread_count() { return tbb::this_task_arena::max_concurrency(); }

}  // namespace nexel::parallel
