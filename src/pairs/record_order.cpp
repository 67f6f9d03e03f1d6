// Puts a pair search's records in the order of a neighbour list's answer,
// pass by pass, and writes them out in the caller's types.
#include "pairs/record_order.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/records.hpp"
#include "pairs/columns.hpp"
#include "runtime/parallel.hpp"

namespace nexel {
namespace {

// Bits of an atom's place within its range: ranges of 256 atoms hold some
// 13,000 records (200 kB) at liquid densities, so that a range is put in
// order within the cache of one core, while the spreading into ranges
// writes to a few hundred places per 100,000 atoms.
constexpr unsigned kRangeBits = 8;

// Bits of the key below j: the place of i in its range and the code of S.
constexpr unsigned kLowBits = 32;

// Records each spreading pass gives a thread at least.
constexpr std::size_t kRecordsPerChunk = std::size_t{1} << 16;

// Ranges of at least this many records are ordered by digits, of this many
// bits at most (tables of 2048 counts, which stay in the first cache).
constexpr std::size_t kDigitRange = 2048;
constexpr unsigned kDigitBits = 11;

// Rows up to this length are sorted by insertion: a row comes as a few
// runs in order, and insertion moves little then. Longer rows (an atom with
// many images in a small cell) take std::sort.
constexpr std::size_t kInsertionRow = 96;

// Bits that hold 0 .. extent - 1.
unsigned field_bits(std::int64_t extent) {
    return static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(extent - 1)));
}

// A record with its distance, as a range is put in order.
struct Measured {
    std::uint64_t key;
    double dist2;
};
inline std::uint64_t key_of(std::uint64_t key) { return key; }
inline std::uint64_t key_of(const Measured& record) { return record.key; }

template <class Record>
void sort_row(Record* row, std::size_t count) {
    if (count > kInsertionRow) {
        std::sort(row, row + count, [](const Record& a, const Record& b) { return key_of(a) < key_of(b); });
        return;
    }
    for (std::size_t r = 1; r < count; ++r) {
        const Record v = row[r];
        std::size_t q = r;
        while (q > 0 && key_of(row[q - 1]) > key_of(v)) {
            row[q] = row[q - 1];
            --q;
        }
        row[q] = v;
    }
}

// The pieces of work of the two spreading passes: chunks of the search's
// records, and with `self` one more of the atoms' own records. Each chunk
// counts by atom in a table of its own: no more record chunks than records
// per atom, so that the tables never outweigh the records.
struct Chunks {
    std::size_t records = 0;  // chunks 0 .. records - 1 hold the search's records
    std::size_t all = 0;      // and chunk `records` the atoms' own, with `self`
    std::size_t m = 0;

    Chunks(std::size_t found, std::size_t n, bool self) : m(found) {
        const std::size_t threads = static_cast<std::size_t>(std::max(1, parallel::thread_count()));
        records = m == 0 ? 0 : std::max<std::size_t>(1, std::min({threads, m / kRecordsPerChunk, m / n}));
        all = records + (self ? 1 : 0);
    }
    bool own(std::size_t c) const { return c == records; }
    // The first record of chunk c, c <= records.
    std::size_t begin(std::size_t c) const { return m / records * c + std::min(c, m % records); }
};

// What the first pass finds: each chunk's records by atom, counts[c * n +
// a], and the range of S over all of them.
struct Census {
    std::vector<std::size_t> counts;
    std::int32_t low[3] = {0, 0, 0}, high[3] = {0, 0, 0};
};

