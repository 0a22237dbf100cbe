#!/usr/bin/env bash
# Builds tarv.ko and the test platform module for one architecture against
# the Debian kernel the VM tests boot, out of the source tree:
#   build/ARCH/modules/{testplat,tarv}/*.ko
# The source files are linked into the build directories, so kbuild's own
# dependency tracking keeps rebuilds incremental.
#
#   scripts/build-modules.sh x86_64|mipsel      prints TESTPLAT_KO= and TARV_KO=
set -euo pipefail

arch=${1:?usage: $0 x86_64|mipsel}
top=$(cd "$(dirname "$0")/.." && pwd)
eval "$("$top/scripts/kernels.sh" "$arch")"

out=$top/build/$arch/modules
jobs=$(nproc)

# Mirrors every regular file of $1 into $2 as a symlink, dropping stale links.
link_tree() {
	local from=$1 to=$2 f
	mkdir -p "$to"
	find "$to" -maxdepth 1 -type l ! -exec test -e {} \; -delete
	for f in "$from"/*; do
		[ -f "$f" ] && ln -sfn "$f" "$to/$(basename "$f")"
	done
	if [ -d "$from/kcompat" ]; then
		link_tree "$from/kcompat" "$to/kcompat"
	fi
}

kmake() {
	make -s -C "$KDIR" ARCH="$ARCH_MAKE" CROSS_COMPILE="$CROSS_COMPILE" -j"$jobs" "$@" >&2
}

link_tree "$top/tests/vm/testplat" "$out/testplat"
kmake M="$out/testplat" modules

link_tree "$top/module" "$out/tarv"
kmake M="$out/tarv" TARV_SRCROOT="$top" TARV_PLATFORM=testplat \
	KBUILD_EXTRA_SYMBOLS="$out/testplat/Module.symvers" modules

echo "TESTPLAT_KO=$out/testplat/tarv_testplat.ko"
echo "TARV_KO=$out/tarv/tarv.ko"
