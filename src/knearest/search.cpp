// The k-nearest search: checking and binning each frame, then walking every
// query outwards until its k best are certain.

#include "knearest/search.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "lattix/minkowski.hpp"
#include "grid/bin_edge.hpp"
#include "grid/bin_order.hpp"
#include "grid/frame.hpp"
#include "grid/mesh.hpp"
#include "knearest/axes.hpp"
#include "knearest/box.hpp"
#include "knearest/kernels/scan.hpp"
#include "knearest/walk.hpp"
#include "runtime/kept.hpp"
#include "runtime/parallel.hpp"

namespace nexel {

namespace {

const double kQuietNaN = std::bit_cast<double>(uint64_t{0x7FF8000000000000});

// Positions and image shifts below this size keep every squared distance a
// walk forms finite.
constexpr double kFarCoordinate = 1e150;

bool mul_overflows(uint64_t a, uint64_t b, uint64_t& product) {
    return __builtin_mul_overflow(a, b, &product);
}

// The largest box radius any axis may reach: past half the mesh and past the
// cell's longest body diagonal, so a box at the limit holds an image of
// every point nearer than any image outside it.
int32_t max_reach(const lattix::Cell& cell, const Mesh& mesh) {
    const auto& H = cell.H;
    double D2 = 0;
    for (int sb : {-1, 1}) {
        for (int sc : {-1, 1}) {
            for (int sa : {-1, 1}) {
                double len2 = 0;
                for (int x = 0; x < 3; ++x) {
                    const double v = sa * H[0][x] + sb * H[1][x] + sc * H[2][x];
                    len2 += v * v;
                }
                D2 = std::max(D2, len2);
            }
        }
    }
    const int32_t* m = mesh.dims;
    const double g = std::min({mesh.widths[0] / m[0], mesh.widths[1] / m[1], mesh.widths[2] / m[2]});
    int32_t reach = std::max({m[0], m[1], m[2]}) / 2 + 2;
    const double c = std::ceil(std::sqrt(D2) / g);
    if (std::isfinite(c) && c < 1e7) reach = std::max(reach, static_cast<int32_t>(c) + 3);
    return reach;
}

// Random atom order would make every bin's points a scatter of cache misses.
// The columns are sized uncleared: the copy writes every entry, on the pool
// from kParallelBinning points on, and clearing them first would be one
// thread's pass over all of them. The copy also notes whether any position is
// too far out for its distances to stay numbers, which would otherwise be
// another pass over the atoms in bin order.
//
// Like the mesh's, the columns of a dropped frame are kept for the next
// frame searched on the same thread (up to kPoolCap points), so that a run
// of frames does not fault in fresh pages for them every time.
struct ColumnsByBin : Coords {
    bool far = false;

    explicit ColumnsByBin(const Mesh& mesh) : Coords(ThreadKept<Coords>::take()) {
        resize(mesh.binned());
        auto copy = [&](std::size_t begin, std::size_t end) {
            bool out = false;
            copy_in_bin_order(mesh, *this, begin, end, [&](const std::array<double, 3>& w) {
                out |= !(std::abs(w[0]) < kFarCoordinate && std::abs(w[1]) < kFarCoordinate &&
                         std::abs(w[2]) < kFarCoordinate);
            });
            return out;
        };
        if (x.size() < kParallelBinning) {
            far = copy(0, x.size());
            return;
        }
        std::atomic<bool> any_far{false};
        parallel::for_blocks(0, x.size(), [&](std::size_t begin, std::size_t end) {
            if (copy(begin, end)) any_far.store(true, std::memory_order_relaxed);
        });
        far = any_far.load(std::memory_order_relaxed);
    }

    ColumnsByBin(const ColumnsByBin&) = delete;
    ColumnsByBin& operator=(const ColumnsByBin&) = delete;
    ~ColumnsByBin() {
        if (x.capacity() <= kPoolCap) ThreadKept<Coords>::keep(std::move(static_cast<Coords&>(*this)));
    }

