#pragma once

#include <cstdint>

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

    // 1 <= k <= kMax, and no index at or above 2^32.
    explicit KSorted(uint64_t k) : k_(static_cast<uint32_t>(k)) {}
    KSorted(const KSorted&) = delete;
    KSorted& operator=(const KSorted&) = delete;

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
        if (count_ == k_) --count_;
        insert(j, d2);
    }

    // push for a point not offered before.
    void push_new(uint64_t j, double d2) {
        if (rejects(j, d2)) return;
        if (count_ == k_) --count_;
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

    bool rejects(uint64_t j, double d2) const {
        return count_ == k_ && !before(d2, j, d2_[count_ - 1], index_[count_ - 1]);
    }

    void remove(uint32_t p) {
        for (; p + 1 < count_; ++p) {
            d2_[p] = d2_[p + 1];
            index_[p] = index_[p + 1];
        }
        --count_;
    }

    // Room for one more is known.
    void insert(uint64_t j, double d2) {
        uint32_t p = count_;
        while (p > 0 && before(d2, j, d2_[p - 1], index_[p - 1])) {
            d2_[p] = d2_[p - 1];
            index_[p] = index_[p - 1];
            --p;
        }
        d2_[p] = d2;
        index_[p] = static_cast<uint32_t>(j);
        ++count_;
    }

    double d2_[kMax];
    uint32_t index_[kMax];
    uint32_t count_ = 0;
    uint32_t k_;
};

}  // namespace nexel
