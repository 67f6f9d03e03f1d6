// The neighbour list's search with a skin, its reuse while no atom moved far
// enough, and the passes that answer from its candidates.

#include "persistent/neighbor_list.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <span>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "grid/frame.hpp"
#include "persistent/kernels.hpp"
#include "pairs/columns.hpp"
#include "pairs/kernels.hpp"
#include "pairs/search.hpp"
#include "pairs/record_order.hpp"
#include "runtime/parallel.hpp"
#include "core/options.hpp"

namespace nexel {
namespace {

// The candidates are searched a hair beyond cutoff + skin. Deciding "within
// the cutoff" from the vectors of the positions as given (below) and the
// search's decision from wrapped positions round differently; the margin
// makes every pair the given-position test keeps a candidate, so that a
// reused list and a fresh one decide each pair by the same arithmetic.
constexpr double kSearchMargin = 1e-10;

// Whole-row jumps beyond this rebuild, so that S plus the jumps stays far
// within int32.
constexpr double kMostRows = 1 << 28;

// Atoms a block of the passes over the candidates takes: some 5,000
// candidates at liquid densities, enough to hide the scheduling, few enough
// that every thread gets many blocks however the candidates spread.
constexpr std::size_t kBlockAtoms = 64;

constexpr std::size_t kWordBits = 64;

// Bits of the shift codes a list keeps (codes are 16-bit).
constexpr unsigned kShiftCodeBits = 16;


// What the passes over the candidates read: the positions and the jumps
// since the search, both in the list's own order of the atoms (rank gives
// an atom's place in it, order the atom at a place), and the rows of the
// periodic axes (zero for open ones, whose S is 0 and whose rows the caller
// need not give).
struct Geometry {
    const double* xyz;
    double H[3][3];
    const std::int32_t* jumps;
    bool jumped;
    const std::int32_t* rank;
    const std::int32_t* order;
};

Geometry geometry_of(const double* xyz, const lattix::Cell& cell, const std::array<bool, 3>& periodic,
                     const std::int32_t* jumps, bool jumped, const std::int32_t* rank, const std::int32_t* order) {
    Geometry g{xyz, {}, jumps, jumped, rank, order};
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) g.H[k][c] = periodic[k] ? cell.H[k][c] : 0.0;
    return g;
}

// The shifts of the candidates, either as codes into the list's table of
// its distinct shifts or as they are.
struct CodedShifts {
    const std::uint16_t* code;
    const std::int32_t* S;  // 3 a code
    const double* T;        // 3 a code: S.H
};
struct WideShifts {
    const std::int32_t* S;  // 3 a candidate
};

// S.H, row by row. The table of a coded list is made here too, so that a
// shift looked up and one computed are the same bits.
inline void shift_vector(const Geometry& g, const std::int32_t S[3], double T[3]) {
    const double s0 = S[0], s1 = S[1], s2 = S[2];
    for (int c = 0; c < 3; ++c) T[c] = s0 * g.H[0][c] + s1 * g.H[1][c] + s2 * g.H[2][c];
}

// Candidate r, between the atoms at places qa and b, with its S at search
// time, now: S moved by the rows
// its two atoms jumped (when any did), its vector from the positions as
// given, D = (r_b - r_a) + S.H, and the squared length. The deciding pass
// and the writing pass both come here, so that what is written is what was
// decided on, bit for bit; a fresh list (no jumps) computes the same.
struct Vector {
    std::int32_t S[3];
    double D[3];
    double d2;
};

template <bool Jumped, class Shifts>
inline Vector vector_of(const Geometry& g, const double ra[3], std::size_t qa, std::int32_t b, const Shifts& shifts,
                        std::size_t r) {
    Vector v;
    double T[3];
    const double* t = T;
    if constexpr (std::is_same_v<Shifts, CodedShifts>) {
        const std::size_t code = shifts.code[r];
        for (int k = 0; k < 3; ++k) v.S[k] = shifts.S[3 * code + k];
        t = shifts.T + 3 * code;
    } else {
        for (int k = 0; k < 3; ++k) v.S[k] = shifts.S[3 * r + k];
    }
    if constexpr (Jumped)
        for (int k = 0; k < 3; ++k) v.S[k] += g.jumps[3 * qa + k] - g.jumps[3 * static_cast<std::size_t>(b) + k];
    if (Jumped || !std::is_same_v<Shifts, CodedShifts>) {
        shift_vector(g, v.S, T);
        t = T;
    }
    const double* rb = g.xyz + 3 * static_cast<std::size_t>(b);
    for (int c = 0; c < 3; ++c) v.D[c] = (rb[c] - ra[c]) + t[c];
    v.d2 = v.D[0] * v.D[0] + v.D[1] * v.D[1] + v.D[2] * v.D[2];
    return v;
}

// The candidates as the passes read them. Plain pointers and copies of the
// bounds, so that the bit words written cannot be taken for the offsets
// read (both are unsigned long) and reloaded at every record.
template <class Shifts>
struct Candidates {
    const std::size_t* start;
    const std::int32_t* j;
    Shifts shifts;
};

// Decides the candidates of atoms [first, last), one bit each into bits from
// the block's first candidate on; answers how many are kept.
template <bool Jumped, class Shifts>
std::size_t decide_block(const Geometry& g, const Candidates<Shifts>& c, std::size_t first, std::size_t last,
                         double cutoff2, std::uint64_t* bits) {
    std::size_t kept = 0, local = 0;
    std::uint64_t word = 0;
    for (std::size_t a = first; a < last; ++a) {
        const auto qa = static_cast<std::size_t>(g.rank[a]);
        const double ra[3] = {g.xyz[3 * qa], g.xyz[3 * qa + 1], g.xyz[3 * qa + 2]};
        for (std::size_t r = c.start[a], end = c.start[a + 1]; r < end; ++r, ++local) {
            const Vector v = vector_of<Jumped>(g, ra, qa, c.j[r], c.shifts, r);
            const std::uint64_t in = v.d2 < cutoff2 ? 1 : 0;
            kept += in;
            word |= in << (local % kWordBits);
            if (local % kWordBits == kWordBits - 1) {
                bits[local / kWordBits] = word;
                word = 0;
            }
        }
    }
    if (local % kWordBits != 0) bits[local / kWordBits] = word;
    return kept;
}

// Writes the kept candidates of the block whose first atom is `first`, words
// bit words of them, as records from `at` on.
template <bool Jumped, class Shifts, class Index>
void write_block(const Geometry& g, const Candidates<Shifts>& c, std::size_t first, const std::uint64_t* bits,
                 std::size_t words, std::size_t at, const NeighborList::Columns<Index>& out) {
    const std::size_t base = c.start[first];
    const std::size_t kept_from = at;
    std::size_t a = first;
    std::size_t next = c.start[a + 1];
    auto qa = static_cast<std::size_t>(g.rank[a]);
    double ra[3] = {g.xyz[3 * qa], g.xyz[3 * qa + 1], g.xyz[3 * qa + 2]};
    for (std::size_t w = 0; w < words; ++w)
        for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
            const std::size_t r = base + w * kWordBits + static_cast<std::size_t>(std::countr_zero(word));
            if (r >= next) {
                while (c.start[a + 1] <= r) ++a;
                next = c.start[a + 1];
                qa = static_cast<std::size_t>(g.rank[a]);
                for (int k = 0; k < 3; ++k) ra[k] = g.xyz[3 * qa + k];
            }
            const std::int32_t b = c.j[r];
            const Vector v = vector_of<Jumped>(g, ra, qa, b, c.shifts, r);
            if (out.i) out.i[at] = static_cast<Index>(a);
            if (out.j) out.j[at] = g.order[b];
            if (out.S)
                for (int k = 0; k < 3; ++k) out.S[3 * at + k] = v.S[k];
            if (out.D)
                for (int k = 0; k < 3; ++k) out.D[3 * at + k] = v.D[k];
            if (out.dist2) out.dist2[at] = v.d2;
            if (out.distance) out.distance[at] = v.d2;
            ++at;
        }
    if (out.distance) square_roots(out.distance + kept_from, at - kept_from);
}

