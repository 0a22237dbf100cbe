#!/bin/sh
# Suite "flows": the flow commands against real conntrack entries, made
# with the conntrack CLI and by loopback traffic.
set -u
T=/opt/tarv
# The test platform: built into the kernel when its device is there at boot.
TP=$T/tarv_testplat.ko
[ -e /dev/tarv_testplat ] && TP=-
rm -f /dev/tarv0
mknod /dev/tarv0 c 239 0 || exit 1
exec "$T/bin/flows_test" "$TP" "$T/tarv.ko" /dev/tarv0
