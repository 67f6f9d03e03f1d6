// The pair walk: the partner table it follows, the blocks it scans and the
// scratch its candidates go to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lattix/cell.hpp"
#include "grid/bin_order.hpp"
#include "grid/mesh.hpp"
#include "pairs/search.hpp"
#include "pairs/kernels.hpp"
#include "runtime/uncleared_vector.hpp"

namespace nexel {

// The pair walk runs on the pool only from this many binned atoms on.
inline constexpr std::size_t kParallelWalk = 512;
// Blocks with more position pairs than this always take the scalar kernel,
// since a vector kernel gets the block's worst case reserved up front.
inline constexpr std::uint64_t kMaxVectorBlock = std::uint64_t{1} << 20;
// A streaming walk turns its candidates into records whenever this many
// are waiting, which bounds the scratch.
inline constexpr std::size_t kStreamCandidates = std::size_t{1} << 15;
// A walk filling its slice of a counted list flushes its candidates from
// this many on: each thread's scratch then stays in its caches and adds
// little to the search's peak memory.
inline constexpr std::size_t kFillCandidates = std::size_t{1} << 12;

// Bytes between the starts of two threads' state that each writes block by
// block (a scratch's ends): on lines of their own, neither thread's writes
// take the other's lines away (the caches fetch lines in pairs).
inline constexpr std::size_t kThreadStateSpan = 128;

// A thread's own copy of T, on cache lines no other thread's copy shares.
template <class T>
struct alignas(kThreadStateSpan) OwnLines {
    T value;
};

// Whether every block of a walk over mesh goes to the vector kernel: no bin
// holds so many atoms that a block of two of them passes kMaxVectorBlock.
bool blocks_fit_vector_kernel(const Mesh& mesh);

// A neighbouring bin of a home bin, in the image shifted by S lattice rows.
struct Partner {
    std::uint64_t begin;  // the target bin's slice of the mesh order
    std::uint64_t end;
    std::int32_t S[3];
    std::uint32_t image;  // the entry of PartnerTable::shifts for S
};

// Partners of bin k are entries offsets[k] .. offsets[k + 1]. The few
// distinct translations S_a a + S_b b + S_c c are held once, in shifts, so
// that a partner takes 32 bytes.
struct PartnerTable {
    HeapUnclearedVector<Partner> partners;
    std::vector<std::uint64_t> offsets;
    std::vector<std::array<double, 3>> shifts;

    const double* shift_of(const Partner& p) const { return shifts[p.image].data(); }
};

// The extent of each bin's atoms along each axis, and the bin of each
// position of the bin order. Only finite coordinates count (an atom with
// another one meets nobody); a bin with none has lo > hi.
struct BinBox {
    double lo[3], hi[3];
};
struct BinBoxes {
    std::vector<BinBox> boxes;
    std::vector<std::uint32_t> bin_at;
};
BinBoxes bin_boxes(const Mesh& mesh, const Coords& coords);

// Binned atoms per bin from which the extents are worth making: their 48
// bytes a bin and 4 an atom then stay a small share of the list's memory.
inline constexpr std::uint64_t kExtentAtomsPerBin = 4;
// Whether the walk passes over partners by the bins' extents: partners reach
// two or more bins out (bins narrower than the cutoff, where whole blocks
// fall outside it; next to the home bin the extents seldom rule a block
// out), and the bins hold kExtentAtomsPerBin atoms or more on average.
bool extents_pay_off(const Mesh& mesh, const std::array<std::int32_t, 3>& reach);

// Sources [s0, s1) against targets [t0, t1) of the bin order, the targets
// translated by shift; a same-bin block tests each pair p < q once.
struct Block {
    std::uint64_t s0, s1, t0, t1;
    double shift[3];
    std::int32_t S[3];
    bool same_bin;
};

// Candidates of the vector kernels: one per accepted (source, target), with
// the shift of the block that produced them recorded per block.
struct Scratch {
    UnclearedVector<std::uint32_t> sources;
    UnclearedVector<std::uint64_t> targets;
    UnclearedVector<double> dist2;
    std::vector<std::array<std::int32_t, 3>> block_shifts;
    std::vector<std::uint64_t> block_ends;

