// The batch entry points: each system searched on its own, in parallel, and
// the answers given in system order, or the first failure in system order.
#include "batch/batch.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "batch/placement.hpp"
#include "batch/plan.hpp"
#include "batch/system.hpp"
#include "batch/worker.hpp"
#include "knearest/search.hpp"
#include "runtime/parallel.hpp"

namespace nexel {

namespace {

// Runs fn(system) for every system on the pool, one system a task: small
// systems spread over the threads, and a large one's own parallel steps
// take the threads that the small ones leave idle. Every answer is kept
// until all systems are done, so that the failure reported is the first in
// system order, whichever thread met it first.
template <class T, class Fn>
lattix::Result<std::vector<T>, BatchFailure> each_system(std::span<const BatchSystem> systems, const Fn& fn) {
    std::vector<std::optional<lattix::Result<T, Error>>> answers(systems.size());
    parallel::for_range(0, systems.size(), [&](std::size_t s) { answers[s].emplace(fn(systems[s])); });
    std::vector<T> values;
    values.reserve(systems.size());
    for (std::size_t s = 0; s < systems.size(); ++s) {
        if (!*answers[s]) return BatchFailure{answers[s]->error(), s};
        values.push_back(std::move(answers[s]->value()));
    }
    return values;
}

// One system's k-nearest rows, made in buffers of their own.
struct SystemRows {
    std::vector<std::int32_t> index;
    std::vector<double> d2;
};

}  // namespace

lattix::Result<std::vector<std::uint64_t>, BatchFailure> batch_atom_offsets(std::span<const BatchSystem> systems) {
    std::vector<std::uint64_t> first(systems.size() + 1, 0);
    for (std::size_t s = 0; s < systems.size(); ++s) {
        const std::uint64_t n = systems[s].n;
        if (n >= kMaxBatchAtoms || first[s] + n >= kMaxBatchAtoms) return BatchFailure{Error::Overflow, s};
        first[s + 1] = first[s] + n;
    }
    return first;
}

// The systems are taken in order by whichever thread is free, each searched
// whole by one thread (a large one's own parallel steps take the threads the
// others leave idle). A system searched alone leaves its records unwritten,
// as the walk's candidates, which are written once, straight into their
// place in the list, when every system before it is counted: with systems
// taken in order that is soon. The rest wait (candidates as they are, lists
// in the workers' stores) and are placed at the end. The list's room is
// reserved from the expected size, so that it never moves while it is
// written.
lattix::Result<BatchPairs, BatchFailure> pairs_within_batch(std::span<const BatchSystem> systems, bool half) {
    auto plan = plan_pair_batch(systems, half);
    if (!plan) return plan.error();
    BatchPlacement placement(*plan);
    parallel::for_range(0, plan->workers,
                        [&](std::size_t worker) { BatchWorker(*plan, placement, worker).run(); });
    return placement.finish();
}

lattix::Result<std::vector<std::uint64_t>, BatchFailure> count_pairs_batch(std::span<const BatchSystem> systems,
                                                                           bool half) {
    auto first = batch_atom_offsets(systems);
    if (!first) return first.error();
    return each_system<std::uint64_t>(systems, [&](const BatchSystem& sys) -> lattix::Result<std::uint64_t, Error> {
        if (sys.n == 0) {
            if (auto bad = empty_system_error(sys)) return *bad;
            return std::uint64_t{0};
        }
        return count_pairs(sys.positions, sys.n, sys.cell, sys.cutoff, options_of(sys, half));
    });
}

lattix::Result<std::size_t, BatchFailure> knearest_batch(std::span<const BatchSystem> systems, std::uint64_t k,
                                                         std::span<std::int32_t> out, std::span<double> out_d2) {
    auto first = batch_atom_offsets(systems);
    if (!first) return first.error();
    if (k == 0) return BatchFailure{Error::KTooSmall, 0};
    const std::uint64_t atoms = first->back();
    std::uint64_t slots;
    if (__builtin_mul_overflow(atoms, k, &slots)) return BatchFailure{Error::Overflow, 0};
    if (out.size() != slots || (!out_d2.empty() && out_d2.size() != slots)) return BatchFailure{Error::OutLength, 0};
    const bool with_d2 = !out_d2.empty();

    // Rows go to buffers of their own first: a failing system must leave
    // the caller's rows untouched, those of the systems before it included.
    auto rows = each_system<SystemRows>(systems, [&](const BatchSystem& sys) -> lattix::Result<SystemRows, Error> {
        SystemRows made;
        if (sys.n == 0) return made;
        made.index.resize(sys.n * k);
        if (with_d2) made.d2.resize(sys.n * k);
        auto err = knearest_into_many(std::span<const double>(sys.positions, 3 * sys.n), sys.n, 1, sys.cell, k,
                                      options_of(sys, false), made.index,
                                      with_d2 ? std::optional<std::span<double>>(made.d2) : std::nullopt);
        if (err) return *err;
        return made;
    });
    if (!rows) return rows.error();

    parallel::for_range(0, systems.size(), [&](std::size_t s) {
        const SystemRows& system_rows = (*rows)[s];
        const std::size_t at = (*first)[s] * k;
        const auto shift = static_cast<std::int32_t>((*first)[s]);
        for (std::size_t q = 0; q < system_rows.index.size(); ++q)
            out[at + q] = system_rows.index[q] < 0 ? system_rows.index[q] : system_rows.index[q] + shift;
        if (with_d2)
            std::copy(system_rows.d2.begin(), system_rows.d2.end(), out_d2.begin() + static_cast<std::ptrdiff_t>(at));
    });
    return static_cast<std::size_t>(atoms);
}

}  // namespace nexel
