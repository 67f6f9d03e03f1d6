#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "lattix/cell.hpp"
#include "src/bins.hpp"
#include "src/pairs.hpp"
#include "src/pairs_kernels.hpp"

namespace nexel {

// The pair walk runs on the pool only from this many binned atoms on.
inline constexpr std::size_t kParallelWalk = 512;
// Blocks with more position pairs than this always take the scalar kernel,
// since a vector kernel gets the block's worst case reserved up front.
inline constexpr std::uint64_t kMaxVectorBlock = std::uint64_t{1} << 20;

// A neighbouring bin of a home bin, in the image shifted by S lattice rows.
struct Partner {
    std::uint64_t begin;  // the target bin's slice of the mesh order
    std::uint64_t end;
    double shift[3];  // S_a a + S_b b + S_c c
    std::int32_t S[3];
};

// Partners of bin k are entries offsets[k] .. offsets[k + 1].
struct PartnerTable {
    std::vector<Partner> partners;
    std::vector<std::uint64_t> offsets;
};

// Wrapped positions of the binned atoms in bin order (entry k is atom
// order[k]), one array per axis so that consecutive targets load together.
struct Coords {
    std::vector<double> x, y, z;
};

// Sources [s0, s1) against targets [t0, t1) of the bin order, the targets
// translated by shift; a same-bin block tests each pair p < q once.
struct Block {
    std::uint64_t s0, s1, t0, t1;
    double shift[3];
    std::int32_t S[3];
    bool same_bin;
};

// Leaves new elements of plain types uninitialised when a vector grows, so
// that handing a kernel a block's worst case costs nothing until it writes.
template <class T>
struct UnclearedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnclearedAllocator<U>;
    };
    UnclearedAllocator() noexcept = default;
    template <class U>
    UnclearedAllocator(const UnclearedAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T>
using UnclearedVector = std::vector<T, UnclearedAllocator<T>>;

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
    void extend_uncleared(std::size_t more);
    void keep(std::size_t count);
};

PartnerTable build_partners(const Mesh& mesh, const lattix::Cell& cell,
                            const std::array<std::int32_t, 3>& reach, double cutoff2);

// Records of a full list: each candidate and then its mirror.
void write_full(Pair* place, const Scratch& scratch);
// Records of a half list: each candidate once, oriented with i < j, or for an
// atom and its own image with the shift pointing negative first.
void write_half(Pair* place, const Scratch& scratch);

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

    std::vector<Pair> collect(std::vector<Pair> output, Scratch scratch) const;
    void gather_into(std::vector<Pair>& output, Scratch& scratch, std::size_t end_bin) const;
    // Room for the records of a bin range where the kernel puts them: the
    // scratch for a vector kernel, the direct output for the scalar one.
    void make_room(std::vector<Pair>& output, Scratch& scratch, std::size_t first_bin,
                   std::size_t end_bin) const;
    void fill_only(std::vector<Pair>& output, Scratch& scratch, std::size_t first_bin,
                   std::size_t end_bin) const;
    void scan_block(std::vector<Pair>& output, Scratch& scratch, const Block& block) const;
    void scan_scalar(std::vector<Pair>& output, const Block& block) const;

    // The output of one chunk of bins: direct records of scalar blocks and
    // candidates of vector blocks.
    struct Chunk {
        std::vector<Pair> direct;
        Scratch scratch;
    };
    std::size_t records_of(const Scratch& scratch) const { return scratch.candidates() * (half ? 1 : 2); }
    // The final list: the first `kept` records of the first chunk's direct
    // output (the list the walk was given), then chunk by chunk its expanded
    // scratch and its direct records.
    std::vector<Pair> place_chunks(std::span<Chunk> chunks, std::size_t kept) const;
};

}  // namespace nexel
