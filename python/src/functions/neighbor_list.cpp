// The persistent neighbour list on host arrays: a capsule around the core's
// list and the flag that keeps two threads out of it at once. The Python
// class NeighborList (nexel/persistent.py) is built on these functions.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "binding/args.hpp"
#include "binding/functions.hpp"
#include "dlpack/intake.hpp"
#include "dlpack/results.hpp"
#include "runtime/buffer_pool.hpp"
#include "persistent/neighbor_list.hpp"

namespace nexel::py {
namespace {

const char kCapsule[] = "nexel.NeighborList";

// Columns the list writes into and that leave as the results themselves.
// Their room is not the library's pool's: taken from it, the first answer's
// columns would be cut from the room the search's records had just given
// back, and the next search would fault all of its records in afresh.
using Indices = HeapUnclearedVector<int64_t>;
using Reals = HeapUnclearedVector<double>;

// Room for the columns of one answer, kept with the list: a step's arrays
// come back here when the caller lets them go, and a later read writes into
// them, so that a step neither copies nor has the kernel clear fresh pages.
// Shared with the exported arrays, which may outlive the list; locked, as
// their deleters may run on any thread.
struct Spares {
    static constexpr std::size_t kIndexColumns = 3;  // i, j, S
    static constexpr std::size_t kRealColumns = 2;   // d, D
    Spares() {
        indices.reserve(kIndexColumns);
        reals.reserve(kRealColumns);
    }
    std::mutex lock;
    std::vector<Indices> indices;
    std::vector<Reals> reals;

