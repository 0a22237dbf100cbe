#!/bin/sh
# Suite "badinput": malformed requests with their exact errno, against
# labelled conntrack entries and sets that must stay as they were.
set -u
T=/opt/tarv
# The test platform: built into the kernel when its device is there at boot.
TP=$T/tarv_testplat.ko
[ -e /dev/tarv_testplat ] && TP=-
rm -f /dev/tarv0
mknod /dev/tarv0 c 239 0 || exit 1
exec "$T/bin/badinput_test" "$TP" "$T/tarv.ko" /dev/tarv0
