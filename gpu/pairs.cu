// Device side of the GPU cutoff-pair search. The host plans the image walk
// (searched basis, mesh, the stencil of partner offsets); the device folds
// and bins the atoms, counts each home bin's records, and fills them at
// offsets the host sums from those counts. Every floating-point step is written as
// the host search writes it and compiled without contraction, so positions,
// bins and distances come out bit for bit, and the records in the host's
// order. Compiled at run time after the opening of gpu/nexel.cu (the fold,
// the bin of a point, zero_i32 and prefix_cells); includes nothing.
// Atom, bin and stencil indices are 32-bit; record offsets 64-bit, though the
// host keeps the total below 2^31.

// The plan's geometry, one array of doubles: the searched cell's H, Hinv,
// origin, then the frame cell's H and Hinv (same origin), in whose rows the
// search reports S, then the caller's completed cell (H, Hinv, origin) whose
// periodic rows fold the positions that wrapped shifts refer to.
#define NX_H 0
#define NX_HINV 9
#define NX_ORIGIN 18
#define NX_CALLER_H 21
#define NX_CALLER_HINV 30
#define NX_WRAP_H 39
#define NX_WRAP_HINV 48
#define NX_WRAP_ORIGIN 57
// Whole caller rows between two wrapped positions beyond this are not
// trusted as integers (a NaN position takes part in no record).
#define NX_LARGEST_ROW 1048576.0
// Whole rows of a fold beyond this are clamped to it: no shift that far fits
// 32 bits, and differences of clamped rows stay exact in 64 bits.
#define NX_FAR_ROWS 1099511627776.0

// The whole rows a fold takes off a fractional coordinate s.
__device__ __forceinline__ long long nxWholeRows(double s)
{
    const double d = round(s - nxFoldUnit(s));
    if (fabs(d) <= NX_FAR_ROWS) return (long long)d;
    if (d == d) return d > 0 ? (long long)NX_FAR_ROWS : -(long long)NX_FAR_ROWS;
    return 0;
}

// The selection: int32 of which any non-zero value selects; every atom
// without a mask.
__device__ __forceinline__ bool nxSelected(const int* mask, int i)
{
    return !mask || mask[i] != 0;
}

// One block: the selected atoms counted into *selected, which starts at 0.
extern "C" __global__ void pairs_count_selected(const int* mask, int n, int* selected)
{
    int* sh = (int*)nexel_shared;
    const int tid = threadIdx.x;
    int mine = 0;
    for (long long i = (long long)blockIdx.x * blockDim.x + tid; i < n; i += (long long)gridDim.x * blockDim.x)
        mine += nxSelected(mask, (int)i) ? 1 : 0;
    sh[tid] = mine;
    __syncthreads();
    for (int half = blockDim.x / 2; half > 0; half >>= 1) {
        if (tid < half) sh[tid] += sh[tid + half];
        __syncthreads();
    }
    if (tid == 0) atomicAdd(selected, sh[0]);
}

