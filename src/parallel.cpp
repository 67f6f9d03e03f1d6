#include "src/parallel.hpp"

namespace nexel::parallel {

int thread_count() { return tbb::this_task_arena::max_concurrency(); }

}  // namespace nexel::parallel
