"""The installed package as a user meets it: one version everywhere, the C
library and headers it carries, and its own oneTBB."""

import ctypes
import importlib.metadata
import re
import subprocess

import nexel


def test_one_version_everywhere():
    lib = ctypes.CDLL(str(nexel.library_path()))
    lib.nx_version.restype = ctypes.c_char_p
    lib.lx_version.restype = ctypes.c_char_p
    header = (nexel.library_path().parent / "include" / "nexel_version.h").read_text()
    macros = dict(re.findall(r'#define (\w+) "([^"]*)"', header))

    assert importlib.metadata.version("nexel") == nexel.__version__
    assert lib.nx_version().decode() == nexel.__version__
    assert macros["NEXEL_VERSION"] == nexel.__version__
    assert macros["LATTIX_VERSION"] == lib.lx_version().decode()


def test_metadata_declares_numpy_dask_extra_and_licence():
    meta = importlib.metadata.metadata("nexel")
    requires = importlib.metadata.requires("nexel")
    assert "numpy" in requires
    assert any(r.startswith("dask") and 'extra == "dask"' in r for r in requires)
    assert meta["License"] == "MIT"
    files = [str(f) for f in importlib.metadata.files("nexel")]
    assert any(f.endswith("/LICENSE") for f in files), files


def test_carries_its_oneTBB():
    """Both libraries of the package resolve oneTBB inside the package, not
    from the system."""
    package = nexel.library_path().parent
    for library in [nexel.library_path(), *package.glob("_lib*.so")]:
        ldd = subprocess.run(["ldd", str(library)], capture_output=True, text=True, check=True).stdout
        tbb = [line for line in ldd.splitlines() if "libtbb" in line]
        assert tbb, ldd
        for line in tbb:
            path = line.split("=>")[1].split()[0]
            assert path.startswith(str(package)), (library, line)


def test_help_lists_only_modules_that_import():
    """help(nexel) lists what pkgutil finds in the package folder: every entry
    must be a module that imports (a shared library under a plain `.so` name
    would be listed and fail)."""
    import importlib
    import pkgutil

    names = [m.name for m in pkgutil.iter_modules(nexel.__path__)]
    assert "_lib" in names
    for name in names:
        importlib.import_module(f"nexel.{name}")