// The candidates as the vector passes read them.
CodedCandidates coded_candidates(const Geometry& g, const std::size_t* start, const std::int32_t* j,
                                 const std::uint16_t* code, const std::int32_t* table_S, const double* T) {
    CodedCandidates c{g.xyz, g.rank, start, j, code, table_S, T, g.jumped ? g.jumps : nullptr, {}};
    for (int k = 0; k < 3; ++k)
        for (int x = 0; x < 3; ++x) c.H[k][x] = g.H[k][x];
    return c;
}

// The atoms by the cells of a grid over their bounding box, cells of about
// `edge` (the search's reach), taken row by row: order (the atom at each
// place) and rank (the place of each atom). Atoms with a non-finite
// coordinate, which have no candidates, go first.
void spatial_order(const double* xyz, std::size_t n, double edge, UnclearedVector<std::int32_t>& order,
                   UnclearedVector<std::int32_t>& rank) {
    constexpr std::size_t kMostPerAxis = 1024;
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t a = 0; a < n; ++a)
        if (finite_atom(xyz + 3 * a))
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], xyz[3 * a + k]);
                hi[k] = std::max(hi[k], xyz[3 * a + k]);
            }
    std::size_t dims[3];
    for (int k = 0; k < 3; ++k) {
        const double cells = (hi[k] - lo[k]) / edge;
        dims[k] = !(cells >= 0) ? 1 : cells < kMostPerAxis ? static_cast<std::size_t>(cells) + 1 : kMostPerAxis;
    }
    // No more cells than atoms.
    while (dims[0] * dims[1] * dims[2] > std::max<std::size_t>(n, 1)) {
        const int k = dims[0] >= dims[1] && dims[0] >= dims[2] ? 0 : dims[1] >= dims[2] ? 1 : 2;
        dims[k] = (dims[k] + 1) / 2;
    }
    double scale[3];
    for (int k = 0; k < 3; ++k) {
        const double span = hi[k] - lo[k];
        scale[k] = span > 0 && std::isfinite(span) ? static_cast<double>(dims[k]) / span : 0.0;
    }
    auto cell_of = [&](std::size_t a) -> std::size_t {
        const double* r = xyz + 3 * a;
        if (!finite_atom(r)) return 0;
        std::size_t at = 0;
        for (int k = 0; k < 3; ++k) {
            const double x = (r[k] - lo[k]) * scale[k];
            const std::size_t c = x > 0 ? std::min(static_cast<std::size_t>(std::min(x, 1e18)), dims[k] - 1) : 0;
            at = at * dims[k] + c;
        }
        return at + 1;
    };
    const std::size_t cells = dims[0] * dims[1] * dims[2] + 1;
    std::vector<std::size_t> first(cells + 1, 0);
    for (std::size_t a = 0; a < n; ++a) ++first[cell_of(a) + 1];
    for (std::size_t c = 0; c < cells; ++c) first[c + 1] += first[c];
    order.resize(n);
    rank.resize(n);
    for (std::size_t a = 0; a < n; ++a) {
        const std::size_t q = first[cell_of(a)]++;
        order[q] = static_cast<std::int32_t>(a);
        rank[a] = static_cast<std::int32_t>(q);
    }
}

}  // namespace

