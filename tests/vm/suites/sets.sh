#!/bin/sh
# Suite "sets": the control device and the policy sets, through nodes of
# major 239 made here (the module makes none).
set -u
T=/opt/tarv
# The test platform: built into the kernel when its device is there at boot.
TP=$T/tarv_testplat.ko
[ -e /dev/tarv_testplat ] && TP=-
for minor in 0 1 255; do
	rm -f "/dev/tarv$minor"
	mknod "/dev/tarv$minor" c 239 "$minor" || exit 1
done
exec "$T/bin/sets_test" "$TP" "$T/tarv.ko" /dev/tarv0 /dev/tarv1 /dev/tarv255
