#!/usr/bin/env bash
# Builds the modules and the guest benchmark for x86_64 and runs every
# kernel benchmark in one boot under QEMU; prints the TARV-BENCH lines.
#
#   tests/vm/bench/run-vm-bench.sh [tarv-vmbench arguments, e.g. -r 7]
#   TARV_MODULE_DIR=DIR ...   builds tarv.ko from another copy of module/
set -euo pipefail

top=$(cd "$(dirname "$0")/../../.." && pwd)
arch=x86_64
out=${TARV_BENCH_OUT:-$top/build/$arch/bench}
mkdir -p "$out"
if [[ -n ${TARV_MODULE_DIR:-} ]]; then
	modules=$("$top/scripts/build-modules.sh" "$arch" --src "$TARV_MODULE_DIR" --out "$out/modules")
else
	modules=$("$top/scripts/build-modules.sh" "$arch")
fi
eval "$modules"

# Dynamically linked: mkinitramfs's --conntrack ships libnetfilter_conntrack
# and its libraries from the same Debian packages the build links against.
gcc -std=gnu11 -O2 -Wall -Wextra -Werror \
	-I"$top/include" -I"$top/tests/vm/testplat" \
	-o "$out/tarv-vmbench" "$top/tests/vm/bench/tarv_vmbench.c" \
	-lnetfilter_conntrack -lnfnetlink -lpthread
echo "$*" >"$out/bench-args"

initrd=$("$top/tests/vm/harness/mkinitramfs.sh" --arch "$arch" -o "$out/initramfs.cpio.gz" \
	--kmod nf_conntrack --kmod nf_conntrack_netlink --conntrack \
	--file "$TESTPLAT_KO:/modules/tarv_testplat.ko" \
	--file "$TARV_KO:/modules/tarv.ko" \
	--file "$out/tarv-vmbench:/usr/bin/tarv-vmbench" \
	--file "$out/bench-args:/etc/tarv/bench-args" \
	--file "$top/tests/vm/bench/guest-bench.sh:/bench.sh" \
	--suite 'sh /bench.sh')
log=$out/console.log
rc=0
"$top/tests/vm/harness/run-vm.sh" "$arch" "$initrd" --log "$log" --timeout 600 --smp 2 --mem 1G >&2 || rc=$?
grep -a 'TARV-BENCH' "$log" | tr -d '\r'
exit $rc
