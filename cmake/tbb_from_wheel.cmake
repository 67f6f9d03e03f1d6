# Python builds take oneTBB from the tbb-devel package of the build
# environment when it is there, so that `pip install .` needs no system
# oneTBB and the wheel carries the same oneTBB wherever it is built. The
# package lays its CMake config outside site-packages; its installed file
# list says where. An isolated build environment is new every time, so the
# location is looked up afresh on each configure.
if(NOT SKBUILD)
  return()
endif()
find_package(Python 3.9 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND ${Python_EXECUTABLE} -c [=[
import importlib.metadata as m
try:
    dist = m.distribution("tbb-devel")
except m.PackageNotFoundError:
    raise SystemExit(0)
for f in dist.files or ():
    if f.name == "TBBConfig.cmake":
        print(dist.locate_file(f).resolve().parent)
        break
]=]
  OUTPUT_VARIABLE nexel_wheel_tbb_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(nexel_wheel_tbb_dir)
  set(TBB_DIR ${nexel_wheel_tbb_dir} CACHE PATH "oneTBB's CMake config, from tbb-devel" FORCE)
  message(STATUS "oneTBB from the tbb-devel package: ${TBB_DIR}")
else()
  message(STATUS "tbb-devel is not installed: oneTBB from the system")
endif()
