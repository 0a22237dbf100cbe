#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Suite "tarvctl": the operator's tool against the real module, through the
# real device node and /proc listing: exit codes, messages, the policy file
# round trip, sync's least change, flow commands on real conntrack entries,
# explain's verdict against the label the module wrote; and its guards:
# restore onto running sets, create of an existing set, re-evaluation after
# every set command, empty and cut policy files, the dry run as a policy
# file, the module's states, protocol and family, the run lock.
set -u
T=/opt/tarv
PATH=$T/bin:$PATH
pass=0
fail=0
ok() { pass=$((pass + 1)); }
bad() { fail=$((fail + 1)); echo "FAIL tarvctl.sh: $*"; }

# expect RC DESCRIPTION -- COMMAND...: runs COMMAND, output in $out, stderr in $err.
expect() {
	want=$1 what=$2
	shift 3
	"$@" >/tmp/out 2>/tmp/err
	rc=$?
	out=$(cat /tmp/out) err=$(cat /tmp/err)
	if [ "$rc" -eq "$want" ]; then ok; else bad "$what: exit $rc, wanted $want (stderr: $err)"; fi
}
contains() { case $1 in *"$2"*) ok ;; *) bad "$3: '$2' not in '$1'" ;; esac; }
same() { if [ "$1" = "$2" ]; then ok; else bad "$3"; printf '%s\n--- wanted ---\n%s\n' "$1" "$2"; fi; }

# The test platform: built into the kernel when its device is there at boot.
builtin_platform=0
[ -e /dev/tarv_testplat ] && builtin_platform=1
[ "$builtin_platform" -eq 1 ] || insmod "$T/tarv_testplat.ko" || exit 1
# --- the module's states, each with its fix --------------------------------
expect 1 "list without the module" -- tarvctl list
same "$err" "tarvctl list: tarv is not loaded: modprobe tarv" "not loaded names modprobe"
expect 1 "a change without the module" -- tarvctl reeval
same "$err" "tarvctl reeval: tarv is not loaded: modprobe tarv" "not loaded, no node either"
expect 0 "version without the module" -- tarvctl --version
contains "$out" "tarv module: not loaded (modprobe tarv)" "--version says the module is not loaded"
insmod "$T/tarv.ko" || exit 1
expect 1 "no device node" -- tarvctl reeval
same "$err" "tarvctl reeval: no device node: mknod -m 0600 /dev/tarv c 239 0" "a missing node names mknod"
mknod -m 0600 /dev/tarv c 239 0 || exit 1
expect 0 "version" -- tarvctl --version
case $out in
"tarvctl "*"tarv module "[0-9]*|"tarvctl "*"tarv module: loaded, without a version"*) ok ;;
*) bad "--version names tool and module: '$out'" ;;
esac

# --- sets ---------------------------------------------------------------
expect 0 "list with no sets" -- tarvctl list
same "$out" "" "no sets list as nothing"

expect 0 "create" -- tarvctl set create 3 deny active
expect 0 "add apps" -- tarvctl set add 3 apps 1001 1002
expect 0 "add groups" -- tarvctl set add 3 groups 7
expect 0 "add macs" -- tarvctl set add 3 macs 02:11:22:33:44:55
# Command substitution drops trailing newlines on both sides of a comparison.
worked=$(cat <<'LISTING'
Set 3, deny, active
 -> Applications
    1001
    1002

 -> Groups
    7

 -> Interfaces

 -> MACs
    02:11:22:33:44:55
LISTING
)
expect 0 "list" -- tarvctl list
same "$out" "$worked" "list prints the module's text"
same "$(cat /proc/driver/tarv/sets)" "$worked" "the module holds what tarvctl sent"

expect 1 "delete of an unknown set is refused" -- tarvctl set delete 99
contains "$err" "no set" "refusal names the reason"
expect 2 "a usage error" -- tarvctl set create notanumber
expect 2 "an unknown verb" -- tarvctl frobnicate
expect 0 "help on a verb" -- tarvctl set --help

expect 0 "test: listed" -- tarvctl test 3 apps 1001
expect 1 "test: not listed" -- tarvctl test 3 apps 5
expect 0 "test: MAC listed" -- tarvctl test 3 macs 02:11:22:33:44:55

