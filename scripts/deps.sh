# Installs what building and testing nexel needs, only when it is missing.
# Sourced by the other scripts; safe to run again.

nexel_apt_packages=(cmake g++ gcc make binutils libtbb-dev libgtest-dev libbenchmark-dev)
nexel_pip_packages=(numpy pytest scikit-build-core apache-tvm-ffi)
nexel_pip_modules=(numpy pytest scikit_build_core tvm_ffi)
# Independent oracles of the Python tests.
nexel_pip_packages+=(scipy ase)
nexel_pip_modules+=(scipy ase)

nexel_install_deps() {
    local missing=() pkg
    for pkg in "${nexel_apt_packages[@]}"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing Debian packages: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
    fi

    missing=()
    local i
    for i in "${!nexel_pip_modules[@]}"; do
        python3 -c "import ${nexel_pip_modules[$i]}" >/dev/null 2>&1 || missing+=("${nexel_pip_packages[$i]}")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing Python packages: ${missing[*]}"
        python3 -m pip install -q "${missing[@]}"
    fi
}

nexel_build() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build -j"$(nproc)"
}

# The checked builds (scripts/checked_builds.sh) need clang, its sanitizer
# and libFuzzer runtimes.
nexel_apt_packages+=(clang libclang-rt-14-dev)
