#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Runs inside the flow listing's benchmark guest: loads the platform
# stand-in and tarv, makes room for the entries and runs tarv-flowsbench
# with the arguments in /etc/tarv/flows-bench-args.
set -e
insmod /modules/tarv_testplat.ko
insmod /modules/tarv.ko
mknod -m 0600 /dev/tarv c 239 0
echo 131072 >/sys/module/nf_conntrack/parameters/hashsize
echo 262144 >/proc/sys/net/netfilter/nf_conntrack_max
echo "TARV-BENCH machine: kernel $(uname -r), $(grep -c ^processor /proc/cpuinfo) cpu(s)," \
	"$(awk '/MemTotal/ { print int($2 / 1024) " MiB" }' /proc/meminfo)"
tarv-flowsbench $(cat /etc/tarv/flows-bench-args)
rmmod tarv
rmmod tarv_testplat
