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
 * - Running out of memory is a failure like any other ("out of memory"); no
 *   C++ exception leaves the library. A k-nearest search takes its memory
 *   before it writes a row; only one of several frames that runs out of
 *   memory after earlier frames were searched leaves those frames written.
 * - The library leaves the process's allocator settings as they are.
 */
#ifndef NEXEL_H
#define NEXEL_H

#include "nexel_version.h"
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

/* Cutoff pairs: every atom image strictly within `cutoff` of each atom, as
 * records (i, j, S, dist2): atom j in the image shifted by S = (S_a, S_b, S_c)
 * lattice rows, at squared distance dist2 from atom i (positions are first
 * wrapped into the cell). half != 0 gives one record per pair, else both
 * directions. mask: n values or NULL; a zero leaves an atom out. cell_hint:
 * bin edge length, used when finite and > 0; it never changes the records,
 * only the cost, and is kept within a range that cannot make the search much
 * slower than without it: raised to at least cutoff/4, then coarsened until
 * the mesh has at most max(64, 8 n) bins and the bins times the bins each
 * one searches stay within max(32768, 64 n, the count of the mesh without a
 * hint). A hint above the cell's widths gives one bin. Without a hint the
 * edge is the cutoff, coarsened to the same bin count, so a small cutoff in
 * a large cell never fails as too fine. A cell written with long tilts is
 * binned in a reduced basis of its lattice; S is still in the rows given.
 * Record k goes to out_i[k], out_j[k], out_S[3k .. 3k+2] and out_dist2[k].
 * With all four output pointers NULL only *out_n is written (the count); the
 * count stores no record, so its memory grows with n, not with the pairs.
 * Otherwise each array must hold `capacity` records; when the list is longer
 * the call fails but *out_n still holds the count needed. *out_n is written
 * on success and on that failure only. Every argument (the output pointers
 * included: none or all four) is checked before the search.
 * Size limit: a list is refused when its records, at 28 bytes each, would
 * pass the limit (the machine's memory, or the process's RLIMIT_AS or
 * RLIMIT_DATA when lower), with the message
 * "pair list too large: it needs at least R records (B bytes), above the
 * limit of L bytes": at once when the cell, cutoff and n alone show it;
 * else, when the candidate pairs of the bins could pass the limit, after a
 * counting pass that stores nothing and stops once past it. Counting (all
 * output pointers NULL) has no limit. */
NX_API int32_t nx_pairs_within(const double* xyz, size_t n, const double* cell, double cutoff,
                               const int32_t* mask, double cell_hint, int half, int32_t* out_i,
                               int32_t* out_j, int32_t* out_S, double* out_dist2, size_t capacity,
                               size_t* out_n);

/* k nearest neighbours of every point under the minimum-image convention.
 * cell: 12 doubles. out (and out_d2, when not NULL) receive frames*n rows of
 * k slots, row f*n + i for point i of frame f, best first (ascending squared
 * distance, then index); indices are within the frame; unused slots hold -1
 * and NaN. mask: NULL for all points, else n values shared by all frames,
 * nonzero selecting a point. cell_hint: the bin edge to aim for, used only
 * when greater than 0 (finer than the mesh limit, it fails as too fine).
 * Without it the edge follows the point density, about three points a bin,
 * in whatever unit the cell is written. */
NX_API int32_t nx_knearest(const double* xyz, size_t n, const double* cell, size_t k,
                           const int32_t* mask, int32_t* out, double cell_hint);
NX_API int32_t nx_knearest_d2(const double* xyz, size_t n, const double* cell, size_t k,
                              const int32_t* mask, int32_t* out, double* out_d2,
                              double cell_hint);
NX_API int32_t nx_knearest_many(const double* xyz, size_t n, size_t frames, const double* cell,
                                size_t k, const int32_t* mask, int32_t* out, double* out_d2,
                                double cell_hint);

/* Periodicity per axis. pbc: three int32 flags, nonzero for a periodic
 * lattice row (NULL: all three periodic). Along a non-periodic row there are
 * no images (that component of S is 0), positions are not wrapped, atoms may
 * lie anywhere (outside the cell, far from it), and the row itself is not
 * used: it may be zero (a molecule may pass an all-zero cell, a slab a zero
 * third row). A basis with zero non-periodic rows is completed as ASE does
 * (unit vectors normal to the given rows; an all-zero cell is the identity).
 * The periodic rows must be independent. Every other argument, every check
 * and the size limit are those of nx_pairs_within and nx_knearest_many.
 *
 * Unlike nx_pairs_within, S refers to the positions as given (inside the
 * cell or not): r_j - r_i + S_a a + S_b b + S_c c has squared length dist2,
 * the convention of ASE's neighbor_list and vesin. With all three flags set
 * the records are those of nx_pairs_within with S rewritten so. */
