// The module's functions, as the interpreter calls them.
#pragma once

#include "binding/py.hpp"

namespace nexel::py {

// Each of these takes positional and keyword arguments, so the method table registers it with
// METH_VARARGS | METH_KEYWORDS and casts it to PyCFunction through a plain function pointer.
PyObject* knearest(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* pairs_within(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* ordered_pairs(PyObject* module, PyObject* args, PyObject* kwargs);
// Registered with METH_NOARGS, so the second argument is unused.
PyObject* gpu_available(PyObject* module, PyObject* unused);
// Registered with METH_O: n is the single positional argument.
PyObject* set_num_threads(PyObject* module, PyObject* n);
PyObject* get_num_threads(PyObject* module, PyObject* unused);
PyObject* minimum_image(PyObject* module, PyObject* args, PyObject* kwargs);
// Not in the method table: exec_module calls it inside its boundary, after the table's functions
// have been added.
void add_neighbor_list_functions(PyObject* module);
PyObject* pairs_within_batch(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* knearest_batch(PyObject* module, PyObject* args, PyObject* kwargs);

// The shown texts begin with "name(...)\n--\n\n", which gives the interpreter each function's text
// signature.
extern const char knearest_doc[];
extern const char pairs_within_doc[];
extern const char ordered_pairs_doc[];
extern const char gpu_available_doc[];
extern const char set_num_threads_doc[];
extern const char get_num_threads_doc[];
extern const char minimum_image_doc[];
extern const char pairs_within_batch_doc[];
extern const char knearest_batch_doc[];

}  // namespace nexel::py
