#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The main job: boots Debian's kernel under QEMU with tarv loaded and shows
# it marking real conntrack entries, driven by tarvctl in the names of the
# demo's catalog (demo/names) and /etc/ethers (demo/ethers), following a
# policy change, and explaining a live flow.  Then, in a second boot, the
# real thing: tarv-classify (nDPI) classifies real downloads between network
# namespaces of the guest, one group is denied by name for one device and
# cut, and the cut flow is listed and explained.
#
#   demo/run-demo.sh [x86_64|mipsel]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-x86_64}
out=$top/build/$arch/demo
mkdir -p "$out"
modules=$("$top/scripts/build-modules.sh" "$arch")
eval "$modules"
case $arch in
x86_64) cxx=g++ ;;
mipsel) cxx=mipsel-linux-gnu-g++ ;;
*) echo "run-demo: unknown arch $arch" >&2; exit 2 ;;
esac

# Static tools for the guest, whose only userland is busybox.
tools=$("$top/scripts/build-static-tools.sh" "$arch" 2>"$out/tools.log") ||
	{ tail -n 30 "$out/tools.log" >&2; exit 1; }
eval "$tools"
$cxx -std=c++17 -O2 -Wall -Wextra -Werror -static \
	-I"$top/lib/include" -I"$top/include" -I"$top/module" -I"$top/tests/vm/testplat" \
	-o "$out/tarv-devrec" "$top/demo/tarv_devrec.cpp" "$LIBTARV_A"

initrd=$("$top/tests/vm/harness/mkinitramfs.sh" --arch "$arch" -o "$out/initramfs.cpio.gz" \
	--kmod nf_conntrack --kmod nf_conntrack_netlink --conntrack \
	--file "$TESTPLAT_KO:/modules/tarv_testplat.ko" \
	--file "$TARV_KO:/modules/tarv.ko" \
	--file "$TARVCTL:/bin/tarvctl" \
	--file "$out/tarv-devrec:/bin/tarv-devrec" \
	--file "$top/demo/guest-story.sh:/story.sh" \
	--file "$top/demo/names:/etc/tarv/names" \
	--file "$top/demo/ethers:/etc/ethers" \
	--suite 'sh /story.sh')
# The boot itself is in the log; the story runs from the guest's first line to
# its exit line.  The harness's verdict comes after the story, not inside it.
rc=0
"$top/tests/vm/harness/run-vm.sh" "$arch" "$initrd" --log "$out/console.log" >"$out/story.out" \
	2>"$out/run-vm.err" || rc=$?
sed -n '/^TARV-VM: kernel/,/^TARV-VM-EXIT/p' "$out/story.out"
cat "$out/run-vm.err"
echo "demo: full console log in $out/console.log"
[[ $rc -eq 0 ]] || exit "$rc"

echo
echo "demo: act two: tarv-classify, the reference classifier on nDPI, on real traffic"
suites_out=$out/classifier
TARV_SUITES_OUT=$suites_out "$top/tests/vm/run-suites.sh" "$arch" e2e-demo >"$out/classifier.out" 2>&1 || rc=$?
grep '^demo:' "$suites_out/$arch/logs/e2e-demo.log" 2>/dev/null || tail -n 30 "$out/classifier.out"
echo "demo: full log in $suites_out/$arch/logs/e2e-demo.log"
exit "$rc"
