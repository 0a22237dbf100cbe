#!/bin/sh
# Runs inside the guest: the module at work on real conntrack entries.
set -e
say() { printf '\n== %s\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }

say "Load the platform stand-in and tarv"
insmod /modules/tarv_testplat.ko
insmod /modules/tarv.ko
mknod -m 0600 /dev/tarv c 239 0

say "Three flows, as the kernel's own conntrack entries"
conntrack -I -p tcp -s 192.0.2.10 -d 198.51.100.7 --sport 51000 --dport 443 \
	--state ESTABLISHED -t 300 -u ASSURED 2>/dev/null
conntrack -I -p tcp -s 192.0.2.20 -d 198.51.100.8 --sport 52000 --dport 80 \
	--state ESTABLISHED -t 300 -u ASSURED 2>/dev/null
conntrack -I -p udp -s 192.0.2.20 -d 203.0.113.5 --sport 53000 --dport 3478 -t 300 2>/dev/null
conntrack -L 2>/dev/null

A="tcp 192.0.2.10 51000 198.51.100.7 443"
B="tcp 192.0.2.20 52000 198.51.100.8 80"
C="udp 192.0.2.20 53000 203.0.113.5 3478"

say "The platform knows each flow's device: client MAC and interface"
run tarv-demo device $A 1 3 02:11:22:33:44:55
run tarv-demo device $B 2 4 0a:00:00:00:00:01
run tarv-demo device $C 2 4 0a:00:00:00:00:01

say "Policy: set 3 denies applications 1001, 1002 and group 7 to 02:11:22:33:44:55 and interface 4"
run tarv-demo set create 3 deny active
run tarv-demo set add 3 apps 1001 1002
run tarv-demo set add 3 groups 7
run tarv-demo set macs 3 02:11:22:33:44:55
run tarv-demo set add 3 ifaces 4
run cat /proc/driver/tarv/sets

say "The classifier names the flows"
run tarv-demo mark app $A 1001 5
run tarv-demo mark app $B 2000 7
run tarv-demo mark app $C 3000 9
run tarv-demo mark done $C
for f in "$A" "$B" "$C"; do printf '%-40s ' "$f"; tarv-demo show $f; done

say "Policy change: set 3 becomes inactive, flows are re-evaluated"
run tarv-demo set create 3 deny inactive
run tarv-demo reeval
for f in "$A" "$B" "$C"; do printf '%-40s ' "$f"; tarv-demo show $f; done

say "An allow set for interface 4 that lets only group 9 through"
run tarv-demo set create 8 allow active
run tarv-demo set add 8 ifaces 4
run tarv-demo set add 8 groups 9
run tarv-demo reeval
for f in "$A" "$B" "$C"; do printf '%-40s ' "$f"; tarv-demo show $f; done
run cat /proc/driver/tarv/sets

say "Unload"
rmmod tarv
rmmod tarv_testplat
