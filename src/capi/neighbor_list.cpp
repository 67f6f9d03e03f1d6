// The persistent neighbour list's C handle and entries.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <optional>

#include "nexel.h"
#include "capi/args.hpp"
#include "capi/guard.hpp"
#include "persistent/neighbor_list.hpp"

// The C handle: the list and the flag that keeps two threads from using it
// at once.
struct nx_neighbor_list {
    // The handle takes the list over by move.
    explicit nx_neighbor_list(nexel::NeighborList l) : list(std::move(l)) {}
    nexel::NeighborList list;
    // Starts clear. Each entry that touches the list takes it through ListUse for the length of
    // the call.
    std::atomic<bool> busy{false};
};

namespace {

using nexel::capi::set_error;

// Reports that another call holds the list, with status 1.
int32_t in_use() { return set_error(nexel::kListInUse), 1; }

}  // namespace

// Returns null on any failure, with the reason in the thread's slot. guarded's status is dropped
// because made stays null unless the handle was built.
extern "C" NX_API nx_neighbor_list* nx_neighbor_list_new(double cutoff, double skin, int half,
                                                        const int32_t pbc[3]) {
    nx_neighbor_list* made = nullptr;
    nexel::capi::guarded([&]() -> int32_t {
        nexel::NeighborList::Options options;
        options.cutoff = cutoff;
        options.skin = skin;
        options.half = half != 0;
        options.periodic = nexel::capi::read_pbc(pbc);
        auto list = nexel::NeighborList::create(options);
        if (!list) return set_error(list.error().text), 1;
        // made is set only after create succeeded; a throw during the new also leaves it null.
        made = new nx_neighbor_list(std::move(*list));
        nexel::capi::clear_error();
        return 0;
    });
    return made;
}

// Deleting a null handle does nothing. The caller must not free a handle another thread is still
// using, since this entry does not take busy.
extern "C" NX_API void nx_neighbor_list_free(nx_neighbor_list* list) { delete list; }

extern "C" NX_API int32_t nx_neighbor_list_update(nx_neighbor_list* list, const double* xyz, size_t n,
                                                  const double* cell, int* rebuilt) {
    return nexel::capi::guarded([&]() -> int32_t {
        if (!list || !cell || (n > 0 && !xyz)) return set_error("null pointer"), 1;
        // Another call on the same handle is refused at once rather than waited for.
        nexel::ListUse use(list->busy);
        if (!use.held()) return in_use();
        auto done = list->list.update(xyz, n, cell);
        if (!done) return set_error(done.error().text), 1;
        // rebuilt is optional; it receives 1 when the update rebuilt the list, 0 otherwise.
        if (rebuilt) *rebuilt = *done ? 1 : 0;
        nexel::capi::clear_error();
        return 0;
    });
}

// Holds busy while reading the size, so the size cannot change under an update running at the same
// time.
extern "C" NX_API int32_t nx_neighbor_list_size(nx_neighbor_list* list, size_t* out_n) {
    return nexel::capi::guarded([&]() -> int32_t {
        if (!list || !out_n) return set_error("null pointer"), 1;
        nexel::ListUse use(list->busy);
        if (!use.held()) return in_use();
        *out_n = list->list.size();
        nexel::capi::clear_error();
        return 0;
    });
}

// Refuses a capacity below the list's size. Otherwise it hands each column pointer, null or not,
// to write.
extern "C" NX_API int32_t nx_neighbor_list_read(nx_neighbor_list* list, int32_t* out_i, int32_t* out_j,
                                                int32_t* out_S, double* out_d2, double* out_D,
                                                size_t capacity) {
    return nexel::capi::guarded([&]() -> int32_t {
        if (!list) return set_error("null pointer"), 1;
        nexel::ListUse use(list->busy);
        if (!use.held()) return in_use();
        const nexel::NeighborList& l = list->list;
        if (capacity < l.size()) return set_error("buffer is shorter than the neighbour list"), 1;
        nexel::NeighborList::Columns<int32_t> out;
        out.i = out_i;
        out.j = out_j;
        out.S = out_S;
        out.dist2 = out_d2;
        out.D = out_D;
        l.write(out);
        nexel::capi::clear_error();
        return 0;
    });
}
