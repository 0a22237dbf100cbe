#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# The classifier at work, for a demo (tests/vm/run-suites.sh ARCH e2e-demo):
# real downloads classified by tarv-classify, one group denied by name for
# one device and cut mid-download, then let through again.  Prints what it
# does and what the labels say; exits 0 when the download was cut and
# finished after the group was let through.
set -u
T=/opt/tarv
E=$T/e2e
PATH=$T/bin:$PATH
say() { echo "demo: $*"; }
. "$T/suites/e2e-net.sh" || exit 1
TARV_CLASSIFY_LOG=/tmp/classify.log sh "$E/tarv-classify.init" start || exit 1
sleep 1
tarv-classify --catalog >/tmp/catalog
id_of() { awk -v k="$1" -v n="$2" '$1 == k && $3 == n { print $2 }' /tmp/catalog; }
show() { conntrack -L -p tcp 2>/dev/null | e2e_label_test show | sed 's/^/demo:   /'; }

say "the classifier's names: $(grep -c '^app ' /tmp/catalog) applications, $(grep -c '^group ' /tmp/catalog) groups, e.g."
grep -E '^(app [0-9]+ (netflix|youtube|tls)|group [0-9]+ (video|media|web))$' /tmp/catalog | sed 's/^/demo:   /'
say "cli ($CLI_MAC) fetches from www.netflix.com and www.youtube.com; cli2 ($CLI2_MAC) from www.netflix.com"
in_cli curl -s -o /tmp/video.out --max-time 120 --resolve www.netflix.com:8080:10.2.0.2 \
	http://www.netflix.com:8080/cgi-bin/slow &
video=$!
in_cli curl -sk -o /dev/null --resolve www.youtube.com:443:10.2.0.2 https://www.youtube.com/small
in_cli2 curl -s -o /dev/null --resolve www.netflix.com:80:10.2.0.2 http://www.netflix.com/small
sleep 2
say "the flows and their labels (app, group, done, blocked, device record):"
show
VIDEO=$(id_of group video)
say "deny group video ($VIDEO) for cli: tarvctl set create 3 deny active; set add 3 groups $VIDEO; set add 3 macs $CLI_MAC"
tarvctl set create 3 deny active && tarvctl set add 3 groups "$VIDEO" && tarvctl set add 3 macs $CLI_MAC
s1=$(wc -c </tmp/video.out)
sleep 3
s2=$(wc -c </tmp/video.out)
say "cli's video download: $s1 bytes, 3 s later $s2 bytes"
show
if in_cli curl -s -o /dev/null --max-time 5 --resolve www.netflix.com:80:10.2.0.2 http://www.netflix.com/small; then
	say "a new video flow of cli passed"
else
	say "a new video flow of cli is cut too"
fi
in_cli2 curl -s -o /dev/null --max-time 10 --resolve www.netflix.com:80:10.2.0.2 http://www.netflix.com/small &&
	say "cli2's video flow passes"
say "tarvctl list:"
tarvctl list | sed 's/^/demo:   /'
say "let video through again: tarvctl set del 3 groups $VIDEO"
tarvctl set del 3 groups "$VIDEO"
wait $video
s3=$(wc -c </tmp/video.out)
say "cli's video download finished with $s3 of $SLOW_BYTES bytes"
sh "$E/tarv-classify.init" stats | sed 's/^/demo:   counter /'
sh "$E/tarv-classify.init" stop
[ "$s1" -eq "$s2" ] && [ "$s3" -eq "$SLOW_BYTES" ]
