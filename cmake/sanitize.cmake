# Checked builds. NEXEL_SANITIZE is a -fsanitize list (address,undefined or
# thread) applied to everything built here, stopping at the first report;
# NEXEL_FUZZ adds coverage for libFuzzer and builds the harnesses (clang only).
set(NEXEL_SANITIZE "" CACHE STRING "Sanitizers for every target, e.g. address,undefined or thread")
option(NEXEL_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)

if(NEXEL_SANITIZE)
  add_compile_options(-fsanitize=${NEXEL_SANITIZE} -fno-sanitize-recover=all
    -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${NEXEL_SANITIZE})
  # A C program that loads the C++ library needs the C++ half of the
  # runtime too (the vptr checks), which clang links only for C++ programs.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_link_options(-fsanitize-link-c++-runtime $<$<LINK_LANGUAGE:C>:-lstdc++>)
  endif()
endif()
if(NEXEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NEXEL_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
