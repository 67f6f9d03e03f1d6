// A device search leaves the caller's current CUDA device as it found it.
#pragma once

namespace nexel::gpu {

// The calling thread's current CUDA device (the runtime's notion of it).
// Throws Error "get device: <runtime text>" when the runtime cannot tell.
int currentDevice();

// Makes `device` the calling thread's current CUDA device for the scope's
// life and gives the previous one back after, so that a search on another
// device leaves the caller's choice as it was. Nothing is switched when the
// device is current already. Throws Error "set device: <runtime text>".
class DeviceScope {
public:
    explicit DeviceScope(int device);
    ~DeviceScope();
    DeviceScope(const DeviceScope&) = delete;
    DeviceScope& operator=(const DeviceScope&) = delete;

private:
    int previous_ = -1;  // -1: nothing to give back
};

}  // namespace nexel::gpu
