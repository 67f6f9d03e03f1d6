/* A tour of the C interfaces on a built-in example. */
#include <stdio.h>

#include "lattix.h"
#include "nexel.h"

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
    if (lx_cell_from_con_box(lengths, angles, &cell) != 0) {
        fprintf(stderr, "error: %s\n", lx_last_error());
        return 1;
    }
    print_cell("hexagonal cell from a CON box (3, 3, 5; 90, 90, 120)", &cell);

    if (lx_cell_from_lammps(0, 12, 0, 10, 0, 10, 2, 0, 0, &cell) != 0) {
        fprintf(stderr, "error: %s\n", lx_last_error());
        return 1;
    }
    print_cell("tilted LAMMPS box (bounds 0..12, 0..10, 0..10; xy = 2)", &cell);

    const double singular[9] = {1, 0, 0, 1, 0, 0, 0, 0, 1};
    if (lx_cell_from_ase(singular, NULL, &cell) != 0)
        printf("two equal rows are rejected: \"%s\"\n", lx_last_error());
    return 0;
}
