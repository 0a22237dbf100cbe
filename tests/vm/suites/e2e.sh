#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Suite "e2e": real clients and servers, each in a network namespace of the
# guest, routed through the root namespace, where tarv-classify takes the
# undecided flows from NFQUEUE, names them with nDPI and marks them through
# tarv; the test platform attaches each new entry's device record from its
# first packet, and the packets of blocked flows are dropped: by the
# platform where it does that (the 4.9 test kernel's), else by an nft rule
# on the label's bit (stock kernels; see e2e-net.sh).
# The network and servers: e2e-net.sh.
# Checks: a table of traffic and the application and group each flow gets
# (by the classifier's own catalog names); a deny set on a group for cli's
# MAC stops a running and a new flow of that group while other groups and
# cli2 pass, and taking the group out lets them run again; the daemon killed
# mid-transfer leaves traffic flowing and its marks in place; a restart
# classifies again; tarv_e2e_flows=N short flows leave no flow state behind;
# a reload with a smaller max-flows drops the oldest flows.
set -u
T=/opt/tarv
E=$T/e2e
PATH=$T/bin:$PATH
pass=0
fail=0
ok() { pass=$((pass + 1)); }
bad() { fail=$((fail + 1)); echo "FAIL e2e.sh: $*"; }
check() { if eval "$1"; then ok; else bad "$2"; fi; }
step() { echo "-- $*"; }

