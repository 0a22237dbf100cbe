#!/bin/sh
# Suite "unload": tarv unloaded while it holds 1000 sets with members in
# all four tables.
set -u
T=/opt/tarv
# The test platform: built into the kernel when its device is there at boot.
TP=$T/tarv_testplat.ko
[ -e /dev/tarv_testplat ] && TP=-
rm -f /dev/tarv0
mknod /dev/tarv0 c 239 0 || exit 1
exec "$T/bin/unload_test" "$TP" "$T/tarv.ko" /dev/tarv0 1000