NX_API int32_t nx_pairs_within_pbc(const double* xyz, size_t n, const double* cell, const int32_t* pbc,
                                   double cutoff, const int32_t* mask, double cell_hint, int half,
                                   int32_t* out_i, int32_t* out_j, int32_t* out_S, double* out_dist2,
                                   size_t capacity, size_t* out_n);
/* k nearest neighbours under the minimum-image convention along the
 * periodic rows only; along a non-periodic row distances are plain
 * differences. Layout and arguments as nx_knearest_many (out_d2 may be
 * NULL). */
NX_API int32_t nx_knearest_pbc(const double* xyz, size_t n, size_t frames, const double* cell,
                               const int32_t* pbc, size_t k, const int32_t* mask, int32_t* out,
                               double* out_d2, double cell_hint);
/* Batches of independent systems, searched in one call (in parallel over the
 * systems and within a large one). System s holds counts[s] atoms, taken in
 * order from xyz (the systems' atoms concatenated, three doubles an atom);
 * its cell is cells[12 s .. 12 s + 11]; periodic: NULL (all periodic), or 3
 * flags a system as pbc of nx_pairs_within_pbc (zero rows allowed along
 * non-periodic axes). A system with no atom has no record and no row. Atom
 * indices in the output count in the concatenated order: atom i of system s
 * is counts[0] + ... + counts[s-1] + i. Each system's records, and their
 * order, are those of its own nx_pairs_within_pbc without mask or hint: S
 * refers to the positions as given.
 * nx_pairs_within_batch: cutoffs holds one cutoff for all systems
 * (n_cutoffs = 1) or one per system (n_cutoffs = systems). The records of all
 * systems follow each other in system order; out_offsets (NULL, or systems + 1
 * values) receives where each system's records begin, then the total. The
 * outputs, the count mode (all four record pointers NULL), the capacity and
 * the size limit behave as in nx_pairs_within, for the whole list;
 * out_offsets is written whenever *out_n is. A failing system is named in the
 * message: "system S: ...".
 * nx_knearest_batch: out (and out_d2 when not NULL) receive one row of k
 * slots per atom in the concatenated order, as nx_knearest_pbc writes them,
 * neighbours found within the atom's own system only. */
NX_API int32_t nx_pairs_within_batch(const double* xyz, const size_t* counts, size_t systems,
                                     const double* cells, const int32_t* periodic, const double* cutoffs,
                                     size_t n_cutoffs, int half, int32_t* out_i, int32_t* out_j,
                                     int32_t* out_S, double* out_dist2, size_t capacity, size_t* out_offsets,
                                     size_t* out_n);
NX_API int32_t nx_knearest_batch(const double* xyz, const size_t* counts, size_t systems,
                                 const double* cells, const int32_t* periodic, size_t k, int32_t* out,
                                 double* out_d2);

/* A neighbour list that persists across the steps of a simulation. It is
 * searched with cutoff + skin and reused while no atom has moved more than
 * skin/2 since that search (whole lattice rows jumped along periodic axes
 * do not count as moving) and the cell is bit for bit the same; an update
 * then only recomputes the stored pairs from the new positions. Each update
 * answers exactly what a fresh search of the current positions gives:
 * records (i, j, S, dist2, D) with D = r_j + S.H - r_i from the positions
 * as given (not wrapped), dist2 = |D|^2 < cutoff^2, sorted by i, then j,
 * then S_a, S_b, S_c. half != 0 keeps one record a pair: i < j, or for an
 * atom and its own image the S whose first non-zero component is positive.
 * An atom with a NaN or infinite coordinate is nobody's neighbour.
 * pbc: 3 values (NULL: all periodic); along a non-periodic axis the cell
 * row is not used and S is 0.
 * new answers NULL (and leaves a message) for a cutoff that is not finite
 * and positive or a skin that is not finite and >= 0. update searches or
 * reuses (*rebuilt, when not NULL, says which); cell: 12 doubles. On a
 * failed update the list is empty and the next update searches. read
 * copies the records into whichever of the arrays are not NULL (S and D:
 * 3 values a record), each holding `capacity` records; a shorter buffer
 * fails and writes nothing. A list may be used by one thread at a time: a
 * call while another thread is inside one on the same list fails with
 * "neighbour list in use by another thread"; distinct lists are
 * independent. free accepts NULL. */
typedef struct nx_neighbor_list nx_neighbor_list;
NX_API nx_neighbor_list* nx_neighbor_list_new(double cutoff, double skin, int half, const int32_t pbc[3]);
NX_API int32_t nx_neighbor_list_update(nx_neighbor_list* list, const double* xyz, size_t n,
                                       const double* cell, int* rebuilt);
NX_API int32_t nx_neighbor_list_size(nx_neighbor_list* list, size_t* out_n);
NX_API int32_t nx_neighbor_list_read(nx_neighbor_list* list, int32_t* out_i, int32_t* out_j,
                                     int32_t* out_S, double* out_d2, double* out_D, size_t capacity);
NX_API void nx_neighbor_list_free(nx_neighbor_list* list);

#ifdef __cplusplus
}
#endif

#endif