    BinColumns view() const { return BinColumns{x.data(), y.data(), z.data()}; }

};

// Whether any of the coordinates [begin, end) is NaN or infinite: with no
// branch per coordinate the loop stays short, and a large frame is split
// over the pool, the check being the one pass over every atom made before
// the mesh.
bool any_not_finite(const double* v, std::size_t begin, std::size_t end) {
    bool bad = false;
    for (std::size_t c = begin; c < end; ++c) bad |= !(std::abs(v[c]) <= std::numeric_limits<double>::max());
    return bad;
}

bool any_not_finite(const double* v, std::size_t count) {
    if (count < 3 * kParallelBinning) return any_not_finite(v, 0, count);
    std::atomic<bool> bad{false};
    parallel::for_blocks(0, count, [&](std::size_t begin, std::size_t end) {
        if (any_not_finite(v, begin, end)) bad.store(true, std::memory_order_relaxed);
    });
    return bad.load(std::memory_order_relaxed);
}

// A query's own coordinates and bin lie in atom order, a cache miss each in
// a large frame: they are fetched this many queries ahead.
constexpr std::size_t kQueriesAhead = 6;

// The lines of a row a query will write, fetched ahead for writing: rows go
// by atom index, so each is a line no query near it touched, and unfetched
// its stores would wait on memory, the more so with two threads sharing it.
// Of a long row only the first lines: the rest are written in order and the
// processor's own prefetching follows.
inline constexpr std::ptrdiff_t kCacheLine = 64;
inline constexpr std::ptrdiff_t kRowLinesAhead = 4;

template <class T>
[[gnu::always_inline]] inline void prefetch_for_write(T* row, uint64_t count) {
    const char* first = reinterpret_cast<const char*>(row);
    const char* last = reinterpret_cast<const char*>(row + count) - 1;
    if (last - first >= kRowLinesAhead * kCacheLine) last = first + kRowLinesAhead * kCacheLine - 1;
    for (const char* line = first; line < last; line += kCacheLine) __builtin_prefetch(line, 1);
    __builtin_prefetch(last, 1);
}

// The faces of the box of bins within one of a bin, as fractions of each
// axis: the query's distance to the nearest of them, squared, is that of the
// walk's own test after its first box (face_gap2), bit for bit, with the
// divisions made once per bin.
struct BoxFaces {
    double lo[3], hi[3];

    BoxFaces(const Mesh& mesh, const std::array<int32_t, 3>& b) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = static_cast<double>(b[a] - 1) / mesh.dims[a];
            hi[a] = static_cast<double>(b[a] + 2) / mesh.dims[a];
        }
    }

    double nearest2(const Mesh& mesh, const std::array<double, 3>& s) const {
        double gap2 = walk_detail::kInfinity;
        for (int a = 0; a < 3; ++a) {
            const double d = std::min((s[a] - lo[a]) * mesh.widths[a], (hi[a] - s[a]) * mesh.widths[a]);
            gap2 = std::min(gap2, (std::isfinite(d) && d > 0) ? d * d : 0);
        }
        return gap2;
    }
};

// The bin-ordered queries in pieces, taken one at a time by whichever thread
// of the pool is free. The pool's own split of the queries leaves a thread
// idle at the end for up to one of its larger pieces, each a millisecond or
// more of a frame of 100,000 atoms; these shrink instead, so that the threads
// run out of work together. A piece ends where a bin ends (its first query
// gathers the bin's box again otherwise), unless the bin is crowded enough
// to make the piece twice its size: a call is polled for a stop between
// pieces, and a bin holding most of the points must still be shared.
class QueryPieces {
public:
    // A piece is 1 / (kShare * threads) of the queries left, but no fewer
    // than kFewest and no more than kMost.
    static constexpr std::size_t kFewest = 256;
    static constexpr std::size_t kMost = 4096;
    static constexpr std::size_t kShare = 4;

    QueryPieces(const Mesh& mesh, std::size_t threads) {
        const uint64_t* starts = mesh.starts.data();
        const uint64_t* last = starts + mesh.nbins();
        const std::size_t total = mesh.binned();
        std::size_t begin = 0;
        while (begin < total) {
            const std::size_t want = std::clamp((total - begin) / (kShare * threads), kFewest, kMost);
            std::size_t end = total;
            if (want < total - begin) {
                // The first bin end at or past begin + want.
                end = static_cast<std::size_t>(*std::lower_bound(starts, last, begin + want));
                if (end - begin > 2 * want) end = begin + want;
            }
            ends_.push_back(end);
            begin = end;
        }
    }

