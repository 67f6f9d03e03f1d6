// The device k-nearest search: its workspace and its stencil of shells.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "gpu/error.hpp"
#include "core/cell.hpp"

namespace nexel::gpu {

// Fills the stencil of shells 1 ... reach: shell 1 is the whole 3x3x3 block,
// shell r >= 2 the surface of the cube of half-width r; shell r occupies
// entries reachOff[r] ... reachOff[r + 1] - 1.
void buildStencil(int reach, std::vector<int>& sdx, std::vector<int>& sdy,
                  std::vector<int>& sdz, std::vector<int>& reachOff);

// Runs k-nearest searches on a CUDA device on its own stream, with device
// buffers that grow to the largest search seen and are reused. Positions,
// mask and outputs are the caller's device arrays; the output has the host
// search's layout. The mask holds one int32 per point of every frame, a
// non-zero value selecting it (every point when null); the hint is read by
// cell_hint_of. One caller at a time. Every failure throws; a failed search
// leaves the workspace usable.
//
// A workspace lives on the device that was current when its stream was made
// (by its first search or by queue()); a search called while another device
// is current works on the workspace's device and makes the caller's device
// current again before it returns.
class Workspace {
public:
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // The workspace's cudaStream_t, created on first use.
    void* queue();

    // A cell given on the host (rows a, b, c, then the origin), periodic
    // along the rows pbc selects. Along an open row the positions come back
    // to the host once: the kernels then search the cell the host search
    // builds for them (periodic_search_cell), in which the nearest image
    // along that row is the position itself; the row itself may be zero.
    void knearest_into_many(const double* xyz, std::size_t n, std::size_t n_frames,
                            const CellRecord& cell, std::size_t k, int* out, std::size_t out_len,
                            const int* mask, std::optional<double> cell_hint, bool wait, double* out_d2,
                            const std::array<bool, 3>& pbc = {true, true, true});

    // A cell of cell_n (3, 9 or 12) doubles that lives on the device. It is
    // read back and planned like a host cell, so both searches use the same
    // reduced basis and reach.
    void knearest_into_many_dcell(const double* xyz, std::size_t n, std::size_t n_frames,
                                  const double* cell, int cell_n, std::size_t k, int* out,
                                  std::size_t out_len, const int* mask, std::optional<double> cell_hint, bool wait,
                                  double* out_d2, const std::array<bool, 3>& pbc = {true, true, true});

private:
    struct Impl;

    CellRecord open_search_cell(const double* xyz, std::size_t points, const CellRecord& cell, const std::array<bool, 3>& pbc);

    void launch_walk(const double* xyz, int n, int n_frames, int k, int* out, const int* mask,
                     bool wait, double* out_d2, int nx, int ny, int nz, int n_cells, int max_reach);

    std::unique_ptr<Impl> impl_;
};

}  // namespace nexel::gpu
