#include "pairs/search.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

#include "core/records.hpp"
#include "grid/bin_edge.hpp"
#include "grid/bin_order.hpp"
#include "grid/frame.hpp"
#include "grid/mesh.hpp"
#include "grid/reach.hpp"
#include "runtime/buffer_pool.hpp"
#include "pairs/basis.hpp"
#include "pairs/columns.hpp"
#include "pairs/kernels.hpp"
#include "pairs/walk.hpp"
#include "pairs/workspace.hpp"
#include "runtime/parallel.hpp"

namespace nexel {

namespace {

double volume(const lattix::Cell& cell) {
    return std::max(cell.widths[0] * cell.widths[1] * cell.widths[2], 1e-30);
}

void clear_scratch(Scratch& scratch) {
    scratch.keep(0);
    scratch.block_shifts.clear();
    scratch.block_ends.clear();
}

// The positions the walk reads, copied on the pool whatever their number.
Coords coords_in_bin_order(const Mesh& mesh) {
    Coords coords;
    coords.resize(mesh.binned());
    parallel::for_blocks(0, mesh.binned(), [&](std::size_t first, std::size_t end) {
        copy_in_bin_order(mesh, coords, first, end, [](const std::array<double, 3>&) {});
    });
    return coords;
}

}  // namespace

std::size_t reservation(double estimate) {
    return static_cast<std::size_t>(std::min(saturating_count(estimate), kMaxReservation));
}

namespace {

std::atomic<std::uint64_t> forced_limit{0};

// The limit a PairListLimitRead gave this thread, 0 for none.
std::uint64_t& limit_read_here() {
    thread_local std::uint64_t bytes = 0;
    return bytes;
}

// A list that is only counted: the search's third result form.
struct PairCount {
    std::uint64_t records = 0;
    void reserve(std::size_t) {}
};

// Bytes a record of each form takes; a count holds none.
template <class Out>
constexpr std::uint64_t record_bytes = kRecordBytes;
template <>
constexpr std::uint64_t record_bytes<PairCount> = 0;

// Records the list holds at least, whatever the positions: two wrapped
// positions lie within the cell's longest diagonal D of each other, so every
// lattice translation shorter than cutoff - D gives a record for each ordered
// pair of selected atoms (the zero one for distinct atoms only), and the
// translations shorter than r are at least the ball of radius r - D over the
// cell volume (the translated cells that meet that ball lie within r).
// Atoms with a coordinate that is not finite meet nobody, so only the others
// count; they are counted only when the bound is not zero anyway.
template <class FiniteAtoms>
std::uint64_t least_records(const lattix::Cell& cell, double cutoff, FiniteAtoms finite_atoms, bool half) {
    double diagonal2 = 0;
    for (const double sb : {1.0, -1.0})
        for (const double sc : {1.0, -1.0}) {
            double d2 = 0;
            for (int k = 0; k < 3; ++k) {
                const double d = cell.H[0][k] + sb * cell.H[1][k] + sc * cell.H[2][k];
                d2 += d * d;
            }
            diagonal2 = std::max(diagonal2, d2);
        }
    const auto& H = cell.H;
    const double volume = std::abs(H[0][0] * (H[1][1] * H[2][2] - H[1][2] * H[2][1]) -
                                   H[0][1] * (H[1][0] * H[2][2] - H[1][2] * H[2][0]) +
                                   H[0][2] * (H[1][0] * H[2][1] - H[1][1] * H[2][0]));
    // Shrunk so that rounding keeps the bound below the truth.
    const double r = (cutoff - 2 * std::sqrt(diagonal2)) * (1 - 1e-9);
    if (!(r > 0) || !(volume > 0)) return 0;
    const std::uint64_t selected = finite_atoms();
    const double translations = std::floor(kSphere * r * r * r / volume * (1 - 1e-9));
    const double ordered = static_cast<double>(selected) * static_cast<double>(selected) * translations -
                           static_cast<double>(selected);
    return saturating_count(half ? std::floor(ordered / 2) : ordered);
}

// Records the walk can at most produce: one per position pair its blocks test.
std::uint64_t most_records(const Mesh& mesh, const PartnerTable& partners, bool half) {
    std::uint64_t tested = 0;
    for (std::size_t k = 0; k < mesh.nbins(); ++k) {
        const std::uint64_t home = mesh.starts[k + 1] - mesh.starts[k];
        if (home == 0) continue;
        tested = saturating_add(tested, saturating_mul(home, home - 1) / 2);
        for (std::uint64_t e = partners.offsets[k]; e < partners.offsets[k + 1]; ++e)
            tested = saturating_add(tested, saturating_mul(home, partners.partners[e].end - partners.partners[e].begin));
    }
    return half ? tested : saturating_mul(tested, 2);
}

// The records of one block the walk would make (per candidate: one in a half
// list, two in a full list, counted by the caller), found with the walk's own
// kernels and kept nowhere.
std::uint64_t count_block(const Walk& walk, Scratch& scratch, const Block& b) {
    const std::uint64_t sources = b.s1 - b.s0, targets = b.t1 - b.t0;
    if (sources == 0 || targets == 0) return 0;
    if (walk.kernel && targets <= kMaxVectorBlock && sources <= kMaxVectorBlock / targets) {
        scratch.reserve_more(sources * targets);
        walk.kernel(*walk.coords, walk.mesh->order.data(), b, walk.cutoff2, scratch);
        const std::uint64_t found = scratch.candidates();
        scratch.keep(0);
        return found;
    }
    const double* x = walk.coords->x.data();
    const double* y = walk.coords->y.data();
    const double* z = walk.coords->z.data();
    const std::uint64_t* order = walk.mesh->order.data();
    const bool unshifted = b.S[0] == 0 && b.S[1] == 0 && b.S[2] == 0;
    std::uint64_t found = 0;
    for (std::uint64_t p = b.s0; p < b.s1; ++p) {
        const double u = x[p] - b.shift[0], v = y[p] - b.shift[1], w = z[p] - b.shift[2];
        for (std::uint64_t q = b.same_bin ? p + 1 : b.t0; q < b.t1; ++q) {
            const double dx = x[q] - u, dy = y[q] - v, dz = z[q] - w;
            const double d2 = (dx * dx + dy * dy) + dz * dz;
            if (d2 < walk.cutoff2 && !(unshifted && order[q] == order[p])) ++found;
        }
    }
    return found;
}

// The length of the walk's list; gives up, returning a count beyond stop,
// once the records counted so far pass stop.
std::uint64_t count_records(const Walk& walk, std::uint64_t stop) {
    const Mesh& mesh = *walk.mesh;
    const std::uint64_t per_candidate = walk.half ? 1 : 2;
    std::atomic<std::uint64_t> total{0};
    parallel::for_blocks(0, mesh.nbins(), [&](std::size_t first, std::size_t end) {
        Scratch scratch;
        const Partner* table = walk.partners->partners.data();
        const std::uint64_t* offsets = walk.partners->offsets.data();
        // Summed here and added to the total once, at the end of the piece:
        // a total every bin added to would pass its line from thread to
        // thread bin by bin.
        std::uint64_t piece = 0;
        for (std::size_t k = first; k < end; ++k) {
            if (piece > stop || total.load(std::memory_order_relaxed) > stop) break;
            const std::uint64_t s0 = mesh.starts[k], s1 = mesh.starts[k + 1];
            if (s0 == s1) continue;
            std::uint64_t found = 0;
            if (s1 - s0 >= 2) found += count_block(walk, scratch, Block{s0, s1, s0, s1, {0, 0, 0}, {0, 0, 0}, true});
            for (std::uint64_t e = offsets[k]; e < offsets[k + 1]; ++e) {
                const Partner& p = table[e];
                const double* shift = walk.partners->shift_of(p);
                if (!walk.may_meet(k, p, shift)) continue;
                found += count_block(walk, scratch,
                                     Block{s0, s1, p.begin, p.end, {shift[0], shift[1], shift[2]},
                                           {p.S[0], p.S[1], p.S[2]}, false});
            }
            piece = saturating_add(piece, saturating_mul(found, per_candidate));
        }
        total.fetch_add(piece, std::memory_order_relaxed);
    });
    return total.load();
}

Error refused(PairListNeed* need, std::uint64_t records, std::uint64_t bytes_each, std::uint64_t limit) {
    if (need) *need = PairListNeed{records, saturating_mul(records, bytes_each), limit};
    return Error::PairListTooLarge;
}

}  // namespace

std::uint64_t pair_list_byte_limit() {
    if (const std::uint64_t forced = forced_limit.load()) return forced;
    if (const std::uint64_t read = limit_read_here()) return read;
    // The machine's memory is asked once (a system call that costs as much
    // as a small search's set-up); the process's limits may change.
    static const std::uint64_t physical = [] {
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
        return pages > 0 && page > 0 ? saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page))
                                     : std::numeric_limits<std::uint64_t>::max();
    }();
    std::uint64_t limit = physical;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit r{};
        if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            limit = std::min<std::uint64_t>(limit, r.rlim_cur);
    }
    return limit;
}

