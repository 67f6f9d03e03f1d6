// The neighbour list's AVX-512 passes over its candidates, which decide and
// write records bit for bit as its scalar passes do.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nexel {

// What the passes of a neighbour list over its candidates read when their
// shifts are coded: positions by place (3 each), the place of each atom,
// the candidates of atom a as [start[a], start[a + 1]) of j (the place of
// the partner) and code (its shift, S = table_S[3 code ..], whose S.H is
// T[3 code ..]); when some atom jumped whole rows since the search, the
// jumps of each place (3 each) and the rows H that S.H is then made from
// (zero along open axes); else jumps is null.
struct CodedCandidates {
    const double* xyz;
    const std::int32_t* rank;
    const std::size_t* start;
    const std::int32_t* j;
    const std::uint16_t* code;
    const std::int32_t* table_S;
    const double* T;
    const std::int32_t* jumps;
    double H[3][3];
};

// Places below this take 32-bit gather offsets (3 values a place).
inline constexpr std::size_t kMostGatheredPlaces = std::size_t{1} << 29;

// The candidates of atoms [first, last), one bit each from bits[0] on (bit
// k of word w is candidate 64 w + k of the range), set when the candidate
// is strictly within the cutoff; answers how many are. Eight candidates at
// a time, each decided by the same arithmetic, rounded the same way, as
// the list's scalar pass: S moved by the jumps of its two atoms, then
// D = (r_j - r_i) + S.H, d2 = (Dx Dx + Dy Dy) + Dz Dz.
// Only where simd_mode() found AVX-512F, and for fewer than
// kMostGatheredPlaces places.
std::size_t avx512_decide_coded(const CodedCandidates& c, std::size_t first, std::size_t last, double cutoff2,
                                std::uint64_t* bits);

}  // namespace nexel

namespace nexel {

// Where the vector writing pass puts the records (a null column is not
// written); S and D take 3 values a record.
struct WideColumns {
    std::int64_t* i;
    std::int64_t* j;
    std::int64_t* S;
    double* dist2;
    double* distance;
    double* D;
};

// Writes the kept candidates of atoms [first, last) (bits as the deciding
// pass left them, from the first candidate of `first` on) as records from
// `at` on: i, j as the atom at j's place (order), S, D and d2 as the
// deciding pass made them, distance = sqrt(d2).
// The same records, bit for bit, as the list's scalar pass. Same conditions
// as avx512_decide_coded.
void avx512_write_coded(const CodedCandidates& c, const std::int32_t* order, std::size_t first, std::size_t last,
                        const std::uint64_t* bits, std::size_t at, const WideColumns& out);

}  // namespace nexel
