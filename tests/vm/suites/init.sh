#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Suite "init": tarv's boot integration as `make install` stages it for a
# firmware image (module under /lib/modules, tarvctl, /etc/init.d/tarv).
# A boot is a start with the module not loaded.  Start with a policy file, a
# second start and a reload that change nothing; the last good policy kept
# after every apply; restart, stop --check and reload with a bad file keep
# the module and its sets; a boot with a bad file applies the last good
# policy and says so in the kernel's log and in syslog; a boot with a bad
# file and no last good policy, a boot with no file.
set -u
I=/etc/init.d/tarv
POLICY=/etc/tarv/policy
LAST_GOOD=/var/lib/tarv/policy.last-good
pass=0
fail=0
ok() { pass=$((pass + 1)); }
bad() { fail=$((fail + 1)); echo "FAIL init.sh: $*"; }

# run WANT DESCRIPTION ACTION...: the init script's exit status; output in $out.
run() {
	want=$1 what=$2
	shift 2
	out=$("$I" "$@" 2>&1)
	rc=$?
	if [ "$rc" -eq "$want" ]; then ok; else bad "$what: exit $rc, wanted $want: $out"; fi
}
check() { if eval "$1"; then ok; else bad "$2"; fi; }
contains() { case $1 in *"$2"*) ok ;; *) bad "$3: '$2' not in '$1'" ;; esac; }
loaded() { grep -q '^tarv ' /proc/modules; }
sets() { grep -c '^Set ' /proc/driver/tarv/sets; }
listing() { cat /proc/driver/tarv/sets; }
node() { ls -ln /dev/tarv 2>/dev/null | awk '{ print $1, $3, $4, $5 $6 }'; }
# The kernel's log since the last mark.
mark() { echo "init.sh: mark $1" >/dev/kmsg; }
klog_since() { dmesg | sed -n "/init.sh: mark $1/,\$p"; }

[ -x "$I" ] || { echo "FAIL init.sh: $I not installed"; exit 1; }
mkdir -p /etc/tarv
rm -rf /var/lib/tarv
cat >"$POLICY" <<'POLICY'
# the router's policy
set create 3 deny active
set add 3 apps 1001 1002
set add 3 macs 02:11:22:33:44:55

set create 9 allow inactive
set add 9 ifaces 4
POLICY
BAD='set create 3 deny active
set add 3 apps 1001 x'

# --- start, again, reload, stop ---------------------------------------------
run 0 "start" start
check loaded "start loads tarv"
check '[ "$(node)" = "crw------- 0 0 239,0" ]' "node is '$(node)', not c 239 0, 0600, root"
check '[ "$(sets)" -eq 2 ]' "the policy gives 2 sets, not $(sets)"
contains "$(listing)" "Set 3, deny, active" "set 3 as the file says"
check 'cmp -s "$POLICY" "$LAST_GOOD"' "a policy applied is kept as the last good one, byte for byte"
check '[ "$(ls -A /var/lib/tarv)" = policy.last-good ]' "nothing but the last good policy in /var/lib/tarv: $(ls -A /var/lib/tarv)"

run 0 "a second start" start
contains "$out" "nothing to change" "a second start changes nothing"
run 0 "reload" reload
contains "$out" "nothing to change" "a reload of the same file changes nothing"

echo "set create 4 deny active" >>"$POLICY"
run 0 "reload with a set more" reload
check '[ "$(sets)" -eq 3 ]' "reload brings the new set: $(sets) sets"
check 'cmp -s "$POLICY" "$LAST_GOOD"' "a reload keeps the file it applied as the last good policy"
good=$(listing)
cp "$POLICY" /tmp/good-policy

run 0 "status while loaded" status
contains "$out" "loaded, 3 set(s)" "status counts the sets"

# --- reload, restart and stop --check with a bad file: nothing changes ---------
tarvctl set create 50 deny active >/dev/null	# by hand, in no file: gone only if unloaded
running=$(listing)
printf '%s\n' "$BAD" >"$POLICY"
run 1 "reload with a bad policy" reload
contains "$out" "/etc/tarv/policy:2:" "reload's refusal names file:line"
check '[ "$(listing)" = "$running" ]' "a reload with a bad file leaves the running sets"
run 1 "restart with a bad policy" restart
echo "init.sh: restart with a bad policy says: $out"
contains "$out" "/etc/tarv/policy:2:" "restart's refusal names file:line"
contains "$out" "not restarted" "restart says it did not restart"
check 'loaded && [ "$(listing)" = "$running" ]' "a restart with a bad file keeps the module and every set: $(listing)"
run 1 "stop --check with a bad policy" stop --check
contains "$out" "/etc/tarv/policy:2:" "stop --check names file:line"
check 'loaded && [ "$(listing)" = "$running" ]' "stop --check with a bad file keeps the module and its sets"
check 'cmp -s /tmp/good-policy "$LAST_GOOD"' "a bad file never becomes the last good policy"
# What a failed `tarvctl save > /etc/tarv/policy` leaves: it parses, and
# names no set.
: >"$POLICY"
run 1 "restart with an empty policy file" restart
contains "$out" "the file names no set" "restart's refusal says the file names no set"
check 'loaded && [ "$(listing)" = "$running" ]' "a restart with an empty file keeps the module and every set"

