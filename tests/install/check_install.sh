#!/usr/bin/env bash
# Installs a configured nexel build tree into a fresh prefix and builds the
# same small C program against it twice: through find_package(nexel) and
# through pkg-config. Both programs must run and agree with the library, and
# so must the README's C example.
# Usage: tests/install/check_install.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

mkdir -p "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# The installed library carries a versioned SONAME and its links.
lib=$(find "$prefix" -name 'libnexel.so' -print -quit)
[ -n "$lib" ] || { echo "libnexel.so not installed"; exit 1; }
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
case "$soname" in
    libnexel.so.[0-9]*) ;;
    *) echo "unversioned SONAME: '$soname'"; exit 1 ;;
esac
[ -e "$(dirname "$lib")/$soname" ] || { echo "$soname missing beside $lib"; exit 1; }
for header in nexel.h lattix.h nexel_version.h; do
    [ -f "$prefix/include/$header" ] || { echo "$header not installed"; exit 1; }
done

# Through the CMake package, found on CMAKE_PREFIX_PATH.
cmake -S "$here/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"

# Through pkg-config, found on PKG_CONFIG_PATH.
pcdir=$(dirname "$(find "$prefix" -name nexel.pc -print -quit)")
export PKG_CONFIG_PATH=$pcdir
[ "$(pkg-config --modversion nexel)" = "$(sed -n 's/^#define NEXEL_VERSION "\(.*\)"$/\1/p' "$prefix/include/nexel_version.h")" ] \
    || { echo "pkg-config version differs from the headers"; exit 1; }
libdir=$(pkg-config --variable=libdir nexel)
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror -o "$work/pc-consumer" "$here/consumer/consumer.c" \
    $(pkg-config --cflags --libs nexel) -lm -Wl,-rpath,"$libdir"
"$work/pc-consumer"

# The README's C example, as written, against the same install.
readme_example=$work/readme_example.c
sed -n '/^```c$/,/^```$/p' "$here/../../README.md" | sed '1d;$d' > "$readme_example"
[ -s "$readme_example" ] || { echo "no C example in README.md"; exit 1; }
cc -std=c99 -Wall -Werror -o "$work/readme-example" "$readme_example" \
    $(pkg-config --cflags --libs nexel) -Wl,-rpath,"$libdir"
[ "$("$work/readme-example")" = "0 1 (-1 0 0) 1" ] || { echo "README C example prints otherwise"; exit 1; }
echo "install ok: $soname, find_package and pkg-config"
