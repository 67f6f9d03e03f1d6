// The GPU layer's C interface, through which the Python module runs its
// searches on CUDA devices.
#ifndef NEXEL_GPU_CAPI_H
#define NEXEL_GPU_CAPI_H

/* Used by the Python module only and not exported from libnexel.so. Device
 * pointers and streams are plain void*. Status calls return 0 on success and
 * 1 on failure; a failure leaves one message in the calling thread's GPU
 * error slot (nx_gpu_last_error), a success clears it. Outputs use the
 * k-nearest layout: row f*n + i holds k neighbour indices (and squared
 * distances), best first, -1 / NaN unused.
 *
 * Each search takes the arguments of the host entry of include/nexel.h it
 * mirrors, in that entry's order and forms, with its workspace first (and
 * wait last): mask is int32 on the device, non-zero selecting an atom, or
 * NULL (one value an atom; for k-nearest one an atom of every frame,
 * nFrames * n, where the host shares n values among the frames); cell_hint is
 * used when finite and positive; pbc is three int32 flags on the host,
 * non-zero for a periodic row. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a search can run here: the CUDA runtime, NVRTC and driver are
 * loaded and at least one device is present. */
int nx_gpu_available(void);
const char* nx_gpu_last_error(void);

void* nx_gpu_workspace_new(void);
void nx_gpu_workspace_free(void* ws);
void* nx_gpu_queue(void* ws);

/* As nx_knearest_many. cell: 12 doubles on the host (rows a, b, c, then the
 * origin). */
int nx_gpu_knearest_many(void* ws, const double* xyz, size_t n, size_t nFrames, const double* cell, size_t k,
                         const int32_t* mask, int* out, double* out_d2, double cell_hint, int wait);
/* cell: cell_n (3, 9 or 12) doubles on the device. */
int nx_gpu_knearest_many_dcell(void* ws, const double* xyz, size_t n, size_t nFrames, const double* cell,
                               int cell_n, size_t k, const int32_t* mask, int* out, double* out_d2,
                               double cell_hint, int wait);

/* As the two above and nx_knearest_pbc: periodic along the rows whose flag
 * in pbc is nonzero (pbc must not be NULL); along the others distances are
 * plain differences and the row may be zero. */
int nx_gpu_knearest_many_pbc(void* ws, const double* xyz, size_t n, size_t nFrames, const double* cell,
                             const int32_t* pbc, size_t k, const int32_t* mask, int* out, double* out_d2,
                             double cell_hint, int wait);
int nx_gpu_knearest_many_dcell_pbc(void* ws, const double* xyz, size_t n, size_t nFrames, const double* cell,
                                   int cell_n, const int32_t* pbc, size_t k, const int32_t* mask, int* out,
                                   double* out_d2, double cell_hint, int wait);

/* Cutoff pairs on the device, equal record for record and in the same order
 * to the host search (nx_pairs_within's columns): a workspace of its own, a
 * counting call that plans, bins and counts, then a filling call that writes
 * exactly that many records into the caller's device columns i, j (int32),
 * S (3 int32 a record) and dist2. xyz: n triples on the device; cell: 12
 * doubles on the host. Fully periodic; atoms, bins and records are limited
 * to 32-bit counts. The order is the host's portable one (that of its scalar
 * kernel; its vector kernels may order the records within a block of bins
 * differently, the records being the same). A fill must follow its count
 * with count's result, with no other search on the workspace in between. */
void* nx_gpu_pairs_workspace_new(void);
void nx_gpu_pairs_workspace_free(void* ws);
void* nx_gpu_pairs_queue(void* ws);
int nx_gpu_pairs_count(void* ws, const double* xyz, size_t n, const double* cell, double cutoff,
                       const int32_t* mask, double cell_hint, int half, size_t* count);
/* As nx_gpu_pairs_count and nx_pairs_within_pbc, periodic along the rows
 * whose flag in pbc is nonzero (pbc must not be NULL), the rows of the others
 * may be zero; S refers to the positions as given when shifts_given is
 * nonzero, else to those folded into the cell along the periodic rows (the
 * host search's options). With an open row the positions are read back to
 * the host once. */
int nx_gpu_pairs_count_pbc(void* ws, const double* xyz, size_t n, const double* cell, const int32_t* pbc,
                           int shifts_given, double cutoff, const int32_t* mask, double cell_hint, int half,
                           size_t* count);
int nx_gpu_pairs_fill(void* ws, int* i, int* j, int* S, double* dist2, size_t count, int wait);

/* The calling thread's current CUDA device, and making another one current
 * (allocations, fills and copies act on the current device). */
int nx_gpu_get_device(int* device);
int nx_gpu_set_device(int device);

int nx_gpu_alloc(void** out, size_t bytes);
void nx_gpu_free(void* p);
/* value must be 0 or -1; count in ints. */
int nx_gpu_fill_i32(int* p, int value, size_t count);
/* kind: a cudaMemcpyKind (0 host-host, 1 host-device, 2 device-host,
 * 3 device-device, 4 default). */
int nx_gpu_memcpy(void* dst, const void* src, size_t bytes, int kind);

#ifdef __cplusplus
}
#endif

#endif
