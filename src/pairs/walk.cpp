// The pair walk over home bins and their partners, and the writing of its
// candidates as records, in parallel for large systems.

#include "pairs/walk.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/records.hpp"
#include "pairs/columns.hpp"
#include "runtime/parallel.hpp"

namespace nexel {

namespace {

Pair record(std::uint64_t a, std::uint64_t b, double dist2, const std::int32_t S[3]) {
    return Pair(a, b, dist2, S[0], S[1], S[2]);
}

Pair mirrored(std::uint64_t a, std::uint64_t b, double dist2, const std::int32_t S[3]) {
    return Pair(b, a, dist2, -S[0], -S[1], -S[2]);
}

// The one record of a half list for a candidate.
Pair half_record(std::uint64_t a, std::uint64_t b, double dist2, const std::int32_t S[3]) {
    if (a < b) return record(a, b, dist2, S);
    if (a > b) return mirrored(a, b, dist2, S);
    return points_negative_first(S) ? record(a, a, dist2, S) : mirrored(a, a, dist2, S);
}

// Where the records of a run of candidates go, as plain pointers held in
// registers while the run is written: through the list's own members every
// store could move them, to the compiler's knowledge, and they would be
// read again record by record.
struct ColumnSink {
    std::int32_t* i;
    std::int32_t* j;
    std::int32_t* S;
    double* dist2;

    void put(std::size_t k, std::uint64_t a, std::uint64_t b, double d2, std::int32_t Sa, std::int32_t Sb,
             std::int32_t Sc) const {
        i[k] = PairColumns::low_bits(a);
        j[k] = PairColumns::low_bits(b);
        S[3 * k] = Sa;
        S[3 * k + 1] = Sb;
        S[3 * k + 2] = Sc;
        dist2[k] = d2;
    }
};

ColumnSink sink_of(PairColumnSlots& out) { return {out.i, out.j, out.S, out.dist2}; }
ColumnSink sink_of(PairColumns& out) { return {out.i.data(), out.j.data(), out.S.data(), out.dist2.data()}; }

// Candidates a piece of the parallel placement turns into records: large
// enough to cost far more than its scheduling, small enough to balance.
constexpr std::size_t kPlacePiece = std::size_t{1} << 16;

// Records of candidates [first, end) of the scratch written where they go
// in a list whose records for candidate 0 start at `at`: in a full list each
// candidate and then its mirror, in a half list its half_record. Which of a
// candidate's atoms is smaller is a coin toss candidate by candidate, so a
// half record is oriented by selects rather than branches.
template <class Out>
void write_range(Out& out, std::size_t at, const Scratch& scratch, bool half, std::size_t first,
                 std::size_t end) {
    const ColumnSink sink = sink_of(out);
    // Columns take eight records at a time where AVX-512 runs.
    const bool vector = simd_mode() == kAvx512Scan;
    const std::uint32_t* sources = scratch.sources.data();
    const std::uint64_t* targets = scratch.targets.data();
    const double* dist2 = scratch.dist2.data();
    const std::vector<std::uint64_t>& ends = scratch.block_ends;
    std::size_t blk = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), first) - ends.begin());
    std::size_t k = at + (half ? first : 2 * first);
    for (std::size_t c = first; c < end && blk < ends.size(); ++blk) {
        const std::int32_t* S = scratch.block_shifts[blk].data();
        const std::int32_t Sa = S[0], Sb = S[1], Sc = S[2];
        const std::size_t stop = std::min<std::size_t>(ends[blk], end);
        if (vector) {
            avx512_write_records(sources, targets, dist2, c, stop, S, half,
                                 RecordColumns{sink.i, sink.j, sink.S, sink.dist2}, k);
            k += (stop - c) * (half ? 1 : 2);
            c = stop;
            continue;
        }
        if (half) {
            const bool own_image_flips = !points_negative_first(S);
            for (; c < stop; ++c, ++k) {
                const std::uint64_t a = sources[c], b = targets[c];
                const bool flip = (a > b) | ((a == b) & own_image_flips);
                // All ones to swap a and b, else zero; the shift's sign flips with them.
                const std::uint64_t swap = std::uint64_t{0} - static_cast<std::uint64_t>(flip);
                const std::uint64_t lo = a ^ ((a ^ b) & swap);
                const std::int32_t sign = 1 - 2 * static_cast<std::int32_t>(flip);
                sink.put(k, lo, a ^ b ^ lo, dist2[c], sign * Sa, sign * Sb, sign * Sc);
            }
        } else {
            for (; c < stop; ++c, k += 2) {
                const std::uint64_t a = sources[c], b = targets[c];
                sink.put(k, a, b, dist2[c], Sa, Sb, Sc);
                sink.put(k + 1, b, a, dist2[c], -Sa, -Sb, -Sc);
            }
        }
    }
}

}  // namespace

