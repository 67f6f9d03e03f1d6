#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz harnesses into corpus/<harness>/.

The inputs follow the harnesses' reader: a real number is one tag byte, either
an index into the table of awkward values or 0xFF and eight raw bytes.
Run again after changing the seeds; the files are kept in the repository,
beside the regression_* inputs that once found a fault.
"""
import pathlib
import struct

# Indices into the harnesses' table of awkward values.
ZERO, NEG_ZERO, ONE, NEG_ONE, HALF, TWO, TEN, THREE = range(8)
NAN, INF, NEG_INF, DENORM, DBL_MIN, DBL_MAX, NEG_MAX = range(8, 15)
TINY, HUGE, E_12, E_9, E6, E9, POINT3, NEG_2_5, EPS = range(15, 24)


def real(v):
    """A value from the table (an int index) or a raw float."""
    return bytes([v]) if isinstance(v, int) else b"\xff" + struct.pack("<d", v)


def reals(values):
    return b"".join(real(v) for v in values)


def box(a, b, c, origin=(ZERO, ZERO, ZERO)):
    return [a, ZERO, ZERO, ZERO, b, ZERO, ZERO, ZERO, c, *origin]


def rows(*values):
    return [v if isinstance(v, int) else float(v) for v in values] + [ZERO] * (12 - len(values))


CELLS = {
    "box": box(TEN, TEN, TEN),
    "tri": rows(10.0, 0.0, 0.0, 3.0, 9.0, 0.0, 2.0, 1.5, 8.0),
    "skew": rows(5.0, 0.0, 0.0, 4.9, 0.5, 0.0, 4.7, 0.3, 0.4),
    "singular": rows(1.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 0.0, 1.0),
    "nearly_singular": rows(1.0, 0.0, 0.0, 1.0, 1e-10, 0.0, 0.0, 0.0, 1.0),
    "nan": box(NAN, TEN, TEN),
    "inf": box(INF, TEN, TEN),
    "negative": box(NEG_ONE, TEN, TEN),
    "huge": box(HUGE, HUGE, HUGE),
    "tiny": box(TINY, TINY, TINY),
    "denorm": box(DENORM, ONE, ONE),
    "max": box(DBL_MAX, ONE, ONE),
    "offset_origin": box(TEN, TEN, TEN, (NEG_2_5, E6, NAN)),
}

POINTS = [HALF, ONE, TWO, THREE, POINT3, TEN, NEG_2_5, E_12, E9, NAN, INF, NEG_INF, DENORM, NEG_ZERO, 7.25, -3.5]


def positions(count, start=0):
    return [POINTS[(start + k) % len(POINTS)] for k in range(3 * count)]


def pairs_seeds():
    cutoffs = {"cut3": THREE, "cut_zero": ZERO, "cut_neg": NEG_ONE, "cut_nan": NAN, "cut_inf": INF,
               "cut_eps": E_12, "cut_many_images": 1e4, "cut_half_width": 5.0}
    hints = {"hint_none": ZERO, "hint_nan": NAN, "hint_tiny": E_12, "hint_inf": INF, "hint_neg": NEG_ONE, "hint_two": TWO}
    seeds = {}
    for cell_name, cell in CELLS.items():
        for cut_name, cut in cutoffs.items():
            n = 6
            seeds[f"{cell_name}_{cut_name}"] = (bytes([n, 0]) + reals(cell) + real(cut) + real(ZERO) + bytes([0])
                                                + bytes([1] * n) + reals(positions(n)) + bytes([0]))
    for hint_name, hint in hints.items():
        n = 8
        seeds[f"box_{hint_name}_mask_half"] = (bytes([n, 1]) + reals(CELLS["box"]) + real(THREE) + real(hint)
                                               + bytes([2]) + bytes([1, 0, 255, 1, 0, 1, 7, 0])
                                               + reals(positions(n, 3)) + bytes([3]))
    n = 5
    base = reals(CELLS["tri"]) + real(THREE) + real(ZERO) + bytes([0]) + bytes([1] * n) + reals(positions(n))
    seeds["short_buffer"] = bytes([n, 8]) + base + bytes([1])
    seeds["one_array_null"] = bytes([n, 16]) + base + bytes([0])
    seeds["null_xyz"] = bytes([n, 2]) + base + bytes([0])
    seeds["null_cell"] = bytes([n, 4]) + base + bytes([0])
    seeds["no_points"] = bytes([0, 0]) + reals(CELLS["box"]) + real(THREE) + real(ZERO) + bytes([0, 0])
    seeds["mask_all_zero"] = bytes([4, 1]) + reals(CELLS["box"]) + real(THREE) + real(ZERO) + bytes([0, 0, 0, 0, 0]) + reals(positions(4))
    return seeds


def knearest_seeds():
    seeds = {}
    for cell_name, cell in CELLS.items():
        for k in (1, 4, 12):
            n, frames = 7, 2
            seeds[f"{cell_name}_k{k}"] = (bytes([7, n, frames, k, 0]) + reals(cell) + real(ZERO)
                                          + bytes([1] * n) + reals(positions(n * frames)))
    cell = reals(CELLS["tri"])
    for hint_name, hint in {"hint_tiny": E_12, "hint_nan": NAN, "hint_huge": HUGE, "hint_two": TWO}.items():
        seeds[f"tri_{hint_name}_mask"] = (bytes([7, 9, 1, 5, 1]) + cell + real(hint)
                                          + bytes([1, 0, 1, 255, 0, 1, 1, 1, 0]) + reals(positions(9, 5)))
    for mode, name in enumerate(("k_max", "k_2_61", "n_huge", "frames_max")):
        seeds[f"refused_{name}"] = bytes([mode, 3, 2, 4, 0]) + cell + real(ZERO) + reals(positions(1))
    seeds["k_zero"] = bytes([7, 4, 1, 0, 0]) + cell + real(ZERO) + bytes([1] * 4) + reals(positions(4))
    seeds["n_zero"] = bytes([7, 0, 1, 3, 0]) + cell + real(ZERO)
    seeds["frames_zero"] = bytes([7, 4, 0, 3, 0]) + cell + real(ZERO) + bytes([1] * 4)
    seeds["k_above_n"] = bytes([7, 3, 1, 20, 8]) + cell + real(ZERO) + bytes([1] * 3) + reals(positions(3))
    seeds["one_atom"] = bytes([7, 1, 3, 2, 0]) + cell + real(ZERO) + bytes([1]) + reals(positions(3))
    # A triangular sliver whose short vector tilt reduction misses: the walk
    # once grew with the cube of its thinness.
    sliver = rows(5.0, 0.0, 0.0, 4.9, 3e-4, 0.0, 4.7, 0.3, 0.4)
    seeds["tri_sliver"] = (bytes([7, 5, 1, 2, 0]) + reals(sliver) + real(ZERO) + bytes([1] * 5)
                           + reals([0.5, 1.0, 2.0, 3.0, 0.3, 10.0, -2.5, 1e-12, 1e9, 1.0, 2.0, 3.0, 0.1, 0.2, 0.3]))
    seeds["null_cell"] = bytes([7, 4, 1, 3, 4]) + cell + real(ZERO) + bytes([1] * 4) + reals(positions(4))
    return seeds


def lattix_seeds():
    seeds = {}
    vectors = [TEN, ZERO, ZERO, THREE, 9.0, ZERO, TWO, 1.5, 8.0, ONE, TWO, THREE]
    for which, name in enumerate(("ase", "con", "vesin", "con_box", "lammps", "lammps_bounds", "vectors")):
        seeds[f"{name}"] = bytes([which, 0]) + reals(vectors)
        seeds[f"{name}_nan"] = bytes([which, 0]) + reals([NAN] + vectors[1:])
        seeds[f"{name}_singular"] = bytes([which, 0]) + reals([ONE, ZERO, ZERO, TWO, ZERO, ZERO] + vectors[6:])
        seeds[f"{name}_null"] = bytes([which, 0xFF]) + reals(vectors)
    seeds["con_box_angles"] = bytes([3, 0]) + reals([TEN, TEN, TEN, 90.0, 90.0, 120.0])
    seeds["con_box_flat"] = bytes([3, 0]) + reals([TEN, TEN, TEN, 0.0, 90.0, 180.0])
    p = [HALF, NAN, 9.75]
    q = [9.5, ONE, INF]
    for cell_name, cell in CELLS.items():
        for which in range(7, 10):
            seeds[f"point_{which}_{cell_name}"] = bytes([which, 0]) + reals(cell) + reals(p) + reals(q)
        for which in range(10, 15):
            n = 9
            seeds[f"batch_{which}_{cell_name}"] = (bytes([which, 0]) + reals(cell) + bytes([n]) + reals([TEN, TEN, TEN])
                                                   + reals(positions(n)) + reals(positions(n, 5)))
    seeds["wrap_in_place"] = bytes([14, 64]) + reals(CELLS["tri"]) + bytes([5]) + reals([TEN] * 3) + reals(positions(10))
    seeds["ortho_diffs_zero_length"] = bytes([13, 0]) + reals(CELLS["box"]) + bytes([4]) + reals([TEN, ZERO, TEN]) + reals(positions(8))
    seeds["batch_zero_count_null"] = bytes([10, 0xFF]) + reals(CELLS["singular"]) + bytes([0])
    seeds["reduce"] = bytes([15, 0, 6]) + bytes([3, 1, 1, 2, 2, 2, 1, 2, 0xFF, 0xFF, 5, 0, 0])
    seeds["reduce_wide"] = bytes([15, 0, 3]) + bytes([250, 0xFF, 0xFF, 0xFF, 0x7F, 1, 250, 0, 0, 0, 0x80, 2, 3, 3])
    seeds["reduce_in_place"] = bytes([16, 64, 5]) + bytes([4, 4, 1, 0, 1, 0, 7, 2, 0, 1, 9])
    seeds["reduce_null"] = bytes([16, 0xFF, 4]) + bytes(8)
    seeds["reduce_zero"] = bytes([16, 0, 0])
    return seeds


def dlpack_seeds():
    # op, form (bits: ndim, strides, offset, versioned, null data, negative
    # ndim), extents (0x60 + k is k), strides, offset, elements, dtype,
    # device, answer, mask n.
    seeds = {}
    def tensor(op, form, extents, elements, dtype=0, device=0, answer=0, strides=b"", offset=b"", mask_n=0):
        return (bytes([op, form]) + bytes(extents) + strides + offset + reals(elements)
                + bytes([dtype, device, answer, mask_n]))
    xyz = positions(4)
    seeds["xyz_n3"] = tensor(0, 2, [0x64, 0x63], xyz[:12])
    seeds["xyz_flat"] = tensor(0, 1, [0x6C], xyz[:12])
    seeds["xyz_frames"] = tensor(0, 3, [0x62, 0x62, 0x63], positions(4))
    seeds["xyz_versioned_offset"] = tensor(0, 2 | 32 | 16, [0x62, 0x63], xyz[:6], offset=bytes([2]))
    seeds["xyz_float32"] = tensor(0, 2, [0x62, 0x63], xyz[:6], dtype=4)
    seeds["xyz_null_data"] = tensor(0, 2 | 64, [0x62, 0x63], xyz[:6])
    seeds["xyz_null_shape"] = tensor(0x80, 2, [0x62, 0x63], xyz[:6])
    seeds["xyz_negative_extent"] = tensor(0, 2, [0x01, 0x63], [])
    seeds["xyz_overflow"] = tensor(0, 3, [0x20, 0x20, 0x63], [])
    seeds["xyz_huge_extent"] = tensor(0, 2, [0x40, 0x00], [])
    seeds["xyz_fortran"] = tensor(0, 2 | 8, [0x65, 0x63], positions(5)[:15], strides=bytes([0, 2, 0, 6]))
    seeds["xyz_used"] = tensor(0x40, 2, [0x62, 0x63], xyz[:6])
    seeds["xyz_negative_ndim"] = tensor(0, 0x80, [], [])
    seeds["xyz_cuda"] = tensor(0, 2, [0x62, 0x63], xyz[:6], device=4)
    seeds["xyz_opencl"] = tensor(0, 2, [0x62, 0x63], xyz[:6], device=5)
    seeds["cell_box"] = tensor(1, 1, [0x63], [TEN, TEN, TEN])
    seeds["cell_rows"] = tensor(1, 2, [0x63, 0x63], CELLS["tri"][:9])
    seeds["cell_origin"] = tensor(1, 2, [0x64, 0x63], CELLS["offset_origin"])
    seeds["cell_singular"] = tensor(1, 2, [0x63, 0x63], CELLS["singular"][:9])
    seeds["cell_nan"] = tensor(1, 1, [0x63], [NAN, TEN, TEN])
    seeds["cell_zero_dim"] = tensor(1, 0, [], [TEN])
    seeds["mask_int32"] = tensor(2, 1, [0x64], [ONE, ZERO, ONE, ONE], dtype=132, mask_n=4)
    seeds["mask_float"] = tensor(2, 2, [0x61, 0x64], [ONE, NAN, ZERO, NEG_ZERO], mask_n=4)
    seeds["mask_short"] = tensor(2, 1, [0x63], [ONE, ZERO, ONE], mask_n=4)
    seeds["mask_bool"] = tensor(2, 1, [0x64], [ONE, ZERO, ONE, ONE], dtype=140, mask_n=4)
    for answer in range(5):
        seeds[f"peek_{answer}"] = tensor(3, 2, [0x62, 0x63], xyz[:6], device=4, answer=answer)
    return seeds


def main():
    root = pathlib.Path(__file__).resolve().parent / "corpus"
    for harness, seeds in (("fuzz_pairs_within", pairs_seeds()), ("fuzz_knearest_many", knearest_seeds()),
                           ("fuzz_lattix", lattix_seeds()), ("fuzz_dlpack_intake", dlpack_seeds())):
        directory = root / harness
        directory.mkdir(parents=True, exist_ok=True)
        # Inputs that once found a fault stay: they are regression tests.
        for old in directory.iterdir():
            if not old.name.startswith("regression_"):
                old.unlink()
        for name, data in seeds.items():
            (directory / name).write_bytes(data)


if __name__ == "__main__":
    main()
