#!/bin/sh
# Suite "stress": concurrent classifiers, /proc readers and conntrack churn
# for tarv_stress_secs=N seconds (kernel command line; default 30), then the
# exact final state and the unload of tarv and conntrack.
set -u
T=/opt/tarv
# The test platform: built into the kernel when its device is there at boot.
TP=$T/tarv_testplat.ko
[ -e /dev/tarv_testplat ] && TP=-
secs=30
for arg in $(cat /proc/cmdline); do
	case $arg in
	tarv_stress_secs=*) secs=${arg#tarv_stress_secs=} ;;
	esac
done
rm -f /dev/tarv0
mknod /dev/tarv0 c 239 0 || exit 1
exec "$T/bin/stress_test" "$TP" "$T/tarv.ko" /dev/tarv0 "$secs" 4
