// The pair list as the library hands it out: four columns of 28 bytes a
// record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lattix/cell.hpp"
#include "lattix/result.hpp"
#include "core/error.hpp"
#include "pairs/search.hpp"
#include "runtime/uncleared_vector.hpp"

namespace nexel {

// A pair list as four columns, record k being i[k], j[k], S[3k .. 3k + 3)
// and dist2[k]: 28 bytes a record instead of a Pair's 40. i and j hold the
// low 32 bits of the atom indices as int32, exact below 2^31 atoms.
// Growing leaves new records unset, as for a list of Pair.
struct PairColumns {
    UnclearedVector<std::int32_t> i, j, S;
    UnclearedVector<double> dist2;

    std::size_t size() const { return dist2.size(); }
    void reserve(std::size_t count) {
        i.reserve(count);
        j.reserve(count);
        S.reserve(3 * count);
        dist2.reserve(count);
    }
    void resize(std::size_t count) {
        i.resize(count);
        j.resize(count);
        S.resize(3 * count);
        dist2.resize(count);
    }
    void push_back(const Pair& p) {
        i.push_back(low_bits(p.i));
        j.push_back(low_bits(p.j));
        S.insert(S.end(), p.S, p.S + 3);
        dist2.push_back(p.dist2);
    }

    static std::int32_t low_bits(std::uint64_t index) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(index));
    }
};

// Gives the system the pages of reserved room past the records, which a
// list keeps as capacity when it leaves the library.
template <class V>
void release_unused(V& v) {
    using T = typename V::value_type;
    pool_release_tail(v.data(), v.size() * sizeof(T), v.capacity() * sizeof(T));
}
inline void release_unused(PairColumns& out) {
    release_unused(out.i);
    release_unused(out.j);
    release_unused(out.S);
    release_unused(out.dist2);
}

inline void put_record(PairColumns& out, std::size_t k, const Pair& p) {
    out.i[k] = PairColumns::low_bits(p.i);
    out.j[k] = PairColumns::low_bits(p.j);
    std::copy(p.S, p.S + 3, out.S.begin() + static_cast<std::ptrdiff_t>(3 * k));
    out.dist2[k] = p.dist2;
}

// Room for records in the columns' layout that the list does not own (a C
// caller's buffers): record k goes to i[k], j[k], S[3k .. 3k + 3), dist2[k].
struct PairColumnSlots {
    std::int32_t* i;
    std::int32_t* j;
    std::int32_t* S;
    double* dist2;
};

// A caller's columns offered to a search, which may write its records
// there directly instead of returning them.
struct CallerColumns {
    PairColumnSlots slots;
    std::size_t capacity;
    enum class Outcome {
        Returned,  // the records are in the returned columns; slots untouched
        Placed,    // the count records are in slots; the returned columns are empty
        TooShort,  // count is above capacity; nothing written, nothing returned
    } outcome = Outcome::Returned;
    std::uint64_t count = 0;
};

namespace column_detail {
template <class V>
void copy_at(const V& source, V& out, std::size_t width, std::size_t at) {
    std::copy(source.begin(), source.end(), out.begin() + static_cast<std::ptrdiff_t>(width * at));
}
}  // namespace column_detail

// All records of source written over out's records from `at` on.
inline void copy_records(const PairColumns& source, PairColumns& out, std::size_t at) {
    column_detail::copy_at(source.i, out.i, 1, at);
    column_detail::copy_at(source.j, out.j, 1, at);
    column_detail::copy_at(source.S, out.S, 3, at);
    column_detail::copy_at(source.dist2, out.dist2, 1, at);
}

// pairs_within with the same arguments, its records in columns (so its size
// limit counts 28 bytes a record); Overflow (after the cutoff and count
// checks) from 2^31 atoms on, whose indices the columns cannot hold.
lattix::Result<PairColumns, Error> pairs_within_columns(const double* positions, std::size_t n,
                                                        const lattix::Cell& cell,
                                                        std::optional<std::span<const std::uint8_t>> mask,
                                                        double cutoff, double cell_hint, bool hint_given,
                                                        bool half, PairListNeed* need = nullptr);

// pairs_within with options, its records in columns. With `into`, the
// records may go straight into the caller's columns (into->outcome says
// where they went): they do when every axis is periodic, S is that of the
// wrapped positions and the search needs no rewrite of its records.
lattix::Result<PairColumns, Error> pairs_within_columns(const double* positions, std::size_t n, const Cell& cell,
                                                        double cutoff, const SearchOptions& options,
                                                        PairListNeed* need = nullptr,
                                                        CallerColumns* into = nullptr);

}  // namespace nexel
