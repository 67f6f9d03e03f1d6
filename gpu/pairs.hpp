// The device cutoff-pair search: its workspace, options and image plan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>
#include <memory>
#include <optional>
#include <string_view>

#include "gpu/error.hpp"
#include "lattix/cell.hpp"
#include "core/cell.hpp"
#include "core/options.hpp"

namespace nexel::gpu {

// The CUDA C text of gpu/pairs.cu, embedded at build time.
std::string_view pairs_kernel_source();

// The pair search's program as compiled: the shared opening of gpu/nexel.cu,
// then gpu/pairs.cu.
std::string_view pairs_program_source();

// The limits of the device search: atoms, bins, partner entries and records
// are indexed in 32 bits.
inline constexpr std::size_t kDevicePairLimit = (std::size_t{1} << 31) - 1;

// The image plan of a search in `cell` (the searched basis) with bins of
// `edge`: the mesh dimensions and one stencil of forward bin offsets
// (dx, dy, dz) shared by every home bin, in the order of the host's partner
// table. For each home bin the host's partners are a subsequence of it; the
// offsets it has beyond them hold no pair within the cutoff. Throws Error.
struct PairStencil {
    std::array<std::int32_t, 3> dims;
    std::vector<int> stencil;
};
PairStencil pair_stencil(const lattix::Cell& cell, double edge, double cutoff);

// The options of a device search, as the host search's SearchOptions with
// the mask on the device.
struct DevicePairOptions {
    // n int32 on the device, a non-zero value selecting an atom; every atom
    // when null.
    const std::int32_t* mask = nullptr;
    // The bin edge to aim for, read by cell_hint_of.
    std::optional<double> cell_hint;
    bool half = false;
    std::array<bool, 3> pbc{true, true, true};
    ShiftsOf shifts = ShiftsOf::Wrapped;
};

// Runs cutoff-pair searches on a CUDA device on its own stream, with scratch
// buffers that grow to the largest search seen, all of a group or none. The
// records equal those of the host search (nexel::pairs_within) for the same
// arguments, in the same order. The image plan (reduced basis, mesh, reach,
// partner table and shifts) is made on the host as the host search makes it;
// the atoms are folded, binned and walked on the device. Every failure
// throws Error and leaves the workspace usable and the output untouched.
// Periodicity per row and the shifts of given positions follow the host's
// search with options: along an open row the positions come back to the
// host once, to build the cell the host search builds around them.
// The order is the host's portable order, that of its scalar kernel; the
// host's vector kernels may order the records of one block differently
// (the same records).
class PairWorkspace {
public:
    PairWorkspace();
    ~PairWorkspace();
    PairWorkspace(const PairWorkspace&) = delete;
    PairWorkspace& operator=(const PairWorkspace&) = delete;

    // The workspace's cudaStream_t, created on first use on the current device.
    void* queue();

    // The first pass of a search: plans it, bins the atoms and counts the
    // records, which it returns; the workspace keeps what fill() needs.
    // xyz: n triples on the device; cell on the host (rows a, b, c and the
    // origin; rows of open axes may be zero).
    std::size_t count(const double* xyz, std::size_t n, const CellRecord& cell, double cutoff,
                      const DevicePairOptions& options);

    // The second pass: writes the counted records into device columns of
    // `records` entries (i, j, dist2) and 3 * records (S). records must be the
    // count just returned, and no other search may run in between. With
    // wait, the stream is synchronised before returning.
    void fill(int* i, int* j, int* S, double* dist2, std::size_t records, bool wait);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nexel::gpu