lattix::Result<NeighborList, ListError> NeighborList::create(const Options& options) {
    if (!std::isfinite(options.cutoff) || !(options.cutoff > 0))
        return ListError{"cutoff must be finite and positive"};
    if (!std::isfinite(options.skin) || !(options.skin >= 0))
        return ListError{"skin must be finite and not negative"};
    if (!std::isfinite(options.cutoff + options.skin)) return ListError{"cutoff + skin must be finite"};
    return NeighborList(options);
}

void NeighborList::forget() {
    built_ = false;
    start_.clear();
    cj_.clear();
    cS_.clear();
    codes_.clear();
    table_S_.clear();
    table_T_.clear();
    coded_ = false;
    xyz_.clear();
    order_.clear();
    rank_.clear();
    keep_.clear();
    words_.clear();
    kept_.clear();
}

lattix::Result<bool, ListError> NeighborList::update(const double* xyz, std::size_t n, const double* cell) {
    if (built_ && n == atoms() && may_reuse(xyz, n, cell)) {
        select();
        return false;
    }
    return search(xyz, n, cell);
}

// One pass over the atoms: each one's move since the search, less the whole
// rows it jumped along periodic axes, against skin/2. Keeps the positions
// for the vectors as it goes.
bool NeighborList::may_reuse(const double* xyz, std::size_t n, const double* cell) {
    if (std::memcmp(cell, built_cell_.data(), sizeof(double) * 12) != 0) return false;
    const double half_skin = options_.skin / 2;
    const double limit = half_skin * half_skin;
    const auto& H = search_cell_.H;
    const auto& Hinv = search_cell_.Hinv;
    const auto& periodic = options_.periodic;
    std::atomic<bool> moved_far{false}, jumped{false};
    parallel::for_blocks(0, n, [&](std::size_t begin, std::size_t end) {
        bool any_jump = false;
        for (std::size_t a = begin; a < end; ++a) {
            if (moved_far.load(std::memory_order_relaxed)) return;
            const auto q = static_cast<std::size_t>(rank_[a]);
            std::int32_t* jump = jumps_.data() + 3 * q;
            const double* was_at = built_xyz_.data() + 3 * a;
            const double* now = xyz + 3 * a;
            std::copy(now, now + 3, xyz_.data() + 3 * q);
            const bool was = finite_atom(was_at), is = finite_atom(now);
            if (!was || !is) {
                // An atom with a non-finite coordinate has no neighbours; it
                // may stay so, but not become finite or stop being so.
                if (was != is) moved_far.store(true, std::memory_order_relaxed);
                jump[0] = jump[1] = jump[2] = 0;
                continue;
            }
            double d[3];
            for (int c = 0; c < 3; ++c) d[c] = now[c] - was_at[c];
            bool too_far = false;
            for (int k = 0; k < 3; ++k) {
                jump[k] = 0;
                if (!periodic[k]) continue;
                const double s = d[0] * Hinv[0][k] + d[1] * Hinv[1][k] + d[2] * Hinv[2][k];
                const double rows = std::nearbyint(s);
                if (!(std::fabs(rows) <= kMostRows)) {
                    too_far = true;
                    break;
                }
                jump[k] = static_cast<std::int32_t>(rows);
                any_jump |= jump[k] != 0;
            }
            double moved2 = 0;
            if (!too_far)
                for (int c = 0; c < 3; ++c) {
                    const double m = d[c] - jump[0] * H[0][c] - jump[1] * H[1][c] - jump[2] * H[2][c];
                    moved2 += m * m;
                }
            if (too_far || !(moved2 <= limit)) moved_far.store(true, std::memory_order_relaxed);
        }
        if (any_jump) jumped.store(true, std::memory_order_relaxed);
    });
    jumped_ = jumped.load();
    return !moved_far.load();
}

