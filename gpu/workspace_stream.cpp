// Making, using and closing a device workspace's stream.

#include "gpu/workspace_stream.hpp"

#include "gpu/dev_ptr.hpp"
#include "gpu/device_scope.hpp"
#include "gpu/gpuload/gpuload.hpp"

namespace nexel::gpu {

using gpuload::CUDART;

void* WorkspaceStream::ensure() {
    // The stream is made lazily on whichever device is current at the first call. device_ is set
    // only after creation succeeds, so a failure leaves it at -1.
    if (!stream_) {
        const int current = currentDevice();
        gpuload::cudaStream_t created = nullptr;
        checkCuda(CUDART::instance().cudaStreamCreate(&created), "stream");
        stream_ = created;
        device_ = current;
    }
    return stream_;
}

void WorkspaceStream::copy(void* dst, const void* src, std::size_t bytes, int kind, const char* tag) const {
    // Zero bytes returns before any runtime call.
    if (bytes == 0) return;
    checkCuda(CUDART::instance().cudaMemcpyAsync(dst, src, bytes, static_cast<gpuload::cudaMemcpyKind>(kind),
                                                 static_cast<gpuload::cudaStream_t>(stream_)),
              tag);
}

void WorkspaceStream::wait() const {
    checkCuda(CUDART::instance().cudaStreamSynchronize(static_cast<gpuload::cudaStream_t>(stream_)), "stream wait");
}

bool WorkspaceStream::begin_close() noexcept {
    if (!stream_) return false;
    auto& rt = CUDART::instance();
    // With no runtime handle nothing is destroyed and false is returned, so close skips release.
    if (!rt.handle) return false;
    // The stream and buffers are given back on their own device.
    previous_ = -1;
    // The device is switched only when the current device is read, differs from the stream's, and
    // the switch succeeds. switched_ tells end_close to restore previous_.
    switched_ = rt.cudaGetDevice(&previous_) == 0 && previous_ != device_ && rt.cudaSetDevice(device_) == 0;
    // Return codes are ignored because this path is noexcept.
    rt.cudaStreamSynchronize(static_cast<gpuload::cudaStream_t>(stream_));
    rt.cudaStreamDestroy(static_cast<gpuload::cudaStream_t>(stream_));
    stream_ = nullptr;
    return true;
}

void WorkspaceStream::end_close() noexcept {
    // switched_ is cleared so a later close does not restore the device again.
    if (switched_) CUDART::instance().cudaSetDevice(previous_);
    switched_ = false;
}

}  // namespace nexel::gpu