    // body(begin, end) for every piece, on every thread of the pool.
    template <class Body>
    void run(const Body& body) {
        const auto threads = static_cast<std::size_t>(std::max(parallel::thread_count(), 1));
        parallel::for_range(0, std::min(threads, ends_.size()), [&](std::size_t) {
            for (;;) {
                const std::size_t piece = next_.fetch_add(1, std::memory_order_relaxed);
                if (piece >= ends_.size()) return;
                parallel::poll();
                body(piece == 0 ? 0 : ends_[piece - 1], ends_[piece]);
            }
        });
    }

private:
    std::vector<std::size_t> ends_;
    std::atomic<std::size_t> next_{0};
};

// Queries go in bin order: consecutive queries read the same bins, which
// then stay in cache. Only the selected points are binned, and each query
// writes only its own row, so which rows run when changes nothing.
template <WalkMode M, class Set, bool AnyOrder, bool WithD2>
void dispatch(const FrameView& view, int32_t* out, double* out_d2) {
    const uint64_t k = view.k;
    const Mesh& mesh = view.mesh;
    const uint64_t* order = mesh.order.data();
    // Every thread's candidate room is taken before the first row is
    // written, so that a failed allocation leaves the rows as they were.
    std::vector<KHeapRoom> rooms;
    if constexpr (std::is_same_v<Set, KHeap>) {
        rooms.reserve(parallel::slots());
        for (std::size_t s = 0; s < parallel::slots(); ++s) rooms.emplace_back(k);
    }
    QueryPieces pieces(mesh, static_cast<std::size_t>(std::max(parallel::thread_count(), 1)));
    pieces.run([&](std::size_t begin, std::size_t end) {
        KHeapRoom* room = rooms.empty() ? nullptr : &rooms[std::min(parallel::slot(), rooms.size() - 1)];
        double first_cap = walk_detail::kInfinity;
        for (std::size_t p = begin; p < end; ++p) {
            if (p + kQueriesAhead < end) {
                const uint64_t ahead = order[p + kQueriesAhead];
                __builtin_prefetch(&mesh.bin_of[ahead]);
                __builtin_prefetch(&mesh.frac[ahead]);
                __builtin_prefetch(&mesh.wrapped[ahead]);
                prefetch_for_write(out + ahead * k, k);
                if constexpr (WithD2) prefetch_for_write(out_d2 + ahead * k, k);
            }
            const uint64_t i = order[p];
            double* d2_row = nullptr;
            if constexpr (WithD2) d2_row = out_d2 + i * k;
            walk_source<M, Set, AnyOrder>(view, i, out + i * k, d2_row, first_cap, room);
        }
    });
}