    std::size_t candidates() const { return sources.size(); }
    // Capacity for `more` candidates beyond the current ones; grows at least
    // geometrically, so that many small reservations stay linear in total.
    void reserve_more(std::size_t more);
    // A kernel appends by extending the three arrays by its block's worst case
    // (uncleared, within the reserved capacity), writing a prefix of that
    // room, and keeping the candidates up to the end of what it wrote.
    // Both run once per block, so they are inline.
    void extend_uncleared(std::size_t more) {
        const std::size_t size = candidates() + more;
        sources.resize(size);
        targets.resize(size);
        dist2.resize(size);
    }
    void keep(std::size_t count) {
        sources.resize(count);
        targets.resize(count);
        dist2.resize(count);
    }
};

PartnerTable build_partners(const Mesh& mesh, const lattix::Cell& cell,
                            const std::array<std::int32_t, 3>& reach, double cutoff2);

// Records of a full list, each candidate and then its mirror, written over
// the records of out from `at` on.
template <class Out>
void write_full(Out& out, std::size_t at, const Scratch& scratch);
// Records of a half list: each candidate once, oriented with i < j, or for an
// atom and its own image with the shift pointing negative first.
template <class Out>
void write_half(Out& out, std::size_t at, const Scratch& scratch);

// Contiguous bin ranges cut at atom-count quantiles, one per thread; one
// range when there is one thread or no atom.
std::vector<std::pair<std::size_t, std::size_t>> split_chunks(std::span<const std::uint64_t> starts,
                                                             int threads);

// The read-only state of one pair walk, shared by all its workers.
struct Walk {
    double cutoff2;
    const Mesh* mesh;
    const Coords* coords;
    const PartnerTable* partners;
    ScanKernel kernel;  // nullptr: the scalar kernel
    bool half;
    // Expected records per binned atom, for reservations only.
    double records_per_atom;
    // Every block goes to the vector kernel, so no record is ever written
    // directly: the walk that writes straight into the final list (the
    // serial walk, or the first chunk) can then turn its candidates into
    // records as it goes, in the same order, instead of holding them all in
    // its scratch until it ends. The other chunks keep theirs in the scratch,
    // which at 20 bytes a candidate is smaller than their records would be
    // before being copied into place.
    bool streams = false;
    // Counts a block's candidates without storing them; nullptr: the scan
    // kernel counts into a scratch it then drops.
    CountKernel counter = nullptr;
    // The extents of the bins' atoms, to pass over partners that none of
    // the home bin's atoms can meet; nullptr: every partner is scanned.
    const BinBoxes* boxes = nullptr;

    // Whether an atom of bin home may lie within the cutoff of one of the
    // partner's: false only when no pair of the block can pass the kernels'
    // test, so skipping the block changes no record.
    bool may_meet(std::size_t home, const Partner& p, const double* shift) const;

    // The walk's records after the ones output holds.
    template <class Out>
    Out collect(Out output, Scratch scratch) const;
    template <class Out>
    void gather_into(Out& output, Scratch& scratch, std::size_t end_bin) const;
    // Room for the records of a bin range where the kernel puts them: the
    // scratch for a vector kernel, the direct output for the scalar one.
    // stream: this walk writes the final list and may stream (see streams).
    template <class Out>
    void make_room(Out& output, Scratch& scratch, std::size_t first_bin, std::size_t end_bin,
                   bool stream) const;
    template <class Out>
    void fill_only(Out& output, Scratch& scratch, std::size_t first_bin, std::size_t end_bin,
                   bool stream) const;
    template <class Out>
    void scan_block(Out& output, Scratch& scratch, const Block& block) const;
    template <class Out>
    void scan_scalar(Out& output, const Block& block) const;
    // A block through the vector kernel, its candidates appended to scratch.
    void scan_vector(Scratch& scratch, const Block& block) const;
    // Appends the scratch's records to output and empties the scratch.
    template <class Out>
    void flush(Out& output, Scratch& scratch) const;

    // The output of one chunk of bins: direct records of scalar blocks and
    // candidates of vector blocks.
    template <class Out>
    struct alignas(kThreadStateSpan) Chunk {
        Out direct;
        Scratch scratch;
    };
    std::size_t records_of(const Scratch& scratch) const { return scratch.candidates() * (half ? 1 : 2); }
    // The final list: the first `kept` records of the first chunk's direct
    // output (the list the walk was given), then the direct records of every
    // chunk, then every chunk's expanded scratch: the order of the walk on one
    // thread, whatever the split.
    template <class Out>
    Out place_chunks(std::span<Chunk<Out>> chunks, std::size_t kept) const;

    // The list written once into its final place, for a walk that streams:
    // a parallel count first gives every bin the place of its first record,
    // then each piece of bins fills its own slice, so the records never wait
    // in a scratch of their own size and the list never grows.
    //
    // record_starts: entry k is the number of records of bins [0, k), for
    // k = 0 .. nbins; nothing once the count passes stop (it gives up early),
    // and counted then holds what it had found, more than stop.
    std::optional<std::vector<std::uint64_t>> record_starts(std::uint64_t stop, std::uint64_t& counted) const;
    // Writes every record of the walk at at + its place; output already holds
    // the room (starts.back() records from at).
    template <class Out>
    void fill_in_place(Out& output, std::size_t at, std::span<const std::uint64_t> starts) const;
    // The candidates of one bin with every partner: what the bin adds.
    std::uint64_t count_bin(Scratch& scratch, std::size_t bin) const;
};

}  // namespace nexel