# A list longer than one request: split into requests of ten.
expect 0 "add 25 interfaces" -- tarvctl set add 3 ifaces $(seq 1 25)
n=$(sed -n '/-> Interfaces/,/-> MACs/p' /proc/driver/tarv/sets | grep -c '^    [0-9]')
same "$n" "25" "all 25 interfaces arrive"
expect 0 "remove them again" -- tarvctl set del 3 ifaces $(seq 1 25)

# --- save, restore ------------------------------------------------------
expect 0 "save" -- tarvctl save
echo "$out" >/tmp/saved
expect 0 "delete" -- tarvctl set delete 3
same "$(cat /proc/driver/tarv/sets)" "" "deleted"
expect 0 "restore" -- tarvctl restore -f /tmp/saved
same "$(cat /proc/driver/tarv/sets)" "$worked" "restore brings back what save wrote"

printf 'set create 5 allow\nset add 5 apps 1\nset add 77 apps 2\n' >/tmp/broken
expect 1 "restore stops at a refused line" -- tarvctl restore -f /tmp/broken
contains "$err" "/tmp/broken:3" "the error names the file's line"
expect 0 "what came before stays" -- tarvctl test 5 apps 1
printf 'set create 6 allow\nset add 6 colours 1\n' >/tmp/syntax
expect 2 "a syntax error" -- tarvctl restore -f /tmp/syntax
contains "$err" "/tmp/syntax:2" "the syntax error names its line"
expect 1 "nothing of a file with a syntax error is sent" -- tarvctl test 6 apps 1
expect 0 "clean up" -- tarvctl set delete 5

# --- sync ---------------------------------------------------------------
cat >/tmp/policy <<'EOF'
set create 3 deny active
set add 3 apps 1001
set add 3 groups 7 8
set add 3 macs 02:11:22:33:44:55
set create 9 allow inactive
set add 9 ifaces 4
EOF
expect 0 "sync" -- tarvctl sync -f /tmp/policy
expect 0 "sync again" -- tarvctl sync -f /tmp/policy
contains "$err" "nothing to change" "a second sync changes nothing"
same "$out" "" "and prints no command"
expect 1 "app 1002 went" -- tarvctl test 3 apps 1002
expect 0 "group 8 came" -- tarvctl test 3 groups 8
expect 0 "set 9 came" -- tarvctl test 9 ifaces 4
contains "$(cat /proc/driver/tarv/sets)" "Set 9, allow, inactive" "set 9 has its mode"
expect 0 "list one set" -- tarvctl list 9
contains "$out" "Set 9, allow, inactive" "list ID shows that set"
expect 0 "json" -- tarvctl list -o json
contains "$out" '"id"' "json has the sets"

# --- flows --------------------------------------------------------------
conntrack -I -p tcp -s 192.0.2.10 -d 198.51.100.7 --sport 51000 --dport 443 \
	--state ESTABLISHED -t 300 -u ASSURED >/dev/null 2>&1 || bad "conntrack -I"
F="tcp 192.0.2.10:51000 198.51.100.7:443"
expect 0 "flow app" -- tarvctl flow app $F 1001 5
expect 0 "flow app, ends exchanged" -- tarvctl flow app tcp 198.51.100.7:443 192.0.2.10:51000 1001 5
expect 0 "flow os" -- tarvctl flow os $F 3
expect 0 "flow attrs" -- tarvctl flow attrs $F 0x1234
expect 0 "flow done" -- tarvctl flow done $F
expect 0 "flow control" -- tarvctl flow control $F
expect 0 "libtarv's C API through the module" -- libtarv_c_guest
same "$err" "" "the C API's errors are the protocol's"
expect 1 "an unknown flow" -- tarvctl flow app tcp 192.0.2.99:1 198.51.100.7:443 1 1
contains "$err" "flow not found" "the refusal says why"
expect 0 "address-only flows always succeed" -- tarvctl flow app icmp 192.0.2.10 198.51.100.7 1 1
expect 0 "reeval" -- tarvctl reeval

