/* A tour of the C interfaces on a built-in example. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lattix.h"
#include "nexel.h"

/* Prints the three rows of the row-major 3x3 matrix H (row r at H[3r..3r+2]) and the origin. */
static void print_cell(const char* name, const lx_cell* c) {
    printf("%s\n", name);
    for (int r = 0; r < 3; ++r)
        printf("  %c = (%10.5f, %10.5f, %10.5f)\n", "abc"[r], c->H[3 * r], c->H[3 * r + 1],
               c->H[3 * r + 2]);
    printf("  origin = (%g, %g, %g)\n", c->origin[0], c->origin[1], c->origin[2]);
}

int main(void) {
    printf("nexel %s, lattix %s\n\n", nx_version(), lx_version());

    const double lengths[3] = {3, 3, 5};
    const double angles[3] = {90, 90, 120};
    lx_cell cell;
    /* Each constructor returns nonzero on failure and leaves its message in lx_last_error. */
    if (lx_cell_from_con_box(lengths, angles, &cell) != 0) {
        fprintf(stderr, "error: %s\n", lx_last_error());
        return 1;
    }
    print_cell("hexagonal cell from a CON box (3, 3, 5; 90, 90, 120)", &cell);

    if (lx_cell_from_lammps(0, 12, 0, 10, 0, 10, 2, 0, 0, &cell) != 0) {
        fprintf(stderr, "error: %s\n", lx_last_error());
        return 1;
    }
    /* From here on, cell holds this tilted box; the pair search below reuses it. */
    print_cell("tilted LAMMPS box (bounds 0..12, 0..10, 0..10; xy = 2)", &cell);

    const double singular[9] = {1, 0, 0, 1, 0, 0, 0, 0, 1};
    /* A failure is expected here and only reported; the demo goes on. */
    if (lx_cell_from_ase(singular, NULL, &cell) != 0)
        printf("two equal rows are rejected: \"%s\"\n", lx_last_error());

    {
        /* Cutoff pairs in the tilted LAMMPS box: count, allocate, fill. */
        const double xyz[] = {1.0, 1.0, 1.0,   11.5, 1.0, 1.0,   1.0, 9.2, 1.0,
                              6.0, 5.0, 5.0,   7.5, 5.5, 5.0};
        const size_t n = 5;
        double box[12];
        size_t count = 0;
        /* The pair search takes 12 doubles: the 9 of H, then the 3 of the origin. */
        memcpy(box, cell.H, sizeof cell.H);
        memcpy(box + 9, cell.origin, sizeof cell.origin);
        /* With null columns and capacity 0, this call only counts the pairs (half list) into
           count. */
        if (nx_pairs_within(xyz, n, box, 3.0, NULL, 0.0, 1, NULL, NULL, NULL, NULL, 0, &count) != 0) {
            fprintf(stderr, "error: %s\n", nx_last_error());
            return 1;
        }
        int32_t* i = malloc(count * sizeof *i);
        int32_t* j = malloc(count * sizeof *j);
        int32_t* S = malloc(3 * count * sizeof *S);
        double* d2 = malloc(count * sizeof *d2);
        /* malloc may return NULL for zero bytes, so null pointers are an error only when count is
           positive. */
        if (count > 0 && !(i && j && S && d2)) return 1;
        /* Second pass fills the columns up to capacity count and writes the number filled back
           into count. */
        if (nx_pairs_within(xyz, n, box, 3.0, NULL, 0.0, 1, i, j, S, d2, count, &count) != 0) {
            fprintf(stderr, "error: %s\n", nx_last_error());
            return 1;
        }
        printf("\npairs within 3.0 of 5 atoms in that box (half list): %zu\n", count);
        for (size_t k = 0; k < count; ++k)
            printf("  i = %d, j = %d, S = (%2d, %2d, %2d), distance = %.4f\n", i[k], j[k], S[3 * k],
                   S[3 * k + 1], S[3 * k + 2], sqrt(d2[k]));
        free(i);
        free(j);
        free(S);
        free(d2);
    }
    return 0;
}
