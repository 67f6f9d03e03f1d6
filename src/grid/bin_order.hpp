// The binned atoms' positions copied into bin order, one array per axis: the
// layout the pair and k-nearest walks both read their positions from.
#pragma once

#include <array>
#include <cstddef>

#include "grid/mesh.hpp"
#include "runtime/uncleared_vector.hpp"

namespace nexel {

// Wrapped positions of the binned atoms in bin order (entry k is atom
// order[k]), one array per axis so that consecutive targets load together.
// Sized uncleared: the threads that fill them are the first to touch them.
struct Coords {
    HeapUnclearedVector<double> x, y, z;

    void resize(std::size_t n) {
        x.resize(n);
        y.resize(n);
        z.resize(n);
    }
};

// Entries [begin, end) of coords, already sized to mesh.binned(): the wrapped
// position of each atom in bin order. seen(w) is called with every position
// copied, so that a caller can note what it needs of them in the same pass.
template <class Seen>
inline void copy_in_bin_order(const Mesh& mesh, Coords& coords, std::size_t begin, std::size_t end, Seen&& seen) {
    for (std::size_t k = begin; k < end; ++k) {
        const std::array<double, 3>& w = mesh.wrapped[mesh.order[k]];
        coords.x[k] = w[0];
        coords.y[k] = w[1];
        coords.z[k] = w[2];
        seen(w);
    }
}

}  // namespace nexel