# --- explain ------------------------------------------------------------
expect 0 "explain a blocked flow" -- tarvctl explain --mac 02:11:22:33:44:55 --iface 4 --app 1001 --group 5
contains "$out" "blocked by set 3" "explain names the set"
expect 0 "explain a flow no set applies to" -- tarvctl explain --mac 0a:00:00:00:00:01 --iface 2 --app 1 --group 1
contains "$out" "passes" "explain says it passes"

# --- the node's permissions ---------------------------------------------
chmod 0666 /dev/tarv
expect 0 "a world-writable node still works" -- tarvctl reeval
contains "$err" "warning" "but tarvctl warns"
chmod 0600 /dev/tarv
expect 0 "a root-only node" -- tarvctl reeval
same "$err" "" "no warning for a root-only node"

# --- guards against routine mistakes ---------------------------------------
cleanup() { for id in $(sed -n 's/^Set \([0-9]*\),.*/\1/p' /proc/driver/tarv/sets); do tarvctl set delete "$id" --no-reeval; done; }
cleanup
printf 'set create 10 deny active\nset add 10 apps 1001 1002\nset add 10 ifaces 4\n' >/tmp/p
expect 0 "restore" -- tarvctl restore -f /tmp/p
once=$(cat /proc/driver/tarv/sets)
expect 1 "restore onto the running set is refused" -- tarvctl restore -f /tmp/p
contains "$err" "set 10 exists (deny, active): restoring would add every member a second time" "restore names the set"
contains "$err" "--replace" "and the choices"
same "$(cat /proc/driver/tarv/sets)" "$once" "nothing sent"
expect 0 "restore --replace" -- tarvctl restore --replace -f /tmp/p
same "$(cat /proc/driver/tarv/sets)" "$once" "--replace restores the set whole"
expect 0 "restore --merge" -- tarvctl restore --merge -f /tmp/p
expect 0 "restore --merge again" -- tarvctl restore --merge -f /tmp/p
n=$(grep -c '^    1001$' /proc/driver/tarv/sets)
same "$n" "3" "--merge adds the members again"
expect 0 "sync sees duplicates" -- tarvctl sync -f /tmp/p
contains "$out" "set del 10 apps 1001 1002" "sync deletes every copy"
same "$(cat /proc/driver/tarv/sets)" "$once" "and adds the wanted count back"
expect 0 "sync again" -- tarvctl sync -f /tmp/p
contains "$err" "nothing to change" "then nothing is left to change"

expect 1 "create of an existing set" -- tarvctl set create 10 allow
same "$err" 'tarvctl set create: set 10 exists (deny, active); use `set mode 10 allow` to change its mode' "create names set mode"
contains "$(cat /proc/driver/tarv/sets)" "Set 10, deny, active" "the mode stays"
expect 0 "set mode" -- tarvctl set mode 10 inactive
contains "$(cat /proc/driver/tarv/sets)" "Set 10, deny, inactive" "set mode changes the mode"
expect 0 "set mode back" -- tarvctl set mode 10 active
expect 0 "create --exist" -- tarvctl set create 10 deny --exist
printf 'set create 1\nset create 1 deny\n' >/tmp/twice
expect 2 "a file that creates a set twice" -- tarvctl sync -n -f /tmp/twice
contains "$err" "/tmp/twice:2: set create: set 1 is already created at line 1" "names the line"

# Re-evaluation after every set command, on a real entry with a device record.
conntrack -I -p tcp -s 192.0.2.40 -d 198.51.100.40 --sport 40000 --dport 443 \
	--state ESTABLISHED -t 300 -u ASSURED >/dev/null 2>&1 || bad "conntrack -I"
G="tcp 192.0.2.40:40000 198.51.100.40:443"
tarvctl_test attach 192.0.2.40 40000 198.51.100.40 443 1 4 02:00:00:00:00:40 || bad "attach a device record"
expect 0 "name the flow" -- tarvctl flow app $G 3000 5
same "$(tarvctl_test blocked 192.0.2.40 40000 198.51.100.40 443)" "passes" "not listed yet"
expect 0 "set add" -- tarvctl set add 10 apps 3000
same "$(tarvctl_test blocked 192.0.2.40 40000 198.51.100.40 443)" "BLOCKED" "set add takes effect at once"
expect 0 "set del" -- tarvctl set del 10 apps 3000
same "$(tarvctl_test blocked 192.0.2.40 40000 198.51.100.40 443)" "passes" "set del takes effect at once"
expect 0 "set add --no-reeval" -- tarvctl set add 10 apps 3000 --no-reeval
same "$(tarvctl_test blocked 192.0.2.40 40000 198.51.100.40 443)" "passes" "--no-reeval leaves the flag"
expect 0 "set mode" -- tarvctl set mode 10 deny
same "$(tarvctl_test blocked 192.0.2.40 40000 198.51.100.40 443)" "BLOCKED" "set mode re-evaluates"

