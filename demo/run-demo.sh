#!/usr/bin/env bash
# The main job: boots Debian's x86_64 kernel under QEMU with tarv loaded and
# shows it marking real conntrack entries and following a policy change.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-x86_64}
eval "$("$top/scripts/build-modules.sh" "$arch")"

out=$top/build/$arch/demo
mkdir -p "$out"
case $arch in
x86_64) cxx=g++ ;;
mipsel) cxx=mipsel-linux-gnu-g++ ;;
*) echo "run-demo: unknown arch $arch" >&2; exit 2 ;;
esac
$cxx -std=c++17 -O2 -Wall -Wextra -Werror -static \
	-I"$top/include" -I"$top/module" -I"$top/tests/vm/testplat" \
	-o "$out/tarv-demo" "$top/demo/tarv_demo.cpp"

initrd=$("$top/tests/vm/harness/mkinitramfs.sh" --arch "$arch" -o "$out/initramfs.cpio.gz" \
	--kmod nf_conntrack --kmod nf_conntrack_netlink --conntrack \
	--file "$TESTPLAT_KO:/modules/tarv_testplat.ko" \
	--file "$TARV_KO:/modules/tarv.ko" \
	--file "$out/tarv-demo:/bin/tarv-demo" \
	--file "$top/demo/guest-demo.sh:/demo.sh" \
	--suite 'sh /demo.sh')
"$top/tests/vm/harness/run-vm.sh" "$arch" "$initrd" --log "$out/console.log"
