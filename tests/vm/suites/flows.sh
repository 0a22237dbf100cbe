#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Suite "flows": the flow commands against real conntrack entries, made
# with the conntrack CLI and by loopback traffic.  One program per concern,
# each on a conntrack table flushed of the previous one's entries; the
# last line sums their checks.
set -u
T=/opt/tarv
# The test platform: built into the kernel when its device is there at boot.
TP=$T/tarv_testplat.ko
[ -e /dev/tarv_testplat ] && TP=-
rm -f /dev/tarv0
mknod /dev/tarv0 c 239 0 || exit 1
# Entries that loopback traffic makes (a UDP datagram with no reply lives
# 30 s) stay for the whole run, however fast the guest's clock runs.
for t in udp_timeout udp_timeout_stream icmp_timeout icmpv6_timeout generic_timeout; do
	f=/proc/sys/net/netfilter/nf_conntrack_$t
	[ -w "$f" ] && echo 86400 >"$f"
done
passed=0
failed=0
for prog in flows_lookup_test flows_labels_test flows_addronly_test flows_policy_test flows_listing_test; do
	echo "-- $prog"
	conntrack -F >/dev/null 2>&1
	"$T/bin/$prog" "$TP" "$T/tarv.ko" /dev/tarv0 2>&1 | tee /tmp/flows.out
	set -- $(grep -E '^[0-9]+ passed, [0-9]+ failed$' /tmp/flows.out | tail -n 1)
	if [ $# -eq 4 ]; then
		passed=$((passed + $1))
		failed=$((failed + $3))
	else
		echo "FAIL $prog: no result line"
		failed=$((failed + 1))
	fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
