#!/usr/bin/env bash
# Builds tarvctl and libtarv statically for a test guest, whose only
# userland is busybox: build/ARCH/static-tools.
#
#   scripts/build-static-tools.sh x86_64|mipsel    prints TARVCTL= and LIBTARV_A=
set -euo pipefail

arch=${1:-}
top=$(cd "$(dirname "$0")/.." && pwd)
args=(-DTARVCTL_STATIC=ON -DCMAKE_BUILD_TYPE=MinSizeRel)
case $arch in
x86_64) ;;
mipsel) args+=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mipsel.cmake") ;;
*) echo "usage: $0 x86_64|mipsel" >&2; exit 2 ;;
esac

out=$top/build/$arch/static-tools
cmake -S "$top" -B "$out" "${args[@]}" >&2
cmake --build "$out" -j"$(nproc)" --target tarvctl libtarv >&2

echo "TARVCTL=$out/tools/tarvctl/tarvctl"
echo "LIBTARV_A=$out/lib/libtarv.a"