lattix::Result<bool, ListError> NeighborList::search(const double* xyz, std::size_t n, const double* cell) {
    forget();
    if (static_cast<std::uint64_t>(n) >= (std::uint64_t{1} << 31)) return ListError{message(Error::Overflow)};
    const double reach = (options_.cutoff + options_.skin) * (1 + kSearchMargin);
    CellRecord record;
    std::copy(cell, cell + 9, record.H);
    std::copy(cell + 9, cell + 12, record.origin);
    // The cell whose periodic rows tell the jumps of later steps.
    auto frame = search_frame(record, options_.periodic, ShiftsOf::Given, reach,
                              [&] { return std::span<const double>(xyz, 3 * n); });
    if (!frame) return ListError{message(frame.error())};
    const lattix::Cell* prepared = &frame->cell;

    PairColumns found;
    if (n > 0) {
        SearchOptions search_options;
        search_options.half = options_.half;
        search_options.pbc = options_.periodic;
        search_options.shifts = ShiftsOf::Given;
        auto searched = pairs_within_columns(xyz, n, record, reach, search_options);
        if (!searched) return ListError{message(searched.error())};
        found = std::move(*searched);
    }
    // The list's own buffers take their room before the search's records
    // are given back (ordering them frees them): room taken after would be
    // cut from theirs, which the next search would then fault in afresh.
    cj_.reserve(found.size());
    codes_.reserve(found.size());
    xyz_.reserve(3 * n);
    jumps_.reserve(3 * n);
    const std::size_t blocks = (n + kBlockAtoms - 1) / kBlockAtoms;
    keep_.reserve(found.size() / kWordBits + blocks + 1);
    RecordOrder::Options order_options;
    order_options.half = options_.half;
    order_options.distances = false;  // made again from the positions
    auto ordered = RecordOrder::arrange(found, n, xyz, order_options, &last_order_);
    if (!ordered) return ListError{message(ordered.error())};
    spatial_order(xyz, n, reach, order_, rank_);

    built_xyz_.assign(xyz, xyz + 3 * n);
    xyz_.resize(3 * n);
    for (std::size_t a = 0; a < n; ++a)
        std::copy(xyz + 3 * a, xyz + 3 * a + 3, xyz_.data() + 3 * static_cast<std::size_t>(rank_[a]));
    std::copy(cell, cell + 12, built_cell_.begin());
    search_cell_ = *prepared;
    jumps_.assign(3 * n, 0);
    jumped_ = false;
    take_candidates(*ordered, n);
    last_order_ = std::move(*ordered);

    // Each block's bits from a word of its own.
    words_.resize(blocks + 1);
    words_[0] = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t candidates = start_[std::min(n, (b + 1) * kBlockAtoms)] - start_[b * kBlockAtoms];
        words_[b + 1] = words_[b] + (candidates + kWordBits - 1) / kWordBits;
    }
    keep_.resize(words_.back());
    kept_.assign(blocks + 1, 0);
    built_ = true;
    ++searches_;
    select();
    return true;
}