// Queries in bin order, each bin's box gathered once for all its queries.
// A query whose k best in the box are nearer than every face of the box is
// done there; otherwise its walk goes on from them, as it would from its own
// first box.
template <WalkMode M, bool WithD2>
void dispatch_boxed(const FrameView& view, int32_t* out, double* out_d2) {
    const uint64_t k = view.k;
    const Mesh& mesh = view.mesh;
    const uint64_t* order = mesh.order.data();
    // Every box's room is taken before the first row is written, so that a
    // failed allocation leaves the rows as they were. A box holds each point
    // once, and at most 27 bins' worth.
    uint64_t fullest = 0;
    for (std::size_t b = 0; b < mesh.nbins(); ++b) fullest = std::max(fullest, mesh.starts[b + 1] - mesh.starts[b]);
    const uint64_t most = std::min<uint64_t>(27 * fullest, mesh.binned());
    std::vector<NearBox<M>> boxes(parallel::slots());
    for (auto& box : boxes) box.reserve(most);
    QueryPieces pieces(mesh, static_cast<std::size_t>(std::max(parallel::thread_count(), 1)));
    pieces.run([&](std::size_t begin, std::size_t end) {
        NearBox<M>& box = boxes[std::min(parallel::slot(), boxes.size() - 1)];
        BoxFaces faces(mesh, {0, 0, 0});
        std::array<int32_t, 3> b{};
        std::size_t gathered = SIZE_MAX;
        double guess = walk_detail::kInfinity;
        alignas(64) double best_d2[KSorted::kMax];
        alignas(64) uint32_t best_index[KSorted::kMax];
        // The bins are met in order, so the query's bin is found by moving
        // along starts, and its coordinates follow from its index: of the
        // arrays in atom order only frac is read per query.
        const uint64_t* starts = mesh.starts.data();
        std::size_t bin =
            static_cast<std::size_t>(std::upper_bound(starts, starts + mesh.nbins() + 1, begin) - starts) - 1;
        const std::size_t plane = static_cast<std::size_t>(mesh.dims[0]) * static_cast<std::size_t>(mesh.dims[1]);
        const BinColumns& q = view.by_bin;
        for (std::size_t p = begin; p < end; ++p) {
            if (p + kQueriesAhead < end) {
                const uint64_t ahead = order[p + kQueriesAhead];
                __builtin_prefetch(&mesh.frac[ahead]);
                prefetch_for_write(out + ahead * k, k);
                if constexpr (WithD2) prefetch_for_write(out_d2 + ahead * k, k);
            }
            const uint64_t i = order[p];
            while (starts[bin + 1] <= p) ++bin;
            if (bin != gathered) {
                b = {static_cast<int32_t>(bin % static_cast<std::size_t>(mesh.dims[0])),
                     static_cast<int32_t>(bin % plane / static_cast<std::size_t>(mesh.dims[0])),
                     static_cast<int32_t>(bin / plane)};
                box.gather(view, b);
                faces = BoxFaces(mesh, b);
                gathered = bin;
            }
            const std::array<double, 3> query = {q.x[p], q.y[p], q.z[p]};
            const std::array<double, 3>& frac = mesh.frac[i];
            int32_t* row = out + i * k;
            double* d2_row = nullptr;
            if constexpr (WithD2) d2_row = out_d2 + i * k;
            const uint64_t self = box.center() + (p - starts[bin]);
            const uint32_t found = view.box_select(box.columns(), query.data(), self, static_cast<uint32_t>(k), guess,
                                                   box.scratch(), best_d2, best_index);
            if (found == kBoxGaveUp) {
                OrderedWalk<M, KSorted> walk(view, i, b, frac, query);
                walk.run(guess);
                walk.write(row, d2_row);
                continue;
            }
            if (found == k && faces.nearest2(mesh, frac) >= best_d2[k - 1]) {
                for (uint64_t r = 0; r < k; ++r) row[r] = static_cast<int32_t>(best_index[r]);
                if constexpr (WithD2) std::copy_n(best_d2, k, d2_row);
                guess = best_d2[k - 1] * walk_detail::kFirstCapMargin;
                continue;
            }
            OrderedWalk<M, KSorted> walk(view, i, b, frac, query);
            walk.resume(best_d2, best_index, found, guess);
            walk.write(row, d2_row);
        }
    });
}

template <WalkMode M, class Set, bool AnyOrder>
void dispatch_rows(const FrameView& view, int32_t* out, double* out_d2) {
    if (out_d2) dispatch<M, Set, AnyOrder, true>(view, out, out_d2);
    else dispatch<M, Set, AnyOrder, false>(view, out, out_d2);
}

// Whether every squared distance a walk can form is a number: the wrapped
// positions are finite (the columns found none too far out), and no image
// shift the walk can reach, added to them, comes near overflow.
bool distances_never_nan(const ColumnsByBin& by_bin, const lattix::Cell& cell, int32_t reach) {
    double extent = 0;
    for (const auto& row : cell.H)
        for (double x : row) extent += std::abs(x);
    if (!(extent * (static_cast<double>(reach) + 2) < kFarCoordinate)) return false;
    return !by_bin.far;
}

// The box of a bin's neighbours holds each bin once.
bool box_fits(const Mesh& mesh) { return mesh.dims[0] >= 3 && mesh.dims[1] >= 3 && mesh.dims[2] >= 3; }