std::string too_large_message(const PairListNeed& need) {
    return "pair list too large: it needs at least " + std::to_string(need.records) + " records (" +
           std::to_string(need.bytes) + " bytes), above the limit of " + std::to_string(need.limit) +
           " bytes";
}

PairListLimitRead::PairListLimitRead(std::uint64_t bytes) : previous_(std::exchange(limit_read_here(), bytes)) {}
PairListLimitRead::~PairListLimitRead() { limit_read_here() = previous_; }

ForcedPairListLimit::ForcedPairListLimit(std::uint64_t bytes) : previous_(forced_limit.exchange(bytes)) {}
ForcedPairListLimit::~ForcedPairListLimit() { forced_limit.store(previous_); }

namespace {

// Atoms a record list can index: the search keeps atoms in 32 bits; the
// columns' int32 would wrap from 2^31.
template <class Out>
constexpr std::uint64_t atom_limit = std::uint64_t{1} << 31;
template <>
constexpr std::uint64_t atom_limit<PairCount> = std::uint64_t{1} << 32;

// The search into a list of columns, or a count of its records.
template <class Out>
lattix::Result<Out, Error> search(const double* positions, std::size_t n, const lattix::Cell& caller,
                                  const SearchOptions& options, double cutoff, PairListNeed* need,
                                  CallerColumns* into = nullptr, PairWorkspace* workspace = nullptr) {
    if (!std::isfinite(cutoff) || !(cutoff > 0)) return Error::BadCutoff;
    if (n == 0) return Error::NoPoints;
    if (static_cast<std::uint64_t>(n) >= atom_limit<Out>) return Error::Overflow;
    if (auto invalid = validate(options, n)) return *invalid;
    const bool half = options.half;

    const auto selection = selection_of(options.mask);
    if (selection && selection->empty()) return Out{};
    const std::size_t selected = selection ? selection->size() : n;

    // Binned in a reduced basis when that is thicker; the shifts go back to
    // the caller's rows at the end.
    const PairBasis basis = pair_basis(caller);
    const lattix::Cell& cell = basis.cell;

    const double cutoff2 = cutoff * cutoff;
    const double cube = kSphere * cutoff * cutoff * cutoff;
    const double share = half ? 0.5 : 1.0;
    const double per_atom = std::ceil(cube * static_cast<double>(selected) / volume(cell));
    const double expected = std::max(per_atom, 1.0) * share * static_cast<double>(selected) * 1.25;
    auto images = periodic_images(cell, cutoff);
    if (!images) return images.error();

    // A list too large to hold is refused before it is built.
    constexpr std::uint64_t bytes_each = record_bytes<Out>;
    const std::uint64_t limit = bytes_each ? pair_list_byte_limit() : 0;
    const std::uint64_t most_held = bytes_each ? limit / bytes_each : 0;
    if (bytes_each) {
        const auto finite_atoms = [&] {
            auto finite = [&](std::uint64_t i) {
                return std::isfinite(positions[3 * i]) && std::isfinite(positions[3 * i + 1]) &&
                       std::isfinite(positions[3 * i + 2]);
            };
            std::uint64_t count = 0;
            if (selection) {
                for (const std::uint64_t i : *selection) count += finite(i);
            } else {
                for (std::uint64_t i = 0; i < n; ++i) count += finite(i);
            }
            return count;
        };
        const std::uint64_t least = least_records(cell, cutoff, finite_atoms, half);
        if (least > most_held) return refused(need, least, bytes_each, limit);
    }
    const double edge =
        pair_bin_edge(cell, cutoff, options.hint(), selected);
    auto mesh = Mesh::build(positions, n, cell,
                            selection ? std::optional<std::span<const std::uint64_t>>(*selection)
                                      : std::nullopt,
                            edge);
    if (!mesh) return mesh.error();

    auto reach = bin_reach(mesh->dims, mesh->widths, *images, cutoff);
    if (!reach) return reach.error();
    // What only the binning (the atoms' bins) and the rewrite into a reduced
    // basis's shifts (their folded positions) read goes as soon as it is
    // read, before the buffers that live through the walk are made: those
    // then take its room on the heap instead of adding to it, and the room
    // is not still held, unused, when the list is written (memory freed on
    // the heap stays with the process).
    const bool drop_binning = !basis.reduced;
    decltype(mesh->bin_of)().swap(mesh->bin_of);
    if (drop_binning) decltype(mesh->frac)().swap(mesh->frac);
    Coords coords = coords_in_bin_order(*mesh);
    if (drop_binning) decltype(mesh->wrapped)().swap(mesh->wrapped);
    PartnerTable partners = build_partners(*mesh, cell, *reach, cutoff2);
    const bool far_partners = extents_pay_off(*mesh, *reach);
    BinBoxes boxes = far_partners ? bin_boxes(*mesh, coords) : BinBoxes{};

    // Walk-time estimates count every atom of the frame, selected or not.
    const double frame_estimate = std::ceil(cube * static_cast<double>(n) / volume(cell));
    const ScanKernel kernel = scan_kernel(simd_mode());
    const Walk walk{cutoff2,
                    &*mesh,
                    &coords,
                    &partners,
                    kernel,
                    half,
                    std::max(frame_estimate, 1.0) * share * 1.25,
                    kernel && blocks_fit_vector_kernel(*mesh),
                    count_kernel(simd_mode()),
                    far_partners ? &boxes : nullptr};

    if constexpr (std::is_same_v<Out, PairCount>) {
        return PairCount{count_records(walk, std::numeric_limits<std::uint64_t>::max())};
    } else {
        Out output;
        // A list the search owns, walked on one thread, streams into its
        // final place in one scan, its unused reservation costing address
        // space only; in parallel, or into a caller's columns, it is counted
        // first (a second, cheaper scan) so that every piece can be written
        // straight into its place.
        const bool serial = workspace || parallel::thread_count() < 2 || mesh->binned() < kParallelWalk;
        if (walk.streams && (into || !serial)) {
            // Counted first, the list is made at its size and written once in
            // place, by every thread; the count also tells a list too large.
            std::uint64_t counted = 0;
            const auto starts = walk.record_starts(most_held, counted);
            if (!starts) return refused(need, counted, bytes_each, limit);
            const std::uint64_t records = starts->back();
            if constexpr (std::is_same_v<Out, PairColumns>) {
                if (into && !basis.reduced) {
                    into->count = records;
                    if (records > into->capacity) {
                        into->outcome = CallerColumns::Outcome::TooShort;
                        return output;
                    }
                    walk.fill_in_place(into->slots, 0, *starts);
                    into->outcome = CallerColumns::Outcome::Placed;
                    return output;
                }
            }
            output.resize(static_cast<std::size_t>(records));
            walk.fill_in_place(output, 0, *starts);
        } else {
            if (most_records(*mesh, partners, half) > most_held) {
                const std::uint64_t counted = count_records(walk, most_held);
                if (counted > most_held) return refused(need, counted, bytes_each, limit);
            }
            if constexpr (std::is_same_v<Out, PairColumns>) {
                if (workspace && workspace->may_hold && walk.streams && !basis.reduced) {
                    // Every block goes to the vector kernel, so the candidates
                    // are the whole list: they wait in the scratch, at 20 bytes
                    // each, for the caller to write them where they belong.
                    Scratch& scratch = workspace->scratch;
                    clear_scratch(scratch);
                    // The kernels only copy the atom indices of the order
                    // into the candidates (they compare positions), so the
                    // indices raised here come out raised.
                    if (workspace->first_atom != 0)
                        for (std::uint64_t& a : mesh->order) a += static_cast<std::uint64_t>(workspace->first_atom);
                    walk.make_room(output, scratch, 0, mesh->nbins(), false);
                    walk.fill_only(output, scratch, 0, mesh->nbins(), false);
                    workspace->held = true;
                    return output;
                }
            }
            // Reserved once at the estimate, so that a list of the expected
            // size never grows by copying. Untouched room costs address space
            // only, and is given back at the end; a quarter of the memory the
            // list may take caps it, so that an estimate far above the truth
            // (atoms that meet nobody) cannot exhaust the address space by
            // itself. A workspace's list brings the room of earlier searches.
            if constexpr (std::is_same_v<Out, PairColumns>) {
                if (workspace) output = std::move(workspace->list);
                output.resize(0);
            }
            output.reserve(static_cast<std::size_t>(std::min(
                saturating_add(saturating_count(expected), 16), std::max<std::uint64_t>(kMaxReservation, most_held / 4))));
            Scratch own_scratch;
            Scratch& scratch = workspace ? workspace->scratch : own_scratch;
            clear_scratch(scratch);
            if (walk.kernel && !walk.streams && serial) {
                const std::uint64_t m = saturating_count(expected);
                scratch.reserve_more(
                    reservation(half ? static_cast<double>(m) + 16 : (static_cast<double>(m) + 17) / 2));
            } else if (walk.streams && serial) {
                // A streaming walk holds fewer than kStreamCandidates and a
                // bin's worth: room for that, made once, leaves no outgrown
                // buffers behind on the heap. A small list asks for its own
                // size only.
                const double candidates = half ? expected : expected / 2;
                scratch.reserve_more(reservation(std::min(candidates, 2.0 * kStreamCandidates)));
            }
            if (workspace) {
                // Serial whatever the pool: the caller runs one search a
                // thread. The scratch stays with the workspace, emptied.
                walk.gather_into(output, scratch, mesh->nbins());
                clear_scratch(scratch);
            } else {
                output = walk.collect(std::move(output), std::move(scratch));
            }
        }
        if (basis.reduced) {
            // The walk is done: the rewrite's per-atom rows take its room.
            coords = Coords{};
            partners = PartnerTable{};
            boxes = BinBoxes{};
            if (auto err = to_caller_shifts(output, basis, caller, *mesh, positions, half)) return *err;
        }
        if constexpr (std::is_same_v<Out, PairColumns>) {
            if (!workspace) release_unused(output);
        }
        return output;
    }
}

// The search with periodicity per axis: a fully periodic one in the caller's
// cell, else one in a cell whose open rows no image crosses; then S is
// rewritten for the positions the options ask for.
template <class Out>
lattix::Result<Out, Error> search_pbc(const double* positions, std::size_t n, const Cell& record, double cutoff,
                                      const SearchOptions& options, PairListNeed* need,
                                      CallerColumns* into = nullptr, PairWorkspace* workspace = nullptr) {
    if (!std::isfinite(cutoff) || !(cutoff > 0)) return Error::BadCutoff;
    if (n == 0) return Error::NoPoints;
    if (auto invalid = validate(options, n)) return *invalid;
    auto frame = search_frame(record, options.pbc, options.shifts, cutoff,
                              [&] { return std::span<const double>(positions, 3 * n); });
    if (!frame) return frame.error();
    const lattix::Cell* cell = &frame->cell;
    const std::optional<lattix::Cell>& wrapped_in = frame->wrap_in;
    // Records in the caller's columns must be final: only a search whose S
    // needs no rewrite below may write there.
    auto records = search<Out>(positions, n, *cell, options, cutoff, need, frame->final_shifts ? into : nullptr,
                               workspace);
    if constexpr (std::is_same_v<Out, PairCount>) {
        return records;
    } else {
        if (!records || frame->final_shifts) return records;
        const bool held = workspace && workspace->held;
        if (!held && records->size() == 0) return records;
        // Positions already inside the cell, the usual case, fold by no row:
        // one pass that stops at the first atom outside tells, where working
        // out every atom's rows would cost a batch of small systems a share
        // of its time.
        if (!wrapped_in && inside_cell(*cell, positions, n)) return records;
        // S = S_searched - k_j + k_i for the given positions (k: whole rows
        // the search's fold took off), then + k'_j - k'_i for the caller's
        // fold along the periodic rows.
        auto rows = fold_rows(*cell, positions, n, {true, true, true});
        if (wrapped_in) {
            const auto own = fold_rows(*wrapped_in, positions, n, options.pbc);
            for (std::size_t i = 0; i < n; ++i)
                for (int a = 0; a < 3; ++a) rows[i][a] -= own[i][a];
        }
        // Positions already inside the cell, the usual case, fold by no row:
        // their records keep S as searched.
        bool folded = false;
        for (auto& t : rows)
            for (auto& x : t) {
                x = -x;
                folded = folded || x != 0;
            }
        if (!folded) return records;
        if constexpr (std::is_same_v<Out, PairColumns>) {
            if (held) {
                // Records to rewrite are written out first.
                records->resize(static_cast<std::size_t>(held_records(workspace->scratch, options.half)));
                write_held(workspace->scratch, options.half, slots_of(*records), 0, -workspace->first_atom);
                workspace->held = false;
            }
        }
        if (auto err = add_row_offsets(*records, rows)) return *err;
        return records;
    }
}

}  // namespace