void Scratch::reserve_more(std::size_t more) {
    const std::size_t want = candidates() + more;
    if (want <= sources.capacity()) return;
    const std::size_t grown = std::max(want, 2 * sources.capacity());
    sources.reserve(grown);
    targets.reserve(grown);
    dist2.reserve(grown);
}

template <class Out>
void write_full(Out& out, std::size_t at, const Scratch& scratch) {
    write_range(out, at, scratch, false, 0, scratch.candidates());
}

template <class Out>
void write_half(Out& out, std::size_t at, const Scratch& scratch) {
    write_range(out, at, scratch, true, 0, scratch.candidates());
}

std::vector<std::pair<std::size_t, std::size_t>> split_chunks(std::span<const std::uint64_t> starts,
                                                             int threads) {
    const std::size_t nbins = starts.size() - 1;
    const std::size_t parts = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), nbins);
    const std::uint64_t total = starts[nbins];
    if (parts <= 1 || total == 0) return {{0, nbins}};
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    std::size_t c = 0;
    for (std::size_t q = 1; q < std::max<std::size_t>(parts, 2); ++q) {
        const std::uint64_t target = q * total / parts;
        std::size_t e = c;
        while (e < nbins && starts[e] < target) ++e;
        const std::size_t end = e == c ? std::min(c + 1, nbins) : e;
        if (end <= c) break;
        chunks.emplace_back(c, end);
        c = end;
    }
    if (c < nbins) chunks.emplace_back(c, nbins);
    return chunks;
}

template <class Out>
void Walk::scan_scalar(Out& output, const Block& b) const {
    const double* x = coords->x.data();
    const double* y = coords->y.data();
    const double* z = coords->z.data();
    const std::uint64_t* order = mesh->order.data();
    const bool unshifted = b.S[0] == 0 && b.S[1] == 0 && b.S[2] == 0;
    for (std::uint64_t p = b.s0; p < b.s1; ++p) {
        const double u = x[p] - b.shift[0], v = y[p] - b.shift[1], w = z[p] - b.shift[2];
        const std::uint64_t a = order[p];
        for (std::uint64_t q = b.same_bin ? p + 1 : b.t0; q < b.t1; ++q) {
            const double dx = x[q] - u, dy = y[q] - v, dz = z[q] - w;
            const double d2 = (dx * dx + dy * dy) + dz * dz;
            if (!(d2 < cutoff2)) continue;
            const std::uint64_t t = order[q];
            // An atom is its own neighbour only in another image.
            if (unshifted && t == a) continue;
            if (half) {
                output.push_back(half_record(a, t, d2, b.S));
            } else {
                output.push_back(record(a, t, d2, b.S));
                output.push_back(mirrored(a, t, d2, b.S));
            }
        }
    }
}