    std::vector<Indices>& of(const Indices*) { return indices; }
    std::vector<Reals>& of(const Reals*) { return reals; }
    static std::size_t most(const Indices*) { return kIndexColumns; }
    static std::size_t most(const Reals*) { return kRealColumns; }
};

// Fraction of a fresh column's length it is given on top (1/32).
constexpr std::size_t kColumnSlack = 32;

// A column of count values: the smallest spare that holds them, else new.
template <class V>
V take_column(Spares& spares, std::size_t count) {
    V column;
    {
        std::lock_guard<std::mutex> hold(spares.lock);
        auto& kept = spares.of(static_cast<const V*>(nullptr));
        auto best = kept.end();
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (it->capacity() >= count && (best == kept.end() || it->capacity() < best->capacity())) best = it;
        if (best != kept.end()) {
            column = std::move(*best);
            kept.erase(best);
        }
    }
    // Fresh room with some to spare: the answer's length drifts from step
    // to step, and a spare that still holds the next one is reused in place.
    if (column.capacity() < count) {
        column.reserve(count + count / kColumnSlack);
        // Large columns in huge pages, as the pool gives them: a step writes
        // them end to end.
        advise_huge_pages(column.data(), column.capacity() * sizeof(typename V::value_type));
    }
    column.resize(count);
    return column;
}

template <class V>
void give_column(Spares& spares, V&& column) noexcept {
    std::lock_guard<std::mutex> hold(spares.lock);
    auto& kept = spares.of(static_cast<const V*>(nullptr));
    if (kept.size() < Spares::most(static_cast<const V*>(nullptr))) kept.push_back(std::move(column));
}

template <class V>
struct ColumnExport {
    DLManagedTensorVersioned tensor{};
    V data;
    std::vector<int64_t> shape, strides;
    std::shared_ptr<Spares> home;
};

template <class V>
void column_deleter(DLManagedTensorVersioned* self) {
    auto* ctx = static_cast<ColumnExport<V>*>(self->manager_ctx);
    give_column(*ctx->home, std::move(ctx->data));
    delete ctx;
}

// The DLPack export of a column, which goes back to the spares when freed.
template <class V>
Ref export_column(V&& data, std::vector<int64_t> shape, std::shared_ptr<Spares> home) {
    using T = typename V::value_type;
    auto* ctx = new ColumnExport<V>;
    ctx->strides = c_strides(shape);
    ctx->shape = std::move(shape);
    ctx->data = std::move(data);
    ctx->home = std::move(home);
    DLManagedTensorVersioned& m = ctx->tensor;
    m.version = kExportVersion;
    m.manager_ctx = ctx;
    m.deleter = column_deleter<V>;
    m.flags = DLPACK_FLAG_BITMASK_IS_COPIED;
    m.dl_tensor.data = ctx->data.empty() ? nullptr : ctx->data.data();
    m.dl_tensor.device = {kDLCPU, 0};
    m.dl_tensor.ndim = static_cast<int32_t>(ctx->shape.size());
    m.dl_tensor.dtype = std::is_floating_point_v<T> ? DLDataType{kDLFloat, 64, 1} : DLDataType{kDLInt, 64, 1};
    m.dl_tensor.shape = ctx->shape.data();
    m.dl_tensor.strides = ctx->strides.data();
    m.dl_tensor.byte_offset = 0;
    return to_stream_dlpack(&m);
}

struct Held {
    explicit Held(NeighborList l) : list(std::move(l)) {}
    NeighborList list;
    std::atomic<bool> busy{false};
    std::shared_ptr<Spares> spares = std::make_shared<Spares>();
};

void drop(PyObject* capsule) {
    delete static_cast<Held*>(PyCapsule_GetPointer(capsule, kCapsule));
}

Held& held(PyObject* capsule) {
    void* p = PyCapsule_GetPointer(capsule, kCapsule);
    if (!p) throw PyErrorSet{};
    return *static_cast<Held*>(p);
}

const char new_doc[] =
    "neighbor_list_new(cutoff, skin, half, pbc_a, pbc_b, pbc_c)\n--\n\n"
    "A persistent neighbour list, as an opaque handle for nexel.NeighborList.";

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

// The positions as the caller's own float64 (n, 3) host array, read in
// place: the list keeps its own copy of them.
struct PositionsView {
    Ref capsule;
    const double* xyz = nullptr;
    std::size_t n = 0;
};

PositionsView view_positions(PyObject* xyz) {
    PositionsView view;
    view.capsule = capsule_of(xyz);
    const DLTensor& t = tensor_of(view.capsule.get());
    if (t.dtype.code != kDLFloat || t.dtype.bits != 64 || t.dtype.lanes != 1)
        raise_value("positions must be float64");
    if (t.device.device_type != kDLCPU) raise_value("positions must be on the host");
    if (t.ndim != 2 || t.shape[1] != 3) raise_value("positions must have shape (n, 3)");
    require_c_contiguous(t.strides, t.shape, t.ndim);
    view.n = static_cast<std::size_t>(t.shape[0]);
    if (view.n > 0) view.xyz = reinterpret_cast<const double*>(static_cast<const char*>(t.data) + t.byte_offset);
    return view;
}

PyObject* list_update(PyObject*, PyObject* args) {
    return boundary([&]() -> PyObject* {
        PyObject *handle, *xyz, *cell;
        if (!PyArg_ParseTuple(args, "OOO:neighbor_list_update", &handle, &xyz, &cell)) throw PyErrorSet{};
        Held& h = held(handle);
        const HostF64 box = take_f64(cell);
        if (box.size() != 9) raise_value("cell must be 9 values: the lattice rows");
        double record[12] = {};
        std::copy(box.data(), box.data() + box.size(), record);
        const PositionsView positions = view_positions(xyz);
        ListUse use(h.busy);
        if (!use.held()) raise(PyExc_RuntimeError, kListInUse);
        auto done = [&] {
            ReleasedLock unlocked;
            return h.list.update(positions.xyz, positions.n, record);
        }();
        if (!done) raise_value(done.error().text);
        return check(PyBool_FromLong(*done ? 1 : 0)).release();
    });
}

const char read_doc[] =
    "neighbor_list_read(handle, quantities)\n--\n\n"
    "The list's records, one DLPack tensor per letter of quantities: i, j (int64), S (int64, (m, 3)),\n"
    "d (float64), D (float64, (m, 3)); each letter at most once.";

PyObject* list_read(PyObject*, PyObject* args) {
    return boundary([&]() -> PyObject* {
        PyObject* handle;
        const char* letters;
        if (!PyArg_ParseTuple(args, "Os:neighbor_list_read", &handle, &letters)) throw PyErrorSet{};
        const std::string quantities(letters);
        bool seen[128] = {};
        for (char letter : quantities) {
            if (std::string("ijSdD").find(letter) == std::string::npos || seen[static_cast<unsigned char>(letter)])
                raise_value("quantities must be distinct letters from i, j, S, d, D");
            seen[static_cast<unsigned char>(letter)] = true;
        }
        if (quantities.empty()) raise_value("quantities must be distinct letters from i, j, S, d, D");
        Held& h = held(handle);
        ListUse use(h.busy);
        if (!use.held()) raise(PyExc_RuntimeError, kListInUse);
        const NeighborList& l = h.list;
        const std::size_t m = l.size();
        const auto count = static_cast<int64_t>(m);
        auto wants = [&](char letter) { return quantities.find(letter) != std::string::npos; };
        Indices i, j, S;
        Reals d, D;
        NeighborList::Columns<int64_t> out;
        Spares& spares = *h.spares;
        if (wants('i')) i = take_column<Indices>(spares, m), out.i = i.data();
        if (wants('j')) j = take_column<Indices>(spares, m), out.j = j.data();
        if (wants('S')) S = take_column<Indices>(spares, 3 * m), out.S = S.data();
        if (wants('d')) d = take_column<Reals>(spares, m), out.distance = d.data();
        if (wants('D')) D = take_column<Reals>(spares, 3 * m), out.D = D.data();
        {
            ReleasedLock unlocked;
            l.write(out);
        }
        Ref columns = check(PyTuple_New(static_cast<Py_ssize_t>(quantities.size())));
        for (std::size_t k = 0; k < quantities.size(); ++k) {
            Ref column;
            switch (quantities[k]) {
            case 'i': column = export_column(std::move(i), {count}, h.spares); break;
            case 'j': column = export_column(std::move(j), {count}, h.spares); break;
            case 'S': column = export_column(std::move(S), {count, 3}, h.spares); break;
            case 'd': column = export_column(std::move(d), {count}, h.spares); break;
            default: column = export_column(std::move(D), {count, 3}, h.spares); break;
            }
            if (PyTuple_SetItem(columns.get(), static_cast<Py_ssize_t>(k), column.release()) < 0) throw PyErrorSet{};
        }
        return columns.release();
    });
}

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
