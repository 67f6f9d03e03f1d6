// The persistent neighbour list on host arrays: a capsule around the core's
// list and the flag that keeps two threads out of it at once. The Python
// class NeighborList (nexel/persistent.py) is built on these functions.

#include <algorithm>
#include <atomic>
#include <vector>

#include "lib_args.hpp"
#include "lib_functions.hpp"
#include "lib_intake.hpp"
#include "lib_results.hpp"
#include "src/neighbor_list.hpp"

namespace nexel::py {
namespace {

// PyCapsule_GetPointer checks this name, so a capsule made elsewhere is refused as a handle.
const char kCapsule[] = "nexel.NeighborList";

// The flag is atomic because update releases the GIL while it works, so another thread can reach
// the same Held at the same time.
struct Held {
    explicit Held(NeighborList l) : list(std::move(l)) {}
    NeighborList list;
    std::atomic<bool> busy{false};
};

void drop(PyObject* capsule) {
    delete static_cast<Held*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// A non-capsule or a capsule with another name leaves a Python error set by PyCapsule_GetPointer,
// which is then thrown as PyErrorSet.
Held& held(PyObject* capsule) {
    void* p = PyCapsule_GetPointer(capsule, kCapsule);
    if (!p) throw PyErrorSet{};
    return *static_cast<Held*>(p);
}

const char new_doc[] =
    "neighbor_list_new(cutoff, skin, half, pbc_a, pbc_b, pbc_c)\n--\n\n"
    "A persistent neighbour list, as an opaque handle for nexel.NeighborList.";

// Each option is converted with its own argument name, and the three periodic flags all report as
// "pbc". A failed create becomes a ValueError with the core's text.
PyObject* list_new(PyObject*, PyObject* args) {
    return boundary([&] {
        PyObject *cutoff, *skin, *half, *pa, *pb, *pc;
        if (!PyArg_ParseTuple(args, "OOOOOO:neighbor_list_new", &cutoff, &skin, &half, &pa, &pb, &pc))
            throw PyErrorSet{};
        NeighborList::Options options;
        options.cutoff = to_double(cutoff, "cutoff");
        options.skin = to_double(skin, "skin");
        options.half = to_flag(half, "half");
        options.periodic = {to_flag(pa, "pbc"), to_flag(pb, "pbc"), to_flag(pc, "pbc")};
        auto made = NeighborList::create(options);
        if (!made) raise_value(made.error().text);
        auto* h = new Held(std::move(*made));
        PyObject* capsule = PyCapsule_New(h, kCapsule, drop);
        // If the capsule cannot be made, nobody owns h yet, so it is deleted here.
        if (!capsule) {
            delete h;
            throw PyErrorSet{};
        }
        return capsule;
    });
}

const char update_doc[] =
    "neighbor_list_update(handle, xyz, cell)\n--\n\n"
    "Brings the list to float64 positions (n, 3) in a float64 (3, 3) cell; True when it searched.";

PyObject* list_update(PyObject*, PyObject* args) {
    return boundary([&]() -> PyObject* {
        PyObject *handle, *xyz, *cell;
        if (!PyArg_ParseTuple(args, "OOO:neighbor_list_update", &handle, &xyz, &cell)) throw PyErrorSet{};
        Held& h = held(handle);
        const HostF64 box = take_f64(cell);
        // The cell must be exactly nine values. They go into a zeroed 12-value record, so the
        // origin is always 0.
        if (box.data.size() != 9) raise_value("cell must be 9 values: the lattice rows");
        double record[12] = {};
        std::copy(box.data.begin(), box.data.end(), record);
        HostF64 host = take_f64(xyz);
        if (host.data.size() % 3 != 0) raise_value("positions must have shape (n, 3)");
        // For example, 30 values give n = 10 points. Any count that is not a multiple of 3 has
        // already been refused.
        const std::size_t n = host.data.size() / 3;
        // The busy flag is claimed only after every argument has converted. A second caller, from
        // any thread, gets RuntimeError instead of waiting.
        ListUse use(h.busy);
        if (!use.held()) raise(PyExc_RuntimeError, kListInUse);
        auto done = [&] {
            ReleasedLock unlocked;
            // The GIL is released only around the update, while busy keeps other callers out. The
            // boolean result reports whether a search ran.
            return h.list.update(host.data.data(), n, record);
        }();
        if (!done) raise_value(done.error().text);
        return check(PyBool_FromLong(*done ? 1 : 0)).release();
    });
}

const char read_doc[] =
    "neighbor_list_read(handle)\n--\n\n"
    "The list's records as DLPack tensors (i, j, S, dist2, D).";

PyObject* list_read(PyObject*, PyObject* args) {
    return boundary([&]() -> PyObject* {
        PyObject* handle;
        if (!PyArg_ParseTuple(args, "O:neighbor_list_read", &handle)) throw PyErrorSet{};
        Held& h = held(handle);
        // The flag is also held while the columns are read, so an update cannot change the list
        // during the export.
        ListUse use(h.busy);
        if (!use.held()) raise(PyExc_RuntimeError, kListInUse);
        const NeighborList& l = h.list;
        const auto count = static_cast<int64_t>(l.size());
        using Int32s = HostArray<int32_t, UnclearedAllocator<int32_t>>;
        using Doubles = HostArray<double, UnclearedAllocator<double>>;
        // Each column is exported with its own shape: i, j and dist2 as (count,), and S and D as
        // (count, 3).
        Ref i = to_host_dlpack(Int32s{l.i(), {count}});
        Ref j = to_host_dlpack(Int32s{l.j(), {count}});
        Ref S = to_host_dlpack(Int32s{l.S(), {count, 3}});
        Ref d2 = to_host_dlpack(Doubles{l.dist2(), {count}});
        Ref D = to_host_dlpack(Doubles{l.D(), {count, 3}});
        return check(PyTuple_Pack(5, i.get(), j.get(), S.get(), d2.get(), D.get())).release();
    });
}

// PyModule_AddFunctions needs the all-null entry at the end to stop.
PyMethodDef functions[] = {
    {"neighbor_list_new", list_new, METH_VARARGS, new_doc},
    {"neighbor_list_update", list_update, METH_VARARGS, update_doc},
    {"neighbor_list_read", list_read, METH_VARARGS, read_doc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_neighbor_list_functions(PyObject* module) {
    if (PyModule_AddFunctions(module, functions) < 0) throw PyErrorSet{};
}

}  // namespace nexel::py