# Names, the flow listing and explain of a live flow: the flow G as the
# module labelled it, and a set changed without re-evaluation shown as
# disagreeing with its flag until reeval.
mkdir -p /etc/tarv
printf 'app 3000 game\ngroup 5 games\niface 4 lan1\n' >/etc/tarv/names
printf '02:00:00:00:00:40 console\n' >/etc/ethers
row='^tcp  *192.0.2.40:40000  *198.51.100.40:443  *game  *games  *blocked  *console  *lan1  *'
expect 0 "flows of a device, by name" -- tarvctl flows --mac console
same "$(echo "$out" | grep -c "${row}10\$")" "1" "flows shows G by name, blocked by set 10 ($out)"
expect 0 "flows --set" -- tarvctl flows --set 10 --blocked -n
contains "$out" "02:00:00:00:00:40" "flows --set 10 lists G in numbers"
expect 0 "explain G" -- tarvctl explain $G
contains "$out" "application game, group games, blocked; device 1, interface lan1, MAC console" "explain reads G's label and device"
contains "$out" "blocked by set 10 (deny, active)" "explain names the deciding set"
contains "$out" "its blocked flag is set, as the running sets decide" "the flag agrees"
expect 0 "set del by name, without re-evaluation" -- tarvctl set del 10 apps game --no-reeval
expect 0 "flows after it" -- tarvctl flows --mac console
same "$(echo "$out" | grep -c "${row}-\*\$")" "1" "G is marked as disagreeing ($out)"
contains "$err" '`tarvctl reeval` evaluates every flow again' "flows names the fix"
expect 0 "explain G now" -- tarvctl explain $G
contains "$out" "its blocked flag is set, but the running sets pass it" "explain says the flag disagrees"
contains "$out" "tarvctl reeval" "and how to fix it"
expect 0 "reeval" -- tarvctl reeval
expect 0 "explain G after reeval" -- tarvctl explain $G
contains "$out" "its blocked flag is clear, as the running sets decide" "reeval brings the flag in line"
expect 0 "summary" -- tarvctl flows --summary
contains "$out" "console" "the summary counts per device by name"
expect 2 "a misspelt name" -- tarvctl set add 10 apps gmae
same "$err" 'tarvctl set add: unknown app name "gmae" in /etc/tarv/names; did you mean "game" (line 1)?' "names the closest"
expect 0 "put the app back" -- tarvctl set add 10 apps game
rm -f /etc/tarv/names /etc/ethers

# Empty and cut files.
: >/tmp/empty
expect 1 "sync of an empty file" -- tarvctl sync -f /tmp/empty
same "$err" "tarvctl sync: the file names no set: it would delete all 1 set; use --allow-empty to mean that" "names --allow-empty"
printf 'set create 10 deny active\nset add 10 app' >/tmp/cut
expect 2 "sync of a cut file" -- tarvctl sync -f /tmp/cut
contains "$err" "/tmp/cut:2: the file is cut off" "names the cut"
contains "$(cat /proc/driver/tarv/sets)" "Set 10, deny, active" "policy stays"

# The dry run is a policy file: run on the same start it leaves what sync leaves.
printf 'set create 10 deny\nset add 10 apps 1001 1002 1001\nset create 11 allow inactive\nset add 11 groups 9\n' >/tmp/start
printf 'set create 10 deny inactive\nset add 10 apps 1002 5\nset create 12 deny\nset add 12 macs 02:00:00:00:00:01\n' >/tmp/want
expect 0 "start state" -- tarvctl sync -q -f /tmp/start
tarvctl sync -n -f /tmp/want >/tmp/changes 2>/tmp/summary || bad "dry run"
contains "$(cat /tmp/summary)" "to apply (dry run)" "the summary goes to standard error"
expect 0 "sync" -- tarvctl sync -q -f /tmp/want
synced=$(cat /proc/driver/tarv/sets)
expect 0 "back to the start" -- tarvctl sync -q -f /tmp/start
expect 0 "the dry run's output, restored" -- tarvctl restore --merge -f /tmp/changes
same "$(cat /proc/driver/tarv/sets)" "$synced" "dry run restored = sync"

