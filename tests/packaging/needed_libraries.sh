#!/usr/bin/env bash
# Checks that an executable loads no shared library but the C library (and
# the C library's dynamic loader), as the programs meant for initrds and
# minimal images must: tdx-evidence and tdx-evidence-measure.
#
# usage: needed_libraries.sh BINARY
set -uo pipefail
binary=${1:?usage: needed_libraries.sh BINARY}
dynamic=$(readelf -dW "$binary") || { echo "not an ELF file: $binary"; exit 1; }
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic" | grep -v '^ld-linux' | sort | tr '\n' ' ')
if [ "$needed" != "libc.so.6 " ]; then
  echo "FAIL  $binary needs: $needed(expected libc.so.6 alone)"
  exit 1
fi
echo "ok    $binary needs the C library alone"
