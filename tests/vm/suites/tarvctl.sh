#!/bin/sh
# Suite "tarvctl": the operator's tool against the real module, through the
# real device node and /proc listing: exit codes, messages, the policy file
# round trip, sync's least change, flow commands on real conntrack entries,
# explain's verdict against the label the module wrote.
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
insmod "$T/tarv.ko" || exit 1
mknod -m 0600 /dev/tarv c 239 0 || exit 1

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
contains "$out" "nothing to change" "a second sync changes nothing"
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

rmmod tarv || bad "rmmod tarv"
[ "$builtin_platform" -eq 1 ] || rmmod tarv_testplat || bad "rmmod tarv_testplat"
echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