// The ordered records as candidates by atom: j by its place in the list's
// order of the atoms, and S as a code into a table of the list's shifts
// when they take at most kShiftCodeBits bits, else as they are.
void NeighborList::take_candidates(const RecordOrder& ordered, std::size_t n) {
    const std::size_t m = ordered.size();
    start_.resize(n + 1);
    for (std::size_t a = 0; a <= n; ++a) start_[a] = ordered.first(a);
    cj_.resize(m);
    const ShiftCodes& shifts = ordered.codes();
    coded_ = shifts.bits() <= kShiftCodeBits;
    if (coded_) {
        const Geometry g = geometry_of(xyz_.data(), search_cell_, options_.periodic, nullptr, false, nullptr, nullptr);
        const auto points = static_cast<std::size_t>(shifts.count());
        table_S_.resize(3 * points);
        table_T_.resize(3 * points);
        for (std::size_t code = 0; code < points; ++code) {
            std::int32_t* S = table_S_.data() + 3 * code;
            shifts.shift(static_cast<std::uint32_t>(code), S);
            shift_vector(g, S, table_T_.data() + 3 * code);
        }
        codes_.resize(m);
    } else {
        cS_.resize(3 * m);
    }
    parallel::for_blocks(0, m, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            cj_[r] = rank_[ordered.j(r)];
            if (coded_) codes_[r] = static_cast<std::uint16_t>(ordered.code(r));
            else shifts.shift(ordered.code(r), cS_.data() + 3 * r);
        }
    });
}

