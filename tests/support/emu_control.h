/* Test-only controls of the host emulation of the CUDA runtime, driver and
 * NVRTC (libnexel_cuda_emu.so, behind the emulated libcudart.so, libcuda.so
 * and libnvrtc.so). Never installed or shipped. */
#ifndef NEXEL_EMU_CONTROL_H
#define NEXEL_EMU_CONTROL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the emulated device reports. */
void nxemu_set_compute_capability(int major, int minor);
void nxemu_set_shared_memory(int per_block, int reserved_per_block, int optin_per_block);
/* CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK of one kernel (1024 unless set);
 * also its launch limit. */
void nxemu_set_max_threads_per_block(const char* kernel, int threads);
/* cuInit fails while set. */
void nxemu_set_cuinit_fails(int fails);
int nxemu_driver_initialized(void);
/* The next `count`-th cudaMalloc (1 = the next one) fails with out of memory; 0 disarms. */
void nxemu_fail_malloc_after(int count);

/* While held, streams accept work but start none of it. */
void nxemu_hold_streams(int hold);

struct nxemu_counters {
    long mallocs;
    long uploads;        /* host-to-device copies, sync or async */
    long downloads;      /* device-to-host copies */
    long compiles;       /* successful nvrtcCompileProgram calls */
    long launches;
    long smem_raises;    /* cuFuncSetAttribute of the dynamic shared-memory limit */
};
void nxemu_read_counters(struct nxemu_counters* out);
/* Successful compiles of programs that named this kernel. */
long nxemu_compile_count(const char* kernel);

struct nxemu_launch {
    char kernel[32];
    unsigned int grid;
    unsigned int block;
    size_t shared_bytes;
    void* context; /* current when launched */
};
/* Launches since the start of the process, oldest first. */
int nxemu_launch_count(void);
int nxemu_launch_at(int index, struct nxemu_launch* out);

/* Of the most recent nvrtcCompileProgram: its options joined by '\n'. */
const char* nxemu_last_compile_options(void);
/* Of the most recent nvrtcCreateProgram: its program name. */
const char* nxemu_last_program_name(void);
/* Of the most recent cuModuleLoadDataEx: JIT option count, first option and value. */
int nxemu_last_jit_option_count(void);
int nxemu_last_jit_option(void);
long long nxemu_last_jit_value(void);

void* nxemu_primary_context(void); /* of device 0 */
void* nxemu_primary_context_of(int device);

/* Devices present (2 unless set; 0 ... 2): with none, cuInit fails with
 * CUDA_ERROR_NO_DEVICE and cudaGetDeviceCount with cudaErrorNoDevice. */
void nxemu_set_device_count(int count);
/* The device owning the allocation that holds p, -1 for other memory. */
int nxemu_device_of_pointer(const void* p);
/* The calling thread's current device, as cudaGetDevice reports it. */
int nxemu_current_device(void);

#ifdef __cplusplus
}
#endif

#endif