lattix::Result<PairColumns, Error> pairs_within_columns(const double* positions, std::size_t n, const Cell& cell,
                                                        double cutoff, const SearchOptions& options,
                                                        PairListNeed* need, CallerColumns* into) {
    return search_pbc<PairColumns>(positions, n, cell, cutoff, options, need, into);
}

lattix::Result<std::uint64_t, Error> count_pairs(const double* positions, std::size_t n, const Cell& cell,
                                                 double cutoff, const SearchOptions& options) {
    auto counted = search_pbc<PairCount>(positions, n, cell, cutoff, options, nullptr);
    if (!counted) return counted.error();
    return counted->records;
}

lattix::Result<PairColumns, Error> pairs_within_columns_serial(const double* positions, std::size_t n,
                                                               const Cell& cell, double cutoff,
                                                               const SearchOptions& options, PairListNeed* need,
                                                               PairWorkspace& workspace) {
    workspace.held = false;
    return search_pbc<PairColumns>(positions, n, cell, cutoff, options, need, nullptr, &workspace);
}

void write_held(Scratch& held, bool half, PairColumnSlots out, std::size_t at, std::int32_t raise) {
    if (raise != 0) {
        // Raising both atoms of a candidate alike keeps the orientation of
        // its half record (which of them is smaller); the sums wrap to the
        // indices of a list.
        const auto by = static_cast<std::uint32_t>(raise);
        for (std::uint32_t& a : held.sources) a += by;
        for (std::uint64_t& b : held.targets) b = static_cast<std::uint32_t>(b + by);
    }
    if (half) write_half(out, at, held);
    else write_full(out, at, held);
    held.keep(0);
    held.block_shifts.clear();
    held.block_ends.clear();
}

}  // namespace nexel
