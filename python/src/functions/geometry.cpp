// minimum_image: the geometry library's minimum-image displacements for
// arrays of them, so Python callers get the same answers as C callers.

#include <string>

#include "lattix.h"
#include "binding/args.hpp"
#include "binding/functions.hpp"
#include "dlpack/intake.hpp"
#include "dlpack/results.hpp"

namespace nexel::py {

// Python reads this as the function's docstring, and the text before "--" serves as its call
// signature.
const char minimum_image_doc[] =
    "minimum_image(cell, diffs, shortest=False)\n--\n\n"
    "Displacements diffs (float64 (n, 3), through DLPack) mapped into the cell (float64 (3, 3),\n"
    "lattice vectors as rows, fully periodic). shortest=False gives the image with fractional\n"
    "coordinates in [-0.5, 0.5] (the minimum image in an orthorhombic box); shortest=True the\n"
    "shortest image for any cell shape. Returns a float64 (n, 3) DLPack tensor; a NaN\n"
    "displacement stays NaN.";

namespace {

// Only a (3, 3) host array reaches the library; lx_cell_from_ase reads its nine values. A nonzero
// return raises ValueError with the library's last error text, or a fixed message when there is
// none.
lx_cell cell_of(const HostF64& host) {
    if (host.shape != std::vector<int64_t>{3, 3}) raise_value("cell must have shape (3, 3)");
    lx_cell cell;
    if (lx_cell_from_ase(host.data(), nullptr, &cell) != 0)
        raise_value(std::string("cell: ") + (lx_last_error() ? lx_last_error() : "not a valid cell"));
    return cell;
}

}  // namespace

// Arguments are checked in order: shortest, then cell, then diffs. Then one of two library paths
// fills a fresh (n, 3) array. Errors thrown inside the lambda are turned by boundary into the
// returned Python result.
PyObject* minimum_image(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static const char* names[] = {"cell", "diffs", "shortest", nullptr};
        PyObject *cell_arg, *diffs_arg, *shortest_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:minimum_image", const_cast<char**>(names), &cell_arg,
                                         &diffs_arg, &shortest_arg))
            throw PyErrorSet{};
        // An omitted shortest means False.
        const bool shortest = shortest_arg ? to_flag(shortest_arg, "shortest") : false;
        const lx_cell cell = cell_of(take_f64(cell_arg));
        const HostF64 diffs = take_f64(diffs_arg);
        // An n of 0 passes and gives an empty (0, 3) result. Any other rank or column count is
        // refused before anything is allocated.
        if (diffs.shape.size() != 2 || diffs.shape[1] != 3) raise_value("diffs must have shape (n, 3)");
        const auto n = static_cast<size_t>(diffs.shape[0]);
        std::vector<double> out(3 * n);
        // A zero origin makes the displacement from origin to diffs[p] equal to diffs[p]. So each
        // row goes through the library's point-to-point routine unchanged.
        const double origin[3] = {0.0, 0.0, 0.0};
        int32_t status = 0;
        if (!shortest) {
            status = lx_wrap_many(&cell, diffs.data(), n, out.data());
        } else {
            // Row p sits at offsets 3p to 3p+2: for n = 2, rows start at 0 and 3 of the six
            // doubles. The loop stops at the first nonzero status, which is raised below.
            for (size_t p = 0; p < n && status == 0; ++p)
                status = lx_displacement_euclidean(&cell, origin, diffs.data() + 3 * p, out.data() + 3 * p);
        }
        if (status != 0) raise_value(lx_last_error() ? lx_last_error() : "minimum image failed");
        // The array's shape is {n, 3}. release hands the new reference to the caller.
        return to_host_dlpack(HostArray<double>{std::move(out), {static_cast<int64_t>(n), 3}}).release();
    });
}

}  // namespace nexel::py
