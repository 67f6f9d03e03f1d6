// Works out, per atom, the whole rows that turn the shifts of a search in its
// frame into the shifts the caller asked for.
#include "pairs/frame_shifts.hpp"

#include "pairs/basis.hpp"

namespace nexel {

std::optional<std::vector<std::array<std::int64_t, 3>>> frame_row_offsets(const SearchFrame& frame,
                                                                          const double* positions, std::size_t n,
                                                                          const std::array<bool, 3>& pbc) {
    const lattix::Cell& cell = frame.cell;
    const std::optional<lattix::Cell>& wrapped_in = frame.wrap_in;
    // Positions already inside the cell, the usual case, fold by no row:
    // one pass that stops at the first atom outside tells, where working
    // out every atom's rows would cost a batch of small systems a share
    // of its time.
    if (!wrapped_in && inside_cell(cell, positions, n)) return std::nullopt;
    // S = S_searched - k_j + k_i for the given positions (k: whole rows
    // the search's fold took off), then + k'_j - k'_i for the caller's
    // fold along the periodic rows.
    auto rows = fold_rows(cell, positions, n, {true, true, true});
    if (wrapped_in) {
        const auto own = fold_rows(*wrapped_in, positions, n, pbc);
        for (std::size_t i = 0; i < n; ++i)
            for (int a = 0; a < 3; ++a) rows[i][a] -= own[i][a];
    }
    // When no atom folds by any row, the records keep S as searched.
    bool folded = false;
    for (auto& t : rows)
        for (auto& x : t) {
            x = -x;
            folded = folded || x != 0;
        }
    if (!folded) return std::nullopt;
    return rows;
}

}  // namespace nexel
