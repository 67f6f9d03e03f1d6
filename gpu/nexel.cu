// Device side of the GPU k-nearest search, whose cell is prepared on the
// host: binning into a linked-cell grid, the per-frame prefix sum, the
// scatter into cell order and the shell-by-shell neighbour search. Compiled
// at run time; includes nothing.
// Counts and indices are 32-bit; the host keeps every product below 2^31.
//
// The opening of this file, up to the line that closes it below, is also
// the opening of the pair search's program (gpu/pairs.cu): the fold into a
// cell, the bin of a folded point, and the zeroing and prefix-sum kernels.
// Its floating-point steps are written as the host's (src/core/cell.hpp), so that
// a program compiled without contraction folds and bins bit for bit as the
// host does.

extern __shared__ double nexel_shared[];

// A position folded into a cell: fractional coordinates in [0, 1) (NaN for
// a NaN or infinite coordinate) and the wrapped position, an image of r.
struct NxFolded {
    double s[3];
    double p[3];
};

// Rounding of a tiny negative s gives exactly 1.0, which belongs at 0.0.
__device__ __forceinline__ double nxFoldUnit(double s)
{
    const double f = s - floor(s);
    return f < 1.0 ? f : (isnan(f) ? f : 0.0);
}

// Fractional coordinates of r in the cell of row-major H (Hinv its inverse)
// and origin; an ortho cell divides by its diagonal.
__device__ __forceinline__ void nxFractional(const double* H, const double* Hinv, const double* origin,
                                             int ortho, const double r[3], double s[3])
{
    const double d[3] = {r[0] - origin[0], r[1] - origin[1], r[2] - origin[2]};
    if (ortho) {
        for (int j = 0; j < 3; ++j) s[j] = d[j] / H[4 * j];
        return;
    }
    for (int j = 0; j < 3; ++j) s[j] = d[0] * Hinv[j] + d[1] * Hinv[3 + j] + d[2] * Hinv[6 + j];
}

__device__ __forceinline__ NxFolded nxFold(const double* H, const double* Hinv, const double* origin,
                                           int ortho, const double r[3])
{
    NxFolded out;
    nxFractional(H, Hinv, origin, ortho, r, out.s);
    for (int j = 0; j < 3; ++j) out.s[j] = nxFoldUnit(out.s[j]);
    for (int k = 0; k < 3; ++k)
        out.p[k] = out.s[0] * H[k] + out.s[1] * H[3 + k] + out.s[2] * H[6 + k] + origin[k];
    return out;
}

// Bin coordinate of a folded s along an axis of m >= 1 bins; a NaN lands in 0.
__device__ __forceinline__ int nxBinCoord(double s, int m)
{
    const double x = s * m;
    int q;
    if (isnan(x)) q = 0;
    else if (x >= 2147483647.0) q = 2147483647;
    else if (x <= -2147483648.0) q = -2147483647 - 1;
    else q = (int)x;
    if (q <= 0) return 0;
    if (q >= m) return m - 1;
    return q;
}