template <class Out>
void Walk::scan_block(Out& output, Scratch& scratch, const Block& b) const {
    const std::uint64_t sources = b.s1 - b.s0, targets = b.t1 - b.t0;
    if (sources == 0 || targets == 0) return;
    if (kernel && targets <= kMaxVectorBlock && sources <= kMaxVectorBlock / targets) {
        scan_vector(scratch, b);
        return;
    }
    scan_scalar(output, b);
}

void Walk::scan_vector(Scratch& scratch, const Block& b) const {
    if (b.s1 == b.s0 || b.t1 == b.t0) return;
    scratch.reserve_more((b.s1 - b.s0) * (b.t1 - b.t0));
    const std::size_t before = scratch.candidates();
    kernel(*coords, mesh->order.data(), b, cutoff2, scratch);
    if (scratch.candidates() > before) {
        scratch.block_shifts.push_back({b.S[0], b.S[1], b.S[2]});
        scratch.block_ends.push_back(scratch.candidates());
    }
}

BinBoxes bin_boxes(const Mesh& mesh, const Coords& coords) {
    const std::size_t nbins = mesh.nbins();
    BinBoxes out;
    out.boxes.resize(nbins);
    out.bin_at.resize(mesh.binned());
    const double* axis[3] = {coords.x.data(), coords.y.data(), coords.z.data()};
    parallel::for_blocks(0, nbins, [&](std::size_t first, std::size_t end) {
        for (std::size_t k = first; k < end; ++k) {
            BinBox& box = out.boxes[k];
            for (int a = 0; a < 3; ++a) {
                box.lo[a] = std::numeric_limits<double>::infinity();
                box.hi[a] = -std::numeric_limits<double>::infinity();
            }
            for (std::uint64_t q = mesh.starts[k]; q < mesh.starts[k + 1]; ++q) {
                out.bin_at[q] = static_cast<std::uint32_t>(k);
                const bool finite = std::isfinite(axis[0][q]) && std::isfinite(axis[1][q]) && std::isfinite(axis[2][q]);
                if (!finite) continue;
                for (int a = 0; a < 3; ++a) {
                    box.lo[a] = std::min(box.lo[a], axis[a][q]);
                    box.hi[a] = std::max(box.hi[a], axis[a][q]);
                }
            }
        }
    });
    return out;
}

bool extents_pay_off(const Mesh& mesh, const std::array<std::int32_t, 3>& reach) {
    const bool far_partners = reach[0] > 1 || reach[1] > 1 || reach[2] > 1;
    return far_partners && mesh.binned() >= kExtentAtomsPerBin * mesh.nbins();
}

namespace {
// Room left for rounding the bound differently from the kernels: a block is
// passed over only when its bound clears the cutoff by this relative margin.
constexpr double kBoundMargin = 1 + 1e-9;
}  // namespace

bool Walk::may_meet(std::size_t home, const Partner& p, const double* shift) const {
    if (!boxes) return true;
    const BinBox& h = boxes->boxes[home];
    const BinBox& t = boxes->boxes[boxes->bin_at[p.begin]];
    // The kernels compute target - (source - shift) axis by axis; rounding is
    // monotonic, so over the block that difference lies within [below, above]
    // and its square, and the sum of squares, are at least those of the gap.
    double least = 0;
    for (int a = 0; a < 3; ++a) {
        const double below = t.lo[a] - (h.hi[a] - shift[a]);
        const double above = t.hi[a] - (h.lo[a] - shift[a]);
        const double gap = below > 0 ? below : above < 0 ? -above : 0;
        least += gap * gap;
    }
    // NaN (no finite atom on one side) meets nobody either.
    return least < cutoff2 * kBoundMargin;
}

bool blocks_fit_vector_kernel(const Mesh& mesh) {
    std::uint64_t most = 0;
    for (std::size_t k = 0; k < mesh.nbins(); ++k) most = std::max(most, mesh.starts[k + 1] - mesh.starts[k]);
    return most <= kMaxVectorBlock / std::max<std::uint64_t>(most, 1);
}

