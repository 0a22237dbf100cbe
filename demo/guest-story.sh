#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Runs inside the guest: tarv at work on real conntrack entries, driven by
# tarvctl, told in names ("deny video for the tablet").  Needs /bin/tarvctl,
# /bin/tarv-devrec (test platform helper), the two modules under /modules,
# and the demo's /etc/tarv/names and /etc/ethers.
set -e
say() { printf '\n== %s\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }

say "Load the platform stand-in and tarv; make the device node, root only"
insmod /modules/tarv_testplat.ko
insmod /modules/tarv.ko
run mknod -m 0600 /dev/tarv c 239 0
run tarvctl --version

say "Names: what the classifier's ids mean, and the household's devices"
run cat /etc/tarv/names
run cat /etc/ethers

say "Four flows, as the kernel's own conntrack entries"
conntrack -I -p tcp -s 192.0.2.10 -d 198.51.100.7 --sport 51000 --dport 443 \
	--state ESTABLISHED -t 300 -u ASSURED 2>/dev/null
conntrack -I -p tcp -s 192.0.2.10 -d 198.51.100.9 --sport 51001 --dport 27015 \
	--state ESTABLISHED -t 300 -u ASSURED 2>/dev/null
conntrack -I -p tcp -s 192.0.2.20 -d 198.51.100.8 --sport 52000 --dport 27015 \
	--state ESTABLISHED -t 300 -u ASSURED 2>/dev/null
conntrack -I -p udp -s 192.0.2.20 -d 203.0.113.5 --sport 53000 --dport 3478 -t 300 2>/dev/null
conntrack -L 2>/dev/null

A="tcp 192.0.2.10:51000 198.51.100.7:443"	# the tablet watches a video
D="tcp 192.0.2.10:51001 198.51.100.9:27015"	# the tablet plays
B="tcp 192.0.2.20:52000 198.51.100.8:27015"	# the console plays
C="udp 192.0.2.20:53000 203.0.113.5:3478"	# the console calls

say "The platform knows each flow's device: the tablet on wlan0, the console on lan1"
# shellcheck disable=SC2086
{
	run tarv-devrec attach $A 1 3 02:11:22:33:44:55
	run tarv-devrec attach $D 1 3 02:11:22:33:44:55
	run tarv-devrec attach $B 2 4 0a:00:00:00:00:01
	run tarv-devrec attach $C 2 4 0a:00:00:00:00:01
}

say "Policy, as a file, in names: deny video for the tablet"
cat > /tmp/policy <<'POLICY'
# deny video for the tablet
set create 3 deny active
set add 3 groups video
set add 3 macs tablet
POLICY
run cat /tmp/policy
run tarvctl check -f /tmp/policy
run tarvctl sync -f /tmp/policy
run tarvctl list

say "Slips of the keyboard are refused, each with its fix"
run tarvctl set add 3 groups vidoe || echo "(exit $?: refused, nothing sent)"
run tarvctl set create 3 allow || echo "(exit $?: refused, nothing sent; set 3 is still a deny list)"

say "The classifier names the flows"
# shellcheck disable=SC2086
{
	run tarvctl flow app $A youtube video
	run tarvctl flow app $D steam games
	run tarvctl flow app $B steam games
	run tarvctl flow app $C zoom calls
	run tarvctl flow done $C
}
run tarvctl flows

say "Why is the tablet's video blocked?"
# shellcheck disable=SC2086
run tarvctl explain $A

say "Games too for the tablet, but with --no-reeval: the flows are not evaluated yet"
run tarvctl set add 3 groups games --no-reeval
run tarvctl flows --mac tablet
# shellcheck disable=SC2086
run tarvctl explain $D
run tarvctl reeval
run tarvctl flows --mac tablet

say "Policy change: the console on lan1 may only make calls"
cat > /tmp/policy <<'POLICY'
set create 3 deny active
set add 3 groups video games
set add 3 macs tablet

set create 8 allow active
set add 8 groups calls
set add 8 ifaces lan1
POLICY
run tarvctl sync --dry-run -f /tmp/policy
run tarvctl sync -f /tmp/policy
run tarvctl flows --summary

say "Saved: numbers, so that a restore brings back these sets whatever the catalog says later; the names in comments"
run tarvctl save
if tarvctl test 8 groups calls; then echo "(exit 0: listed)"; fi

say "Every flow now, and why the console's game is blocked"
run tarvctl flows
# shellcheck disable=SC2086
run tarvctl explain $B
run tarvctl flows -n --blocked

say "Unload"
rmmod tarv
rmmod tarv_testplat
