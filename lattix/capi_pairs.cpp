// The C entry point lx_reduce_pairs.

#include "lattix/capi.hpp"
#include "lattix/capi_spans.hpp"
#include "lattix/pairs.hpp"

extern "C" {

// Returns 0 on success, or 1 with the message stored; out_n is tested first because every later
// success, the empty one included, writes through it.
LX_API int32_t lx_reduce_pairs(const int32_t* pairs, size_t n, int32_t* out, size_t* out_n) {
    return lattix::capi::guarded([&]() -> int32_t {
        if (out_n == nullptr) {
            lattix::capi::set_error("null out_n");
            return 1;
        }
        // No pairs succeeds before the buffers are tested, so null pair and out pointers are
        // accepted when n is 0.
        if (n == 0) {
            *out_n = 0;
            lattix::capi::clear_error();
            return 0;
        }
        if (pairs == nullptr || out == nullptr) {
            lattix::capi::set_error("null pair buffer");
            return 1;
        }
        using lattix::capi::index_pairs;
        *out_n = lattix::reduce_pairs(index_pairs(pairs, n), index_pairs(out, n));
        lattix::capi::clear_error();
        return 0;
    });
}

}