// The sorted set and the nearest-first first box are faster and give the
// same rows, but only when no distance is NaN; otherwise the walk offers
// candidates in the plain layer order to KHeap.
template <WalkMode M>
void dispatch_mode(const FrameView& view, bool never_nan, int32_t* out, double* out_d2) {
    if (!never_nan) dispatch_rows<M, KHeap, false>(view, out, out_d2);
    else if (view.k <= KSorted::kMax && box_fits(view.mesh)) {
        if (out_d2) dispatch_boxed<M, true>(view, out, out_d2);
        else dispatch_boxed<M, false>(view, out, out_d2);
    } else if (view.k <= KSorted::kMax) dispatch_rows<M, KSorted, true>(view, out, out_d2);
    else dispatch_rows<M, KHeap, true>(view, out, out_d2);
}

}  // namespace

namespace {

double thinnest(const lattix::Cell& c) { return std::min({c.widths[0], c.widths[1], c.widths[2]}); }

double longest_row(const lattix::Cell& c) {
    double longest = 0;
    for (const auto& row : c.H) longest = std::max(longest, std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]));
    return longest;
}

}  // namespace

// A shorter basis keeps the searched boxes compact. A failed reduction is
// not an error: the input serves.
//
// Tilt reduction keeps a triangular cell triangular, but it cannot find a
// short lattice vector that is a difference of rows, as in rows (5, 0, 0),
// (4.9, 1e-3, 0): the cell stays a thin sliver, its bins shrink to the
// sliver's width and the boxes grow by the cube of its thinness until a
// search never ends. Such a cell is searched in its Minkowski basis when
// that is markedly thicker.
lattix::Cell search_cell(const lattix::Cell& cell) {
    if (cell.ortho) return cell;
    if (cell.tri) {
        auto tilted = cell.reduce_tilts();
        const lattix::Cell& t = tilted ? *tilted : cell;
        if (longest_row(t) <= 4 * thinnest(t)) return t;
        auto reduced = lattix::minkowski_reduce(cell);
        return reduced && thinnest(*reduced) > 2 * thinnest(t) ? *reduced : t;
    }
    auto r = lattix::minkowski_reduce(cell);
    return r ? *r : cell;
}

WalkMode walk_mode(const lattix::Cell& c) {
    if (c.ortho) return WalkMode::Box;
    return c.tri ? WalkMode::LowerTriangular : WalkMode::General;
}