// One thread per atom: fold into the searched cell, pick the bin and count
// it; unselected atoms get bin -1. With a reduced basis, also the whole
// frame rows between the atom's wrapped positions in the two bases. With
// given (shifts of other positions than those folded into the frame), the
// rows to add to S for this atom: minus the whole frame rows the fold takes
// off, plus (wrapPbc, a bit per row) those the fold into the caller's
// completed cell takes off along its periodic rows.
extern "C" __global__ void pairs_bin(const double* xyz, const int* mask, int n, const double* geom, int ortho,
                                     int callerOrtho, int reduced, int wrapOrtho, int wrapPbc, int nx, int ny,
                                     int nz, int* binOf, int* binCount, double* wrapped, int* rows,
                                     long long* given)
{
    const long long t = (long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= n) return;
    const int i = (int)t;
    if (!nxSelected(mask, i)) {
        binOf[i] = -1;
        return;
    }
    const double r[3] = {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
    if (given) {
        double s[3];
        nxFractional(geom + NX_CALLER_H, geom + NX_CALLER_HINV, geom + NX_ORIGIN, callerOrtho, r, s);
        long long g[3];
        for (int a = 0; a < 3; ++a) g[a] = -nxWholeRows(s[a]);
        if (wrapPbc) {
            nxFractional(geom + NX_WRAP_H, geom + NX_WRAP_HINV, geom + NX_WRAP_ORIGIN, wrapOrtho, r, s);
            for (int a = 0; a < 3; ++a)
                if (wrapPbc & (1 << a)) g[a] += nxWholeRows(s[a]);
        }
        for (int a = 0; a < 3; ++a) given[3 * i + a] = g[a];
    }
    const NxFolded f = nxFold(geom + NX_H, geom + NX_HINV, geom + NX_ORIGIN, ortho, r);
    const int bx = nxBinCoord(f.s[0], nx), by = nxBinCoord(f.s[1], ny), bz = nxBinCoord(f.s[2], nz);
    const int bin = bx + nx * (by + ny * bz);
    binOf[i] = bin;
    atomicAdd(&binCount[bin], 1);
    for (int k = 0; k < 3; ++k) wrapped[3 * i + k] = f.p[k];
    if (!reduced) return;
    const NxFolded own = nxFold(geom + NX_CALLER_H, geom + NX_CALLER_HINV, geom + NX_ORIGIN,
                                callerOrtho, r);
    double s[3];
    nxFractional(geom + NX_CALLER_H, geom + NX_CALLER_HINV, geom + NX_ORIGIN, callerOrtho, f.p, s);
    for (int a = 0; a < 3; ++a) {
        const double d = round(s[a] - own.s[a]);
        rows[3 * i + a] = fabs(d) <= NX_LARGEST_ROW ? (int)d : 0;
    }
}

// One thread per atom: a slot in its bin, in whatever order threads arrive.
extern "C" __global__ void pairs_scatter(const int* binOf, int* cursor, const int* starts, int* order,
                                         int n)
{
    const long long t = (long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= n) return;
    const int bin = binOf[t];
    if (bin < 0) return;
    order[starts[bin] + atomicAdd(&cursor[bin], 1)] = (int)t;
}

// One thread per bin: its atoms ascending, as the host's counting sort
// leaves them, and their wrapped coordinates in bin order, one array per axis.
extern "C" __global__ void pairs_sort_bins(const int* starts, int* order, const double* wrapped,
                                           double* x, double* y, double* z, int nbins)
{
    const long long t = (long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= nbins) return;
    const int first = starts[t], last = starts[t + 1];
    for (int it = first + 1; it < last; ++it) {
        const int v = order[it];
        int hole = it;
        while (hole > first && order[hole - 1] > v) {
            order[hole] = order[hole - 1];
            --hole;
        }
        order[hole] = v;
    }
    for (int k = first; k < last; ++k) {
        const int i = order[k];
        x[k] = wrapped[3 * i];
        y[k] = wrapped[3 * i + 1];
        z[k] = wrapped[3 * i + 2];
    }
}

struct NxPairOut {
    int* i;
    int* j;
    int* S;
    double* d2;
};

// The records of one candidate as the host writes them, each S mapped to the
// caller's rows when the search ran in a reduced basis: a full list gets the
// candidate and its mirror, a half list one record oriented i < j, or for an
// atom and its own image with the shift pointing negative first.
__device__ __forceinline__ long long nxEmit(NxPairOut out, long long at, int a, int b, double d2,
                                            const int* S, int half, const int* M, const int* rows,
                                            const long long* given, int* overflow)
{
    int s[3] = {S[0], S[1], S[2]};
    int ia = a, ib = b;
    if (half) {
        bool flip = a > b;
        if (a == b) {
            int first = s[0] != 0 ? s[0] : s[1] != 0 ? s[1] : s[2];
            flip = !(first < 0);
        }
        if (flip) {
            ia = b;
            ib = a;
            for (int k = 0; k < 3; ++k) s[k] = -s[k];
        }
    }
    const int copies = half ? 1 : 2;
    for (int c = 0; c < copies; ++c) {
        const int ri = c == 0 ? ia : ib, rj = c == 0 ? ib : ia;
        long long m[3];
        for (int k = 0; k < 3; ++k) m[k] = c == 0 ? s[k] : -s[k];
        if (M) {
            long long mapped[3];
            for (int k = 0; k < 3; ++k) {
                mapped[k] = m[0] * M[k] + m[1] * M[3 + k] + m[2] * M[6 + k] + rows[3 * rj + k] -
                            rows[3 * ri + k];
                if (mapped[k] < -2147483647LL - 1 || mapped[k] > 2147483647LL) {
                    atomicAdd(overflow, 1);
                    mapped[k] = 0;
                }
            }
            if (half && ri == rj) {
                const long long first = mapped[0] != 0 ? mapped[0] : mapped[1] != 0 ? mapped[1] : mapped[2];
                if (first > 0)
                    for (int k = 0; k < 3; ++k) mapped[k] = -mapped[k];
            }
            for (int k = 0; k < 3; ++k) m[k] = mapped[k];
        }
        if (given) {
            for (int k = 0; k < 3; ++k) {
                const long long v = m[k] + (given[3 * rj + k] - given[3 * ri + k]);
                if (v < -2147483647LL - 1 || v > 2147483647LL) {
                    atomicAdd(overflow, 1);
                    m[k] = 0;
                } else {
                    m[k] = v;
                }
            }
        }
        if (out.i) {
            out.i[at] = ri;
            out.j[at] = rj;
            for (int k = 0; k < 3; ++k) out.S[3 * at + k] = (int)m[k];
            out.d2[at] = d2;
        }
        ++at;
    }
    return at;
}

// One block of the walk: sources [s0, s1) against targets [t0, t1), the
// targets translated by shift; a same-bin block tests each pair p < q once.
__device__ __forceinline__ long long nxBlock(const double* x, const double* y, const double* z,
                                             const int* order, int s0, int s1, int t0, int t1,
                                             const double* shift, const int* S, int sameBin,
                                             double cutoff2, int half, NxPairOut out, long long at,
                                             const int* M, const int* rows, const long long* given,
                                             int* overflow)
{
    const bool unshifted = S[0] == 0 && S[1] == 0 && S[2] == 0;
    for (int p = s0; p < s1; ++p) {
        const double u = x[p] - shift[0], v = y[p] - shift[1], w = z[p] - shift[2];
        const int a = order[p];
        for (int q = sameBin ? p + 1 : t0; q < t1; ++q) {
            const double dx = x[q] - u, dy = y[q] - v, dz = z[q] - w;
            const double d2 = (dx * dx + dy * dy) + dz * dz;
            if (!(d2 < cutoff2)) continue;
            const int b = order[q];
            if (unshifted && a == b) continue;
            at = nxEmit(out, at, a, b, d2, S, half, M, rows, given, overflow);
        }
    }
    return at;
}

// One thread per home bin, the same walk in both passes: the counting pass
// (out.i null) stores the bin's record count, the filling pass writes the
// records from the bin's offset. Home bin, then the same-bin block, then one
// block per stencil offset in the stencil's order (the host's partner table
// order): the target bin wrapped into the mesh, its shift S in whole rows
// and S.H computed as the host computes them. An offset whose bins are out
// of reach for this home finds no record, as an empty target finds none.
extern "C" __global__ void pairs_walk(const double* x, const double* y, const double* z,
                                      const int* order, const int* starts, const int* stencil,
                                      int nStencil, int nx, int ny, int nz, const double* geom,
                                      int ortho, double cutoff2, int half, const int* M,
                                      const int* rows, const long long* given, long long* counts,
                                      const long long* offsets,
                                      int* outI, int* outJ, int* outS, double* outD2, int* overflow)
{
    const long long t = (long long)blockIdx.x * blockDim.x + threadIdx.x;
    const long long nbins = (long long)nx * ny * nz;
    if (t >= nbins) return;
    const int home = (int)t;
    const int h[3] = {home % nx, (home / nx) % ny, home / (nx * ny)};
    const int dims[3] = {nx, ny, nz};
    const double* H = geom + NX_H;
    const int s0 = starts[home], s1 = starts[home + 1];
    NxPairOut out = {outI, outJ, outS, outD2};
    const long long first = offsets ? offsets[home] : 0;
    long long at = first;
    if (s1 > s0) {
        const double none[3] = {0, 0, 0};
        const int zero[3] = {0, 0, 0};
        if (s1 - s0 >= 2)
            at = nxBlock(x, y, z, order, s0, s1, s0, s1, none, zero, 1, cutoff2, half, out, at, M,
                         rows, given, overflow);
        for (int e = 0; e < nStencil; ++e) {
            int r[3], S[3];
            for (int a = 0; a < 3; ++a) {
                const long long u = (long long)h[a] + stencil[3 * e + a];
                const long long w = ((u % dims[a]) + dims[a]) % dims[a];
                r[a] = (int)w;
                S[a] = (int)((u - w) / dims[a]);
            }
            double shift[3];
            if (ortho) {
                shift[0] = S[0] * H[0];
                shift[1] = S[1] * H[4];
                shift[2] = S[2] * H[8];
            } else {
                for (int k = 0; k < 3; ++k) shift[k] = S[0] * H[k] + S[1] * H[3 + k] + S[2] * H[6 + k];
            }
            const int target = r[0] + nx * (r[1] + ny * r[2]);
            at = nxBlock(x, y, z, order, s0, s1, starts[target], starts[target + 1], shift, S, 0,
                         cutoff2, half, out, at, M, rows, given, overflow);
        }
    }
    if (counts) counts[home] = at - first;
}
