// Where the records of one cutoff pair search go (counted only, collected into
// columns of their own, placed in a caller's columns, or held in a thread's
// workspace), each destination walking the plan its own way behind one
// interface.
#pragma once

#include <cstdint>

#include "lattix/result.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "pairs/columns.hpp"
#include "pairs/list_size.hpp"
#include "pairs/plan.hpp"
#include "pairs/walk.hpp"
#include "pairs/search_room.hpp"

namespace nexel {

// Every sink offers:
//   Records     what the search returns: a count, or columns;
//   kForm       the bytes a record takes (0: none is kept, so no size limit
//               applies) and the atoms its indices can name: the search keeps
//               atoms in 32 bits, and the columns' int32 wraps from 2^31;
//   kKeepsRoom  whether returned columns keep their whole reservation for
//               the caller to reuse, instead of giving its unused pages back;
//   take        the plan walked into the sink, or PairListTooLarge (need,
//               when given, says how much the list would at least take) once
//               the walk shows the list past the plan's limit.
// Columns come back with the shifts of the basis the plan binned; the search
// rewrites them into the caller's rows.

// The length of the list, with nothing stored.
struct CountRecords {
    using Records = std::uint64_t;
    static constexpr RecordForm kForm{0, std::uint64_t{1} << 32};
    static constexpr bool kKeepsRoom = false;
    lattix::Result<Records, Error> take(PairPlan& plan, const Walk& walk, PairListNeed* need) const;
};

// The list in columns of its own.
struct CollectColumns {
    using Records = PairColumns;
    static constexpr RecordForm kForm{kRecordBytes, std::uint64_t{1} << 31};
    static constexpr bool kKeepsRoom = false;
    lattix::Result<Records, Error> take(PairPlan& plan, const Walk& walk, PairListNeed* need) const;
};

// The list written straight into a caller's columns when it can be (its
// records final, every block for the vector kernels); else collected, as
// `into.outcome` then says. Only for a search whose shifts need no rewrite
// after it: the caller's columns take only final records.
struct PlaceInCallerColumns {
    CallerColumns& into;

    using Records = PairColumns;
    static constexpr RecordForm kForm = CollectColumns::kForm;
    static constexpr bool kKeepsRoom = false;
    lattix::Result<Records, Error> take(PairPlan& plan, const Walk& walk, PairListNeed* need) const;
};

// The list of a walk on the calling thread only, made in the workspace's room
// or, when workspace.may_hold allows and the search can, left there as the
// walk's candidates (workspace.held is then set and the returned columns are
// empty).
struct HoldInWorkspace {
    PairSearchRoom& workspace;

    using Records = PairColumns;
    static constexpr RecordForm kForm = CollectColumns::kForm;
    static constexpr bool kKeepsRoom = true;
    lattix::Result<Records, Error> take(PairPlan& plan, const Walk& walk, PairListNeed* need) const;
};

}  // namespace nexel
