// The CUDA emulation's streams: each runs its work in order on a thread of
// its own.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "emu_core.hpp"

namespace nxemu {

// The mutex guards work, busy and stopping; changed is signalled both when work arrives and when
// an item finishes, waking the worker and any synchronize callers.
struct Stream {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> work;
    bool busy = false;
    bool stopping = false;
    Context context = nullptr;
    std::thread worker;
};

namespace {

// Process-wide: all lists live streams for synchronizeAll, held pauses every worker, and
// stickyError keeps the first failure of any stream.
struct Streams {
    std::mutex mutex;
    std::condition_variable released;
    std::set<Stream*> all;
    // Destroyed streams are kept, never freed: a handle stays unique for the
    // life of the process, so a stale one is always told from a live one,
    // and the memory stays reachable rather than leaked.
    std::vector<Stream*> retired;
    bool held = false;
    int stickyError = 0;
};

Streams& streams() {
    static Streams* s = new Streams();
    return *s;
}

void waitWhileHeld() {
    auto& s = streams();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.released.wait(lock, [&] { return !s.held; });
}

void runWork(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception&) {
        // Only std::exception failures become a launch error; the first such error stays sticky.
        setStickyError(LAUNCH_FAILED);
    }
}

void workLoop(Stream* s) {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            s->changed.wait(lock, [&] { return s->stopping || !s->work.empty(); });
            // The worker exits only when stopping and the queue is empty, so items queued before
            // the stop still run.
            if (s->work.empty()) return;
            next = std::move(s->work.front());
            s->work.pop_front();
            // busy is set before the queue lock drops, so a synchronize caller never sees an empty
            // queue and an idle stream while an item is between pop and run.
            s->busy = true;
        }
        // The item is taken and marked busy before the hold check, so while streams are held
        // synchronize keeps waiting on it.
        waitWhileHeld();
        // Work runs in the stream's context, as device work does.
        current() = s->context ? s->context : primaryContext();
        runWork(next);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->busy = false;
        }
        s->changed.notify_all();
    }
}

int sticky() {
    std::lock_guard<std::mutex> lock(streams().mutex);
    return streams().stickyError;
}

}  // namespace

void setStickyError(int code) {
    std::lock_guard<std::mutex> lock(streams().mutex);
    // The first error wins; later codes are ignored, and nothing here clears it.
    if (!streams().stickyError) streams().stickyError = code;
}

Stream* createStream(Context context) {
    auto* s = new Stream();
    s->context = context;
    s->worker = std::thread(workLoop, s);
    std::lock_guard<std::mutex> lock(streams().mutex);
    streams().all.insert(s);
    return s;
}

Context streamContext(Stream* s) { return s->context; }

bool streamExists(Stream* s) {
    std::lock_guard<std::mutex> lock(streams().mutex);
    return streams().all.count(s) != 0;
}

void destroyStream(Stream* s) {
    // The queue is drained first; once moved to retired the stream fails streamExists, and the
    // worker is then stopped and joined.
    synchronize(s);
    {
        std::lock_guard<std::mutex> lock(streams().mutex);
        streams().all.erase(s);
        streams().retired.push_back(s);
    }
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->stopping = true;
    }
    s->changed.notify_all();
    s->worker.join();
}

void enqueue(Stream* s, std::function<void()> work) {
    // A null stream runs the work inline on the caller's thread, after every live stream has
    // drained.
    if (!s) {
        synchronizeAll();
        runWork(work);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->work.push_back(std::move(work));
    }
    s->changed.notify_all();
}

int synchronize(Stream* s) {
    if (!s) return synchronizeAll();
    std::unique_lock<std::mutex> lock(s->mutex);
    s->changed.wait(lock, [&] { return s->work.empty() && !s->busy; });
    lock.unlock();
    // Returns the process-wide sticky error, not only this stream's own.
    return sticky();
}

int synchronizeAll() {
    // The set is copied under the lock so that waiting happens without it, leaving workers free to
    // take it in setStickyError.
    std::set<Stream*> all;
    {
        std::lock_guard<std::mutex> lock(streams().mutex);
        all = streams().all;
    }
    for (Stream* s : all) synchronize(s);
    return sticky();
}

void holdStreams(bool hold) {
    {
        std::lock_guard<std::mutex> lock(streams().mutex);
        streams().held = hold;
    }
    streams().released.notify_all();
}

}  // namespace nxemu
