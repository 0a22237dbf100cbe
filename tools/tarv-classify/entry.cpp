// SPDX-License-Identifier: GPL-3.0-or-later
#include "entry.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

namespace classify {

namespace {

// One direction of an entry as a flow: the original tuple, or the reply
// tuple turned round.  Nothing for a family other than IPv4 and IPv6.
std::optional<tarv::flow> tuple_of(const nf_conntrack *ct, bool reply)
{
	tarv::flow f;
	const uint8_t l3 = nfct_get_attr_u8(ct, ATTR_ORIG_L3PROTO);
	f.protocol = nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO);
	const bool ports = f.protocol == tarv::proto::tcp || f.protocol == tarv::proto::udp;
	if (l3 == AF_INET) {
		f.src.fam = f.dst.fam = tarv::family::inet;
		std::memcpy(f.src.bytes.data(), nfct_get_attr(ct, ATTR_ORIG_IPV4_SRC), 4);
		std::memcpy(f.dst.bytes.data(), nfct_get_attr(ct, reply ? ATTR_REPL_IPV4_SRC : ATTR_ORIG_IPV4_DST), 4);
	} else if (l3 == AF_INET6) {
		f.src.fam = f.dst.fam = tarv::family::inet6;
		std::memcpy(f.src.bytes.data(), nfct_get_attr(ct, ATTR_ORIG_IPV6_SRC), 16);
		std::memcpy(f.dst.bytes.data(), nfct_get_attr(ct, reply ? ATTR_REPL_IPV6_SRC : ATTR_ORIG_IPV6_DST), 16);
	} else {
		return std::nullopt;
	}
	if (ports) {
		f.src_port = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_SRC));
		f.dst_port = ntohs(nfct_get_attr_u16(ct, reply ? ATTR_REPL_PORT_SRC : ATTR_ORIG_PORT_DST));
	}
	return f;
}

} // namespace

std::vector<flow_key> keys_of(const nf_conntrack *ct)
{
	std::vector<flow_key> out;
	for (const bool reply : {false, true})
		if (const std::optional<tarv::flow> f = tuple_of(ct, reply)) {
			const flow_key k = make_key(*f);
			if (out.empty() || !(out.front() == k))
				out.push_back(k);
		}
	return out;
}

} // namespace classify