template <class Out>
void Walk::flush(Out& output, Scratch& scratch) const {
    const std::size_t at = output.size();
    output.resize(at + records_of(scratch));
    if (half) write_half(output, at, scratch);
    else write_full(output, at, scratch);
    scratch.keep(0);
    scratch.block_shifts.clear();
    scratch.block_ends.clear();
}

template <class Out>
void Walk::make_room(Out& output, Scratch& scratch, std::size_t first_bin, std::size_t end_bin,
                     bool stream) const {
    const auto& starts = mesh->starts;
    const double atoms = static_cast<double>(starts[end_bin] - starts[first_bin]);
    if (kernel && !(stream && streams)) {
        const double candidates = half ? atoms * records_per_atom : (atoms * records_per_atom + 1) / 2;
        scratch.reserve_more(reservation(candidates));
    } else {
        output.reserve(output.size() + reservation(atoms * records_per_atom));
    }
}

template <class Out>
void Walk::fill_only(Out& output, Scratch& scratch, std::size_t first_bin, std::size_t end_bin,
                     bool stream) const {
    stream = stream && streams;
    const auto& starts = mesh->starts;
    const Partner* table = partners->partners.data();
    const std::uint64_t* offsets = partners->offsets.data();
    for (std::size_t k = first_bin; k < end_bin; ++k) {
        parallel::poll();  // a chunk is a thread's whole share of the walk
        const std::uint64_t s0 = starts[k], s1 = starts[k + 1];
        if (s0 == s1) continue;
        if (s1 - s0 >= 2) scan_block(output, scratch, Block{s0, s1, s0, s1, {0, 0, 0}, {0, 0, 0}, true});
        for (std::uint64_t e = offsets[k]; e < offsets[k + 1]; ++e) {
            const Partner& p = table[e];
            const double* shift = partners->shift_of(p);
            if (!may_meet(k, p, shift)) continue;
            scan_block(output, scratch,
                       Block{s0, s1, p.begin, p.end, {shift[0], shift[1], shift[2]},
                             {p.S[0], p.S[1], p.S[2]}, false});
        }
        if (stream && scratch.candidates() >= kStreamCandidates) flush(output, scratch);
    }
    if (stream) flush(output, scratch);
}

template <class Out>
void Walk::gather_into(Out& output, Scratch& scratch, std::size_t end_bin) const {
    make_room(output, scratch, 0, end_bin, true);
    fill_only(output, scratch, 0, end_bin, true);
    const std::size_t direct = output.size();
    output.resize(direct + records_of(scratch));
    if (half) write_half(output, direct, scratch);
    else write_full(output, direct, scratch);
}

template <class Out>
Out Walk::place_chunks(std::span<Chunk<Out>> chunks, std::size_t kept) const {
    // The order of the walk on one thread (gather_into): the direct records
    // of every chunk, then the records of every chunk's scratch, each in bin
    // order. Each chunk's scratch placed next to its own direct records would
    // make the order depend on where the bins were split. The first chunk
    // walked straight into the list that becomes the output, after the `kept`
    // records it already held, so its direct records are in place already.
    Out output = std::move(chunks[0].direct);
    std::vector<std::size_t> direct_at(chunks.size() + 1, kept);
    direct_at[1] = output.size();
    for (std::size_t k = 1; k < chunks.size(); ++k) direct_at[k + 1] = direct_at[k] + chunks[k].direct.size();
    std::vector<std::size_t> place(chunks.size() + 1, direct_at.back());
    for (std::size_t k = 0; k < chunks.size(); ++k) place[k + 1] = place[k] + records_of(chunks[k].scratch);
    output.resize(place.back());
    // The candidates of all chunks cut into even pieces, so that every thread
    // writes records even when one chunk holds most of them.
    struct Piece {
        std::size_t chunk, first, end;
    };
    std::vector<Piece> pieces;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const std::size_t n = chunks[k].scratch.candidates();
        for (std::size_t c = 0; c < n; c += kPlacePiece) pieces.push_back({k, c, std::min(n, c + kPlacePiece)});
    }
    parallel::for_blocks(0, pieces.size(), [&](std::size_t first, std::size_t end) {
        for (std::size_t p = first; p < end; ++p) {
            const Piece& piece = pieces[p];
            write_range(output, place[piece.chunk], chunks[piece.chunk].scratch, half, piece.first, piece.end);
        }
    });
    parallel::for_each_enumerated(chunks, [&](std::size_t k, const Chunk<Out>& chunk) {
        if (k > 0) copy_records(chunk.direct, output, direct_at[k]);
    });
    return output;
}

