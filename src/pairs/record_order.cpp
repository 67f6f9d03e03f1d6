// Putting a pair search's records in a neighbour list's order, range by
// range within the caches, and writing them in their final types.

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
unsigned field_bits(std::int64_t extent) { return static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(extent - 1))); }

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
    const std::size_t m = found.size();
    if (static_cast<std::uint64_t>(n) > (std::uint64_t{1} << 32)) return Error::Overflow;
    order.start_.assign(n + 1, 0);
    if (n == 0) {
        found = PairColumns{};
        return order;
    }

    // Spreading chunks: those of the records, then one of the atoms' own
    // records. Each counts by atom in a table of its own: no more chunks
    // than records per atom, so that the tables never outweigh the records.
    const std::size_t threads = static_cast<std::size_t>(std::max(1, parallel::thread_count()));
    const std::size_t record_chunks =
        m == 0 ? 0 : std::max<std::size_t>(1, std::min({threads, m / kRecordsPerChunk, m / n}));
    const std::size_t chunks = record_chunks + (options.self ? 1 : 0);
    auto chunk_begin = [&](std::size_t c) { return m / record_chunks * c + std::min(c, m % record_chunks); };
    std::vector<std::size_t> counts(chunks * n, 0);
    std::vector<std::array<std::int32_t, 6>> ranges(chunks);

    // Turns half records, counts by atom and finds the range of S.
    parallel::for_range(0, chunks, [&](std::size_t c) {
        std::size_t* count = counts.data() + c * n;
        std::int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
        if (c == record_chunks) {
            for (std::size_t a = 0; a < n; ++a) count[a] += finite_atom(xyz + 3 * a) ? 1 : 0;
            for (int k = 0; k < 3; ++k) lo[k] = hi[k] = 0;
        } else {
            for (std::size_t r = chunk_begin(c), e = chunk_begin(c + 1); r != e; ++r) {
                std::int32_t& i = found.i[r];
                std::int32_t& j = found.j[r];
                std::int32_t* S = found.S.data() + 3 * r;
                if (options.half && (i > j || (i == j && points_negative_first(S)))) {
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
    std::int32_t low[3] = {0, 0, 0}, high[3] = {0, 0, 0};
    for (std::size_t c = 0; c < chunks; ++c)
        for (int k = 0; k < 3; ++k) {
            low[k] = c == 0 ? ranges[c][k] : std::min(low[k], ranges[c][k]);
            high[k] = c == 0 ? ranges[c][3 + k] : std::max(high[k], ranges[c][3 + k]);
        }

    if (ShiftCodes::packs(low, high)) {
        order.codes_ = ShiftCodes::packing(low, high);
    } else {
        // Shifts spread too far to pack (atoms given many cells away from
        // the cell): their ranks among the distinct ones instead.
        std::vector<std::array<std::int32_t, 3>> distinct(m);
        parallel::for_range(0, m, [&](std::size_t r) {
            for (int k = 0; k < 3; ++k) distinct[r][k] = found.S[3 * r + k];
        });
        if (options.self) distinct.push_back({0, 0, 0});
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        if (static_cast<std::uint64_t>(distinct.size()) > (std::uint64_t{1} << kLowBits)) return Error::Overflow;
        order.codes_ = ShiftCodes::ranking(std::move(distinct));
    }
    const unsigned code_bits = order.codes_.bits();
    order.code_mask_ = code_bits == 0 ? 0 : static_cast<std::uint32_t>((std::uint64_t{1} << code_bits) - 1);
    const unsigned range_bits = std::min(kRangeBits, kLowBits - code_bits);
    const std::size_t range_atoms = std::size_t{1} << range_bits;
    const std::size_t ranges_count = (n + range_atoms - 1) / range_atoms;

    // Where each atom's records start, and where each chunk's records of
    // each range go: after those of the chunks before it.
    std::size_t running = 0;
    for (std::size_t a = 0; a < n; ++a) {
        order.start_[a] = running;
        for (std::size_t c = 0; c < chunks; ++c) running += counts[c * n + a];
    }
    order.start_[n] = running;
    std::vector<std::size_t> at(chunks * ranges_count);
    for (std::size_t b = 0; b < ranges_count; ++b) {
        const std::size_t first = b * range_atoms, last = std::min(n, first + range_atoms);
        std::size_t next = order.start_[first];
        for (std::size_t c = 0; c < chunks; ++c) {
            at[c * ranges_count + b] = next;
            for (std::size_t a = first; a < last; ++a) next += counts[c * n + a];
        }
    }
    counts = {};

    const std::uint64_t place_mask = range_atoms - 1;
    auto make_key = [&](std::uint32_t i, std::uint32_t j, std::uint32_t code) {
        return std::uint64_t{j} << 32 | (i & place_mask) << code_bits | code;
    };
    order.keys_.resize(running);
    if (options.distances) order.dist2_.resize(running);
    std::uint64_t* keys = order.keys_.data();
    double* dist2 = options.distances ? order.dist2_.data() : nullptr;
    parallel::for_range(0, chunks, [&](std::size_t c) {
        std::size_t* next = at.data() + c * ranges_count;
        if (c == record_chunks) {
            const std::int32_t zero[3] = {0, 0, 0};
            const std::uint32_t code = order.codes_.code(zero);
            for (std::size_t a = 0; a < n; ++a)
                if (finite_atom(xyz + 3 * a)) {
                    const auto i = static_cast<std::uint32_t>(a);
                    const std::size_t to = next[a >> range_bits]++;
                    keys[to] = make_key(i, i, code);
                    if (dist2) dist2[to] = 0.0;
                }
            return;
        }
        for (std::size_t r = chunk_begin(c), e = chunk_begin(c + 1); r != e; ++r) {
            const auto i = static_cast<std::uint32_t>(found.i[r]);
            const auto j = static_cast<std::uint32_t>(found.j[r]);
            const std::size_t to = next[i >> range_bits]++;
            keys[to] = make_key(i, j, order.codes_.code(found.S.data() + 3 * r));
            if (dist2) dist2[to] = found.dist2[r];
        }
    });
    found = PairColumns{};

    // Each range in order, in the cache of one core. A range of many
    // records: least significant digit first, passes by the digits of
    // (j, code), then a last, stable one by the place of i, which leaves
    // each atom's records by j, then S. A range of few: by atom into a
    // buffer, each atom's sorted there. Either way the records end in place.
    const std::size_t* start = order.start_.data();
    const unsigned value_bits = static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(n - 1))) + code_bits;
    const unsigned passes = (value_bits + kDigitBits - 1) / kDigitBits;
    const unsigned digit_bits = passes == 0 ? 0 : (value_bits + passes - 1) / passes;
    const std::uint64_t digit_mask = (std::uint64_t{1} << digit_bits) - 1;
    auto order_ranges = [&](auto record_type) {
        using Record = decltype(record_type);
        auto value_of = [&](const Record& record) {
            const std::uint64_t key = key_of(record);
            return (key >> 32) << code_bits | (key & order.code_mask_);
        };
        parallel::for_blocks(0, ranges_count, [&](std::size_t begin, std::size_t end) {
            UnclearedVector<Record> buffer, spare;
            std::vector<std::size_t> cursor(std::max<std::size_t>(range_atoms, digit_mask + 1));
            for (std::size_t b = begin; b < end; ++b) {
                const std::size_t first = b * range_atoms, last = std::min(n, first + range_atoms);
                const std::size_t from = start[first], count = start[last] - from;
                buffer.resize(count);
                for (std::size_t t = 0; t < count; ++t) {
                    if constexpr (std::is_same_v<Record, Measured>) buffer[t] = Measured{keys[from + t], dist2[from + t]};
                    else buffer[t] = keys[from + t];
                }
                const bool by_digits = count >= kDigitRange;
                if (by_digits) {
                    spare.resize(count);
                    for (unsigned pass = 0; pass < passes; ++pass) {
                        const unsigned low = pass * digit_bits;
                        std::fill(cursor.begin(), cursor.begin() + static_cast<std::ptrdiff_t>(digit_mask + 1), 0);
                        for (std::size_t t = 0; t < count; ++t) ++cursor[(value_of(buffer[t]) >> low) & digit_mask];
                        std::size_t running_digit = 0;
                        for (std::size_t d = 0; d <= digit_mask; ++d) running_digit += std::exchange(cursor[d], running_digit);
                        for (std::size_t t = 0; t < count; ++t)
                            spare[cursor[(value_of(buffer[t]) >> low) & digit_mask]++] = buffer[t];
                        buffer.swap(spare);
                    }
                }
                // By atom, stably, straight back into the range.
                for (std::size_t a = first; a < last; ++a) cursor[a - first] = start[a];
                for (std::size_t t = 0; t < count; ++t) {
                    const std::size_t to = cursor[(key_of(buffer[t]) >> code_bits) & place_mask]++;
                    keys[to] = key_of(buffer[t]);
                    if constexpr (std::is_same_v<Record, Measured>) dist2[to] = buffer[t].dist2;
                }
                if (!by_digits)
                    for (std::size_t a = first; a < last; ++a) {
                        if constexpr (std::is_same_v<Record, Measured>) {
                            // Few records: sorted as pairs, then split again.
                            const std::size_t at = start[a], length = start[a + 1] - at;
                            for (std::size_t t = 0; t < length; ++t) buffer[t] = Measured{keys[at + t], dist2[at + t]};
                            sort_row(buffer.data(), length);
                            for (std::size_t t = 0; t < length; ++t) {
                                keys[at + t] = buffer[t].key;
                                dist2[at + t] = buffer[t].dist2;
                            }
                        } else {
                            sort_row(keys + start[a], start[a + 1] - start[a]);
                        }
                    }
            }
        });
    };
    if (options.distances) order_ranges(Measured{});
    else order_ranges(std::uint64_t{});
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
