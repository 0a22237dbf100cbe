#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds tarvctl (static) and libtarv (static and shared) as a router or a
# test guest, whose only userland is busybox, takes them: build/ARCH-tools.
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

out=$top/build/$arch-tools
cmake -S "$top" -B "$out" "${args[@]}" >&2
cmake --build "$out" -j"$(nproc)" --target tarvctl libtarv libtarv_shared >&2

echo "TARVCTL=$out/tools/tarvctl/tarvctl"
echo "LIBTARV_A=$out/lib/libtarv.a"
