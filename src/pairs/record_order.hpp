// The records of a pair search put in the order of a neighbour list's
// answer (by i, then j, then S), and the codes that order shifts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lattix/result.hpp"
#include "core/error.hpp"
#include "runtime/uncleared_vector.hpp"

namespace nexel {

struct PairColumns;

// The order shifts are compared in (S_a, then S_b, then S_c) kept in one
// unsigned code per shift: a shift's components, less the smallest of each,
// packed into bit fields when those fit in 32 bits; else its rank among the
// distinct shifts of the list, held in a table. Comparing codes compares
// shifts either way.
class ShiftCodes {
public:
    // Codes for shifts within [low, high] per component, or, when those
    // take more than 32 bits, for the distinct shifts given (3 a shift).
    static ShiftCodes packing(const std::int32_t low[3], const std::int32_t high[3]);
    static ShiftCodes ranking(std::vector<std::array<std::int32_t, 3>> distinct);
    static bool packs(const std::int32_t low[3], const std::int32_t high[3]);

    // Bits a code takes at most, and the codes shift() can read: 0 to
    // count() - 1.
    unsigned bits() const { return bits_; }
    std::uint64_t count() const { return ranked_.empty() ? std::uint64_t{1} << bits_ : ranked_.size(); }

    std::uint32_t code(const std::int32_t S[3]) const {
        if (!ranked_.empty()) return rank_of(S);
        auto field = [&](int k) {
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(S[k]) - low_[k]) << shift_[k];
        };
        return static_cast<std::uint32_t>(field(0) | field(1) | field(2));
    }
    void shift(std::uint32_t code, std::int32_t S[3]) const {
        if (ranked_.empty()) {
            // Unsigned sums: a field may exceed INT32_MAX, the shift not.
            const std::uint64_t wide = code;
            S[0] = static_cast<std::int32_t>(static_cast<std::uint32_t>(low_[0]) +
                                             static_cast<std::uint32_t>(wide >> shift_[0]));
            S[1] = static_cast<std::int32_t>(static_cast<std::uint32_t>(low_[1]) +
                                             static_cast<std::uint32_t>((wide >> shift_[1]) & mask_[1]));
            S[2] = static_cast<std::int32_t>(static_cast<std::uint32_t>(low_[2]) + (code & mask_[2]));
        } else {
            for (int k = 0; k < 3; ++k) S[k] = ranked_[code][k];
        }
    }

private:
    std::uint32_t rank_of(const std::int32_t S[3]) const;

    std::int32_t low_[3] = {0, 0, 0};
    unsigned shift_[3] = {0, 0, 0};
    std::uint32_t mask_[3] = {0, 0, 0};
    unsigned bits_ = 0;
    std::vector<std::array<std::int32_t, 3>> ranked_;
};

// Where RecordOrder::write puts the records; a null column is not written.
// S and D take 3 values a record.
template <class Index>
struct OrderedColumns {
    Index* i = nullptr;
    Index* j = nullptr;
    Index* S = nullptr;
    double* distance = nullptr;
    double* D = nullptr;
};

// The records of a pair search in the order of a neighbour list's answer:
// by i, then j, then S. A half list's records are first turned so that
// i < j, or, for an atom and its own image, so that the first non-zero
// component of S is positive. Optionally each atom with finite coordinates
// is its own neighbour at S = 0 as well (distance 0).
//
// Records are spread by i into ranges of a few hundred atoms, each range
// already where its records end, so that the spreading writes to few places
// at a time; each range is then put in order within the cache of one core,
// by one 64-bit key a record (j, the place of i in the range, the code of
// S): by the digits of j and S, then stably by atom. No permutation is
// kept: the records themselves move, and write() gives the columns in their
// final types straight into the caller's memory.
class RecordOrder {
public:
    struct Options {
        bool half = false;
        bool self = false;  // adds (a, a, 0) for every atom a with finite xyz
        bool distances = true;  // keeps the search's dist2 (for d)
    };

    // Orders the search's records of n atoms (found is taken: emptied, or
    // left in no particular state on failure; its i and j must be below n).
    // xyz (3n) is read only for `self`.
    // Overflow when the list cannot be coded (2^32 distinct shifts or more).
    // `reuse`, when given, lends its memory (a caller that orders again
    // and again keeps the last order for this), so that the pages of the
    // records are not fresh ones.
    static lattix::Result<RecordOrder, Error> arrange(PairColumns& found, std::size_t n, const double* xyz,
                                                      const Options& options, RecordOrder* reuse = nullptr);

    std::size_t size() const { return keys_.size(); }
    std::size_t atoms() const { return start_.empty() ? 0 : start_.size() - 1; }
    // Records of atom a: [first(a), first(a + 1)).
    std::size_t first(std::size_t a) const { return start_[a]; }
    std::uint32_t j(std::size_t r) const { return static_cast<std::uint32_t>(keys_[r] >> 32); }
    std::uint32_t code(std::size_t r) const { return static_cast<std::uint32_t>(keys_[r]) & code_mask_; }
    const ShiftCodes& codes() const { return codes_; }

    // Writes the records: i, j, S; d = sqrt(dist2) as the search found it
    // (only when the distances were kept);
    // D = (xyz[j] - xyz[i]) + S.H with H the three rows given (9 values;
    // rows along which S is always 0 may be zero).
    void write(const OrderedColumns<std::int64_t>& out, const double* xyz, const double* H) const;
    void write(const OrderedColumns<std::int32_t>& out, const double* xyz, const double* H) const;

    // Gives back the memory of the records.
    void clear();

private:
    template <class Index>
    void write_columns(const OrderedColumns<Index>& out, const double* xyz, const double* H) const;

    // A record's key: j << 32 | place of i in its range << code bits | code.
    UnclearedVector<std::uint64_t> keys_;
    UnclearedVector<double> dist2_;
    UnclearedVector<std::size_t> start_;
    ShiftCodes codes_;
    std::uint32_t code_mask_ = 0;
};

// x[k] = sqrt(x[k]) for the count values.
void square_roots(double* x, std::size_t count);

}  // namespace nexel
