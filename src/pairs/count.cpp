// The pair walk counted without storing a record, with the walk's own
// kernels: for a count of the list, and for a list that may pass the size
// limit before it is built.
#include "pairs/count.hpp"

#include <atomic>

#include "core/records.hpp"
#include "pairs/kernels.hpp"
#include "runtime/parallel.hpp"

namespace nexel {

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

namespace {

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

}  // namespace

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

}  // namespace nexel
