#!/usr/bin/env bash
# The vector scan kernels, and the neighbour list's vector passes, must give
# squared distances bit-identical to the scalar code's, so their object code
# may hold no fused multiply-add.
# Arguments: object files of the search layers; the kernel objects are picked out.
set -euo pipefail
checked=0
for object in "$@"; do
  case "$object" in
    */pairs/kernels/scan_avx*.o|*/knearest/kernels/scan_avx*.o|*/persistent/kernels_avx512*.o) ;;
    *) continue ;;
  esac
  fused=$(objdump -d --no-show-raw-insn "$object" | grep -Ec 'vf(n)?m(add|sub)' || true)
  if [ "$fused" != 0 ]; then
    echo "$object: $fused fused multiply-add instructions"; exit 1
  fi
  checked=$((checked + 1))
done
[ "$checked" -eq 5 ] || { echo "expected 5 kernel objects, found $checked"; exit 1; }
echo "scan kernels unfused: $checked objects"
