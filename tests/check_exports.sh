#!/usr/bin/env bash
# libnexel.so must export the functions of the C interfaces and nothing else:
# no C++ symbols, no GPU layer.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRrVvi]$/ {print $3}' | sed 's/@.*//')
[ -n "$symbols" ] || { echo "no exported symbols in $lib"; exit 1; }
bad=$(printf '%s\n' "$symbols" | grep -Ev '^(nx|lx)_' || true)
gpu=$(printf '%s\n' "$symbols" | grep -E '^nx_gpu_' || true)
if [ -n "$bad$gpu" ]; then
  echo "unexpected exports:"; printf '%s\n' $bad $gpu; exit 1
fi
for name in nx_version nx_last_error nx_pairs_within nx_pairs_within_pbc nx_knearest_pbc nx_pairs_within_batch nx_knearest_batch lx_version lx_last_error lx_cell_from_ase \
    nx_neighbor_list_new nx_neighbor_list_update nx_neighbor_list_size nx_neighbor_list_read nx_neighbor_list_free; do
  printf '%s\n' "$symbols" | grep -qx "$name" || { echo "missing export $name"; exit 1; }
done
echo "exports ok: $(printf '%s\n' "$symbols" | wc -l) functions"
