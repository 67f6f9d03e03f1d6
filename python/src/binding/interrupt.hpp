// Ctrl-C during a search. The interpreter runs its signal handlers only on
// the main thread and only with the interpreter lock, which a search has
// released: the check below takes the lock back now and then, on the thread
// that called the search, runs the handlers, and keeps what they raised
// (KeyboardInterrupt) for when the search has stopped.
#pragma once

#include <chrono>
#include <thread>

#include "binding/py.hpp"
#include "runtime/parallel.hpp"

namespace nexel::py {

class InterruptCheck {
public:
    // With the interpreter lock held, on the thread that runs the search.
    InterruptCheck();
    InterruptCheck(const InterruptCheck&) = delete;
    InterruptCheck& operator=(const InterruptCheck&) = delete;
    ~InterruptCheck();

    // For parallel::stoppable while the lock is released.
    parallel::StopCheck check() { return {&requested, this}; }
    // With the lock held again: raises what a signal handler raised, if any.
    void raise_pending();

private:
    static bool requested(void* self);

    std::thread::id caller_;
    bool main_thread_;
    std::chrono::steady_clock::time_point next_{};
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// A host search's error as its exception: what the signal handler raised
// (KeyboardInterrupt) for a stopped search, RuntimeError otherwise.
[[noreturn]] void raise_search_error(Error error, InterruptCheck& interrupt);

}  // namespace nexel::py
