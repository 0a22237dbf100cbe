#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds tarv.ko in its testplat form and the test platform module for one
# architecture against the kernel the VM tests boot, out of the source tree:
#   OUT/testplat/tarv_testplat.ko, OUT/tarv/tarv.ko   (OUT: build/ARCH/modules)
# The build directories hold symlinks to the sources, so the objects of the
# two arches never meet and kbuild's own dependency tracking keeps rebuilds
# incremental.
#
#   scripts/build-modules.sh x86_64|mipsel [--kernel debian|debug|linux49] [--src DIR] [--out DIR] [--lint]
#     --kernel debug   the debug kernel of scripts/debug-kernel.sh (x86_64)
#     --kernel linux49 the 4.9 kernel of scripts/linux49.sh (mipsel), which has
#                      the platform built in: tarv in its kova form, no
#                      test platform module (TESTPLAT_KO is empty)
#     --src DIR        tarv's sources from DIR instead of module/
#     --out DIR        build under DIR
#     --lint           tarv with the kernel's extra warnings (W=1) and sparse
#                      on every C file (C=2), in OUT/../lint; any warning fails
# Prints, for eval, the kernel's variables (KDIR, KERNEL_IMAGE, KRELEASE,
# ARCH_MAKE, CROSS_COMPILE, ...) and TESTPLAT_KO= and TARV_KO=; the build's
# own output goes to stderr.
set -euo pipefail

usage() { sed -n '10,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }

arch=${1:-}
[[ $arch == x86_64 || $arch == mipsel ]] || usage
shift
top=$(cd "$(dirname "$0")/.." && pwd)
kernel=debian src=$top/module out='' lint=
while [[ $# -gt 0 ]]; do
	case $1 in
	--kernel) kernel=${2:?}; shift 2 ;;
	--src) src=$(cd "${2:?}" && pwd); shift 2 ;;
	--out) out=${2:?}; out_given=1; shift 2 ;;
	--lint) lint=1; shift ;;
	*) usage ;;
	esac
done

case $kernel in
debian) kvars=$("$top/scripts/kernels.sh" "$arch") ;;
debug)
	[[ $arch == x86_64 ]] || { echo "build-modules: the debug kernel is x86_64 only" >&2; exit 2; }
	kvars=$("$top/scripts/debug-kernel.sh") ;;
linux49)
	[[ $arch == mipsel ]] || { echo "build-modules: the 4.9 kernel is mipsel only" >&2; exit 2; }
	kvars=$("$top/scripts/linux49.sh") ;;
*) usage ;;
esac
eval "$kvars"
if [[ -n $out ]]; then
	:
elif [[ $kernel != debian ]]; then
	out=$top/build/$arch-$kernel/modules
else
	out=$top/build/$arch/modules
fi
[[ -z $lint || -n ${out_given:-} ]] || out=${out%/modules}/lint
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Mirrors every regular file of $1 into $2 as a symlink, made anew each run
# so that files added or gone in the sources are followed (make compares the
# times of the files the links point to).
link_tree() {
	local from=$1 to=$2 f
	mkdir -p "$to"
	find "$to" -maxdepth 1 -type l -delete
	for f in "$from"/*; do
		[ -f "$f" ] && ln -sfn "$f" "$to/$(basename "$f")"
	done
	for f in "$from"/*/; do
		[ -d "$f" ] && link_tree "${f%/}" "$to/$(basename "$f")"
	done
	return 0
}

kmake() {
	make -s -C "$KDIR" ARCH="$ARCH_MAKE" CROSS_COMPILE="$CROSS_COMPILE" -j"$(nproc)" "$@" >&2
}

link_tree "$src" "$out/tarv"
# W=1 and sparse apply to tarv only, never to the test platform module.
lint_args=()
if [[ -n $lint ]]; then
	command -v sparse >/dev/null || { echo "build-modules: --lint needs sparse (Debian: sparse)" >&2; exit 1; }
	lint_args=(W=1 C=2 CHECK=sparse)
	# Every object anew, so that each run shows all of its warnings.
	rm -f "$out"/tarv/*.o "$out"/tarv/platform/*.o
fi
if [[ $kernel == linux49 ]]; then
	# The form the module's own detection picks for this tree.
	{ kmake M="$out/tarv" TARV_SRCROOT="$top" "${lint_args[@]}" modules; } 2>&1 | tee "$out/tarv.log" >&2
	testplat_ko=
else
	# The testplat form: tarv's platform object comes from the test fixture.
	link_tree "$top/tests/vm/testplat" "$out/testplat"
	kmake M="$out/testplat" modules
	{ kmake M="$out/tarv" TARV_SRCROOT="$top" TARV_PLATFORM=testplat "${lint_args[@]}" \
		TARV_PLATFORM_SRC="$top/tests/vm/testplat/platform" \
		KBUILD_EXTRA_SYMBOLS="$out/testplat/Module.symvers" modules; } 2>&1 | tee "$out/tarv.log" >&2
	testplat_ko=$out/testplat/tarv_testplat.ko
fi
# (The mips kernels hand sparse every macro gcc predefines, and sparse
# reports those it predefines itself as redefined, at "builtin:": the
# kernel's and sparse's matter, in no file of tarv's.)
if [[ -n $lint ]] && grep -Ei 'warning|error' "$out/tarv.log" | grep -v '^builtin:' >&2; then
	echo "build-modules: tarv has warnings with W=1 or sparse (above)" >&2
	exit 1
fi

printf '%s\n' "$kvars"
echo "TESTPLAT_KO=$testplat_ko"
echo "TARV_KO=$out/tarv/tarv.ko"
