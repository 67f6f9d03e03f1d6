// The module _lib: its slot table, reached through PyInit__lib by the
// interpreters in use today and through the export hook PyModExport__lib by
// those that look for it, and the execution function that fills it.

#include "binding/functions.hpp"
#include "dlpack/results.hpp"
#include "nexel_version.h"

// The export hook's module-name slot. The limited API of the oldest supported
// interpreter does not define it; its value is fixed by the interpreter.
#ifndef Py_mod_name
#define Py_mod_name 6
#endif

namespace nexel::py {
namespace {

const char module_doc[] = "Neighbour searches in periodic cells; arrays in and out through DLPack.";

PyMethodDef functions[] = {
    {"knearest", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(knearest)),
     METH_VARARGS | METH_KEYWORDS, knearest_doc},
    {"pairs_within", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pairs_within)),
     METH_VARARGS | METH_KEYWORDS, pairs_within_doc},
    {"gpu_available", gpu_available, METH_NOARGS, gpu_available_doc},
    {"set_num_threads", set_num_threads, METH_O, set_num_threads_doc},
    {"get_num_threads", get_num_threads, METH_NOARGS, get_num_threads_doc},
    {"minimum_image", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(minimum_image)),
     METH_VARARGS | METH_KEYWORDS, minimum_image_doc},
    {"pairs_within_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pairs_within_batch)),
     METH_VARARGS | METH_KEYWORDS, pairs_within_batch_doc},
    {"knearest_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(knearest_batch)),
     METH_VARARGS | METH_KEYWORDS, knearest_batch_doc},
    {"ordered_pairs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ordered_pairs)),
     METH_VARARGS | METH_KEYWORDS, ordered_pairs_doc},
    {nullptr, nullptr, 0, nullptr},
};

void add_type(PyObject* module, const char* name, PyTypeObject* type) {
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        throw PyErrorSet{};
    }
}

int exec_module(PyObject* module) {
    const PyObject* done = boundary([&]() -> PyObject* {
        if (!PyModule_Check(module)) raise(PyExc_TypeError, "expected a module object");
        if (PyModule_AddFunctions(module, functions) < 0) throw PyErrorSet{};
        add_neighbor_list_functions(module);
        add_type(module, "HostDlpack", make_carrier_type());
        add_type(module, "StreamDlpack", make_stream_type());
        if (PyModule_AddStringConstant(module, "__version__", NEXEL_VERSION) < 0) throw PyErrorSet{};
        return module;
    });
    return done ? 0 : -1;
}

// The name slot comes first so that PyInit__lib can hand the interpreter the
// rest of the same table: older interpreters reject slots they do not know.
PyModuleDef_Slot slots[] = {
    {Py_mod_name, const_cast<char*>("_lib")},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_lib", module_doc, 0, nullptr, slots + 1, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace nexel::py

PyMODINIT_FUNC PyInit__lib(void) { return PyModuleDef_Init(&nexel::py::module_def); }

extern "C" __attribute__((visibility("default"))) PyModuleDef_Slot* PyModExport__lib(void) {
    return nexel::py::slots;
}
