// The exact minimum image of a displacement in any cell, through the cell's
// obtuse superbase.
#pragma once

#include <array>
#include <cstdint>

namespace lattix {

// The obtuse superbase of one cell with what the closest-image search needs.
struct SellingBasis {
    // table[i]: the sum of the superbase vectors whose bits are set in i
    // (bit 0 is s0); table[15] is zero up to rounding.
    double table[16][3];
    double superbase[4][3];  // s0, s1, s2 and s3 = -(s0 + s1 + s2)
    // Row q gives the coordinate of a displacement along the triple's q-th
    // vector; zeros without an inverse.
    double inv[3][3];
    uint8_t triple[3];  // ascending indices into superbase
    bool has_inverse;
};

// The prepared superbase of the rows H, from this thread's cache of the last
// four cells or built afresh. Never fails: a lattice that does not reduce
// gets a basis without inverse, which the search handles by brute force.
SellingBasis basis_for(const double H[3][3]);

// Table and best-conditioned triple of a superbase.
SellingBasis finish(const double s0[3], const double s1[3], const double s2[3],
                    const double s3[3]);

// d minus the lattice vector closest to d: the minimum image of a
// displacement, for cells of any shape.
std::array<double, 3> closest_displacement(const SellingBasis& basis, const double d[3]);

// Four most recent distinct cells, replaced round robin. One per thread
// behind basis_for; a type of its own so the replacement order can be seen.
class BasisCache {
public:
    static constexpr int kSlots = 4;

    // The basis stored for exactly these nine values (0.0 matches -0.0, a NaN
    // never matches), or null.
    const SellingBasis* find(const double H[3][3]) const;
    // Stores into the next slot in turn and returns the stored basis.
    const SellingBasis& insert(const double H[3][3], const SellingBasis& basis);
    // The slot the next insert replaces.
    int next() const { return next_; }
    // The slot holding these nine values, or -1.
    int slot_of(const double H[3][3]) const;

private:
    struct Slot {
        bool filled = false;
        double key[9];
        SellingBasis basis;
    };
    Slot slots_[kSlots];
    int next_ = 0;
};

}  // namespace lattix
