#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Suite "labelflags": the platform flips its bits of the labels' flags
# while tarv writes its own; no bit of either is lost.  tarv_flip_calls=N
# (kernel command line; default 2000) is the number of the platform's flip
# requests, tarv_flip_cpus=both has CPU 0 ask for half of them too.
set -u
T=/opt/tarv
# The test platform: built into the kernel when its device is there at boot.
TP=$T/tarv_testplat.ko
[ -e /dev/tarv_testplat ] && TP=-
calls=2000 cpus=
for arg in $(cat /proc/cmdline); do
	case $arg in
	tarv_flip_calls=*) calls=${arg#tarv_flip_calls=} ;;
	tarv_flip_cpus=*) cpus=${arg#tarv_flip_cpus=} ;;
	esac
done
rm -f /dev/tarv0
mknod /dev/tarv0 c 239 0 || exit 1
exec "$T/bin/labelflags_test" "$TP" "$T/tarv.ko" /dev/tarv0 "$calls" $cpus
