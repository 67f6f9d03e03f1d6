# The checked builds of the test command, sourced by scripts/test.
# build-asan: clang with AddressSanitizer, UndefinedBehaviorSanitizer and
#   LeakSanitizer over the whole C and C++ suite, plus the bounded fuzz runs.
# build-tsan: clang with ThreadSanitizer over the concurrency tests.
# Every sanitizer stops the program at its first report.

nexel_asan_run() {
    CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DNEXEL_SANITIZE=address,undefined -DNEXEL_FUZZ=ON -DNEXEL_BUILD_TESTS=ON -DNEXEL_BUILD_PYTHON=ON \
        -DNEXEL_BUILD_BENCH=OFF >/dev/null
    cmake --build build-asan -j"$(nproc)"
    export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=print_suppressions=0
    # Left out or relaxed, and why:
    # - GpuLoader.EmulatedLibrariesSearch...: its probe child runs the CUDA
    #   emulation's fibres, and ASan prints a one-time warning about
    #   swapcontext onto the output the test compares byte for byte.
    # - Tests that open NVIDIA's own runtime or NVRTC (installed here): those
    #   libraries carry a private libstdc++ whose 72,704-byte exception pool
    #   LeakSanitizer reports once the loader closes them at exit, with no
    #   frame left to suppress by. They run, without the leak check.
    local child='GpuLoader\.EmulatedLibrariesSearch' vendor='GpuRealCuda\.|GpuLoaderHelpers\.'
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)" --timeout 1200 -E "$child|$vendor"
    ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan --output-on-failure -R "$vendor"
    unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
}

nexel_tsan_run() {
    CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DNEXEL_SANITIZE=thread -DNEXEL_BUILD_TESTS=ON -DNEXEL_BUILD_BENCH=OFF >/dev/null
    cmake --build build-tsan -j"$(nproc)" --target nexel_concurrency_tests
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
        build-tsan/tests/nexel_concurrency_tests
}