template <class Out>
Out Walk::collect(Out output, Scratch scratch) const {
    const int threads = parallel::thread_count();
    const std::size_t nbins = mesh->nbins();
    if (threads > 1 && nbins >= 2 && mesh->binned() >= kParallelWalk) {
        const auto ranges = split_chunks(mesh->starts, threads);
        if (ranges.size() >= 2) {
            std::vector<Chunk<Out>> chunks(ranges.size());
            const std::size_t kept = output.size();
            chunks[0].direct = std::move(output);
            // Allocated here rather than on the workers, the buffers come from
            // the calling thread's heap, which keeps them for the next search.
            for (std::size_t k = 0; k < chunks.size(); ++k)
                make_room(chunks[k].direct, chunks[k].scratch, ranges[k].first, ranges[k].second, k == 0);
            parallel::for_each_enumerated(std::span<Chunk<Out>>(chunks), [&](std::size_t k, Chunk<Out>& chunk) {
                fill_only(chunk.direct, chunk.scratch, ranges[k].first, ranges[k].second, k == 0);
            });
            return place_chunks(std::span<Chunk<Out>>(chunks), kept);
        }
    }
    gather_into(output, scratch, nbins);
    return output;
}

std::uint64_t Walk::count_bin(Scratch& scratch, std::size_t bin) const {
    const std::uint64_t s0 = mesh->starts[bin], s1 = mesh->starts[bin + 1];
    if (s0 == s1) return 0;
    auto count = [&](const Block& b) -> std::uint64_t {
        if (counter) return counter(*coords, b, cutoff2);
        scratch.reserve_more((b.s1 - b.s0) * (b.t1 - b.t0));
        kernel(*coords, mesh->order.data(), b, cutoff2, scratch);
        const std::uint64_t found = scratch.candidates();
        scratch.keep(0);
        return found;
    };
    std::uint64_t found = 0;
    if (s1 - s0 >= 2) found += count(Block{s0, s1, s0, s1, {0, 0, 0}, {0, 0, 0}, true});
    const Partner* table = partners->partners.data();
    for (std::uint64_t e = partners->offsets[bin]; e < partners->offsets[bin + 1]; ++e) {
        const Partner& p = table[e];
        const double* shift = partners->shift_of(p);
        if (!may_meet(bin, p, shift)) continue;
        found += count(Block{s0, s1, p.begin, p.end, {shift[0], shift[1], shift[2]},
                             {p.S[0], p.S[1], p.S[2]}, false});
    }
    return found;
}

std::optional<std::vector<std::uint64_t>> Walk::record_starts(std::uint64_t stop,
                                                              std::uint64_t& counted) const {
    const std::size_t nbins = mesh->nbins();
    const std::uint64_t per_candidate = half ? 1 : 2;
    std::vector<std::uint64_t> starts(nbins + 1, 0);
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> passed{false};
    parallel::for_blocks(0, nbins, [&](std::size_t first, std::size_t end) {
        if (passed.load(std::memory_order_relaxed)) return;
        Scratch scratch;
        std::uint64_t piece = 0;
        for (std::size_t k = first; k < end; ++k) {
            parallel::poll();
            starts[k + 1] = per_candidate * count_bin(scratch, k);
            piece += starts[k + 1];
        }
        if (total.fetch_add(piece, std::memory_order_relaxed) + piece > stop)
            passed.store(true, std::memory_order_relaxed);
    });
    counted = total.load();
    if (passed.load()) return std::nullopt;
    for (std::size_t k = 0; k < nbins; ++k) starts[k + 1] += starts[k];
    return starts;
}