# Words, in the user's terms.
expect 2 "a misspelt verb" -- tarvctl lsit
same "$err" 'tarvctl: unknown command "lsit"; did you mean "list"?' "lsit"
expect 2 "a misspelt set command" -- tarvctl set craete 11 deny
same "$err" 'tarvctl set: unknown command "craete"; did you mean "create"?' "craete"
expect 2 "an unknown flow command" -- tarvctl flow block $G
contains "$err" 'unknown command "block"; the flow commands are app, attrs, os, done and control' "flow block"
expect 2 "too few words" -- tarvctl set add 10 apps
same "$err" "tarvctl: set add needs a table and at least one value (set add ID apps|groups|ifaces|macs VALUE...)" "set add"
expect 2 "icmpv6 with IPv4 addresses" -- tarvctl flow app icmpv6 192.0.2.30 198.51.100.9 1 2
same "$err" "tarvctl flow app: icmpv6 (58) is IPv6; for IPv4 addresses use icmp" "icmpv6 on IPv4"
expect 2 "icmp with a port" -- tarvctl flow app icmp 192.0.2.30:7 198.51.100.9 1 2
contains "$err" "icmp flows have no ports" "a port on ICMP"

# The run lock: a second change waits, then names the lock; concurrent
# syncs do not interleave.  The holder says when it holds the lock and lets
# go when told, so no check depends on how fast the guest's clock runs.
rm -f /tmp/lock.held /tmp/lock.release
tarvctl_test hold /run/tarvctl.lock /tmp/lock.held /tmp/lock.release &
holder=$!
while [ ! -e /tmp/lock.held ] && kill -0 "$holder" 2>/dev/null; do sleep 1; done
expect 1 "a change while another run holds the lock" -- tarvctl --wait 0.5 reeval
same "$err" "tarvctl reeval: another tarvctl (pid $holder) holds /run/tarvctl.lock; waited 0.5 s for it: try again, or give --wait SECONDS" "names the holder's pid"
expect 0 "a listing does not wait" -- tarvctl list
tarvctl --wait 600 reeval >/tmp/waiter.out 2>/tmp/waiter.err &
waiter=$!
sleep 1
kill -0 "$waiter" 2>/dev/null && ok || bad "a change went ahead while the lock was held: $(cat /tmp/waiter.err)"
touch /tmp/lock.release
wait "$waiter"
same "$?" 0 "a change waits for the holder, then runs (stderr: $(cat /tmp/waiter.err))"
wait "$holder"
same "$?" 0 "the holder let go"
printf 'set create 20 deny\nset add 20 apps %s\n' "$(seq -s ' ' 1 200)" >/tmp/s1
printf 'set create 21 allow\nset add 21 groups %s\n' "$(seq -s ' ' 1 200)" >/tmp/s2
tarvctl --wait 600 sync -q -f /tmp/s1 2>/tmp/e1 & p1=$!
tarvctl --wait 600 sync -q -f /tmp/s2 2>/tmp/e2 & p2=$!
wait $p1; r1=$?
wait $p2; r2=$?
same "$r1 $r2" "0 0" "two concurrent syncs both succeed (stderr: $(cat /tmp/e1 /tmp/e2))"
expect 0 "the last one wins whole" -- tarvctl sync -n -f /tmp/s1
if [ -n "$out" ]; then
	expect 0 "or the other" -- tarvctl sync -n -f /tmp/s2
	same "$out" "" "the sets are exactly one file's"
fi

rmmod tarv || bad "rmmod tarv"
expect 1 "the node after unload" -- tarvctl reeval
same "$err" "tarvctl reeval: the node is stale: the module was unloaded; load it again: modprobe tarv" "a stale node"
[ "$builtin_platform" -eq 1 ] || rmmod tarv_testplat || bad "rmmod tarv_testplat"
echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