std::optional<Error> write_one(std::span<const double> positions, const lattix::Cell& cell,
                               uint64_t k, Mask mask, std::optional<double> cell_hint,
                               std::span<int32_t> out, std::optional<std::span<double>> out_d2) {
    if (positions.size() % 3 != 0) return Error::OutLength;
    const uint64_t n = positions.size() / 3;
    if (n > kMaxIndexedPoints) return Error::Overflow;
    uint64_t nk;
    if (mul_overflows(n, k, nk) || out.size() != nk) return Error::OutLength;
    if (out_d2 && out_d2->size() != out.size()) return Error::OutLength;
    if (k == 0) return Error::KTooSmall;
    if (n == 0) return Error::NoPoints;
    if (mask && mask->size() != n) return Error::MaskLength;

    // A point with a non-finite coordinate has no place in the cell and no
    // distance to anyone: it is left out like an unselected point, so it is
    // nobody's neighbour and its own row stays empty.
    const double* xyz = positions.data();
    auto finite = [&](uint64_t i) {
        return std::isfinite(xyz[3 * i]) && std::isfinite(xyz[3 * i + 1]) && std::isfinite(xyz[3 * i + 2]);
    };
    const bool all_finite = !any_not_finite(xyz, 3 * n);
    const bool selecting = mask || !all_finite;
    std::vector<uint64_t> selected;
    if (selecting) {
        for (uint64_t i = 0; i < n; ++i)
            if ((!mask || (*mask)[i]) && finite(i)) selected.push_back(i);
    }
    // The rows are emptied only once nothing can fail any more: a failed call
    // leaves the caller's buffers as they were.
    auto empty_rows = [&] {
        std::fill(out.begin(), out.end(), -1);
        if (out_d2) std::fill(out_d2->begin(), out_d2->end(), kQuietNaN);
    };
    if ((selecting ? selected.size() : n) < 2) {
        empty_rows();
        return std::nullopt;
    }

    const lattix::Cell walked = search_cell(cell);
    const double edge = knearest_bin_edge(walked, cell_hint, mask ? selected.size() : n);
    std::optional<std::span<const uint64_t>> selection;
    if (selecting) selection = std::span<const uint64_t>(selected);
    auto mesh = Mesh::build(positions.data(), n, walked, selection, edge);
    if (!mesh) return mesh.error();
    // Everything the walk reads is taken before the first row is touched.
    const ColumnsByBin by_bin(*mesh);
    const AxisEdges edges(*mesh);
    const FrameView view{*mesh, by_bin.view(), edges, walked, max_reach(walked, *mesh), k, near_scan_kernel(),
                         sorted_insert_kernel(), box_select_kernel()};
    const bool never_nan = distances_never_nan(by_bin, walked, view.max_reach);
    double* d2_ptr = out_d2 ? out_d2->data() : nullptr;
    switch (walk_mode(walked)) {
    case WalkMode::Box:
        dispatch_mode<WalkMode::Box>(view, never_nan, out.data(), d2_ptr);
        break;
    case WalkMode::LowerTriangular:
        dispatch_mode<WalkMode::LowerTriangular>(view, never_nan, out.data(), d2_ptr);
        break;
    case WalkMode::General:
        dispatch_mode<WalkMode::General>(view, never_nan, out.data(), d2_ptr);
        break;
    }
    // Every binned point's walk wrote its whole row; only the rows of the
    // points left out are emptied, last, as the walks take their buffers
    // before their first row.
    if (selecting) {
        std::size_t next = 0;
        for (uint64_t i = 0; i < n; ++i) {
            if (next < selected.size() && selected[next] == i) {
                ++next;
                continue;
            }
            std::fill_n(out.begin() + i * k, k, -1);
            if (out_d2) std::fill_n(out_d2->begin() + i * k, k, kQuietNaN);
        }
    }
    return std::nullopt;
}

std::optional<Error> knearest_into_many(std::span<const double> positions, uint64_t n,
                                        uint64_t frames, const lattix::Cell& cell, uint64_t k,
                                        Mask mask, std::optional<double> cell_hint,
                                        std::span<int32_t> out,
                                        std::optional<std::span<double>> out_d2) {
    if (frames == 0) return Error::NoPoints;
    uint64_t points;
    if (mul_overflows(n, frames, points)) return Error::Overflow;
    if (positions.size() % 3 != 0 || positions.size() / 3 != points) return Error::OutLength;
    uint64_t total;
    if (mul_overflows(points, k, total)) return Error::Overflow;
    if (out.size() != total) return Error::OutLength;
    if (out_d2 && out_d2->size() != out.size()) return Error::OutLength;

    // Every frame has the same cell, edge and point count, so the same mesh
    // dimensions: a mesh error can only come from the first frame, before
    // any row is written.
    const uint64_t row_block = n * k;
    for (uint64_t f = 0; f < frames; ++f) {
        std::optional<std::span<double>> frame_d2;
        if (out_d2) frame_d2 = out_d2->subspan(f * row_block, row_block);
        const auto err = write_one(positions.subspan(3 * f * n, 3 * n), cell, k, mask, cell_hint,
                                   out.subspan(f * row_block, row_block), frame_d2);
        if (err) return err;
    }
    return std::nullopt;
}

std::optional<Error> knearest_into_many(std::span<const double> positions, uint64_t n, uint64_t frames,
                                        const CellRecord& cell, uint64_t k, const SearchOptions& options,
                                        std::span<int32_t> out, std::optional<std::span<double>> out_d2) {
    if (auto invalid = validate(options, n)) return *invalid;
    const auto frame = search_frame(cell, options.pbc, ShiftsOf::Given, 0.0, [&] { return positions; });
    if (!frame) return frame.error();
    const lattix::Cell* walked = &frame->cell;
    if (frames == 1 && positions.size() == 3 * n)
        return write_one(positions, *walked, k, options.mask, options.hint(), out, out_d2);
    return knearest_into_many(positions, n, frames, *walked, k, options.mask, options.hint(), out, out_d2);
}

}  // namespace nexel