extern "C" __global__ void zero_i32(int* p, int n)
{
    const long long t = (long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (t < n) p[t] = 0;
}

// One block per frame: exclusive prefix sum of the grid-cell counts, tile by
// tile, leaving the counters at zero for the scatter.
extern "C" __global__ void prefix_cells(int* cellCount, int* cellOff, int nC, int nFrames)
{
    const int f = blockIdx.x;
    if (f >= nFrames) return;
    int* sh = (int*)nexel_shared;
    const int T = blockDim.x;
    const int tid = threadIdx.x;
    int* counts = cellCount + f * nC;
    int* offs = cellOff + f * (nC + 1);
    int carry = 0;
    for (int base = 0; base < nC; base += T) {
        const int i = base + tid;
        const int val = i < nC ? counts[i] : 0;
        sh[tid] = val;
        __syncthreads();
        for (int d = 1; d < T; d <<= 1) {
            const int add = tid >= d ? sh[tid - d] : 0;
            __syncthreads();
            sh[tid] += add;
            __syncthreads();
        }
        if (i < nC) {
            offs[i] = carry + sh[tid] - val;
            counts[i] = 0;
        }
        __syncthreads();
        if (tid == T - 1) sh[0] = carry + sh[T - 1];
        __syncthreads();
        carry = sh[0];
        __syncthreads();
    }
    if (tid == 0) offs[nC] = carry;
}

// ---- end of the opening shared with gpu/pairs.cu ----

__device__ __forceinline__ int remEuclid(int a, int m)
{
    const int r = a % m;
    return r < 0 ? r + m : r;
}

__device__ __forceinline__ int divEuclid(int a, int m)
{
    const int q = a / m;
    return a % m < 0 ? q - 1 : q;
}

// s0 * row0 + s1 * row1 + s2 * row2 of a row-major 3x3 matrix: fractional to
// Cartesian with H, a Cartesian difference to fractional with Hinv.
__device__ __forceinline__ double3 mulCols(const double* M, double s0, double s1, double s2)
{
    return make_double3(s0 * M[0] + s1 * M[3] + s2 * M[6],
                        s0 * M[1] + s1 * M[4] + s2 * M[7],
                        s0 * M[2] + s1 * M[5] + s2 * M[8]);
}

// Candidate order: by distance, equal distances by index, as on the host.
__device__ __forceinline__ bool ranksBefore(double r2, int j, double otherR2, int otherJ)
{
    return r2 < otherR2 || (r2 == otherR2 && j < otherJ);
}

// Offers (r2, j) to an unsorted list of at most k entries; each j holds one
// entry, at the smallest distance offered. A full list replaces its last
// entry in candidate order by a candidate that ranks before it, so the list
// ends as the k first candidates whatever the order they were offered in.
__device__ __forceinline__ void heapPush(double* bestR2, int* bestJ, int* found, int k,
                                         double r2, int j)
{
    for (int t = 0; t < *found; ++t) {
        if (bestJ[t] == j) {
            if (r2 < bestR2[t]) bestR2[t] = r2;
            return;
        }
    }
    if (*found < k) {
        bestR2[*found] = r2;
        bestJ[*found] = j;
        *found += 1;
        return;
    }
    int worst = 0;
    for (int t = 1; t < k; ++t)
        if (ranksBefore(bestR2[worst], bestJ[worst], bestR2[t], bestJ[t])) worst = t;
    if (ranksBefore(r2, j, bestR2[worst], bestJ[worst])) {
        bestR2[worst] = r2;
        bestJ[worst] = j;
    }
}

// One thread per (frame, atom): fold into the cell, pick the grid cell, count.
extern "C" __global__ void bin_atoms(const double* xyz, const int* mask, int n, int nFrames,
                                     const double* H, const double* Hinv, const double* origin,
                                     int nx, int ny, int nz, int nC, int* cellOf, int* cellCount,
                                     double* folded)
{
    const long long t = (long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= (long long)n * nFrames) return;
    const int id = (int)t;
    const int f = id / n;
    const double x = xyz[3 * id], y = xyz[3 * id + 1], z = xyz[3 * id + 2];
    // A point with a non-finite coordinate has no place in the cell: it is
    // left out like a masked one, so it is nobody's neighbour and its own
    // row stays empty.
    if ((mask && mask[id] == 0) || !(isfinite(x) && isfinite(y) && isfinite(z))) {
        cellOf[id] = -1;
        folded[3 * id] = 0.0;
        folded[3 * id + 1] = 0.0;
        folded[3 * id + 2] = 0.0;
        return;
    }
    const double r[3] = {x, y, z};
    const NxFolded fo = nxFold(H + 9 * f, Hinv + 9 * f, origin, 0, r);
    folded[3 * id] = fo.p[0];
    folded[3 * id + 1] = fo.p[1];
    folded[3 * id + 2] = fo.p[2];
    const int cx = nxBinCoord(fo.s[0], nx), cy = nxBinCoord(fo.s[1], ny), cz = nxBinCoord(fo.s[2], nz);
    const int cid = (cz * ny + cy) * nx + cx;
    cellOf[id] = cid;
    atomicAdd(&cellCount[f * nC + cid], 1);
}

// One thread per (frame, atom): place the atom into its grid cell's slots.
extern "C" __global__ void scatter_atoms(const double* folded, const int* cellOf, int* cellCount,
                                         const int* cellOff, int* order, double* sorted, int* home,
                                         int n, int nFrames, int nC)
{
    const long long t = (long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= (long long)n * nFrames) return;
    const int id = (int)t;
    const int f = id / n;
    const int i = id % n;
    const int cid = cellOf[id];
    if (cid < 0) {
        home[id] = -1;
        return;
    }
    const int slot = atomicAdd(&cellCount[f * nC + cid], 1);
    const int dest = f * n + cellOff[f * (nC + 1) + cid] + slot;
    order[dest] = i;
    home[id] = dest;
    sorted[3 * dest] = folded[3 * id];
    sorted[3 * dest + 1] = folded[3 * id + 1];
    sorted[3 * dest + 2] = folded[3 * id + 2];
}

// tpp lanes per (frame, atom) scan the stencil shell by shell, each lane every
// tpp-th occupant of a grid cell, and merge their lists after every shell. A
// point stops scanning once its k-th distance is within reach * cellMin, the
// distance no unscanned grid cell can undercut.
extern "C" __global__ void knearest_shells(const double* sorted, const int* cellOf,
                                           const int* cellOff, const int* order, const int* home,
                                           const int* sdx, const int* sdy, const int* sdz,
                                           const int* reachOff, int n, int nFrames, int nC, int nx,
                                           int ny, int nz, const double* H, const double* cellMin,
                                           int k, int maxReach, int tpp, int* out, double* out_d2)
{
    const int lane = threadIdx.x % tpp;
    const long long gid = ((long long)blockIdx.x * blockDim.x + threadIdx.x) / tpp;
    const bool active = gid < (long long)n * nFrames;
    const int id = active ? (int)gid : 0;
    const int f = id / n;
    const int i = id % n;
    const int pslot = threadIdx.x / tpp;
    const int leader = threadIdx.x - lane;

    double* shD2 = nexel_shared;
    int* shJ = (int*)(shD2 + blockDim.x * k);
    int* shCount = shJ + blockDim.x * k;
    int* shStop = shCount + blockDim.x;

    const double nan = __longlong_as_double(0x7ff8000000000000LL);
    if (active && lane == 0) {
        for (int t = 0; t < k; ++t) {
            out[id * k + t] = -1;
            if (out_d2) out_d2[id * k + t] = nan;
        }
    }

    const int cid = active ? cellOf[id] : -1;
    int ix = 0, iy = 0, iz = 0;
    double px = 0.0, py = 0.0, pz = 0.0;
    if (cid >= 0) {
        ix = cid % nx;
        iy = (cid % (nx * ny)) / nx;
        iz = cid / (nx * ny);
        const int h = home[id];
        px = sorted[3 * h];
        py = sorted[3 * h + 1];
        pz = sorted[3 * h + 2];
    }

    double bestR2[16];
    int bestJ[16];
    int found = 0;
    int live = 1;
    const double* Hf = H + 9 * f;
    const int* offs = cellOff + f * (nC + 1);
    const int frameBase = f * n;

    for (int reach = 1; reach <= maxReach; ++reach) {
        if (live && cid >= 0) {
            for (int st = reachOff[reach]; st < reachOff[reach + 1]; ++st) {
                const int jx = ix + sdx[st], jy = iy + sdy[st], jz = iz + sdz[st];
                const int ncid = (remEuclid(jz, nz) * ny + remEuclid(jy, ny)) * nx + remEuclid(jx, nx);
                const double3 S = mulCols(Hf, (double)divEuclid(jx, nx), (double)divEuclid(jy, ny),
                                          (double)divEuclid(jz, nz));
                const int end = frameBase + offs[ncid + 1];
                for (int s = frameBase + offs[ncid] + lane; s < end; s += tpp) {
                    const int j = order[s];
                    if (j == i) continue;
                    const double rx = sorted[3 * s] - px + S.x;
                    const double ry = sorted[3 * s + 1] - py + S.y;
                    const double rz = sorted[3 * s + 2] - pz + S.z;
                    // A twin at the same place is a neighbour at distance 0:
                    // only the point itself is skipped, by its index.
                    const double r2 = rx * rx + ry * ry + rz * rz;
                    heapPush(bestR2, bestJ, &found, k, r2, j);
                }
            }
        }

        const int mine = threadIdx.x * k;
        for (int t = 0; t < k; ++t) {
            shD2[mine + t] = t < found ? bestR2[t] : 0.0;
            shJ[mine + t] = t < found ? bestJ[t] : -1;
        }
        shCount[threadIdx.x] = found;
        __syncwarp();

        if (lane == 0) {
            found = 0;
            for (int l = 0; l < tpp; ++l) {
                const int src = threadIdx.x + l;
                const int count = shCount[src];
                for (int t = 0; t < count; ++t)
                    heapPush(bestR2, bestJ, &found, k, shD2[src * k + t], shJ[src * k + t]);
            }
            int stop = 0;
            if (found >= k) {
                double worst = bestR2[0];
                for (int t = 1; t < found; ++t) worst = bestR2[t] > worst ? bestR2[t] : worst;
                const double bound = reach * cellMin[f];
                stop = worst <= bound * bound;
            }
            for (int t = 0; t < k; ++t) {
                shD2[mine + t] = t < found ? bestR2[t] : 0.0;
                shJ[mine + t] = t < found ? bestJ[t] : -1;
            }
            shCount[threadIdx.x] = found;
            shStop[pslot] = stop;
        }
        __syncwarp();

        if (lane != 0) {
            found = shCount[leader];
            for (int t = 0; t < found; ++t) {
                bestR2[t] = shD2[leader * k + t];
                bestJ[t] = shJ[leader * k + t];
            }
        }
        if (shStop[pslot]) live = 0;
        // The leader's slots are rewritten in the next shell only after every
        // lane has copied them.
        __syncwarp();
    }

    if (!active || lane != 0) return;
    for (int a = 1; a < found; ++a) {
        const double r2 = bestR2[a];
        const int j = bestJ[a];
        int b = a - 1;
        while (b >= 0 && (bestR2[b] > r2 || (bestR2[b] == r2 && bestJ[b] > j))) {
            bestR2[b + 1] = bestR2[b];
            bestJ[b + 1] = bestJ[b];
            --b;
        }
        bestR2[b + 1] = r2;
        bestJ[b + 1] = j;
    }
    for (int t = 0; t < found; ++t) {
        out[id * k + t] = bestJ[t];
        if (out_d2) out_d2[id * k + t] = bestR2[t];
    }
}
