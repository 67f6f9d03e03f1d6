/* Compiled as C: proves that the public headers are plain C and that the
 * shared library resolves what they declare. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "lattix.h"
#include "nexel.h"

/* Counts the failed CHECKs over the whole of main, so that one run reports every failing condition
   instead of stopping at the first; main's exit status is 1 when it is non-zero. */
static int failures = 0;

/* Prints the file, the line and the condition's own text (through #cond) to stderr, then carries
   on; the do/while (0) wrapper makes the macro one statement, so it can follow an if without
   braces. */
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

int main(void) {
    const double h[9] = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    const double lengths[3] = {10, 10, 10};
    const double angles[3] = {90, 90, 90};
    lx_cell cell;

    /* Nine values of H and three of the origin at 8 bytes a double make 96, so any padding or
       extra field in the C struct would show here. */
    CHECK(sizeof(lx_cell) == 96);
    CHECK(strcmp(nx_version(), "0.3.8") == 0);
    CHECK(strcmp(lx_version(), "0.1.3") == 0);
    /* No call has been made yet, so no message may be pending. */
    CHECK(nx_last_error() == NULL);

    /* A null cell is a status of 1 with a readable message rather than a crash, and the next line
       reads the message this call set. */
    CHECK(lx_cell_from_ase(NULL, NULL, &cell) == 1);
    CHECK(strcmp(lx_last_error(), "null ASE cell") == 0);
    /* A successful call also clears the message left by the failure before it. */
    CHECK(lx_cell_from_ase(h, NULL, &cell) == 0 && lx_last_error() == NULL);
    CHECK(lx_cell_from_con(h, &cell) == 0);
    CHECK(lx_cell_from_vesin(h, &cell) == 0);
    CHECK(lx_cell_from_con_box(lengths, angles, &cell) == 0);
    /* The seventh argument, 2, is the only 2 passed, and it lands in H[3], the first entry of the
       second row. */
    CHECK(lx_cell_from_lammps(0, 12, 0, 10, 0, 10, 2, 0, 0, &cell) == 0 && cell.H[3] == 2);
    CHECK(lx_cell_from_lammps_bounds(12, 10, 10, 2, 0, 0, 0, 0, 0, &cell) == 0);
    CHECK(lx_cell_from_vectors(h, h + 3, h + 6, h, &cell) == 0);

    {
        const double p[3] = {1, 1, 1}, q[3] = {9, 1, 1}, shift[3] = {10, 0, 0};
        const double dx[1] = {12}, dy[1] = {0}, dz[1] = {-27};
        const int32_t pairs[4] = {2, 1, 1, 1};
        int32_t reduced[4];
        size_t m = 0;
        double dr[3], d2 = 0;
        /* Rebuilds the 10-unit cube, because the calls above overwrote cell with other cells. */
        CHECK(lx_cell_from_ase(h, NULL, &cell) == 0);
        /* q − p is 8 along x, which wraps by one box length to −2; the squared distance below is
           then 4. */
        CHECK(lx_displacement(&cell, p, q, dr) == 0 && dr[0] == -2);
        CHECK(lx_displacement_euclidean(&cell, p, q, dr) == 0 && dr[0] == -2);
        CHECK(lx_dist2(&cell, p, q, &d2) == 0 && d2 == 4);
        CHECK(lx_dist2_many(&cell, p, q, 1, &d2) == 0 && d2 == 4);
        CHECK(lx_dist2_pairs(&cell, p, q, 1, &d2) == 0 && d2 == 4);
        /* The shift is applied without wrapping: q moves to 19, 18 from p along x, and 18² = 324. */
        CHECK(lx_dist2_shifted_many(p, q, shift, 1, &d2) == 0 && d2 == 324);
        /* 12 wraps to 2 and −27 wraps to 3 in lengths of 10, so the result is 4 + 0 + 9 = 13. */
        CHECK(lx_dist2_ortho_diffs(dx, dy, dz, &d2, 1, 10, 10, 10) == 0 && d2 == 13);
        /* 9 wraps to −1, the image nearest zero. */
        CHECK(lx_wrap_many(&cell, q, 1, dr) == 0 && dr[0] == -1);
        CHECK(lx_reduce_pairs(pairs, 2, reduced, &m) == 0 && m == 1 && reduced[0] == 2);
        CHECK(lx_dist2(NULL, p, q, &d2) == 1 && strcmp(lx_last_error(), "null simbox") == 0);
        /* A count no buffer can have is a status here too, never an abort. */
        m = 5;
        /* Two 4-byte ints per pair make SIZE_MAX / 4 pairs need about twice SIZE_MAX bytes; the
           library reports status 1 and leaves m at 5. */
        CHECK(lx_reduce_pairs(pairs, SIZE_MAX / 4, reduced, &m) == 1 && m == 5);
        CHECK(strcmp(lx_last_error(), "out of memory") == 0);
    }

    {
        /* A box with NaN for a length is refused like any other bad cell. */
        const lx_cell nan_box = {{NAN, 0, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}};
        const double p[3] = {1, 1, 1}, q[3] = {9, 1, 1};
        /* Preset to −7 so that any write by the failing call would show. */
        double d2 = -7;
        CHECK(lx_dist2(&nan_box, p, q, &d2) == 1 && d2 == -7);
        CHECK(strcmp(lx_last_error(), "singular or non-positive cell") == 0);
    }

    {
        const double box[12] = {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0};
        const double xyz[6] = {1, 1, 1, 9, 1, 1};
        int32_t out[2];
        double d2[2];
        /* The atoms are 8 apart directly but 2 apart through the x face, so with k = 1 each atom's
           nearest is the other one. */
        CHECK(nx_knearest(xyz, 2, box, 1, NULL, out, 0.0) == 0 && out[0] == 1 && out[1] == 0);
        CHECK(nx_knearest_d2(xyz, 2, box, 1, NULL, out, d2, 0.0) == 0 && d2[0] == 4.0);
        /* One atom in each of two frames has no neighbour, so its only slot holds −1. */
        CHECK(nx_knearest_many(xyz, 1, 2, box, 1, NULL, out, d2, 0.0) == 0 && out[0] == -1);
        CHECK(nx_knearest(xyz, 2, box, 0, NULL, out, 0.0) == 1);
        CHECK(strcmp(nx_last_error(), "k must be at least 1") == 0);
    }

    {
        /* Cutoff pairs: two atoms across a face, counted, then filled. */
        const double box[12] = {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0};
        const double xyz[6] = {1, 0, 0, 9, 0, 0};
        int32_t i[2], j[2], S[6];
        double d2[2];
        size_t count = 0;
        /* Null arrays with a capacity of 0 ask only for the count; half = 0 lists each pair in
           both orders, giving 2. */
        CHECK(nx_pairs_within(xyz, 2, box, 3.0, NULL, 0.0, 0, NULL, NULL, NULL, NULL, 0, &count) == 0);
        CHECK(count == 2 && nx_last_error() == NULL);
        /* With half = 1 the pair is listed once: atom 1 is shifted one box back along x, to −1,
           which puts it 2 from atom 0 with d2 = 4. */
        CHECK(nx_pairs_within(xyz, 2, box, 3.0, NULL, 0.0, 1, i, j, S, d2, 2, &count) == 0);
        CHECK(count == 1 && i[0] == 0 && j[0] == 1 && S[0] == -1 && d2[0] == 4.0);
        CHECK(nx_pairs_within(xyz, 2, box, -1.0, NULL, 0.0, 0, i, j, S, d2, 2, &count) == 1);
        CHECK(strcmp(nx_last_error(), "cutoff must be finite and positive") == 0);
    }

    {
        /* Periodicity per axis: the same two atoms in a slab open along x
         * meet only directly, at S = 0; a zero open row is allowed. */
        const double slab[12] = {0, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0};
        /* The 0 marks x as open, and the slab's first row of H is zero to match. */
        const int32_t open_x[3] = {0, 1, 1};
        const double xyz[6] = {1, 0, 0, 9, 0, 0};
        int32_t i[2], j[2], S[6], nearest[2];
        double d2[2], nearest_d2[2];
        size_t count = 0;
        /* Without the x image the atoms are 8 apart, so the cutoff of 8.5 is chosen to still catch
           them directly. */
        CHECK(nx_pairs_within_pbc(xyz, 2, slab, open_x, 8.5, NULL, 0.0, 1, i, j, S, d2, 2, &count) == 0);
        CHECK(count == 1 && S[0] == 0 && S[1] == 0 && S[2] == 0 && d2[0] == 64.0);
        CHECK(nx_knearest_pbc(xyz, 2, 1, slab, open_x, 1, NULL, nearest, nearest_d2, 0.0) == 0);
        CHECK(nearest[0] == 1 && nearest_d2[0] == 64.0);
    }

    /* The exit status lets a test runner see the result. */
    if (failures == 0) printf("C interface check passed\n");
    return failures == 0 ? 0 : 1;
}
