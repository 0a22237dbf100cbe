// SPDX-License-Identifier: GPL-3.0-or-later
// tarv-classify: the flow a queued IP packet belongs to.
#ifndef TARV_CLASSIFY_PACKET_HPP
#define TARV_CLASSIFY_PACKET_HPP

#include <cstddef>
#include <cstdint>
#include <optional>

#include <libtarv/flow.hpp>

namespace classify {

// A flow's identity regardless of direction: the lower (address, port) end
// first.  Protocols without ports (ICMP, GRE, ...) keep both ports zero.
struct flow_key {
	uint8_t family = 0;	// 4 or 6
	uint8_t protocol = 0;
	uint16_t port_lo = 0, port_hi = 0;
	uint8_t addr_lo[16] = {}, addr_hi[16] = {};

	bool operator==(const flow_key &o) const;
};

struct flow_key_hash {
	size_t operator()(const flow_key &k) const;
};

// What the classifier reads from a packet's IP and transport headers.
struct packet_info {
	flow_key key;
	tarv::flow flow;		// as the packet goes: its source is the flow's src
	size_t payload = 0;		// transport payload bytes (0 for a bare ACK)
};

// Parses an IPv4 or IPv6 packet as NFQUEUE hands it over (from the IP
// header on).  Nothing for a truncated header or another version.
std::optional<packet_info> parse_packet(const uint8_t *data, size_t len);

// The key of the flow between two ends, as a conntrack event names them.
flow_key make_key(const tarv::flow &f);

} // namespace classify

#endif
