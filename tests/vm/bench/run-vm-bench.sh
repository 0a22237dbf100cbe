#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds the modules (tarv, the test platform, the benchmark floors) and the
# guest benchmark for one architecture and runs every kernel benchmark in
# one boot under QEMU; prints the TARV-BENCH lines.
#
#   tests/vm/bench/run-vm-bench.sh [--arch x86_64|mipsel] [--icount] [tarv-vmbench arguments, e.g. -r 7]
#     --arch     the guest (default x86_64: 2 CPUs, 1 GiB; mipsel: malta, 1 CPU, 256 MiB)
#     --icount   QEMU's -icount shift=0: the guest clock counts instructions,
#                and the figures are printed in instructions (x86_64 with 1 CPU)
#   TARV_MODULE_DIR=DIR ...   builds tarv.ko from another copy of module/
#   TARV_BENCH_OUT=DIR ...    builds and logs under DIR (default build/ARCH/bench, bench-icount)
set -euo pipefail

top=$(cd "$(dirname "$0")/../../.." && pwd)
arch=x86_64 icount=0
while [[ $# -gt 0 ]]; do
	case $1 in
	--arch) arch=${2:?}; shift 2 ;;
	--icount) icount=1; shift ;;
	*) break ;;
	esac
done
case $arch in
x86_64) smp=2 vm=(--mem 1G) cc=gcc ;;
mipsel) smp=1 vm=() cc=mipsel-linux-gnu-gcc ;;
*) echo "run-vm-bench: --arch x86_64|mipsel" >&2; exit 2 ;;
esac
# Under -icount the guest clock counts the instructions of every CPU: one CPU.
[[ $icount -eq 1 ]] && smp=1
vm+=(--smp "$smp")
out=${TARV_BENCH_OUT:-$top/build/$arch/bench$([[ $icount -eq 0 ]] || echo -icount)}
mkdir -p "$out"
if [[ -n ${TARV_MODULE_DIR:-} ]]; then
	modules=$("$top/scripts/build-modules.sh" "$arch" --src "$TARV_MODULE_DIR" --out "$out/modules")
else
	modules=$("$top/scripts/build-modules.sh" "$arch")
fi
eval "$modules"

# The floor module, against the same kernel and the test platform's symbols.
floor=$out/floor
mkdir -p "$floor"
find "$floor" -maxdepth 1 -type l -delete
for f in "$top"/tests/vm/bench/floor/*; do
	ln -sfn "$f" "$floor/$(basename "$f")"
done
make -s -C "$KDIR" ARCH="$ARCH_MAKE" CROSS_COMPILE="$CROSS_COMPILE" -j4 M="$floor" \
	TARV_SRCROOT="$top" KBUILD_EXTRA_SYMBOLS="$(dirname "$TESTPLAT_KO")/Module.symvers" modules >&2

# Dynamically linked: mkinitramfs's --conntrack ships libnetfilter_conntrack
# and its libraries from the same Debian packages the build links against.
# For mipsel those are the guest's own, unpacked by mkinitramfs: a first
# image unpacks them when they are not there yet.
link=(-lnetfilter_conntrack -lnfnetlink)
cflags=()
if [[ $arch == mipsel ]]; then
	lib=$top/build/userland/mipsel/root/usr/lib/mipsel-linux-gnu
	if [[ ! -e $lib/libnetfilter_conntrack.so.3 ]]; then
		"$top/tests/vm/harness/mkinitramfs.sh" --arch mipsel -o "$out/userland.cpio.gz" --conntrack >/dev/null
	fi
	# The headers are the build machine's (libnetfilter-conntrack-dev), and
	# only theirs: the rest of /usr/include belongs to the host's libc.
	mkdir -p "$out/include"
	ln -sfn /usr/include/libnetfilter_conntrack "$out/include/libnetfilter_conntrack"
	ln -sfn /usr/include/libnfnetlink "$out/include/libnfnetlink"
	cflags=(-I"$out/include")
	link=("$lib/libnetfilter_conntrack.so.3" "$lib/libnfnetlink.so.0" "-Wl,-rpath-link,$lib")
fi
"$cc" -std=gnu11 -O2 -Wall -Wextra -Werror "${cflags[@]}" \
	-I"$top/include" -I"$top/tests/vm/testplat" -I"$top/tests/vm/bench/floor" \
	-o "$out/tarv-vmbench" "$top/tests/vm/bench/tarv_vmbench.c" "${link[@]}" -lpthread
args=("$@")
[[ $icount -eq 1 ]] && { args+=(-i); vm+=(--icount 0); }
echo "${args[*]}" >"$out/bench-args"

initrd=$("$top/tests/vm/harness/mkinitramfs.sh" --arch "$arch" -o "$out/initramfs.cpio.gz" \
	--kmod nf_conntrack --kmod nf_conntrack_netlink --conntrack \
	--file "$TESTPLAT_KO:/modules/tarv_testplat.ko" \
	--file "$TARV_KO:/modules/tarv.ko" \
	--file "$floor/tarv_floor.ko:/modules/tarv_floor.ko" \
	--file "$out/tarv-vmbench:/usr/bin/tarv-vmbench" \
	--file "$out/bench-args:/etc/tarv/bench-args" \
	--file "$top/tests/vm/bench/guest-bench.sh:/bench.sh" \
	--suite 'sh /bench.sh')
log=$out/console.log
rc=0
"$top/tests/vm/harness/run-vm.sh" "$arch" "$initrd" --log "$log" --timeout "${TARV_BENCH_TIMEOUT:-1200}" \
	"${vm[@]}" >&2 || rc=$?
grep -a 'TARV-BENCH' "$log" | tr -d '\r'
exit $rc
