#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Figures of the classifier in the guest (tests/vm/run-suites.sh ARCH
# e2e-bench; with TARV_VM_ICOUNT=SHIFT the guest clock counts instructions,
# 2^SHIFT ns each): tarv_e2e_flows=N DNS flows from cli to srv, first with
# no queue rule (the floor: the same clients, server and forwarding), then
# through tarv-classify.  Prints the guest time of each run, and their
# difference per flow and per queued packet.
set -u
T=/opt/tarv
E=$T/e2e
PATH=$T/bin:$PATH
FLOWS=2000
for arg in $(cat /proc/cmdline); do
	case $arg in tarv_e2e_flows=*) FLOWS=${arg#tarv_e2e_flows=} ;; esac
done
. "$T/suites/e2e-net.sh" || exit 1
run() {	# the burst; prints its guest time in ns
	in_cli e2e_label_test burst 10.2.0.2 53 "$FLOWS" 2>/tmp/elapsed >&2
	awk '$1 == "elapsed" { print $2 }' /tmp/elapsed
}
# Warm up dnsmasq and the paths, then the floor.
in_cli e2e_label_test burst 10.2.0.2 53 50 >/dev/null
conntrack -F >/dev/null 2>&1
floor=$(run)
conntrack -F >/dev/null 2>&1
sleep 1
sh "$E/tarv-classify.init" start || exit 1
sleep 1
with=$(run)
sh "$E/tarv-classify.init" stats >/tmp/stats
queued=$(awk '$1 == "packets" { print $2 }' /tmp/stats)
sh "$E/tarv-classify.init" stop
echo "bench: $FLOWS flows, floor (no queue rule) $((floor / 1000)) us, through the classifier $((with / 1000)) us of guest time"
echo "bench: per flow: floor $((floor / FLOWS)) ns, classifier $((with / FLOWS)) ns, added $(((with - floor) / FLOWS)) ns"
echo "bench: packets queued $queued, added per queued packet $(((with - floor) / (queued > 0 ? queued : 1))) ns"
grep -E '^label_us|^late' /tmp/stats | sed 's/^/bench: /'
echo "0 passed, 0 failed"