// The first pass: turns half records, counts each chunk's records by atom
// and finds the range of S.
Census take_census(PairColumns& found, std::size_t n, const double* xyz, const Chunks& chunks, bool half) {
    Census census;
    census.counts.assign(chunks.all * n, 0);
    std::vector<std::array<std::int32_t, 6>> ranges(chunks.all);
    parallel::for_range(0, chunks.all, [&](std::size_t c) {
        std::size_t* count = census.counts.data() + c * n;
        std::int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
        if (chunks.own(c)) {
            for (std::size_t a = 0; a < n; ++a) count[a] += finite_atom(xyz + 3 * a) ? 1 : 0;
            for (int k = 0; k < 3; ++k) lo[k] = hi[k] = 0;
        } else {
            for (std::size_t r = chunks.begin(c), e = chunks.begin(c + 1); r != e; ++r) {
                std::int32_t& i = found.i[r];
                std::int32_t& j = found.j[r];
                std::int32_t* S = found.S.data() + 3 * r;
                if (half && (i > j || (i == j && points_negative_first(S)))) {
                    std::swap(i, j);
                    for (int k = 0; k < 3; ++k) S[k] = -S[k];
                }
                ++count[static_cast<std::uint32_t>(i)];
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::min(lo[k], S[k]);
                    hi[k] = std::max(hi[k], S[k]);
                }
            }
        }
        ranges[c] = {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
    });
    for (std::size_t c = 0; c < chunks.all; ++c)
        for (int k = 0; k < 3; ++k) {
            census.low[k] = c == 0 ? ranges[c][k] : std::min(census.low[k], ranges[c][k]);
            census.high[k] = c == 0 ? ranges[c][3 + k] : std::max(census.high[k], ranges[c][3 + k]);
        }
    return census;
}

// The codes of the shifts found: packed when their range fits the key's
// low bits; else, for shifts spread too far to pack (atoms given many cells
// away from the cell), their ranks among the distinct ones, or Overflow
// past 2^32 of those.
lattix::Result<ShiftCodes, Error> shift_codes(const PairColumns& found, const Census& census, bool self) {
    if (ShiftCodes::packs(census.low, census.high)) return ShiftCodes::packing(census.low, census.high);
    const std::size_t m = found.size();
    std::vector<std::array<std::int32_t, 3>> distinct(m);
    parallel::for_range(0, m, [&](std::size_t r) {
        for (int k = 0; k < 3; ++k) distinct[r][k] = found.S[3 * r + k];
    });
    if (self) distinct.push_back({0, 0, 0});
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (static_cast<std::uint64_t>(distinct.size()) > (std::uint64_t{1} << kLowBits)) return Error::Overflow;
    return ShiftCodes::ranking(std::move(distinct));
}

// A record's key, j << 32 | place of i in its range << code_bits | code,
// and the ranges it is ordered in: range_atoms atoms each, kRangeBits'
// worth unless the codes leave fewer bits for the place.
struct KeyLayout {
    unsigned code_bits = 0;
    std::uint32_t code_mask = 0;
    unsigned range_bits = 0;
    std::size_t range_atoms = 0;
    std::size_t ranges = 0;
    std::uint64_t place_mask = 0;

    KeyLayout(unsigned code_bits, std::size_t n)
        : code_bits(code_bits),
          code_mask(code_bits == 0 ? 0 : static_cast<std::uint32_t>((std::uint64_t{1} << code_bits) - 1)),
          range_bits(std::min(kRangeBits, kLowBits - code_bits)),
          range_atoms(std::size_t{1} << range_bits),
          ranges((n + range_atoms - 1) / range_atoms),
          place_mask(range_atoms - 1) {}

    std::uint64_t key(std::uint32_t i, std::uint32_t j, std::uint32_t code) const {
        return std::uint64_t{j} << 32 | (i & place_mask) << code_bits | code;
    }
    std::size_t place(std::uint64_t key) const { return (key >> code_bits) & place_mask; }
    // (j, code) as one number: what a range's records are ordered by before their atom.
    std::uint64_t value(std::uint64_t key) const { return (key >> 32) << code_bits | (key & code_mask); }
    std::size_t first(std::size_t b) const { return b * range_atoms; }
    std::size_t last(std::size_t b, std::size_t n) const { return std::min(n, first(b) + range_atoms); }
};

// Where each atom's records start (start[0 .. n]), and where each chunk's
// records of each range go, after those of the chunks before it: the
// returned at[c * ranges + b]. Returns the records in all through `total`.
std::vector<std::size_t> destinations(const Census& census, const Chunks& chunks, const KeyLayout& layout,
                                      std::size_t n, std::size_t* start, std::size_t& total) {
    const std::vector<std::size_t>& counts = census.counts;
    std::size_t running = 0;
    for (std::size_t a = 0; a < n; ++a) {
        start[a] = running;
        for (std::size_t c = 0; c < chunks.all; ++c) running += counts[c * n + a];
    }
    start[n] = running;
    total = running;
    std::vector<std::size_t> at(chunks.all * layout.ranges);
    for (std::size_t b = 0; b < layout.ranges; ++b) {
        const std::size_t first = layout.first(b), last = layout.last(b, n);
        std::size_t next = start[first];
        for (std::size_t c = 0; c < chunks.all; ++c) {
            at[c * layout.ranges + b] = next;
            for (std::size_t a = first; a < last; ++a) next += counts[c * n + a];
        }
    }
    return at;
}

