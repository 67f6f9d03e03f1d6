// The neighbour list kept across the steps of a simulation, answering every
// update exactly as a fresh search would.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lattix/cell.hpp"
#include "lattix/result.hpp"
#include "pairs/record_order.hpp"
#include "runtime/uncleared_vector.hpp"

namespace nexel {

struct PairColumns;

// Why a neighbour list refused a call: a fixed English text.
struct ListError {
    const char* text;
};

// A cutoff pair list that persists across the steps of a simulation. It is
// searched with cutoff + skin and kept as candidates (i, j, S); while no atom
// has moved more than skin/2 since that search (a move by whole lattice rows
// along a periodic axis aside) and the cell is bit for bit the same, an update
// only recomputes the candidates' vectors from the new positions. Every answer
// is the one a fresh search of the current positions gives, records and
// order: full or half, sorted by i, then j, then S (S_a, S_b, S_c), with S
// relative to the positions as given (D = r_j + S.H - r_i), and only pairs
// strictly within the cutoff. A half list keeps i < j, or for an atom and its
// own image the S whose first non-zero component is positive. An atom with a
// non-finite coordinate is nobody's neighbour.
//
// An update without a search makes one pass over the atoms and one over the
// candidates, block by block of atoms on every thread, that only decides
// which candidates are kept; write() makes a second such pass that writes
// the kept records straight into the caller's columns at offsets known from
// the first, so the answer is never stored twice nor reordered. Where the
// processor has AVX-512F the deciding pass and the writing pass into
// 64-bit columns take eight candidates at a time
// (persistent/kernels.hpp), rounding as the scalar passes do.
class NeighborList {
public:
    struct Options {
        double cutoff = 0.0;
        double skin = 0.0;
        bool half = false;
        std::array<bool, 3> periodic{true, true, true};
    };

    static lattix::Result<NeighborList, ListError> create(const Options& options);

    // Brings the list to the positions xyz (n atoms) in the cell (12 values:
    // rows, then origin; rows along non-periodic axes are not used). Answers
    // whether it searched again. On failure the list is empty and the next
    // update searches. Only decides which records there are: write() gives
    // them, from a copy of the positions, so xyz need not outlive the call.
    lattix::Result<bool, ListError> update(const double* xyz, std::size_t n, const double* cell);

    // Where write() puts the records of the last update; a null column is
    // not written. S and D take 3 values a record.
    template <class Index>
    struct Columns {
        Index* i = nullptr;
        Index* j = nullptr;
        Index* S = nullptr;
        double* dist2 = nullptr;
        double* distance = nullptr;
        double* D = nullptr;
    };

    // The records, size() of them, in the answer's order, each column in the
    // caller's type (32-bit for C, the host's index type for Python), so
    // that nothing is converted or copied after. Writing needs no lock of its
    // own: it reads the list only.
    void write(const Columns<std::int32_t>& out) const;
    void write(const Columns<std::int64_t>& out) const;

    std::size_t size() const { return kept_.empty() ? 0 : kept_.back(); }
    std::size_t searches() const { return searches_; }
    const Options& options() const { return options_; }

private:
    explicit NeighborList(const Options& options) : options_(options) {}

    lattix::Result<bool, ListError> search(const double* xyz, std::size_t n, const double* cell);
    void take_candidates(const RecordOrder& ordered, std::size_t n);
    bool may_reuse(const double* xyz, std::size_t n, const double* cell);
    void select();
    bool vector_passes() const;
    template <class Index>
    void write_columns(const Columns<Index>& out) const;
    void forget();
    std::size_t atoms() const { return xyz_.size() / 3; }

    Options options_;
    // State of the last search: its positions, given cell, the cell it
    // searched in (non-periodic rows replaced).
    bool built_ = false;
    std::vector<double> built_xyz_;
    std::array<double, 12> built_cell_{};
    lattix::Cell search_cell_{};
    // The list's own order of the atoms, by the cells of a coarse grid:
    // order_[q] is the atom at place q, rank_[a] the place of atom a. The
    // positions and jumps are kept in this order, and the candidates name
    // their j by its place, so that the partners of one atom, which are
    // near each other, are read from a few stretches of memory rather than
    // from as many places as there are partners. Only a matter of speed:
    // the answer is by atom index.
    UnclearedVector<std::int32_t> order_, rank_;
    // The candidates, by atom: those of atom a are [start_[a], start_[a + 1])
    // of cj_ (the place of j) and cS_ (3 a record), sorted by j, then S, as
    // the answer is.
    // A list holds few distinct S (27 for atoms inside the cell): when they
    // fit a table of 16-bit codes, each candidate keeps the code of its S
    // in codes_ instead, and table_S_ and table_T_ (3 a code) hold every
    // code's S and S.H, so that the passes read 6 bytes a candidate instead
    // of 16 and add one vector instead of multiplying three rows.
    UnclearedVector<std::size_t> start_;
    UnclearedVector<std::int32_t> cj_, cS_;
    UnclearedVector<std::uint16_t> codes_;
    std::vector<std::int32_t> table_S_;
    std::vector<double> table_T_;
    bool coded_ = false;
    // Whole-row jumps of each atom since the search (by place), and whether
    // any jumped.
    UnclearedVector<std::int32_t> jumps_;
    bool jumped_ = false;
    // The positions of the last update (by place), from which write() makes
    // vectors.
    UnclearedVector<double> xyz_;
    // Which candidates are within the cutoff now: one bit each, the
    // candidates of each block of kBlockAtoms atoms from its own 64-bit word
    // words_[b] on, so that blocks are decided side by side; and kept_[b],
    // the records before block b (kept_.back() of them in all).
    UnclearedVector<std::uint64_t> keep_;
    UnclearedVector<std::size_t> words_, kept_;
    std::size_t searches_ = 0;
    // The order of the last search's records, whose memory the next
    // search reuses: a rebuild then writes to pages already there.
    RecordOrder last_order_;
};

// Marks a list busy for the length of one call, so that a second thread
// using the same list at once is refused rather than let in.
class ListUse {
public:
    explicit ListUse(std::atomic<bool>& busy) : busy_(busy), held_(!busy.exchange(true, std::memory_order_acquire)) {}
    ~ListUse() {
        if (held_) busy_.store(false, std::memory_order_release);
    }
    ListUse(const ListUse&) = delete;
    ListUse& operator=(const ListUse&) = delete;
    bool held() const { return held_; }

private:
    std::atomic<bool>& busy_;
    bool held_;
};

inline constexpr const char* kListInUse = "neighbour list in use by another thread";

}  // namespace nexel
