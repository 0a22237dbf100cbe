#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Runs inside the benchmark guest: loads the platform stand-in, tarv and
# the benchmark floors, makes room for the entries and runs tarv-vmbench
# with the arguments in /etc/tarv/bench-args.
set -e
insmod /modules/tarv_testplat.ko
insmod /modules/tarv.ko
insmod /modules/tarv_floor.ko
mknod -m 0600 /dev/tarv c 239 0
# Room for every entry, and short hash chains for the lookups.
echo 131072 >/sys/module/nf_conntrack/parameters/hashsize
echo 262144 >/proc/sys/net/netfilter/nf_conntrack_max
echo "TARV-BENCH machine: kernel $(uname -r), $(grep -c ^processor /proc/cpuinfo) cpu(s)," \
	"$(awk '/MemTotal/ { print int($2 / 1024) " MiB" }' /proc/meminfo)"
tarv-vmbench $(cat /etc/tarv/bench-args)
rmmod tarv_floor
rmmod tarv
rmmod tarv_testplat