// The second pass: each chunk's records, as keys (and distances when
// dist2 is given), written into their ranges at `at`, which it advances.
void spread(const PairColumns& found, std::size_t n, const double* xyz, const Chunks& chunks,
            const KeyLayout& layout, const ShiftCodes& codes, std::vector<std::size_t>& at, std::uint64_t* keys,
            double* dist2) {
    parallel::for_range(0, chunks.all, [&](std::size_t c) {
        const KeyLayout key = layout;
        std::size_t* next = at.data() + c * key.ranges;
        if (chunks.own(c)) {
            const std::int32_t zero[3] = {0, 0, 0};
            const std::uint32_t code = codes.code(zero);
            for (std::size_t a = 0; a < n; ++a)
                if (finite_atom(xyz + 3 * a)) {
                    const auto i = static_cast<std::uint32_t>(a);
                    const std::size_t to = next[a >> key.range_bits]++;
                    keys[to] = key.key(i, i, code);
                    if (dist2) dist2[to] = 0.0;
                }
            return;
        }
        for (std::size_t r = chunks.begin(c), e = chunks.begin(c + 1); r != e; ++r) {
            const auto i = static_cast<std::uint32_t>(found.i[r]);
            const auto j = static_cast<std::uint32_t>(found.j[r]);
            const std::size_t to = next[i >> key.range_bits]++;
            keys[to] = key.key(i, j, codes.code(found.S.data() + 3 * r));
            if (dist2) dist2[to] = found.dist2[r];
        }
    });
}

// The digits of (j, code) that a range of many records is ordered by: as
// few passes of at most kDigitBits bits as cover it, all of one width.
struct Digits {
    unsigned passes = 0;
    unsigned bits = 0;
    std::uint64_t mask = 0;

    Digits(std::size_t n, unsigned code_bits) {
        const unsigned value_bits = field_bits(static_cast<std::int64_t>(n)) + code_bits;
        passes = (value_bits + kDigitBits - 1) / kDigitBits;
        bits = passes == 0 ? 0 : (value_bits + passes - 1) / passes;
        mask = (std::uint64_t{1} << bits) - 1;
    }
};

// One thread's ordering of ranges, in buffers it keeps from one range to
// the next. A range of many records: least significant digit first, passes
// by the digits of (j, code), then a last, stable one by the place of i,
// which leaves each atom's records by j, then S. A range of few: by atom
// into place, each atom's row sorted there. Either way the records end in
// place. Record is Measured when the distances travel with the keys.
template <class Record>
class RangeSorter {
public:
    static constexpr bool kWithDistances = std::is_same_v<Record, Measured>;

    RangeSorter(std::uint64_t* keys, double* dist2, const std::size_t* start, std::size_t n, const KeyLayout& layout,
                const Digits& digits)
        : keys_(keys), dist2_(dist2), start_(start), n_(n), layout_(layout), digits_(digits),
          cursor_(std::max<std::size_t>(layout.range_atoms, digits.mask + 1)) {}

    void order(std::size_t b) {
        const std::size_t first = layout_.first(b), last = layout_.last(b, n_);
        const std::size_t from = start_[first], count = start_[last] - from;
        load(from, count);
        const bool by_digits = count >= kDigitRange;
        if (by_digits) sort_by_digits(count);
        place_by_atom(first, last, count);
        if (!by_digits) sort_rows(first, last);
    }

private:
    void load(std::size_t from, std::size_t count) {
        buffer_.resize(count);
        for (std::size_t t = 0; t < count; ++t) {
            if constexpr (kWithDistances) buffer_[t] = Measured{keys_[from + t], dist2_[from + t]};
            else buffer_[t] = keys_[from + t];
        }
    }

