#!/bin/sh
# Suite "lifecycle": tarv's load and unload, and loads that must fail.
#   lifecycle.sh chrdev   major 239 already taken (and normal cycles)
#   lifecycle.sh proc     /proc/driver/tarv already there; the kernel WARNs
#                         on the duplicate name, so the boot allows one warning
set -u
T=/opt/tarv
# The test platform: built into the kernel when its device is there at boot.
TP=$T/tarv_testplat.ko
[ -e /dev/tarv_testplat ] && TP=-
rm -f /dev/tarv0
mknod /dev/tarv0 c 239 0 || exit 1
exec "$T/bin/lifecycle_test" "${1:?chrdev or proc}" "$TP" "$T/tarv.ko" \
	"$T/tarv_blocker.ko" /dev/tarv0
