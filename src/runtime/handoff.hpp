// The thread pool's hand-offs named to ThreadSanitizer, so that a race it
// reports is a real one.
#pragma once

#include <utility>

// The pool's hand-offs (a task passed to a worker, a finished task seen by
// the thread that waits for it) synchronise inside oneTBB's shared library,
// which ThreadSanitizer does not instrument: without word of them it takes
// every write a task makes and the caller later reads for a race. Under
// ThreadSanitizer these calls name each hand-off; in any other build they
// are empty.

#if defined(__SANITIZE_THREAD__)
#define NEXEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NEXEL_THREAD_SANITIZER 1
#endif
#endif

#ifdef NEXEL_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace nexel::parallel {

// Everything the calling thread wrote before handing over...
inline void hand_over(void* token) {
#ifdef NEXEL_THREAD_SANITIZER
    __tsan_release(token);
#else
    (void)token;
#endif
}

// ...is visible to the thread that takes over, and the other way round.
inline void take_over(void* token) {
#ifdef NEXEL_THREAD_SANITIZER
    __tsan_acquire(token);
#else
    (void)token;
#endif
}

// Runs fn on whatever thread, as one hand-off each way.
template <class Fn>
decltype(auto) handed(void* token, Fn&& fn) {
    take_over(token);
    struct Back {
        void* token;
        ~Back() { hand_over(token); }
    } back{token};
    return std::forward<Fn>(fn)();
}

}  // namespace nexel::parallel
