/*
 * lattix: minimum-image geometry in periodic cells.
 *
 * Conventions, stated once:
 * - A cell crosses this interface only as an lx_cell: the lattice rows a, b, c
 *   row-major (a_x a_y a_z b_x b_y b_z c_x c_y c_z), then the origin.
 * - Coordinates and distances are doubles in the caller's unit; distances are
 *   reported squared.
 * - The caller owns every buffer; the library keeps no pointer after a call.
 * - Every function that can fail returns 0 on success and 1 on failure. On
 *   failure one fixed English message is left for the calling thread, read
 *   with lx_last_error(); a success clears it. On failure no output has been
 *   written. Running out of memory is such a failure ("out of memory"); no
 *   function aborts the process or lets a C++ exception out.
 * - A cell is valid when all 12 values are finite, every row has a normal
 *   (non-zero, non-subnormal) length, and its volume is normal and at least
 *   1e-12 of the product of its row lengths. The rule is free of the unit of
 *   length, and every function applies the same one: an invalid cell fails
 *   with "singular or non-positive cell" whatever its shape.
 */
#ifndef LATTIX_H
#define LATTIX_H

#include "nexel_version.h"
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define LX_API __declspec(dllexport)
#else
#define LX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lx_cell {
    double H[9];
    double origin[3];
} lx_cell;

/* The calling thread's last message, or NULL. Valid until this thread's next
 * lx_* call other than lx_last_error and lx_version. Do not free. */
LX_API const char* lx_last_error(void);
/* The geometry library's version text; static, never NULL. */
LX_API const char* lx_version(void);

/* Cell constructors: fill *out with a validated cell. origin may be NULL for
 * (0, 0, 0) in lx_cell_from_ase only. */
LX_API int32_t lx_cell_from_ase(const double* h, const double* origin, lx_cell* out);
LX_API int32_t lx_cell_from_con(const double* h, lx_cell* out);
LX_API int32_t lx_cell_from_vesin(const double* h, lx_cell* out);
/* lengths |a|, |b|, |c|; angles alpha, beta, gamma in degrees, each strictly
 * between 0 and 180. */
LX_API int32_t lx_cell_from_con_box(const double* lengths, const double* angles, lx_cell* out);
/* The bounding box of a tilted LAMMPS box as a dump header gives it; each
 * hi above its lo (the box lengths without the tilts must be positive). */
LX_API int32_t lx_cell_from_lammps(double xlo_bound, double xhi_bound, double ylo_bound,
                                   double yhi_bound, double zlo, double zhi, double xy,
                                   double xz, double yz, lx_cell* out);
/* The extents of that bounding box, the tilts and its lower corner; the box
 * lengths without the tilts must be positive. */
LX_API int32_t lx_cell_from_lammps_bounds(double x_extent, double y_extent, double z_extent,
                                          double xy, double xz, double yz, double xlo_bound,
                                          double ylo_bound, double zlo, lx_cell* out);
LX_API int32_t lx_cell_from_vectors(const double* a, const double* b, const double* c,
                                    const double* origin, lx_cell* out);

/* Minimum-image distances. Points and displacements are 3 consecutive doubles
 * (x, y, z); arrays of them hold n such triples. A valid record whose
 * off-diagonal entries are negligible (relative to its row lengths) is read
 * as an axis-aligned box with lengths |a_x|, |b_y|, |c_z|; an invalid record
 * fails whatever its shape. A box gives the minimum image; other cells give
 * the image with fractional coordinates in [-0.5, 0.5], which
 * lx_displacement_euclidean refines to the shortest one. With n = 0 no point
 * is read, the record is only checked for NULL, and 0 is returned. The same
 * points give the same squared distance, bit for bit, from lx_dist2,
 * lx_dist2_many, lx_dist2_pairs and lx_dist2_ortho_diffs, at any batch
 * size. */
LX_API int32_t lx_displacement(const lx_cell* simbox, const double* p, const double* q,
                               double* dr);
LX_API int32_t lx_dist2(const lx_cell* simbox, const double* p, const double* q, double* out);
/* The shortest image of q - p for any cell shape. */
LX_API int32_t lx_displacement_euclidean(const lx_cell* cell, const double* p, const double* q,
                                         double* dr);
/* out[i] = squared wrapped distance from p to qs[i]. */
LX_API int32_t lx_dist2_many(const lx_cell* simbox, const double* p, const double* qs, size_t n,
                             double* out);
/* out[i] = squared wrapped distance from ps[i] to qs[i]. */
LX_API int32_t lx_dist2_pairs(const lx_cell* simbox, const double* ps, const double* qs,
                              size_t n, double* out);
/* out[i] = |qs[i] + shift - p|^2, for an image shift chosen by the caller. */
LX_API int32_t lx_dist2_shifted_many(const double* p, const double* qs, const double* shift,
                                     size_t n, double* out);
/* out[i] = squared box-wrapped length of (dx[i], dy[i], dz[i]); the lengths
 * must form a valid box (positive, finite, normal). */
LX_API int32_t lx_dist2_ortho_diffs(const double* dx, const double* dy, const double* dz,
                                    double* out, size_t n, double Lx, double Ly, double Lz);
/* out[i] = diffs[i] wrapped; out may be diffs itself. */
LX_API int32_t lx_wrap_many(const lx_cell* simbox, const double* diffs, size_t n, double* out);
/* Index pairs (2n int32): drops (i, i), sorts by first then second index,
 * removes repeats; writes the *out_n remaining pairs to out, which has room
 * for n pairs (out may be pairs itself). (i, j) and (j, i) are distinct. */
LX_API int32_t lx_reduce_pairs(const int32_t* pairs, size_t n, int32_t* out, size_t* out_n);

#ifdef __cplusplus
}
#endif

#endif
