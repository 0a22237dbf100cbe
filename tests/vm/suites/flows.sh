#!/bin/sh
# Suite "flows": the flow commands against real conntrack entries, made
# with the conntrack CLI and by loopback traffic.
set -u
T=/opt/tarv
rm -f /dev/tarv0
mknod /dev/tarv0 c 239 0 || exit 1
exec "$T/bin/flows_test" "$T/tarv_testplat.ko" "$T/tarv.ko" /dev/tarv0
