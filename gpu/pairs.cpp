#include "gpu/pairs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/dev_ptr.hpp"
#include "gpu/device_scope.hpp"
#include "gpu/gpuload/gpuload.hpp"
#include "gpu/gpuload/kernel_cache.hpp"
#include "gpu/kernel_args.hpp"
#include "src/bin_edge.hpp"
#include "src/bins.hpp"
#include "src/pair_basis.hpp"
#include "src/pairs.hpp"
#include "src/pairs_walk.hpp"

namespace nexel::gpu {

namespace {

using gpuload::CUDART;

constexpr int kThreads = 256;
// The prefix kernel's tile of ints in dynamic shared memory.
constexpr std::size_t kPrefixShared = kThreads * sizeof(int);
// Doubles of the geometry array (see the layout in gpu/pairs.cu).
constexpr std::size_t kGeometry = 39;

// Kernels of each device, compiled without contraction into fused
// multiply-adds so that every product and sum rounds as on the host.
gpuload::CachedKernel& kernel(const char* name, int device) {
    static const std::string SOURCE(pairs_kernel_source());
    static const std::vector<std::string> OPTIONS{"-std=c++17", "--fmad=false"};
    return *gpuload::KernelFactory::instance(device).findOrCreate(name, SOURCE, "pairs.cu", OPTIONS);
}

unsigned int blocksFor(std::size_t threads) {
    return static_cast<unsigned int>((threads + kThreads - 1) / kThreads);
}

void launch(const char* name, int device, std::size_t threads, std::size_t sharedBytes, void* stream,
            KernelArgs args, unsigned int blocks = 0) {
    if (threads == 0) return;
    kernel(name, device).launch({blocks ? blocks : blocksFor(threads), 1, 1},
                                {static_cast<unsigned int>(kThreads), 1, 1}, sharedBytes, stream,
                                args.pointers(), false);
}

void copy(void* dst, const void* src, std::size_t bytes, int kind, void* stream, const char* tag) {
    if (bytes == 0) return;
    checkCuda(CUDART::instance().cudaMemcpyAsync(dst, src, bytes, static_cast<gpuload::cudaMemcpyKind>(kind),
                                                 static_cast<gpuload::cudaStream_t>(stream)),
              tag);
}

void sync(void* stream) {
    checkCuda(CUDART::instance().cudaStreamSynchronize(static_cast<gpuload::cudaStream_t>(stream)),
              "stream wait");
}

[[noreturn]] void refuse(nexel::Error e) { throw Error(message(e)); }

std::optional<std::int32_t> ceil_count(double x) {
    const double c = std::ceil(x);
    if (!(c <= 2147483647.0)) return std::nullopt;
    return static_cast<std::int32_t>(c);
}

// Bin layers to search per axis, capped by what the cutoff can need: the
// host search's rule.
std::array<std::int32_t, 3> bin_reach(const Mesh& mesh, const std::array<std::int32_t, 3>& images,
                                      double cutoff) {
    double smallest_bin = mesh.widths[0] / mesh.dims[0];
    for (int a = 1; a < 3; ++a) smallest_bin = std::min(smallest_bin, mesh.widths[a] / mesh.dims[a]);
    auto layers = ceil_count(cutoff / smallest_bin);
    if (!layers) refuse(nexel::Error::TooManyImages);
    std::int64_t cap = std::max<std::int64_t>(*layers, 1);
    for (int a = 0; a < 3; ++a) cap = std::max<std::int64_t>(cap, std::int64_t{images[a]} * mesh.dims[a]);
    return uniform_reach(mesh.dims, mesh.widths, cap, cutoff * cutoff);
}

// The host's image plan for a mesh of the given edge, independent of the
// atoms: one point at the centre of each bin makes a mesh whose bin k holds
// exactly entry k, so the partner table built from it names target bins by
// index, with the host's gaps, rules and shifts. Empty targets are kept; they
// give no record.
struct ImagePlan {
    std::int32_t dims[3];
    std::vector<int> offsets;  // nbins + 1
    std::vector<int> bins;
    std::vector<int> S;
    std::vector<double> shifts;
};

ImagePlan image_plan(const lattix::Cell& cell, double edge, double cutoff) {
    auto images = periodic_images(cell, cutoff);
    if (!images) refuse(images.error());
    auto dims = mesh_dims(cell.widths, edge);
    if (!dims) refuse(dims.error());
    const std::size_t nbins = bin_count(*dims);
    if (nbins >= kDevicePairLimit) throw Error("device pair search supports fewer than 2^31 bins");
    std::vector<double> centres(3 * nbins);
    std::size_t k = 0;
    for (std::int32_t z = 0; z < (*dims)[2]; ++z)
        for (std::int32_t y = 0; y < (*dims)[1]; ++y)
            for (std::int32_t x = 0; x < (*dims)[0]; ++x, ++k) {
                const double s[3] = {(x + 0.5) / (*dims)[0], (y + 0.5) / (*dims)[1], (z + 0.5) / (*dims)[2]};
                for (int c = 0; c < 3; ++c)
                    centres[3 * k + c] = s[0] * cell.H[0][c] + s[1] * cell.H[1][c] + s[2] * cell.H[2][c] +
                                         cell.origin[c];
            }
    auto mesh = Mesh::build(centres.data(), nbins, cell, std::nullopt, edge);
    if (!mesh) refuse(mesh.error());
    for (std::size_t b = 0; b < nbins; ++b)
        if (mesh->starts[b] != b) throw Error("device pair search: bin centres left their bins");
    const PartnerTable table = build_partners(*mesh, cell, bin_reach(*mesh, *images, cutoff), cutoff * cutoff);
    if (table.partners.size() >= kDevicePairLimit)
        throw Error("device pair search supports fewer than 2^31 partner entries");

    ImagePlan plan{{mesh->dims[0], mesh->dims[1], mesh->dims[2]}, {}, {}, {}, {}};
    plan.offsets.assign(table.offsets.begin(), table.offsets.end());
    plan.bins.reserve(table.partners.size());
    plan.S.reserve(3 * table.partners.size());
    plan.shifts.reserve(3 * table.partners.size());
    for (const Partner& p : table.partners) {
        plan.bins.push_back(static_cast<int>(p.begin));
        plan.S.insert(plan.S.end(), p.S, p.S + 3);
        plan.shifts.insert(plan.shifts.end(), p.shift, p.shift + 3);
    }
    return plan;
}

}  // namespace

struct PairWorkspace::Impl {
    void* stream = nullptr;
    int device = -1;
    std::size_t atomCap = 0, binCap = 0, partnerCap = 0;
    DevPtr binOf, wrapped, rows, order, x, y, z;
    DevPtr binCount, starts, counts, offsets, partnerOff;
    DevPtr partnerBin, partnerS, partnerShift;
    DevPtr geometry, M, flags;
    // Host copies that must outlive their asynchronous uploads.
    std::vector<double> hostGeometry;
    std::vector<int> hostM;
    // What the counted search left for its filling pass; cleared by any
    // failure and by the fill, so a fill never runs over a stale count.
    struct Pending {
        std::size_t nbins = 0;
        std::size_t records = 0;
        double cutoff2 = 0;
        int half = 0;
        bool reduced = false;
        std::vector<long long> perBin;
    };
    std::optional<Pending> pending;