# --- restart with a good file: a fresh module with the file's sets ------------
cp /tmp/good-policy "$POLICY"
run 0 "restart" restart
check '[ "$(listing)" = "$good" ]' "restart gives the file's sets, not the hand-made one: $(listing)"
run 0 "stop --check with a good file" stop --check
check '! loaded && [ ! -e /dev/tarv ]' "stop --check with a good file unloads and removes the node"
run 3 "status when stopped" status
run 0 "stop when stopped" stop

# --- boot with a bad file: the last good policy, and the logs say so ------------
printf '%s\n' "$BAD" >"$POLICY"
mark boot-bad
run 1 "boot with a bad policy" start
echo "init.sh: boot with a bad policy says: $out"
contains "$out" "/etc/tarv/policy:2:" "the boot names the bad file's line"
contains "$out" "applied the last good policy $LAST_GOOD" "the boot says it applied the last good policy"
check 'loaded && [ "$(listing)" = "$good" ]' "a boot with a bad file runs the last good policy: $(listing)"
contains "$(klog_since boot-bad)" "tarv: tarvctl check: /etc/tarv/policy:2:" "the kernel's log names the bad line"
contains "$(klog_since boot-bad)" "applied the last good policy" "the kernel's log says the last good policy runs"
check 'cmp -s /tmp/good-policy "$LAST_GOOD"' "the last good policy stays as it was"
run 0 "plain stop with a bad file" stop
check '! loaded' "a plain stop unloads whatever the file"

: >"$POLICY"
run 1 "boot with an empty policy file" start
check 'loaded && [ "$(listing)" = "$good" ]' "a boot with an empty file runs the last good policy: $(listing)"
run 0 "stop" stop
printf '%s\n' "$BAD" >"$POLICY"

# With a syslog daemon listening, the message goes there.
syslogd -n -O /tmp/messages &
syslogd=$!
i=0
while [ ! -S /dev/log ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
run 1 "boot with a bad policy, syslogd running" start
sleep 0.5
contains "$(cat /tmp/messages 2>/dev/null)" "applied the last good policy $LAST_GOOD" "syslog has the message"
kill "$syslogd"
wait "$syslogd" 2>/dev/null
rm -f /dev/log
run 0 "stop" stop

# --- boot with a bad file and no last good policy ----------------------------
rm -f "$LAST_GOOD"
mark boot-bad-none
run 1 "boot with a bad policy and no last good one" start
contains "$out" "/etc/tarv/policy:2:" "the boot names the bad file's line"
contains "$(klog_since boot-bad-none)" "no last good policy ($LAST_GOOD): tarv runs with 0 set(s)" "the kernel's log says tarv runs with no sets"
check 'loaded && [ "$(sets)" -eq 0 ]' "loaded with no sets: $(sets)"
check '[ ! -e "$LAST_GOOD" ]' "a bad file does not become the last good policy"
run 0 "stop" stop

# --- boot with no file: no sets, the last good policy left alone ----------------
cp /tmp/good-policy "$LAST_GOOD"
rm -f "$POLICY"
run 0 "boot without a policy file" start
check 'loaded && [ "$(sets)" -eq 0 ]' "loaded with no sets without a policy file"
check 'cmp -s /tmp/good-policy "$LAST_GOOD"' "the last good policy is kept"
tarvctl set create 7 deny active >/dev/null
run 0 "reload without a policy file" reload
contains "$out" "nothing to apply" "reload without a file says so"
check '[ "$(sets)" -eq 1 ]' "reload without a file leaves the running sets"
run 0 "restart without a policy file" restart
check 'loaded && [ "$(sets)" -eq 0 ]' "restart without a policy file: a fresh module with no sets"

# --- a last good policy that cannot be kept does not stop the policy ------------
rm -rf /var/lib/tarv
: >/var/lib/tarv
cp /tmp/good-policy "$POLICY"
run 0 "reload with no room for the last good policy" reload
contains "$out" "the last good policy cannot be kept" "a reload says the last good policy was not kept"
check '[ "$(listing)" = "$good" ]' "the file is applied all the same"
rm -f /var/lib/tarv
run 0 "stop" stop

run 2 "an unknown action" frobnicate
run 2 "stop with an unknown option" stop --frobnicate

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