    void sort_by_digits(std::size_t count) {
        const KeyLayout layout = layout_;
        const unsigned digit_bits = digits_.bits;
        const std::uint64_t digit_mask = digits_.mask;
        spare_.resize(count);
        for (unsigned pass = 0; pass < digits_.passes; ++pass) {
            const unsigned low = pass * digit_bits;
            std::fill(cursor_.begin(), cursor_.begin() + static_cast<std::ptrdiff_t>(digit_mask + 1), 0);
            for (std::size_t t = 0; t < count; ++t) ++cursor_[(layout.value(key_of(buffer_[t])) >> low) & digit_mask];
            std::size_t running_digit = 0;
            for (std::size_t d = 0; d <= digit_mask; ++d) running_digit += std::exchange(cursor_[d], running_digit);
            for (std::size_t t = 0; t < count; ++t)
                spare_[cursor_[(layout.value(key_of(buffer_[t])) >> low) & digit_mask]++] = buffer_[t];
            buffer_.swap(spare_);
        }
    }

    // By atom, stably, straight back into the range.
    void place_by_atom(std::size_t first, std::size_t last, std::size_t count) {
        const KeyLayout layout = layout_;
        std::uint64_t* keys = keys_;
        double* dist2 = dist2_;
        for (std::size_t a = first; a < last; ++a) cursor_[a - first] = start_[a];
        for (std::size_t t = 0; t < count; ++t) {
            const std::size_t to = cursor_[layout.place(key_of(buffer_[t]))]++;
            keys[to] = key_of(buffer_[t]);
            if constexpr (kWithDistances) dist2[to] = buffer_[t].dist2;
        }
    }

    // Few records: each atom's row sorted where it lies; with distances,
    // sorted as pairs in the buffer, then split again.
    void sort_rows(std::size_t first, std::size_t last) {
        std::uint64_t* keys = keys_;
        double* dist2 = dist2_;
        for (std::size_t a = first; a < last; ++a) {
            if constexpr (kWithDistances) {
                const std::size_t at = start_[a], length = start_[a + 1] - at;
                for (std::size_t t = 0; t < length; ++t) buffer_[t] = Measured{keys[at + t], dist2[at + t]};
                sort_row(buffer_.data(), length);
                for (std::size_t t = 0; t < length; ++t) {
                    keys[at + t] = buffer_[t].key;
                    dist2[at + t] = buffer_[t].dist2;
                }
            } else {
                sort_row(keys + start_[a], start_[a + 1] - start_[a]);
            }
        }
    }

    std::uint64_t* keys_;
    double* dist2_;
    const std::size_t* start_;
    std::size_t n_;
    KeyLayout layout_;
    Digits digits_;
    UnclearedVector<Record> buffer_, spare_;
    std::vector<std::size_t> cursor_;
};

// Every range in order, each within the cache of one core.
template <class Record>
void order_ranges(std::uint64_t* keys, double* dist2, const std::size_t* start, std::size_t n,
                  const KeyLayout& layout) {
    const Digits digits(n, layout.code_bits);
    parallel::for_blocks(0, layout.ranges, [&](std::size_t begin, std::size_t end) {
        RangeSorter<Record> sorter(keys, dist2, start, n, layout, digits);
        for (std::size_t b = begin; b < end; ++b) sorter.order(b);
    });
}

}  // namespace

bool ShiftCodes::packs(const std::int32_t low[3], const std::int32_t high[3]) {
    unsigned total = 0;
    for (int k = 0; k < 3; ++k) total += field_bits(static_cast<std::int64_t>(high[k]) - low[k] + 1);
    return total <= kLowBits;
}

ShiftCodes ShiftCodes::packing(const std::int32_t low[3], const std::int32_t high[3]) {
    ShiftCodes c;
    unsigned bits[3];
    for (int k = 0; k < 3; ++k) {
        c.low_[k] = low[k];
        bits[k] = field_bits(static_cast<std::int64_t>(high[k]) - low[k] + 1);
        c.mask_[k] = bits[k] == 0 ? 0 : static_cast<std::uint32_t>((std::uint64_t{1} << bits[k]) - 1);
    }
    c.shift_[2] = 0;
    c.shift_[1] = bits[2];
    c.shift_[0] = bits[1] + bits[2];
    c.bits_ = bits[0] + bits[1] + bits[2];
    return c;
}

ShiftCodes ShiftCodes::ranking(std::vector<std::array<std::int32_t, 3>> distinct) {
    ShiftCodes c;
    c.bits_ = field_bits(static_cast<std::int64_t>(distinct.size()));
    c.ranked_ = std::move(distinct);
    return c;
}

