// The k <= 16 best candidates of a query kept sorted as they arrive, the
// fast path of the walk when no distance can be NaN.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace nexel {

// The k <= 16 best distinct candidates of one query, kept sorted best first
// by (squared distance, index). Holds the same set as KHeap whenever no
// distance is NaN (then the order is total); the walk uses it only when it
// can rule NaN out. Sorting as candidates arrive costs a short shift per
// accepted one, and leaves the worst at the end and the final row ready,
// where KHeap rescans its whole set after every replacement and sorts at
// the end.
class KSorted {
public:
    static constexpr uint64_t kMax = 16;

    // Puts candidate (j, d2) into the kMax sorted slots at d2 and index,
    // shifting the later ones up by one, and leaves the slots from `count`
    // on empty: the insertion a vector kernel can make in registers (see
    // knearest/kernels/scan.hpp), with the drop of the worst of a full set folded
    // in. Both arrays are aligned to 64 bytes.
    using VectorInsert = void (*)(double* d2, uint32_t* index, uint32_t j, double d, uint32_t count);

    // 1 <= k <= kMax, and every index below 2^32 - 1. vector_insert, when
    // not null, makes every insertion.
    explicit KSorted(uint64_t k, VectorInsert vector_insert = nullptr)
        : vector_insert_(vector_insert), k_(static_cast<uint32_t>(k)) {
        std::fill(d2_, d2_ + 2 * kMax, kEmptyD2);
        std::fill(index_, index_ + 2 * kMax, kEmptyIndex);
    }
    KSorted(const KSorted&) = delete;
    KSorted& operator=(const KSorted&) = delete;

    void clear() {
        std::fill(d2_, d2_ + count_, kEmptyD2);
        std::fill(index_, index_ + count_, kEmptyIndex);
        count_ = 0;
    }

    // Takes count <= k candidates already in order, best first, into an
    // empty set: a selection made elsewhere continues as a walk.
    void assign(const double* d2, const uint32_t* index, uint32_t count) {
        std::copy_n(d2, count, d2_);
        std::copy_n(index, count, index_);
        count_ = count;
    }

    bool full() const { return count_ == k_; }
    // Meaningful when size() >= 1.
    double worst_d2() const { return d2_[count_ - 1]; }
    uint64_t size() const { return count_; }

    // Offer point j at squared distance d2; a held point keeps the smaller of
    // its distances.
    void push(uint64_t j, double d2) {
        if (rejects(j, d2)) return;
        for (uint32_t p = 0; p < count_; ++p) {
            if (index_[p] != j) continue;
            if (d2 < d2_[p]) {
                remove(p);
                insert(j, d2);
            }
            return;
        }
        if (count_ == k_) drop_worst();
        insert(j, d2);
    }

    // push for a point not offered before.
    void push_new(uint64_t j, double d2) {
        if (rejects(j, d2)) return;
        if (vector_insert_) {
            // The set's slots are written only whole, so loading them
            // whole never waits on a narrower store.
            if (count_ < k_) ++count_;
            vector_insert_(d2_, index_, static_cast<uint32_t>(j), d2, count_);
            return;
        }
        if (count_ == k_) drop_worst();
        insert(j, d2);
    }

    // Writes the held candidates into out_index[0, size()) and, when out_d2 is
    // not null, out_d2[0, size()); the rest of both rows is left as it was.
    void write_sorted(int32_t* out_index, double* out_d2) const {
        for (uint32_t r = 0; r < count_; ++r) {
            out_index[r] = static_cast<int32_t>(index_[r]);
            if (out_d2) out_d2[r] = d2_[r];
        }
    }

private:
    static bool before(double da, uint64_t ja, double db, uint64_t jb) {
        return da < db || (da == db && ja < jb);
    }

    void drop_worst() {
        --count_;
        d2_[count_] = kEmptyD2;
        index_[count_] = kEmptyIndex;
    }

    bool rejects(uint64_t j, double d2) const {
        return count_ == k_ && !before(d2, j, d2_[count_ - 1], index_[count_ - 1]);
    }

    void remove(uint32_t p) {
        for (; p + 1 < count_; ++p) {
            d2_[p] = d2_[p + 1];
            index_[p] = index_[p + 1];
        }
        drop_worst();
    }

    // Room for one more is known. Where a new candidate lands is as good as
    // random, so a search that stops at the right place mispredicts once per
    // insertion; a fixed four-step search over the sentinel-padded slots and
    // a shift of a fixed width take no branch at all.
    void insert(uint64_t j, double d2) {
        if (vector_insert_) {
            ++count_;
            vector_insert_(d2_, index_, static_cast<uint32_t>(j), d2, count_);
            return;
        }
        const auto ahead = [&](uint32_t q) -> uint32_t {
            return (d2_[q] < d2) | ((d2_[q] == d2) & (index_[q] < j));
        };
        uint32_t p = 8 * ahead(7);
        p += 4 * ahead(p + 3);
        p += 2 * ahead(p + 1);
        p += ahead(p);
        double d2_tail[kMax];
        uint32_t index_tail[kMax];
        std::memcpy(d2_tail, d2_ + p, sizeof d2_tail);
        std::memcpy(index_tail, index_ + p, sizeof index_tail);
        std::memcpy(d2_ + p + 1, d2_tail, sizeof d2_tail);
        std::memcpy(index_ + p + 1, index_tail, sizeof index_tail);
        d2_[p] = d2;
        index_[p] = static_cast<uint32_t>(j);
        ++count_;
    }

    // Empty slots rank after every candidate (indices stay below 2^32 - 1).
    static constexpr double kEmptyD2 = std::numeric_limits<double>::infinity();
    static constexpr uint32_t kEmptyIndex = std::numeric_limits<uint32_t>::max();

    // Slots past count_ are empty; the shift of a fixed width reads up to
    // kMax slots from any insertion point and writes one further.
    alignas(64) double d2_[2 * kMax];
    alignas(64) uint32_t index_[2 * kMax];
    VectorInsert vector_insert_;
    uint32_t count_ = 0;
    uint32_t k_;
};

}  // namespace nexel
