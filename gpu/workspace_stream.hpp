// The stream a device workspace queues its work on, tied to the device it
// was made on.
#pragma once

#include <cstddef>
#include <utility>

namespace nexel::gpu {

// The stream of a device workspace and the device it lives on: the device
// current when the stream was made, on first use. Every search of the
// workspace runs on that device, whatever device the caller has current.
class WorkspaceStream {
public:
    WorkspaceStream() = default;
    WorkspaceStream(const WorkspaceStream&) = delete;
    WorkspaceStream& operator=(const WorkspaceStream&) = delete;

    // The cudaStream_t, made on the current device on first use.
    void* ensure();
    void* get() const { return stream_; }
    // -1 until the stream is made.
    int device() const { return device_; }

    // Queues a copy of `bytes` (nothing for none) of a cudaMemcpyKind on the
    // stream, made already; host memory must outlive it. Throws Error
    // "<tag>: <runtime text>".
    void copy(void* dst, const void* src, std::size_t bytes, int kind, const char* tag) const;
    // Waits for everything queued. Throws Error "stream wait: <runtime text>".
    void wait() const;

    // For the owner's destructor: on the stream's device, waits for the
    // stream, destroys it, then runs release (the buffers' release), and
    // makes the caller's device current again. Nothing when no stream was
    // made or the runtime is gone; never throws.
    template <class Release>
    void close(Release&& release) noexcept {
        if (!begin_close()) return;
        std::forward<Release>(release)();
        end_close();
    }

private:
    bool begin_close() noexcept;
    void end_close() noexcept;

    void* stream_ = nullptr;
    int device_ = -1;
    int previous_ = -1;
    bool switched_ = false;
};

}  // namespace nexel::gpu
