#!/usr/bin/env bash
# The main job: boots Debian's kernel under QEMU with tarv loaded and shows
# it marking real conntrack entries, driven by tarvctl, and following a
# policy change.
#
#   demo/run-demo.sh [x86_64|mipsel]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-x86_64}
eval "$("$top/scripts/build-modules.sh" "$arch")"

out=$top/build/$arch/demo
mkdir -p "$out"
case $arch in
x86_64) cxx=g++ cmake_args=() ;;
mipsel) cxx=mipsel-linux-gnu-g++ cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mipsel.cmake") ;;
*) echo "run-demo: unknown arch $arch" >&2; exit 2 ;;
esac

# Static tools for the guest, whose only userland is busybox.
tools=$top/build/$arch/demo-tools
cmake -S "$top" -B "$tools" "${cmake_args[@]}" -DTARVCTL_STATIC=ON -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$tools" -j"$(nproc)" --target tarvctl libtarv >/dev/null
$cxx -std=c++17 -O2 -Wall -Wextra -Werror -static \
	-I"$top/lib/include" -I"$top/include" -I"$top/module" -I"$top/tests/vm/testplat" \
	-o "$out/tarv-devrec" "$top/demo/tarv_devrec.cpp" "$tools/lib/libtarv.a"

initrd=$("$top/tests/vm/harness/mkinitramfs.sh" --arch "$arch" -o "$out/initramfs.cpio.gz" \
	--kmod nf_conntrack --kmod nf_conntrack_netlink --conntrack \
	--file "$TESTPLAT_KO:/modules/tarv_testplat.ko" \
	--file "$TARV_KO:/modules/tarv.ko" \
	--file "$tools/tools/tarvctl/tarvctl:/bin/tarvctl" \
	--file "$out/tarv-devrec:/bin/tarv-devrec" \
	--file "$top/demo/guest-story.sh:/story.sh" \
	--suite 'sh /story.sh')
# The boot itself is in the log; the story starts with the guest's first line.
"$top/tests/vm/harness/run-vm.sh" "$arch" "$initrd" --log "$out/console.log" |
	sed -n '/^TARV-VM: kernel/,$p'
echo "demo: full console log in $out/console.log"
