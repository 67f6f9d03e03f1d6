/* A program built against an installed nexel: one pair across the face of a
 * cubic cell, and the version macros of the headers against the library. */
#include <math.h>
#include <stdlib.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <lattix.h>
#include <nexel.h>

int main(void) {
    const double cell[12] = {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0};
    const double xyz[6] = {0.5, 5.0, 5.0, 9.5, 5.0, 5.0};
    int32_t i[4], j[4], S[12];
    double d2[4];
    size_t n = 0;
    if (nx_pairs_within(xyz, 2, cell, 2.0, NULL, 0.0, 1, i, j, S, d2, 4, &n) != 0) {
        fprintf(stderr, "nx_pairs_within: %s\n", nx_last_error());
        return 1;
    }
    if (n != 1 || fabs(d2[0] - 1.0) > 1e-12 || abs(S[0]) != 1 || S[1] != 0 || S[2] != 0) {
        fprintf(stderr, "unexpected pairs: n = %zu\n", n);
        return 1;
    }
    if (strcmp(nx_version(), NEXEL_VERSION) != 0 || strcmp(lx_version(), LATTIX_VERSION) != 0) {
        fprintf(stderr, "library %s/%s, headers %s/%s\n", nx_version(), lx_version(),
                NEXEL_VERSION, LATTIX_VERSION);
        return 1;
    }
    printf("pair %d-%d at distance %g through image (%d, %d, %d); nexel %s\n", i[0], j[0],
           sqrt(d2[0]), S[0], S[1], S[2], nx_version());
    return 0;
}
