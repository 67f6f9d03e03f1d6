// Ctrl-C during a search: the interpreter's signal handlers run while the search goes on.
#include "binding/interrupt.hpp"

#include <pthread.h>
#include <pythread.h>
#include <time.h>

#include <atomic>

namespace nexel::py {
namespace {

// Taking the lock back costs little next to a search; more often than this
// would gain a user nothing.
constexpr std::chrono::milliseconds kPollInterval{20};

// The main thread's identity as last asked, 0 for not known. Asking costs
// an import and two calls, a good part of a small search, so it is asked
// once, and again only in a forked child, whose main thread is the one that
// forked.
std::atomic<unsigned long> known_main_thread{0};

void forget_main_thread() { known_main_thread.store(0, std::memory_order_relaxed); }

// The identity of the interpreter's main thread, the only one whose signal
// handlers run; 0 when it cannot be told, which leaves the search
// uninterruptible as before.
unsigned long main_thread_ident() {
    if (const unsigned long known = known_main_thread.load(std::memory_order_relaxed)) return known;
    static const bool forgotten_on_fork = pthread_atfork(nullptr, nullptr, forget_main_thread) == 0;
    Ref threading(PyImport_ImportModule("threading"));
    Ref main = threading ? Ref(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
    Ref value = main ? Ref(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    const unsigned long ident = value ? PyLong_AsUnsignedLong(value.get()) : 0;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    // Without the fork handler a child could take its parent's main thread
    // for its own: then the identity is asked every time, as before.
    if (forgotten_on_fork) known_main_thread.store(ident, std::memory_order_relaxed);
    return ident;
}

// The monotonic clock at the resolution of the scheduler tick, plenty for an
// interval of kPollInterval: it is read from memory, while the precise clock
// can cost a quarter of a microsecond under a hypervisor, and the walk asks
// at every bin.
std::chrono::steady_clock::time_point coarse_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                                 std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace

// A search shorter than one interval never takes the lock back: a signal
// that came before it is raised by the interpreter as the call returns.
InterruptCheck::InterruptCheck()
    : caller_(std::this_thread::get_id()),
      main_thread_(PyThread_get_thread_ident() == main_thread_ident()),
      next_(coarse_now() + kPollInterval) {}

InterruptCheck::~InterruptCheck() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
}

bool InterruptCheck::requested(void* self) {
    auto* c = static_cast<InterruptCheck*>(self);
    if (!c->main_thread_ || std::this_thread::get_id() != c->caller_) return false;
    const auto now = coarse_now();
    if (now < c->next_) return false;
    c->next_ = now + kPollInterval;
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    if (raised) PyErr_Fetch(&c->type_, &c->value_, &c->traceback_);
    PyGILState_Release(state);
    return raised;
}

void InterruptCheck::raise_pending() {
    if (!type_) return;
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    throw PyErrorSet{};
}

void raise_search_error(Error error, InterruptCheck& interrupt) {
    interrupt.raise_pending();
    if (error == Error::Interrupted) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw PyErrorSet{};
    }
    raise(error == Error::PairListTooLarge ? PyExc_MemoryError : PyExc_RuntimeError, message(error));
}

}  // namespace nexel::py
