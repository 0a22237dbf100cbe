#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Sourced by the e2e suite (and by a demo): loads the test platform and
# tarv, makes the network and starts the servers, in a guest whose image
# run-suites.sh made for the e2e suite.  Returns non-zero when a step fails.
#   cli  10.1.0.2, MAC 02:00:00:00:01:02 -- c1 10.1.0.1 (root) --+
#   cli2 10.3.0.2, MAC 02:00:00:00:03:02 -- c3 10.3.0.1 (root) --+-- s1 10.2.0.1 -- srv 10.2.0.2
# srv runs busybox httpd (80, 8080: /small, /cgi-bin/slow), two openssl
# s_server -WWW (443, 8443), dnsmasq (DNS for example.test, TFTP) and
# busybox nc (7777).  The root namespace forwards, and the packets of flows
# whose label is blocked are dropped: by the platform itself where it does
# that (the 4.9 test kernel's, nf_conntrack_kova.drop_blocked), else by an
# nft rule on the label's bit in the conntrack labels area (the stock
# kernels' test platform module keeps the label there).
# Defines ip (iproute2's), in_cli, in_cli2, in_srv, CLI_MAC, CLI2_MAC, CLI_IF, SLOW_BYTES,
# E2E_ENFORCE (platform or nft).
T=${T:-/opt/tarv}
E=${E:-$T/e2e}
# iproute2's ip (busybox's has no netns).
ip() { /bin/ip "$@"; }
CLI_MAC=02:00:00:00:01:02
CLI2_MAC=02:00:00:00:03:02
in_cli() { ip netns exec cli "$@"; }
in_cli2() { ip netns exec cli2 "$@"; }
in_srv() { ip netns exec srv "$@"; }

# --- the platform, the module and the network ---------------------------------
[ -e /dev/tarv_testplat ] || insmod "$T/tarv_testplat.ko" || return 1
# The device id of the records from traffic; a built-in platform has the
# same parameter.
echo 1 >/sys/module/tarv_testplat/parameters/devrec_id || return 1
insmod "$T/tarv.ko" || return 1
mknod -m 0600 /dev/tarv c 239 0 || return 1
echo 'root:x:0:0:root:/root:/bin/sh' >/etc/passwd
echo 'root:x:0:' >/etc/group
sysctl -qw net.ipv4.ip_forward=1
sysctl -qw net.netfilter.nf_conntrack_max=262144 2>/dev/null

net() {	# NS OUTER INNER SUBNET MAC
	ip netns add "$1"
	ip link add "$2" type veth peer name "$3"
	ip link set "$3" netns "$1"
	ip addr add "$4.1/24" dev "$2"
	ip link set "$2" up
	ip -n "$1" link set lo up
	ip -n "$1" link set "$3" address "$5"
	ip -n "$1" addr add "$4.2/24" dev "$3"
	ip -n "$1" link set "$3" up
	ip -n "$1" route add default via "$4.1"
}
net cli c1 c0 10.1.0 $CLI_MAC
net srv s1 s0 10.2.0 02:00:00:00:02:02
net cli2 c3 c2 10.3.0 $CLI2_MAC
CLI_IF=$(cat /sys/class/net/c1/ifindex)

mkdir -p /tmp/www
head -c 2048 /dev/zero | tr '\0' 's' >/tmp/www/small
# A download that takes some 15 s however fast the path: 150 pieces of 2000 bytes.
mkdir -p /tmp/www/cgi-bin
cat >/tmp/www/cgi-bin/slow <<'CGI'
#!/bin/sh
printf 'Content-Type: application/octet-stream\r\n\r\n'
for i in $(seq 1 150); do
	head -c 2000 /dev/zero | tr '\0' 'v'
	sleep 0.1
done
CGI
chmod 755 /tmp/www/cgi-bin/slow
SLOW_BYTES=300000
in_srv busybox httpd -p 80 -h /tmp/www
in_srv busybox httpd -p 8080 -h /tmp/www	# the long downloads, one flow to a port of its own
(cd /tmp/www && in_srv openssl s_server -quiet -accept 443 -cert "$E/cert.pem" -key "$E/key.pem" -WWW \
	</dev/null >/tmp/s_server443.log 2>&1 &)
(cd /tmp/www && in_srv openssl s_server -quiet -accept 8443 -cert "$E/cert.pem" -key "$E/key.pem" -WWW \
	</dev/null >/tmp/s_server8443.log 2>&1 &)
in_srv dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --listen-address=10.2.0.2 \
	--address=/example.test/10.2.0.2 --enable-tftp --tftp-single-port --tftp-root=/tmp/www --user=root --group=root \
	--pid-file=/tmp/dnsmasq.pid >/tmp/dnsmasq.log 2>&1 &
in_srv sh -c 'while :; do nc -l -p 7777 >/dev/null; done' &
sleep 1

# --- enforcement: blocked flows are dropped -----------------------------------
DROP_BLOCKED=/sys/module/nf_conntrack_kova/parameters/drop_blocked
if [ -e $DROP_BLOCKED ]; then
	echo Y >$DROP_BLOCKED || return 1
	E2E_ENFORCE=platform
else
	nft -f - <<'NFT' || { echo "e2e-net: nft refused the enforcement rule" >&2; return 1; }
table inet tarv_e2e_enforce {
	chain post {
		type filter hook postrouting priority 0; policy accept;
		# kova_label byte 9 bit 2, KOVA_F_BLOCKED, in the conntrack labels area
		ct label 74 counter drop
	}
}
NFT
	E2E_ENFORCE=nft
fi