std::uint32_t ShiftCodes::rank_of(const std::int32_t S[3]) const {
    const std::array<std::int32_t, 3> s{S[0], S[1], S[2]};
    return static_cast<std::uint32_t>(std::lower_bound(ranked_.begin(), ranked_.end(), s) - ranked_.begin());
}

lattix::Result<RecordOrder, Error> RecordOrder::arrange(PairColumns& found, std::size_t n, const double* xyz,
                                                        const Options& options, RecordOrder* reuse) {
    RecordOrder order;
    if (reuse) {
        order.keys_ = std::move(reuse->keys_);
        order.dist2_ = std::move(reuse->dist2_);
        order.start_ = std::move(reuse->start_);
        order.keys_.clear();
        order.dist2_.clear();
    }
    if (static_cast<std::uint64_t>(n) > (std::uint64_t{1} << 32)) return Error::Overflow;
    order.start_.assign(n + 1, 0);
    if (n == 0) {
        found = PairColumns{};
        return order;
    }

    const Chunks chunks(found.size(), n, options.self);
    Census census = take_census(found, n, xyz, chunks, options.half);
    auto codes = shift_codes(found, census, options.self);
    if (!codes) return codes.error();
    order.codes_ = std::move(*codes);
    const KeyLayout layout(order.codes_.bits(), n);
    order.code_mask_ = layout.code_mask;

    std::size_t total = 0;
    std::vector<std::size_t> at = destinations(census, chunks, layout, n, order.start_.data(), total);
    census.counts = {};
    order.keys_.resize(total);
    if (options.distances) order.dist2_.resize(total);
    double* dist2 = options.distances ? order.dist2_.data() : nullptr;
    spread(found, n, xyz, chunks, layout, order.codes_, at, order.keys_.data(), dist2);
    found = PairColumns{};

    if (options.distances) order_ranges<Measured>(order.keys_.data(), dist2, order.start_.data(), n, layout);
    else order_ranges<std::uint64_t>(order.keys_.data(), nullptr, order.start_.data(), n, layout);
    return order;
}

void RecordOrder::clear() {
    keys_ = {};
    dist2_ = {};
    start_ = {};
    codes_ = ShiftCodes{};
}

template <class Index>
void RecordOrder::write_columns(const OrderedColumns<Index>& out, const double* xyz, const double* H) const {
    const std::size_t n = atoms();
    const std::uint64_t* keys = keys_.data();
    parallel::for_blocks(0, n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t a = begin; a < end; ++a) {
            const double* ra = xyz ? xyz + 3 * a : nullptr;
            for (std::size_t r = start_[a], e = start_[a + 1]; r < e; ++r) {
                const auto j = static_cast<std::size_t>(keys[r] >> 32);
                std::int32_t S[3];
                codes_.shift(static_cast<std::uint32_t>(keys[r]) & code_mask_, S);
                if (out.i) out.i[r] = static_cast<Index>(a);
                if (out.j) out.j[r] = static_cast<Index>(j);
                if (out.S)
                    for (int k = 0; k < 3; ++k) out.S[3 * r + k] = S[k];
                if (out.distance && !dist2_.empty()) out.distance[r] = dist2_[r];
                if (out.D) {
                    const double* rb = xyz + 3 * j;
                    const double s0 = S[0], s1 = S[1], s2 = S[2];
                    for (int c = 0; c < 3; ++c)
                        out.D[3 * r + c] = (rb[c] - ra[c]) + (s0 * H[c] + s1 * H[3 + c] + s2 * H[6 + c]);
                }
            }
        }
        if (out.distance && !dist2_.empty()) square_roots(out.distance + start_[begin], start_[end] - start_[begin]);
    });
}

void RecordOrder::write(const OrderedColumns<std::int64_t>& out, const double* xyz, const double* H) const {
    write_columns(out, xyz, H);
}
void RecordOrder::write(const OrderedColumns<std::int32_t>& out, const double* xyz, const double* H) const {
    write_columns(out, xyz, H);
}

// Two at a time where the instructions allow: one root a record costs as
// much as the rest of writing it. The same correctly rounded root as
// std::sqrt.
void square_roots(double* x, std::size_t count) {
    std::size_t k = 0;
#if defined(__SSE2__)
    for (; k + 2 <= count; k += 2) _mm_storeu_pd(x + k, _mm_sqrt_pd(_mm_loadu_pd(x + k)));
#endif
    for (; k < count; ++k) x[k] = std::sqrt(x[k]);
}

}  // namespace nexel