    ~Impl() {
        if (!stream) return;
        auto& rt = CUDART::instance();
        if (!rt.handle) return;
        int previous = -1;
        const bool switched = rt.cudaGetDevice(&previous) == 0 && previous != device &&
                              rt.cudaSetDevice(device) == 0;
        rt.cudaStreamSynchronize(static_cast<gpuload::cudaStream_t>(stream));
        rt.cudaStreamDestroy(static_cast<gpuload::cudaStream_t>(stream));
        for (DevPtr* p : {&binOf, &wrapped, &rows, &order, &x, &y, &z, &binCount, &starts, &counts,
                          &offsets, &partnerOff, &partnerBin, &partnerS, &partnerShift, &geometry, &M,
                          &flags})
            p->release();
        if (switched) rt.cudaSetDevice(previous);
    }

    // The walk over every home bin: the counting pass without offsets and
    // outputs, the filling pass with them.
    void walk(std::size_t nbins, double cutoff2, int half, bool reduced, const long long* offs, int* i,
              int* j, int* S, double* d2) {
        launch("pairs_walk", device, nbins, 0, stream,
               KernelArgs(x.as<const double>(), y.as<const double>(), z.as<const double>(),
                          order.as<const int>(), starts.as<const int>(), partnerOff.as<const int>(),
                          partnerBin.as<const int>(), partnerS.as<const int>(),
                          partnerShift.as<const double>(), static_cast<int>(nbins), cutoff2, half,
                          reduced ? M.as<const int>() : nullptr, rows.as<const int>(),
                          counts.as<long long>(), offs, i, j, S, d2, flags.as<int>()));
    }

    void* ensureStream() {
        if (!stream) {
            const int current = currentDevice();
            gpuload::cudaStream_t created = nullptr;
            checkCuda(CUDART::instance().cudaStreamCreate(&created), "stream");
            stream = created;
            device = current;
        }
        return stream;
    }