template <class Out>
void Walk::fill_in_place(Out& output, std::size_t at, std::span<const std::uint64_t> starts) const {
    const std::size_t nbins = mesh->nbins();
    const Partner* table = partners->partners.data();
    const std::uint64_t* offsets = partners->offsets.data();
    const std::uint64_t* bin_starts = mesh->starts.data();
    // Every scratch is made before the first record is written, at the most
    // it can hold between two flushes: a list that may be a caller's buffers
    // is then either written whole or, when memory runs out, not at all.
    std::uint64_t most_bin = 0, most_atoms = 0;
    for (std::size_t k = 0; k < nbins; ++k) {
        most_bin = std::max(most_bin, starts[k + 1] - starts[k]);
        most_atoms = std::max(most_atoms, bin_starts[k + 1] - bin_starts[k]);
    }
    const std::size_t room = kFillCandidates + most_bin + most_atoms * most_atoms;
    // Each on lines of its own: their threads change their ends block by block.
    std::vector<OwnLines<Scratch>> scratches(parallel::slots());
    for (auto& [s] : scratches) {
        s.reserve_more(room);
        s.block_shifts.reserve(room);
        s.block_ends.reserve(room);
    }
    parallel::for_blocks(0, nbins, [&](std::size_t first, std::size_t end) {
        Scratch& scratch = scratches[std::min(parallel::slot(), scratches.size() - 1)].value;
        std::size_t place = at + starts[first];
        auto flush_here = [&] {
            if (half) write_half(output, place, scratch);
            else write_full(output, place, scratch);
            place += records_of(scratch);
            scratch.keep(0);
            scratch.block_shifts.clear();
            scratch.block_ends.clear();
        };
        for (std::size_t k = first; k < end; ++k) {
            parallel::poll();
            const std::uint64_t s0 = bin_starts[k], s1 = bin_starts[k + 1];
            if (s0 == s1) continue;
            if (s1 - s0 >= 2) scan_vector(scratch, Block{s0, s1, s0, s1, {0, 0, 0}, {0, 0, 0}, true});
            for (std::uint64_t e = offsets[k]; e < offsets[k + 1]; ++e) {
                const Partner& p = table[e];
                const double* shift = partners->shift_of(p);
                if (!may_meet(k, p, shift)) continue;
                scan_vector(scratch, Block{s0, s1, p.begin, p.end, {shift[0], shift[1], shift[2]},
                                           {p.S[0], p.S[1], p.S[2]}, false});
            }
            if (scratch.candidates() >= kFillCandidates) flush_here();
        }
        flush_here();
    });
}

template void write_full(PairColumns&, std::size_t, const Scratch&);
template void write_half(PairColumns&, std::size_t, const Scratch&);
template void write_full(PairColumnSlots&, std::size_t, const Scratch&);
template void write_half(PairColumnSlots&, std::size_t, const Scratch&);
template void Walk::scan_scalar(PairColumns&, const Block&) const;
template void Walk::scan_block(PairColumns&, Scratch&, const Block&) const;
template PairColumns Walk::collect(PairColumns, Scratch) const;
template void Walk::gather_into(PairColumns&, Scratch&, std::size_t) const;
template void Walk::fill_in_place(PairColumns&, std::size_t, std::span<const std::uint64_t>) const;
template void Walk::fill_in_place(PairColumnSlots&, std::size_t, std::span<const std::uint64_t>) const;

}  // namespace nexel
