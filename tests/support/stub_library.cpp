// A stand-in for one NVIDIA library that exports the entry points of one
// loader list (STUB_ENTRY_POINTS) and does nothing. Defining an entry
// point's name to another identifier leaves that entry point out.

#include "gpu/gpuload/cuda_types.hpp"
#include "gpu/gpuload/entry_points.hpp"

using namespace gpuload;

namespace {
template <class T>
T nothing() {
    return T{};
}
}  // namespace

#define STUB_DEFINE(ret, name, params) \
    extern "C" ret name params { return nothing<ret>(); }

STUB_ENTRY_POINTS(STUB_DEFINE)
