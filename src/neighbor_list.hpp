#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lattix/cell.hpp"
#include "lattix/result.hpp"
#include "src/uncleared_vector.hpp"

namespace nexel {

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
    // update searches.
    lattix::Result<bool, ListError> update(const double* xyz, std::size_t n, const double* cell);

    std::size_t size() const { return d2_.size(); }
    const UnclearedVector<std::int32_t>& i() const { return i_; }
    const UnclearedVector<std::int32_t>& j() const { return j_; }
    const UnclearedVector<std::int32_t>& S() const { return S_; }  // 3 a record
    const UnclearedVector<double>& D() const { return D_; }        // 3 a record
    const UnclearedVector<double>& dist2() const { return d2_; }
    std::size_t searches() const { return searches_; }
    const Options& options() const { return options_; }

private:
    explicit NeighborList(const Options& options) : options_(options) {}

    lattix::Result<bool, ListError> search(const double* xyz, std::size_t n, const double* cell);
    bool may_reuse(const double* xyz, std::size_t n, const double* cell);
    void select(const double* xyz);
    void forget();

    Options options_;
    // State of the last search: its positions, given cell, the cell it
    // searched in (non-periodic rows replaced) and the candidates.
    bool built_ = false;
    std::vector<double> built_xyz_;
    std::array<double, 12> built_cell_{};
    lattix::Cell search_cell_{};
    std::vector<std::int32_t> ci_, cj_, cS_;
    // Whole-row jumps of each atom since the search.
    std::vector<std::int32_t> jumps_;
    // Whether any atom jumped since the search.
    bool jumped_ = false;
    // The answer for the current positions; sized once for the candidates,
    // so that the steps between searches neither allocate nor clear.
    UnclearedVector<std::int32_t> i_, j_, S_;
    UnclearedVector<double> D_, d2_;
    std::size_t searches_ = 0;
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
