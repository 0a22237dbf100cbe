#!/bin/sh
# Suite "init": tarv's boot integration as `make install` stages it for a
# firmware image (module under /lib/modules, tarvctl, /etc/init.d/tarv):
# start with a policy file, a second start and a reload that change
# nothing, stop, and a policy file with an error.
set -u
I=/etc/init.d/tarv
POLICY=/etc/tarv/policy
pass=0
fail=0
ok() { pass=$((pass + 1)); }
bad() { fail=$((fail + 1)); echo "FAIL init.sh: $*"; }

# run WANT DESCRIPTION ACTION: the init script's exit status; output in $out.
run() {
	want=$1 what=$2
	out=$("$I" "$3" 2>&1)
	rc=$?
	if [ "$rc" -eq "$want" ]; then ok; else bad "$what: exit $rc, wanted $want: $out"; fi
}
contains() { case $1 in *"$2"*) ok ;; *) bad "$3: '$2' not in '$1'" ;; esac; }
loaded() { grep -q '^tarv ' /proc/modules; }
sets() { grep -c '^Set ' /proc/driver/tarv/sets; }
node() { ls -ln /dev/tarv 2>/dev/null | awk '{ print $1, $3, $4, $5 $6 }'; }

[ -x "$I" ] || { echo "FAIL init.sh: $I not installed"; exit 1; }
mkdir -p /etc/tarv
# As `tarvctl save > /etc/tarv/policy` keeps a running policy.
cat >"$POLICY" <<'POLICY'
# tarv policy: 2 sets

set create 3 deny active
set add 3 apps 1001 1002
set add 3 macs 02:11:22:33:44:55

set create 9 allow inactive
set add 9 ifaces 4
POLICY

# --- start, again, reload, stop ---------------------------------------------
run 0 "start" start
if loaded; then ok; else bad "start loads tarv"; fi
if [ "$(node)" = "crw------- 0 0 239,0" ]; then ok; else bad "node is '$(node)', not c 239 0, 0600, root"; fi
if [ "$(sets)" -eq 2 ]; then ok; else bad "the policy gives 2 sets, not $(sets)"; fi
contains "$(cat /proc/driver/tarv/sets)" "Set 3, deny, active" "set 3 as the file says"
if [ "$(tarvctl save)" = "$(cat "$POLICY")" ]; then ok; else bad "the running policy is not the file's: $(tarvctl save)"; fi

run 0 "a second start" start
contains "$out" "nothing to change" "a second start changes nothing"
run 0 "reload" reload
contains "$out" "nothing to change" "a reload of the same file changes nothing"

echo "set create 4 deny active" >>"$POLICY"
run 0 "reload with a set more" reload
if [ "$(sets)" -eq 3 ]; then ok; else bad "reload brings the new set: $(sets) sets"; fi

run 0 "status while loaded" status
contains "$out" "loaded, 3 set(s)" "status counts the sets"

run 0 "stop" stop
if loaded; then bad "stop unloads tarv"; else ok; fi
if [ -e /dev/tarv ]; then bad "stop removes the node"; else ok; fi
run 3 "status when stopped" status
run 0 "stop when stopped" stop

# --- no policy file -----------------------------------------------------------
rm -f "$POLICY"
run 0 "start without a policy file" start
if loaded && [ "$(sets)" -eq 0 ]; then ok; else bad "loaded with no sets without a policy file"; fi
run 0 "stop" stop

# --- a policy file with an error ---------------------------------------------
printf 'set create 3 deny active\nset add 3 apps 1001 x\n' >"$POLICY"
run 1 "start with a bad policy" start
echo "init.sh: start with a bad policy says: $out"
contains "$out" ":2:" "the message names line 2"
if loaded; then ok; else bad "the module stays loaded after a bad policy"; fi
if [ "$(sets)" -eq 0 ]; then ok; else bad "a bad policy file applies nothing: $(sets) sets"; fi
run 1 "reload with a bad policy" reload
run 0 "stop after a bad policy" stop
if loaded; then bad "stop unloads after a bad policy"; else ok; fi

run 2 "an unknown action" frobnicate

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
