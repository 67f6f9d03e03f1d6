// The set of a query's k best candidates for any k, kept without allocating
// once the search has lent it room.
#pragma once

#include <cstdint>
#include <memory>

namespace nexel {

// Where a KHeap of more than 16 candidates keeps its set and the order it
// sorts them by. A search takes one per thread before it writes its first
// row and lends it to the set of every query the thread walks: a failed
// allocation then leaves every row as it was, and no query allocates.
// Allocates nothing for k <= 16.
class KHeapRoom {
public:
    KHeapRoom() = default;
    explicit KHeapRoom(uint64_t k);

private:
    friend class KHeap;
    std::unique_ptr<double[]> d2_;
    std::unique_ptr<uint64_t[]> index_;
    std::unique_ptr<uint64_t[]> perm_;
};

// The k best distinct candidates of one query, by (squared distance, index).
// An unsorted array with the position of the worst entry kept up to date, so
// the walk can read the pruning bound at once. Holds up to 16 candidates
// inline; no allocation at all for k <= 16.
class KHeap {
public:
    // Beyond 16 candidates, takes room of its own.
    explicit KHeap(uint64_t k);
    // Beyond 16 candidates, works in `room` (made for the same k), which it
    // must not outlive, and allocates nothing; with no room, takes its own.
    KHeap(uint64_t k, KHeapRoom* room);
    KHeap(const KHeap&) = delete;
    KHeap& operator=(const KHeap&) = delete;

    // Offer point j at squared distance d2. A point already held keeps the
    // smaller of its distances, so every periodic image may be offered.
    void push(uint64_t j, double d2) {
        if (rejects(j, d2)) return;
        for (uint64_t p = 0; p < count_; ++p) {
            if (index_[p] != j) continue;
            if (d2 < d2_[p]) {
                d2_[p] = d2;
                if (p == worst_) recompute_worst();
            }
            return;
        }
        insert(j, d2);
    }

    // push for a point not offered before: a walk that meets every point at
    // most once skips the look-up of a held copy.
    void push_new(uint64_t j, double d2) {
        if (!rejects(j, d2)) insert(j, d2);
    }

    void recompute_worst();

    // Writes the held candidates best first into out_index[0, size()) and,
    // when out_d2 is not null, out_d2[0, size()); the rest of both rows is
    // left as it was. Indices keep their low 32 bits.
    void write_sorted(int32_t* out_index, double* out_d2) const;

    void clear() {
        count_ = 0;
        worst_ = 0;
    }

    bool full() const { return count_ >= k_; }
    // Meaningful when size() >= 1.
    double worst_d2() const { return d2_[worst_]; }
    uint64_t size() const { return count_; }
    uint64_t capacity() const { return k_; }
    bool is_inline() const { return d2_ == inline_d2_; }

    static constexpr uint64_t kInline = 16;

private:
    bool rejects(uint64_t j, double d2) const {
        if (count_ != k_) return false;
        const double w = d2_[worst_];
        return d2 > w || (d2 == w && j >= index_[worst_]);
    }

    // j is not held and is better than the worst when the set is full.
    void insert(uint64_t j, double d2) {
        if (count_ >= k_) {
            d2_[worst_] = d2;
            index_[worst_] = j;
            recompute_worst();
            return;
        }
        d2_[count_] = d2;
        index_[count_] = j;
        if (count_ == 0) {
            worst_ = 0;
        } else if (d2 > d2_[worst_] || (d2 == d2_[worst_] && j > index_[worst_])) {
            worst_ = count_;
        }
        ++count_;
    }

    double inline_d2_[kInline];
    uint64_t inline_index_[kInline];
    KHeapRoom own_;
    double* d2_;
    uint64_t* index_;
    // Scratch of write_sorted beyond 16 candidates.
    uint64_t* perm_ = nullptr;
    uint64_t count_ = 0;
    uint64_t k_;
    uint64_t worst_ = 0;
};

}  // namespace nexel
