#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# The classifier at work, for a demo (make demo runs it after the scripted
# story; tests/vm/run-suites.sh ARCH e2e-demo alone): real downloads
# classified by tarv-classify, one group denied by name for one device and
# cut mid-download, the flow listed and explained, then let through again.
# Prints what it does and what the labels say; exits 0 when the download was
# cut and finished after the group was let through.
set -u
T=/opt/tarv
E=$T/e2e
PATH=$T/bin:$PATH
say() { echo "demo: $*"; }
. "$T/suites/e2e-net.sh" || exit 1
TARV_CLASSIFY_LOG=/tmp/classify.log sh "$E/tarv-classify.init" start || exit 1
sleep 1
# The classifier's names are tarvctl's; the clients have host names.
mkdir -p /etc/tarv
tarv-classify --catalog >/etc/tarv/names
printf '%s tablet\n%s laptop\n' "$CLI_MAC" "$CLI2_MAC" >/etc/ethers
show() { tarvctl flows 2>&1 | sed 's/^/demo:   /'; }

say "the classifier's names (tarv-classify --catalog > /etc/tarv/names): $(grep -c '^app ' /etc/tarv/names) applications, $(grep -c '^group ' /etc/tarv/names) groups, e.g."
grep -E '^(app [0-9]+ (netflix|youtube|tls)|group [0-9]+ (video|media|web))$' /etc/tarv/names | sed 's/^/demo:   /'
say "the tablet ($CLI_MAC) fetches from www.netflix.com and www.youtube.com; the laptop ($CLI2_MAC) from www.netflix.com"
in_cli curl -s -o /tmp/video.out --max-time 120 --resolve www.netflix.com:8080:10.2.0.2 \
	http://www.netflix.com:8080/cgi-bin/slow &
video=$!
in_cli curl -sk -o /dev/null --resolve www.youtube.com:443:10.2.0.2 https://www.youtube.com/small
in_cli2 curl -s -o /dev/null --resolve www.netflix.com:80:10.2.0.2 http://www.netflix.com/small
sleep 2
say "tarvctl flows: the flows as the classifier named them, with the device the platform saw"
show
say "deny video for the tablet: tarvctl set create 3 deny active; set add 3 groups video; set add 3 macs tablet"
tarvctl set create 3 deny active && tarvctl set add 3 groups video && tarvctl set add 3 macs tablet
s1=$(wc -c </tmp/video.out)
sleep 3
s2=$(wc -c </tmp/video.out)
say "the tablet's video download: $s1 bytes, 3 s later $s2 bytes"
if in_cli curl -s -o /dev/null --max-time 5 --resolve www.netflix.com:80:10.2.0.2 http://www.netflix.com/small; then
	say "a new video flow of the tablet passed"
else
	say "a new video flow of the tablet is cut too"
fi
in_cli2 curl -s -o /dev/null --max-time 10 --resolve www.netflix.com:80:10.2.0.2 http://www.netflix.com/small &&
	say "the laptop's video flow passes"
say "tarvctl flows --blocked:"
tarvctl flows --blocked 2>&1 | sed 's/^/demo:   /'
# The cut download's ends, from the flow listing (src sport dst dport).
ends=$(awk '$1 == "ipv4" && $2 == 6 && $6 == 8080 { print $3 ":" $4, $5 ":" $6; exit }' /proc/driver/tarv/flows)
say "why is it cut? tarvctl explain tcp $ends"
# shellcheck disable=SC2086
tarvctl explain tcp $ends 2>&1 | sed 's/^/demo:   /'
say "tarvctl list:"
tarvctl list | sed 's/^/demo:   /'
say "let video through again: tarvctl set del 3 groups video"
tarvctl set del 3 groups video
wait $video
s3=$(wc -c </tmp/video.out)
say "the tablet's video download finished with $s3 of $SLOW_BYTES bytes"
sh "$E/tarv-classify.init" stats | sed 's/^/demo:   counter /'
sh "$E/tarv-classify.init" stop
[ "$s1" -eq "$s2" ] && [ "$s3" -eq "$SLOW_BYTES" ]