FLOWS=10000
for arg in $(cat /proc/cmdline); do
	case $arg in tarv_e2e_flows=*) FLOWS=${arg#tarv_e2e_flows=} ;; esac
done

. "$T/suites/e2e-net.sh" || { echo "FAIL e2e.sh: the network and servers"; exit 1; }
echo "-- blocked flows dropped by: $E2E_ENFORCE"

# --- the classifier, started the way the init script does -----------------------
# A flow nDPI has not named after 8 packets is given up (24 by default):
# the unknown stream below reaches that on either arch.
mkdir -p /etc/tarv
# A small event buffer: the flush of the short flows below overruns it, and
# the daemon must read the table again to free their state.
printf '# e2e\ngiveup-packets 8\nevents-buffer 65536\n' >/etc/tarv/classify.conf
TARV_CLASSIFY_LOG=/tmp/classify.log sh "$E/tarv-classify.init" start || bad "tarv-classify start"
sleep 1
check 'sh "$E/tarv-classify.init" status >/dev/null' "tarv-classify runs after start"
nft list table inet tarv_classify >/tmp/rules 2>&1
check 'grep -q "queue flags bypass to 0" /tmp/rules' "the queue rule is in (fail-open): $(cat /tmp/rules)"

tarv-classify --catalog >/tmp/catalog
# The classifier's names are tarvctl's: the set below names its group.
mkdir -p /etc/tarv && cp /tmp/catalog /etc/tarv/names
id_of() {	# KIND NAME -> id from the classifier's catalog
	awk -v k="$1" -v n="$2" '$1 == k && $3 == n { print $2 }' /tmp/catalog
}
# The entry of the PROTO flow to DPORT, with its label and device record.
entry_of() {
	conntrack -L -p "$1" --dport "$2" 2>/dev/null | e2e_label_test show | head -n 1
}
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# --- what each kind of traffic is marked as --------------------------------------
step "traffic table"
# PROTO DPORT APP GROUP WHAT CLIENT-COMMAND
while read -r proto dport app group what cmd; do
	[ -n "$proto" ] || continue
	conntrack -F >/dev/null 2>&1
	sleep 0.2
	in_cli sh -c "$cmd" >/tmp/client.out 2>&1 || bad "$what: the client failed: $(tail -n 3 /tmp/client.out)"
	e=$(entry_of "$proto" "$dport")
	want_app=0 want_group=0
	[ "$app" = - ] || want_app=$(id_of app "$app")
	[ "$group" = - ] || want_group=$(id_of group "$group")
	echo "   $what: $e"
	check '[ "$(field "$e" app)" = "$want_app" ]' "$what: app $(field "$e" app), wanted $app ($want_app)"
	check '[ "$(field "$e" group)" = "$want_group" ]' "$what: group $(field "$e" group), wanted $group ($want_group)"
	check '[ "$(field "$e" done)" = 1 ]' "$what: not marked done: $e"
	check '[ "$(field "$e" blocked)" = 0 ]' "$what: blocked with no set: $e"
	check '[ "$(field "$e" dev)" = "1,$CLI_IF,$CLI_MAC" ]' "$what: device record $(field "$e" dev), wanted 1,$CLI_IF,$CLI_MAC"
done <<'TABLE'
tcp 80 netflix video HTTP-by-Host curl -sf -o /dev/null --resolve www.netflix.com:80:10.2.0.2 http://www.netflix.com/small
tcp 443 youtube media TLS-by-SNI openssl s_client -connect 10.2.0.2:443 -servername www.youtube.com </dev/null
tcp 8443 tls web TLS-unknown-SNI curl -sfk -o /dev/null --resolve example.test:8443:10.2.0.2 https://example.test:8443/small
udp 53 dns network DNS-query nslookup -type=a www.example.test 10.2.0.2
udp 69 tftp datatransfer TFTP-read curl -sf --tftp-no-options -o /tmp/small.tftp tftp://10.2.0.2/small
tcp 7777 - - unknown-given-up yes tarv-e2e-unknown-stream | head -c 300000 | timeout 60 nc -w 2 10.2.0.2 7777
TABLE

stats() {
	sh "$E/tarv-classify.init" stats >/tmp/stats 2>&1
	awk -v k="$1" '$1 == k { print $2 }' /tmp/stats
}
stats late_packets >/dev/null
echo "   counters: $(tr '\n' ' ' </tmp/stats)"

# --- a deny set on a group for one client --------------------------------------
step "deny set on group video for cli's MAC"
conntrack -F >/dev/null 2>&1
late0=$(stats late_packets)
in_cli curl -s -o /tmp/long.out --max-time 120 --resolve www.netflix.com:8080:10.2.0.2 \
	http://www.netflix.com:8080/cgi-bin/slow &
long=$!
i=0
while [ "$(field "$(entry_of tcp 8080)" app)" != "$(id_of app netflix)" ] && [ $i -lt 50 ]; do sleep 0.2; i=$((i + 1)); done
echo "   classified after $i looks, $(wc -c </tmp/long.out) bytes in"
tarvctl set create 3 deny active >/dev/null && tarvctl set add 3 groups video >/dev/null &&
	tarvctl set add 3 macs $CLI_MAC >/dev/null || bad "tarvctl set commands"
check '[ "$(field "$(entry_of tcp 8080)" blocked)" = 1 ]' "the running video flow is blocked: $(entry_of tcp 8080)"
check 'tarvctl list 3 | grep -q "video"' "the set lists the group by the classifier's name: $(tarvctl list 3)"
tarvctl flows --blocked >/tmp/flows.out 2>&1
check 'grep -q "netflix" /tmp/flows.out && grep -q "video" /tmp/flows.out' "tarvctl flows shows the blocked flow by name: $(cat /tmp/flows.out)"
sleep 1
s1=$(wc -c </tmp/long.out)
sleep 3
s2=$(wc -c </tmp/long.out)
check '[ "$s2" -eq "$s1" ] && [ "$s2" -lt $SLOW_BYTES ]' "the running video download stopped ($s1 then $s2 bytes)"
check '! in_cli curl -sf -o /dev/null --max-time 5 --resolve www.netflix.com:80:10.2.0.2 http://www.netflix.com/small' \
	"a new video flow of cli is stopped"
check 'in_cli curl -sfk -o /dev/null --max-time 20 --resolve www.youtube.com:8443:10.2.0.2 https://www.youtube.com:8443/small' \
	"cli's media flow passes"
check 'in_cli2 curl -sf -o /dev/null --max-time 20 --resolve www.netflix.com:80:10.2.0.2 http://www.netflix.com/small' \
	"cli2's video flow passes"
tarvctl set del 3 groups video >/dev/null || bad "tarvctl set del"
check '[ "$(field "$(entry_of tcp 8080)" blocked)" = 0 ]' "the running flow is unblocked: $(entry_of tcp 8080)"
check 'in_cli curl -sf -o /dev/null --max-time 20 --resolve www.netflix.com:80:10.2.0.2 http://www.netflix.com/small' \
	"a new video flow passes once the group is out of the set"
wait $long
rc=$?
check '[ $rc -eq 0 ] && [ "$(wc -c </tmp/long.out)" -eq $SLOW_BYTES ]' "the held download resumed and completed (curl $rc, $(wc -c </tmp/long.out) bytes)"
late1=$(stats late_packets)
check '[ "$late1" -eq "$late0" ]' "packets of decided flows reached the daemon during the download: $late0, then $late1"
tarvctl set delete 3 >/dev/null

# --- the daemon killed mid-transfer, then restarted ------------------------------
step "daemon killed mid-transfer"
conntrack -F >/dev/null 2>&1
in_cli curl -s -o /tmp/long.out --max-time 120 --resolve www.netflix.com:8080:10.2.0.2 \
	http://www.netflix.com:8080/cgi-bin/slow &
long=$!
i=0
while [ "$(field "$(entry_of tcp 8080)" app)" != "$(id_of app netflix)" ] && [ $i -lt 50 ]; do sleep 0.2; i=$((i + 1)); done
kill -9 "$(cat /run/tarv-classify.pid)"
sleep 0.5
check '! sh "$E/tarv-classify.init" status >/dev/null' "the daemon is gone"
check 'in_cli curl -sfk -o /dev/null --max-time 20 --resolve www.youtube.com:443:10.2.0.2 https://www.youtube.com/small' \
	"a new flow passes while the daemon is down"
check '[ "$(field "$(entry_of tcp 443)" app)" = 0 ]' "that flow is not classified: $(entry_of tcp 443)"
wait $long
rc=$?
check '[ $rc -eq 0 ] && [ "$(wc -c </tmp/long.out)" -eq $SLOW_BYTES ]' "the running download completed (curl $rc)"
check '[ "$(field "$(entry_of tcp 8080)" app)" = "$(id_of app netflix)" ]' "its mark stayed: $(entry_of tcp 8080)"
rm -f /run/tarv-classify.pid
TARV_CLASSIFY_LOG=/tmp/classify.log sh "$E/tarv-classify.init" start || bad "tarv-classify restart"
sleep 1
conntrack -F >/dev/null 2>&1
check 'in_cli curl -sf -o /dev/null --max-time 20 --resolve www.netflix.com:80:10.2.0.2 http://www.netflix.com/small' \
	"a flow after the restart"
e=$(entry_of tcp 80)
check '[ "$(field "$e" app)" = "$(id_of app netflix)" ]' "the restarted daemon classifies: $e"

# --- many short flows ----------------------------------------------------------------
step "$FLOWS short flows"
before=$(stats flows)
t0=$(date +%s)
out=$(in_cli e2e_label_test burst 10.2.0.2 53 "$FLOWS")
t1=$(date +%s)
echo "   $out in $((t1 - t0)) s"
check '[ "$out" = "sent $FLOWS answered $FLOWS" ]' "every short flow was answered: $out"
after=$(stats flows)
check '[ $((after - before)) -ge "$FLOWS" ]' "the daemon saw the flows ($before, then $after)"
conntrack -F >/dev/null 2>&1
# The flush's burst of destroy events may overrun the daemon's socket; it
# then reads the table again a second after the last loss.
i=0
while [ "$(stats tracked)" -ne 0 ] && [ $i -lt 20 ]; do sleep 0.5; i=$((i + 1)); done
tracked=$(stats tracked)
echo "   counters: $(tr '\n' ' ' </tmp/stats)"
check '[ "$tracked" -eq 0 ]' "flow state left behind: $tracked flows tracked"
check '[ "$(stats evicted)" -eq 0 ]' "nothing evicted: $(stats evicted)"
check '[ "$(stats events_lost)" -ge 1 ] && [ "$(stats resyncs)" -ge 1 ] && [ "$(stats resync_freed)" -ge 1 ]' \
	"the flush overran the event socket and the table read again freed the flows: lost $(stats events_lost), resyncs $(stats resyncs), freed $(stats resync_freed)"

# --- a reload with a smaller bound -------------------------------------------------
step "reload: max-flows 2"
printf 'giveup-packets 8\nmax-flows 2\n' >/etc/tarv/classify.conf
sh "$E/tarv-classify.init" reload || bad "reload"
sleep 1
evicted0=$(stats evicted)
out=$(in_cli e2e_label_test burst 10.2.0.2 53 5)
check '[ "$out" = "sent 5 answered 5" ]' "flows pass with the smaller bound: $out"
check '[ "$(stats tracked)" -le 2 ] && [ "$(stats evicted)" -eq $((evicted0 + 3)) ]' \
	"five new flows in a table of two drop the three oldest: $(tr '\n' ' ' </tmp/stats)"
check 'grep -q "reloaded: max-flows 2" /tmp/classify.log' "the daemon says what it reloaded"

sh "$E/tarv-classify.init" stop
check '! nft list table inet tarv_classify >/dev/null 2>&1' "stop takes the queue rule out"
[ "$fail" -eq 0 ] || sed 's/^/   classifier: /' /tmp/classify.log
echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
