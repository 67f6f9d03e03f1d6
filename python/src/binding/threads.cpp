// set_num_threads / get_num_threads: the process-wide limit on the threads
// every search may use.

#include "binding/args.hpp"
#include "binding/functions.hpp"
#include "runtime/parallel.hpp"

namespace nexel::py {

const char set_num_threads_doc[] =
    "set_num_threads(n)\n--\n\n"
    "Limits every later search in this process to n threads (n >= 1); n = 0 returns to the\n"
    "default, the cores the process may run on. Results do not depend on the thread count.";

const char get_num_threads_doc[] =
    "get_num_threads()\n--\n\n"
    "The number of threads a search may use: the limit set, else the cores the process may run on.";

// bool is refused before the int check because bool is a subclass of int; set_num_threads(True)
// would otherwise mean one thread.
PyObject* set_num_threads(PyObject*, PyObject* arg) {
    return boundary([&] {
        if (PyBool_Check(arg) || !PyLong_Check(arg)) raise(PyExc_TypeError, "n must be an int");
        // On overflow PyLong_AsLong gives -1 with an error set. A real -1 leaves no error and is
        // refused by the range check.
        const long n = PyLong_AsLong(arg);
        if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
        // The cap of 1 << 20 keeps n within int for the cast below. 0 passes through, which the
        // docstring describes as a return to the default.
        if (n < 0 || n > (1L << 20)) raise_value("n must be 0 (the default) or a positive thread count, got " + std::to_string(n));
        parallel::set_thread_limit(static_cast<int>(n));
        Py_RETURN_NONE;
    });
}

PyObject* get_num_threads(PyObject*, PyObject*) {
    // If PyLong_FromLong fails, check throws PyErrorSet; otherwise release hands the new reference
    // to the interpreter.
    return boundary([&] { return check(PyLong_FromLong(parallel::thread_limit())).release(); });
}

}  // namespace nexel::py
