// CUDA tensors taken in through DLPack. A versioned capsule is taken over
// (renamed as used; its deleter runs when the import is dropped); a legacy
// one is borrowed, its producer keeping the memory.
#pragma once

#include <dlpack/dlpack.h>

#include <memory>

#include "binding/py.hpp"

namespace nexel::py {

struct ReleaseImported {
    void operator()(DLManagedTensorVersioned* t) const {
        if (t->deleter) t->deleter(t);
    }
};
using Imported = std::unique_ptr<DLManagedTensorVersioned, ReleaseImported>;

// obj.__dlpack__(stream=stream) when stream is non-zero (falling back to a
// plain __dlpack__() if that fails), then the capsule by its name. Every
// failure is a ValueError "dlpack: ...".
Imported take_cuda(PyObject* obj, void* stream);

}  // namespace nexel::py
