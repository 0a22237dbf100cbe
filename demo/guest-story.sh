#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Runs inside the guest: tarv at work on real conntrack entries, driven by
# tarvctl.  Needs /bin/tarvctl, /bin/tarv-devrec (test platform helper) and
# the two modules under /modules.
set -e
say() { printf '\n== %s\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }

say "Load the platform stand-in and tarv; make the device node, root only"
insmod /modules/tarv_testplat.ko
insmod /modules/tarv.ko
run mknod -m 0600 /dev/tarv c 239 0
run tarvctl --version

say "Three flows, as the kernel's own conntrack entries"
conntrack -I -p tcp -s 192.0.2.10 -d 198.51.100.7 --sport 51000 --dport 443 \
	--state ESTABLISHED -t 300 -u ASSURED 2>/dev/null
conntrack -I -p tcp -s 192.0.2.20 -d 198.51.100.8 --sport 52000 --dport 80 \
	--state ESTABLISHED -t 300 -u ASSURED 2>/dev/null
conntrack -I -p udp -s 192.0.2.20 -d 203.0.113.5 --sport 53000 --dport 3478 -t 300 2>/dev/null
conntrack -L 2>/dev/null

A="tcp 192.0.2.10:51000 198.51.100.7:443"
B="tcp 192.0.2.20:52000 198.51.100.8:80"
C="udp 192.0.2.20:53000 203.0.113.5:3478"
verdicts() {
	for f in "$A" "$B" "$C"; do
		printf '  %-40s ' "$f"
		# shellcheck disable=SC2086
		tarv-devrec show $f
	done
}

say "The platform knows each flow's device: client MAC and interface"
# shellcheck disable=SC2086
{
	run tarv-devrec attach $A 1 3 02:11:22:33:44:55
	run tarv-devrec attach $B 2 4 0a:00:00:00:00:01
	run tarv-devrec attach $C 2 4 0a:00:00:00:00:01
}

say "Policy, as a file: set 3 denies applications 1001, 1002 and group 7 to one MAC and interface 4"
cat > /tmp/policy <<'POLICY'
# guest policy
set create 3 deny active
set add 3 apps 1001 1002
set add 3 groups 7
set add 3 ifaces 4
set add 3 macs 02:11:22:33:44:55
POLICY
run cat /tmp/policy
run tarvctl sync -f /tmp/policy
run tarvctl sync -f /tmp/policy
run tarvctl list

say "A slip of the keyboard: create on an existing id is refused, with the fix"
run tarvctl set create 3 allow || echo "(exit $?: refused, nothing sent; set 3 is still a deny list)"
run tarvctl restore -f /tmp/policy || echo "(exit $?: refused, nothing sent)"

say "The classifier names the flows"
# shellcheck disable=SC2086
{
	run tarvctl flow app $A 1001 5
	run tarvctl flow app $B 2000 7
	run tarvctl flow app $C 3000 9
	run tarvctl flow done $C
}
verdicts

say "Why is flow B blocked?"
run tarvctl explain --mac 0a:00:00:00:00:01 --iface 4 --app 2000 --group 7

say "Policy change: set 3 off; interface 4 may only use group 9"
cat > /tmp/policy <<'POLICY'
set create 3 deny inactive
set add 3 apps 1001 1002
set add 3 groups 7
set add 3 ifaces 4
set add 3 macs 02:11:22:33:44:55

set create 8 allow active
set add 8 groups 9
set add 8 ifaces 4
POLICY
run tarvctl sync --dry-run -f /tmp/policy
run tarvctl sync -f /tmp/policy
verdicts
run tarvctl explain --mac 0a:00:00:00:00:01 --iface 4 --app 2000 --group 7

say "Interface 4 may use group 7 too: a direct set add re-evaluates the flows at once"
run tarvctl set add 8 groups 7
verdicts
run tarvctl list -o json
run tarvctl save
if tarvctl test 8 groups 9; then echo "(exit 0: listed)"; fi

say "Unload"
rmmod tarv
rmmod tarv_testplat
