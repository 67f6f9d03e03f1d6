/*
 * normalise_cell reads three values as a diagonal cell, nine as rows, and twelve as rows plus
 * origin; any other count gives nullopt. prepare builds the lattix cell and turns any failure of
 * create into BadCell.
 */
#include "src/cell.hpp"

namespace nexel {

std::optional<Cell> normalise_cell(const double* v, std::size_t count) {
    Cell c{};
    switch (count) {
    case 3:
        c.H[0] = v[0];
        c.H[4] = v[1];
        c.H[8] = v[2];
        return c;
    case 9:
    case 12:
        for (std::size_t i = 0; i < count; ++i) (i < 9 ? c.H[i] : c.origin[i - 9]) = v[i];
        return c;
    default:
        return std::nullopt;
    }
}

lattix::Result<lattix::Cell, Error> prepare(const Cell& cell) {
    auto prepared = lattix::Cell::create(cell.H, cell.origin);
    if (!prepared) return Error::BadCell;
    return *prepared;
}

}  // namespace nexel
