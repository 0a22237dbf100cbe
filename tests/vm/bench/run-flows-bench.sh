#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The flow listing's benchmark: builds tarv and the test platform for one
# architecture and the guest program (tarv_flowsbench.c, static), boots
# once under QEMU and prints the TARV-BENCH lines.
#
#   tests/vm/bench/run-flows-bench.sh [--arch x86_64|mipsel] [--icount] [tarv-flowsbench arguments, e.g. -n 100000 -r 7]
#     --arch     the guest (default x86_64: 2 CPUs, 1 GiB; mipsel: malta, 1 CPU, 256 MiB)
#     --icount   QEMU's -icount shift=0, one CPU: figures in instructions too
#   TARV_BENCH_OUT=DIR ...    builds and logs under DIR (default build/ARCH/flows-bench, flows-bench-icount)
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
*) echo "run-flows-bench: --arch x86_64|mipsel" >&2; exit 2 ;;
esac
[[ $icount -eq 1 ]] && smp=1
vm+=(--smp "$smp")
out=${TARV_BENCH_OUT:-$top/build/$arch/flows-bench$([[ $icount -eq 0 ]] || echo -icount)}
mkdir -p "$out"
eval "$("$top/scripts/build-modules.sh" "$arch")"

"$cc" -std=gnu11 -O2 -Wall -Wextra -Werror -static -I"$top/include" -I"$top/tests/vm/testplat" \
	-o "$out/tarv-flowsbench" "$top/tests/vm/bench/tarv_flowsbench.c" -lpthread
args=("$@")
[[ $icount -eq 1 ]] && { args+=(-i); vm+=(--icount 0); }
echo "${args[*]}" >"$out/flows-bench-args"

initrd=$("$top/tests/vm/harness/mkinitramfs.sh" --arch "$arch" -o "$out/initramfs.cpio.gz" \
	--kmod nf_conntrack --kmod nf_conntrack_netlink \
	--file "$TESTPLAT_KO:/modules/tarv_testplat.ko" \
	--file "$TARV_KO:/modules/tarv.ko" \
	--file "$out/tarv-flowsbench:/usr/bin/tarv-flowsbench" \
	--file "$out/flows-bench-args:/etc/tarv/flows-bench-args" \
	--file "$top/tests/vm/bench/flows-guest.sh:/flows-bench.sh" \
	--suite 'sh /flows-bench.sh')
log=$out/console.log
rc=0
"$top/tests/vm/harness/run-vm.sh" "$arch" "$initrd" --log "$log" --timeout "${TARV_BENCH_TIMEOUT:-1200}" \
	"${vm[@]}" >&2 || rc=$?
grep -a 'TARV-BENCH' "$log" | tr -d '\r'
exit $rc
