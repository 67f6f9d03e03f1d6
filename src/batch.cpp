#include "src/batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "src/buffer_pool.hpp"
#include "src/knearest.hpp"
#include "src/parallel.hpp"
#include "src/search_options.hpp"

namespace nexel {

namespace {

constexpr std::uint64_t kRecordBytes = 2 * sizeof(std::int32_t) + 3 * sizeof(std::int32_t) + sizeof(double);

// The outcome of one system's search, kept until every system is done so
// that the failure reported is the first in system order, whichever thread
// met it first.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::optional<Error> error;
    PairListNeed need{};
};

// Runs fn(s) for every system on the pool, one system a task: small systems
// spread over the threads, and a large one's own parallel steps take the
// threads that the small ones leave idle.
template <class T, class Fn>
std::vector<Outcome<T>> each_system(std::span<const BatchSystem> systems, const Fn& fn) {
    std::vector<Outcome<T>> outcomes(systems.size());
    parallel::for_range(0, systems.size(), [&](std::size_t s) { outcomes[s] = fn(systems[s]); });
    return outcomes;
}

template <class T>
std::optional<BatchFailure> first_failure(const std::vector<Outcome<T>>& outcomes) {
    for (std::size_t s = 0; s < outcomes.size(); ++s)
        if (outcomes[s].error) return BatchFailure{*outcomes[s].error, s, outcomes[s].need};
    return std::nullopt;
}

// A batch takes no mask nor hint, and its shifts refer to the positions as
// given, as the searches with periodicity per axis report them.
SearchOptions options_of(const BatchSystem& sys, bool half) {
    SearchOptions o;
    o.half = half;
    o.pbc = sys.pbc;
    o.shifts = ShiftsOf::Given;
    return o;
}

// The batch's list is fresh memory written once, page by page; at 4 KiB a
// page the faults cost about as much as the copy into it, so a list from
// this size asks for huge pages.
constexpr std::size_t kBatchHugePagesFrom = std::size_t{8} << 20;

template <class V>
void advise_list_pages(const V& v, std::size_t elements) {
    advise_huge_pages(v.data(), elements * sizeof(typename V::value_type), kBatchHugePagesFrom);
}

// Atoms of one wave of a batch (see pairs_within_batch).
constexpr std::uint64_t kWaveAtoms = 16384;

// The list grown to `total` records. Its room is sized once from the records
// per atom seen so far times every atom (with a margin), so that it is rarely
// moved; each new buffer asks for huge pages before it is written.
void grow_to(PairColumns& c, std::size_t total, double per_atom, std::uint64_t atoms) {
    if (total > c.dist2.capacity()) {
        const double guess = per_atom * static_cast<double>(atoms) * 1.1 + 1024;
        const std::size_t room = std::max({total, 2 * c.dist2.capacity(), reservation(guess)});
        c.reserve(room);
        advise_list_pages(c.i, room);
        advise_list_pages(c.j, room);
        advise_list_pages(c.S, 3 * room);
        advise_list_pages(c.dist2, room);
    }
    c.resize(total);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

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

lattix::Result<BatchPairs, BatchFailure> pairs_within_batch(std::span<const BatchSystem> systems, bool half) {
    auto first = batch_atom_offsets(systems);
    if (!first) return first.error();

    auto search = [&](const BatchSystem& sys) {
        Outcome<PairColumns> o;
        if (sys.n == 0) {
            // An empty system still has its cutoff checked, as a single call would.
            if (!std::isfinite(sys.cutoff) || !(sys.cutoff > 0)) o.error = Error::BadCutoff;
            else o.value.emplace();
            return o;
        }
        auto list = pairs_within_columns(sys.positions, sys.n, sys.cell, sys.cutoff, options_of(sys, half), &o.need);
        if (list) o.value = std::move(*list);
        else o.error = list.error();
        return o;
    };

    BatchPairs batch;
    batch.offsets.assign(systems.size() + 1, 0);
    const std::uint64_t limit = pair_list_byte_limit();
    // Systems go in waves of about kWaveAtoms atoms, each wave's lists copied
    // into place before the next is searched: the next wave's lists then
    // reuse the memory of the last instead of faulting in fresh pages.
    for (std::size_t begin = 0; begin < systems.size();) {
        std::size_t end = begin;
        std::uint64_t atoms = 0;
        while (end < systems.size() && (end == begin || atoms + systems[end].n <= kWaveAtoms)) atoms += systems[end++].n;
        auto outcomes = each_system<PairColumns>(systems.subspan(begin, end - begin), search);
        if (auto failure = first_failure(outcomes)) {
            failure->system += begin;
            return *failure;
        }
        for (std::size_t s = begin; s < end; ++s)
            batch.offsets[s + 1] = batch.offsets[s] + outcomes[s - begin].value->size();
        const std::uint64_t total = batch.offsets[end];
        if (total > limit / kRecordBytes) {
            return BatchFailure{Error::PairListTooLarge, systems.size(),
                                PairListNeed{total, saturating_mul(total, kRecordBytes), limit}};
        }
        const std::uint64_t seen = (*first)[end];
        grow_to(batch.records, total, seen == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(seen),
                first->back());
        parallel::for_range(begin, end, [&](std::size_t s) {
            PairColumns& part = *outcomes[s - begin].value;
            const std::size_t at = batch.offsets[s];
            const auto shift = static_cast<std::int32_t>((*first)[s]);
            for (std::size_t k = 0; k < part.size(); ++k) {
                batch.records.i[at + k] = part.i[k] + shift;
                batch.records.j[at + k] = part.j[k] + shift;
            }
            std::copy(part.S.begin(), part.S.end(), batch.records.S.begin() + static_cast<std::ptrdiff_t>(3 * at));
            std::copy(part.dist2.begin(), part.dist2.end(),
                      batch.records.dist2.begin() + static_cast<std::ptrdiff_t>(at));
            part = PairColumns{};
        });
        begin = end;
    }
    return batch;
}

lattix::Result<std::vector<std::uint64_t>, BatchFailure> count_pairs_batch(std::span<const BatchSystem> systems,
                                                                           bool half) {
    auto first = batch_atom_offsets(systems);
    if (!first) return first.error();
    auto outcomes = each_system<std::uint64_t>(systems, [&](const BatchSystem& sys) {
        Outcome<std::uint64_t> o;
        if (sys.n == 0) {
            if (!std::isfinite(sys.cutoff) || !(sys.cutoff > 0)) o.error = Error::BadCutoff;
            else o.value = 0;
            return o;
        }
        auto count = count_pairs(sys.positions, sys.n, sys.cell, sys.cutoff, options_of(sys, half));
        if (count) o.value = *count;
        else o.error = count.error();
        return o;
    });
    if (auto failure = first_failure(outcomes)) return *failure;
    std::vector<std::uint64_t> counts(systems.size());
    for (std::size_t s = 0; s < systems.size(); ++s) counts[s] = *outcomes[s].value;
    return counts;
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

    struct Rows {
        std::vector<std::int32_t> index;
        std::vector<double> d2;
    };
    // Rows go to buffers of their own first: a failing system must leave
    // the caller's rows untouched, those of the systems before it included.
    auto outcomes = each_system<Rows>(systems, [&](const BatchSystem& sys) {
        Outcome<Rows> o;
        if (sys.n == 0) {
            o.value.emplace();
            return o;
        }
        Rows rows;
        rows.index.resize(sys.n * k);
        if (with_d2) rows.d2.resize(sys.n * k);
        auto err = knearest_into_many(std::span<const double>(sys.positions, 3 * sys.n), sys.n, 1, sys.cell, k,
                                      options_of(sys, false), rows.index,
                                      with_d2 ? std::optional<std::span<double>>(rows.d2) : std::nullopt);
        if (err) o.error = *err;
        else o.value = std::move(rows);
        return o;
    });
    if (auto failure = first_failure(outcomes)) return *failure;

    parallel::for_range(0, systems.size(), [&](std::size_t s) {
        const Rows& rows = *outcomes[s].value;
        const std::size_t at = (*first)[s] * k;
        const auto shift = static_cast<std::int32_t>((*first)[s]);
        for (std::size_t q = 0; q < rows.index.size(); ++q)
            out[at + q] = rows.index[q] < 0 ? rows.index[q] : rows.index[q] + shift;
        if (with_d2) std::copy(rows.d2.begin(), rows.d2.end(), out_d2.begin() + static_cast<std::ptrdiff_t>(at));
    });
    return static_cast<std::size_t>(atoms);
}

}  // namespace nexel
