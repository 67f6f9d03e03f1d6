// The bookkeeping of a KHeap: its room, its worst entry, and its row sorted
// by (distance, index) at the end.

#include "knearest/kheap.hpp"

#include <algorithm>
#include <bit>

namespace nexel {

namespace {

// IEEE-754 total order as a signed integer key: -NaN < -inf < ... < -0 < +0
// < ... < +inf < +NaN.
int64_t total_order_key(double x) {
    const int64_t bits = std::bit_cast<int64_t>(x);
    return bits < 0 ? bits ^ INT64_MAX : bits;
}

struct ByCandidate {
    const double* d2;
    const uint64_t* index;
    template <class P>
    bool operator()(P a, P b) const {
        const int64_t ka = total_order_key(d2[a]), kb = total_order_key(d2[b]);
        return ka < kb || (ka == kb && index[a] < index[b]);
    }
};

template <class P>
void insertion_sort(P* perm, uint64_t count, const ByCandidate& before) {
    for (uint64_t i = 1; i < count; ++i) {
        const P p = perm[i];
        uint64_t j = i;
        while (j > 0 && before(p, perm[j - 1])) {
            perm[j] = perm[j - 1];
            --j;
        }
        perm[j] = p;
    }
}

template <class P>
void write_rows(const P* perm, uint64_t count, const double* d2, const uint64_t* index,
                int32_t* out_index, double* out_d2) {
    for (uint64_t r = 0; r < count; ++r) {
        out_index[r] = static_cast<int32_t>(static_cast<uint32_t>(index[perm[r]]));
        if (out_d2) out_d2[r] = d2[perm[r]];
    }
}

}  // namespace

KHeapRoom::KHeapRoom(uint64_t k) {
    if (k <= KHeap::kInline) return;
    d2_ = std::make_unique_for_overwrite<double[]>(k);
    index_ = std::make_unique_for_overwrite<uint64_t[]>(k);
    perm_ = std::make_unique_for_overwrite<uint64_t[]>(k);
}

KHeap::KHeap(uint64_t k) : KHeap(k, nullptr) {}

KHeap::KHeap(uint64_t k, KHeapRoom* room) : d2_(inline_d2_), index_(inline_index_), k_(k) {
    if (k <= kInline) return;
    if (!room) {
        own_ = KHeapRoom(k);
        room = &own_;
    }
    d2_ = room->d2_.get();
    index_ = room->index_.get();
    perm_ = room->perm_.get();
}

// Written without branches: which entry is worst is data-dependent and
// would mispredict about once per scan.
void KHeap::recompute_worst() {
    worst_ = 0;
    if (count_ < 2) return;
    uint64_t worst = 0;
    double worst_d2 = d2_[0];
    uint64_t worst_index = index_[0];
    for (uint64_t i = 1; i < count_; ++i) {
        const bool later = (d2_[i] > worst_d2) | ((d2_[i] == worst_d2) & (index_[i] > worst_index));
        worst = later ? i : worst;
        worst_d2 = later ? d2_[i] : worst_d2;
        worst_index = later ? index_[i] : worst_index;
    }
    worst_ = worst;
}

void KHeap::write_sorted(int32_t* out_index, double* out_d2) const {
    if (count_ == 0) return;
    const ByCandidate before{d2_, index_};
    if (k_ <= kInline) {
        // count <= k <= 16; the explicit bound also lets the compiler see it.
        const uint64_t n = std::min(count_, kInline);
        uint8_t perm[kInline];
        for (uint64_t i = 0; i < n; ++i) perm[i] = static_cast<uint8_t>(i);
        insertion_sort(perm, n, before);
        write_rows(perm, n, d2_, index_, out_index, out_d2);
        return;
    }
    // The held indices are distinct, so the order is total and any sort
    // gives the one row; std::sort, unlike a stable sort, takes no buffer.
    for (uint64_t i = 0; i < count_; ++i) perm_[i] = i;
    if (count_ <= 20) insertion_sort(perm_, count_, before);
    else std::sort(perm_, perm_ + count_, before);
    write_rows(perm_, count_, d2_, index_, out_index, out_d2);
}

}  // namespace nexel