// Whether the passes over the candidates go eight at a time: coded shifts,
// a processor with AVX-512F, and places that fit 32-bit gather offsets.
bool NeighborList::vector_passes() const {
    return coded_ && atoms() < kMostGatheredPlaces && simd_mode() == kAvx512Scan;
}

// Decides every candidate from the current positions: strictly within the
// cutoff or not, one bit each, and counts the records of each block.
void NeighborList::select() {
    const std::size_t n = atoms();
    const std::size_t blocks = kept_.size() - 1;
    const double cutoff2 = options_.cutoff * options_.cutoff;
    const Geometry g = geometry_of(xyz_.data(), search_cell_, options_.periodic, jumps_.data(), jumped_,
                                   rank_.data(), order_.data());
    auto decide = [&](const auto& c) {
        parallel::for_range(0, blocks, [&](std::size_t b) {
            const std::size_t first = b * kBlockAtoms, last = std::min(n, first + kBlockAtoms);
            std::uint64_t* bits = keep_.data() + words_[b];
            kept_[b + 1] = g.jumped ? decide_block<true>(g, c, first, last, cutoff2, bits)
                                    : decide_block<false>(g, c, first, last, cutoff2, bits);
        });
    };
    if (vector_passes()) {
        const CodedCandidates c =
            coded_candidates(g, start_.data(), cj_.data(), codes_.data(), table_S_.data(), table_T_.data());
        parallel::for_range(0, blocks, [&](std::size_t b) {
            const std::size_t first = b * kBlockAtoms, last = std::min(n, first + kBlockAtoms);
            kept_[b + 1] = avx512_decide_coded(c, first, last, cutoff2, keep_.data() + words_[b]);
        });
    } else if (coded_) {
        decide(Candidates<CodedShifts>{start_.data(), cj_.data(), {codes_.data(), table_S_.data(), table_T_.data()}});
    } else {
        decide(Candidates<WideShifts>{start_.data(), cj_.data(), {cS_.data()}});
    }
    for (std::size_t b = 0; b < blocks; ++b) kept_[b + 1] += kept_[b];
}

template <class Index>
void NeighborList::write_columns(const Columns<Index>& out) const {
    if (kept_.empty()) return;
    const std::size_t blocks = kept_.size() - 1;
    const Geometry g = geometry_of(xyz_.data(), search_cell_, options_.periodic, jumps_.data(), jumped_,
                                   rank_.data(), order_.data());
    if constexpr (std::is_same_v<Index, std::int64_t>) {
        const std::size_t n = atoms();
        if (vector_passes()) {
            const CodedCandidates c =
            coded_candidates(g, start_.data(), cj_.data(), codes_.data(), table_S_.data(), table_T_.data());
            const WideColumns wide{out.i, out.j, out.S, out.dist2, out.distance, out.D};
            parallel::for_range(0, blocks, [&](std::size_t b) {
                const std::size_t first = b * kBlockAtoms, last = std::min(n, first + kBlockAtoms);
                avx512_write_coded(c, order_.data(), first, last, keep_.data() + words_[b], kept_[b], wide);
            });
            return;
        }
    }
    auto write = [&](const auto& c) {
        parallel::for_range(0, blocks, [&](std::size_t b) {
            const std::uint64_t* bits = keep_.data() + words_[b];
            const std::size_t words = words_[b + 1] - words_[b];
            if (g.jumped) write_block<true>(g, c, b * kBlockAtoms, bits, words, kept_[b], out);
            else write_block<false>(g, c, b * kBlockAtoms, bits, words, kept_[b], out);
        });
    };
    if (coded_) write(Candidates<CodedShifts>{start_.data(), cj_.data(), {codes_.data(), table_S_.data(), table_T_.data()}});
    else write(Candidates<WideShifts>{start_.data(), cj_.data(), {cS_.data()}});
}

void NeighborList::write(const Columns<std::int32_t>& out) const { write_columns(out); }
void NeighborList::write(const Columns<std::int64_t>& out) const { write_columns(out); }

}  // namespace nexel
