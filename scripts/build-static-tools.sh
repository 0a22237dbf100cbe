#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds tarvctl (static) and libtarv (static and shared) as a router or a
# test guest, whose only userland is busybox, takes them: build/ARCH-tools.
#
#   scripts/build-static-tools.sh x86_64|mipsel    prints TARVCTL=, LIBTARV_A= and
#   TARV_CLASSIFY= (empty where nDPI and the netfilter libraries were not found)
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

classify=
if cmake --build "$out" --target help | grep -c " tarv-classify$" >/dev/null; then
  cmake --build "$out" -j"$(nproc)" --target tarv-classify >&2
  classify=$out/tools/tarv-classify/tarv-classify
fi

echo "TARVCTL=$out/tools/tarvctl/tarvctl"
echo "TARV_CLASSIFY=$classify"
echo "LIBTARV_A=$out/lib/libtarv.a"
