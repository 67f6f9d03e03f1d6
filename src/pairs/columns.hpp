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

// One record of a pair list as a value: atom j seen from atom i in the image
// shifted by S lattice rows; dist2 = |p_j + S.H - p_i|^2 of the wrapped
// positions.
struct Pair {
    std::uint64_t i;
    std::uint64_t j;
    double dist2;
    std::int32_t S[3];

    Pair() noexcept {}
    Pair(std::uint64_t i, std::uint64_t j, double dist2, std::int32_t Sa, std::int32_t Sb,
         std::int32_t Sc) noexcept
        : i(i), j(j), dist2(dist2), S{Sa, Sb, Sc} {}
};

// A pair list as four columns, record k being i[k], j[k], S[3k .. 3k + 3)
// and dist2[k]: 28 bytes a record. i and j hold the low 32 bits of the atom
// indices as int32, exact below 2^31 atoms. Growing leaves new records unset,
// so that sizing a large list before filling it in parallel does not first
// clear it on one thread.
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

// Every atom image strictly within `cutoff` of each selected atom, as a full
// list (both directions) or a half list (one record per pair), options.half
// saying which, in a cell record (rows a, b, c, origin) that is periodic
// along the rows options.pbc selects. Rows of non-periodic axes are not used
// by the search and may be zero; for S of wrapped positions they are
// completed as ASE does (zero rows become unit vectors normal to the given
// rows, an all-zero cell the identity). S follows options.shifts.
// A list whose records would take more than pair_list_byte_limit() bytes is
// refused with PairListTooLarge (need, when given, says how much it would at
// least take) before it is built: at once when a bound from the cell, the
// cutoff and the atom count already passes the limit, else after a counting
// walk that stores nothing, which runs only when the candidates of the mesh
// could pass it. Errors beside it include BadCell when the periodic rows are
// singular (or, for wrapped shifts, the completed cell is) and Overflow
// (after the cutoff, count, mask and cell checks) from 2^31 atoms on, whose
// indices the columns cannot hold.
// With `into`, the records may go straight into the caller's columns
// (into->outcome says where they went): they do when every axis is
// periodic, S is that of the wrapped positions and the search needs no
// rewrite of its records.
lattix::Result<PairColumns, Error> pairs_within_columns(const double* positions, std::size_t n, const CellRecord& cell,
                                                        double cutoff, const SearchOptions& options,
                                                        PairListNeed* need = nullptr,
                                                        CallerColumns* into = nullptr);

}  // namespace nexel