    // Each group grows all at once or not at all; its capacity is recorded
    // only after it has grown.
    void ensure(std::size_t atoms, std::size_t bins, std::size_t partners) {
        if (!geometry)
            growAll({{geometry, kGeometry * sizeof(double), "pairs geometry"},
                     {M, 9 * sizeof(int), "pairs basis"},
                     {flags, 2 * sizeof(int), "pairs flags"}});
        if (atoms > atomCap) {
            growAll({{binOf, 4 * atoms, "pairs binOf"},
                     {wrapped, 24 * atoms, "pairs wrapped"},
                     {rows, 12 * atoms, "pairs rows"},
                     {order, 4 * atoms, "pairs order"},
                     {x, 8 * atoms, "pairs x"},
                     {y, 8 * atoms, "pairs y"},
                     {z, 8 * atoms, "pairs z"}});
            atomCap = atoms;
        }
        if (bins > binCap) {
            growAll({{binCount, 4 * bins, "pairs binCount"},
                     {starts, 4 * (bins + 1), "pairs starts"},
                     {counts, 8 * bins, "pairs counts"},
                     {offsets, 8 * (bins + 1), "pairs offsets"},
                     {partnerOff, 4 * (bins + 1), "pairs partnerOff"}});
            binCap = bins;
        }
        if (partners > partnerCap) {
            growAll({{partnerBin, 4 * partners, "pairs partnerBin"},
                     {partnerS, 12 * partners, "pairs partnerS"},
                     {partnerShift, 24 * partners, "pairs partnerShift"}});
            partnerCap = partners;
        }
    }
};

PairWorkspace::PairWorkspace() : impl_(std::make_unique<Impl>()) {}
PairWorkspace::~PairWorkspace() = default;

void* PairWorkspace::queue() { return impl_->ensureStream(); }

std::size_t PairWorkspace::count(const double* xyz, std::size_t n, const Cell& cellIn,
                                 const unsigned char* mask, double cutoff, double cell_hint, bool half) {
    impl_->pending.reset();
    if (!available()) throw Error("CUDA driver or nvrtc not loaded");
    if (!std::isfinite(cutoff) || !(cutoff > 0)) refuse(nexel::Error::BadCutoff);
    if (n == 0) refuse(nexel::Error::NoPoints);
    if (!xyz) throw Error("null pointer");
    if (n >= kDevicePairLimit) throw Error("device pair search supports fewer than 2^31 atoms");
    auto prepared = prepare(cellIn);
    if (!prepared) refuse(prepared.error());
    const lattix::Cell& caller = *prepared;

    Impl& ws = *impl_;
    void* stream = ws.ensureStream();
    const DeviceScope onDevice(ws.device);

    // The selection's size sizes the mesh, as on the host.
    std::size_t selected = n;
    if (mask) {
        std::vector<unsigned char> host(n);
        copy(host.data(), mask, n, gpuload::cudaMemcpyDeviceToHost, stream, "DtoH mask");
        sync(stream);
        selected = static_cast<std::size_t>(std::count(host.begin(), host.end(), 1));
        if (selected == 0) {
            ws.pending.emplace();
            return 0;
        }
    }

    const PairBasis basis = pair_basis(caller);
    const lattix::Cell& cell = basis.cell;
    const double edge = pair_bin_edge(cell, cutoff, cell_hint > 0 ? std::optional<double>(cell_hint) : std::nullopt,
                                      selected);
    const ImagePlan plan = image_plan(cell, edge, cutoff);
    const std::size_t nbins = plan.offsets.size() - 1;
    const int nb = static_cast<int>(nbins);
    const int atoms = static_cast<int>(n);
    ws.ensure(n, nbins, plan.bins.size());

    ws.hostGeometry.assign(kGeometry, 0.0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            ws.hostGeometry[3 * r + c] = cell.H[r][c];
            ws.hostGeometry[9 + 3 * r + c] = cell.Hinv[r][c];
            ws.hostGeometry[21 + 3 * r + c] = caller.H[r][c];
            ws.hostGeometry[30 + 3 * r + c] = caller.Hinv[r][c];
        }
    for (int c = 0; c < 3; ++c) ws.hostGeometry[18 + c] = cell.origin[c];
    ws.hostM.assign(9, 0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) ws.hostM[3 * r + c] = static_cast<int>(basis.M[r][c]);

    const int device = ws.device;
    constexpr auto H2D = gpuload::cudaMemcpyHostToDevice;
    copy(ws.geometry.get(), ws.hostGeometry.data(), kGeometry * sizeof(double), H2D, stream, "HtoD geometry");
    copy(ws.M.get(), ws.hostM.data(), 9 * sizeof(int), H2D, stream, "HtoD basis");
    copy(ws.partnerOff.get(), plan.offsets.data(), 4 * plan.offsets.size(), H2D, stream, "HtoD partners");
    copy(ws.partnerBin.get(), plan.bins.data(), 4 * plan.bins.size(), H2D, stream, "HtoD partners");
    copy(ws.partnerS.get(), plan.S.data(), 4 * plan.S.size(), H2D, stream, "HtoD partners");
    copy(ws.partnerShift.get(), plan.shifts.data(), 8 * plan.shifts.size(), H2D, stream, "HtoD partners");

    const int reduced = basis.reduced ? 1 : 0;
    launch("pairs_zero", device, nbins, 0, stream, KernelArgs(ws.binCount.get(), nb));
    launch("pairs_zero", device, 2, 0, stream, KernelArgs(ws.flags.get(), 2));
    launch("pairs_bin", device, n, 0, stream,
           KernelArgs(xyz, mask, atoms, static_cast<const double*>(ws.geometry.get()), cell.ortho ? 1 : 0,
                      caller.ortho ? 1 : 0, reduced, plan.dims[0], plan.dims[1], plan.dims[2],
                      ws.binOf.get(), ws.binCount.get(), ws.wrapped.get(), ws.rows.get()));
    launch("pairs_prefix", device, kThreads, kPrefixShared, stream,
           KernelArgs(ws.binCount.get(), ws.starts.get(), nb), 1);
    launch("pairs_scatter", device, n, 0, stream,
           KernelArgs(ws.binOf.get(), ws.binCount.get(), ws.starts.get(), ws.order.get(), atoms));
    launch("pairs_sort_bins", device, nbins, 0, stream,
           KernelArgs(ws.starts.get(), ws.order.get(), ws.wrapped.get(), ws.x.get(), ws.y.get(), ws.z.get(), nb));

    // Counting pass; a shift that leaves 32 bits in the caller's rows is
    // found here, before anything is written.
    const double cutoff2 = cutoff * cutoff;
    ws.walk(nbins, cutoff2, half ? 1 : 0, basis.reduced, nullptr, nullptr, nullptr, nullptr, nullptr);
    Impl::Pending next;
    next.nbins = nbins;
    next.cutoff2 = cutoff2;
    next.half = half ? 1 : 0;
    next.reduced = basis.reduced;
    next.perBin.resize(nbins);
    int flags[2] = {0, 0};
    copy(next.perBin.data(), ws.counts.get(), 8 * nbins, gpuload::cudaMemcpyDeviceToHost, stream, "DtoH counts");
    copy(flags, ws.flags.get(), sizeof flags, gpuload::cudaMemcpyDeviceToHost, stream, "DtoH flags");
    sync(stream);
    if (flags[0] != 0) refuse(nexel::Error::TooManyImages);
    std::vector<long long> offsets(nbins + 1);
    offsets[0] = 0;
    for (std::size_t b = 0; b < nbins; ++b) {
        offsets[b + 1] = offsets[b] + next.perBin[b];
        if (static_cast<std::size_t>(offsets[b + 1]) > kDevicePairLimit)
            throw Error("device pair search supports fewer than 2^31 records");
    }
    next.records = static_cast<std::size_t>(offsets[nbins]);
    copy(ws.offsets.get(), offsets.data(), 8 * (nbins + 1), H2D, stream, "HtoD offsets");
    sync(stream);
    ws.pending = std::move(next);
    return ws.pending->records;
}

void PairWorkspace::fill(int* i, int* j, int* S, double* dist2, std::size_t records, bool wait) {
    Impl& ws = *impl_;
    if (!ws.pending) throw Error("device pair search: fill without a count");
    Impl::Pending done = std::move(*ws.pending);
    ws.pending.reset();
    if (records != done.records) throw Error("device pair search: output length must be the counted records");
    if (records == 0) return;
    if (!i || !j || !S || !dist2) throw Error("null pointer");
    const DeviceScope onDevice(ws.device);
    ws.walk(done.nbins, done.cutoff2, done.half, done.reduced, ws.offsets.as<const long long>(), i, j,
               S, dist2);
    if (!wait) return;
    std::vector<long long> filled(done.nbins);
    copy(filled.data(), ws.counts.get(), 8 * done.nbins, gpuload::cudaMemcpyDeviceToHost, ws.stream,
         "DtoH counts");
    sync(ws.stream);
    if (filled != done.perBin) throw Error("device pair search: the counting and filling passes disagree");
}

}  // namespace nexel::gpu
