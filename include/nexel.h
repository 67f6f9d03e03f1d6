/*
 * nexel: neighbour searches in periodic cells.
 *
 * Conventions, stated once:
 * - A cell is 12 consecutive doubles: the lattice rows a, b, c row-major,
 *   then the origin (the same layout as lattix's lx_cell).
 * - Positions are doubles, three per atom; several frames of the same n atoms
 *   are laid out frame-major (atom i of frame f at (f*n + i)*3).
 * - Distances are reported squared, in the caller's unit.
 * - The caller owns every buffer; the library keeps no pointer after a call.
 * - Every function that can fail returns 0 on success and 1 on failure. On
 *   failure one fixed English message is left for the calling thread, read
 *   with nx_last_error(); a success clears it. On failure the caller's output
 *   buffers are untouched.
 */
#ifndef NEXEL_H
#define NEXEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define NX_API __declspec(dllexport)
#else
#define NX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The calling thread's last message, or NULL. Valid until this thread's next
 * search call. Do not free. */
NX_API const char* nx_last_error(void);
/* The library's version text; static, never NULL. */
NX_API const char* nx_version(void);

#ifdef __cplusplus
}
#endif

#endif
