// SPDX-License-Identifier: GPL-3.0-or-later
#include "packet.hpp"

#include <cstring>

namespace classify {

// All 16 address bytes are compared for IPv4 too. That works because make_key leaves the 12 unused
// bytes at their zero initialisers.
bool flow_key::operator==(const flow_key &o) const
{
	return family == o.family && protocol == o.protocol && port_lo == o.port_lo &&
	       port_hi == o.port_hi && std::memcmp(addr_lo, o.addr_lo, 16) == 0 &&
	       std::memcmp(addr_hi, o.addr_hi, 16) == 0;
}

size_t flow_key_hash::operator()(const flow_key &k) const
{
	// FNV-1a over the key's bytes; the key has no padding.
	static_assert(sizeof(flow_key) == 38, "flow_key is packed by hand");
	// Hashing the raw bytes agrees with operator== as long as every byte belongs to a field: 1 + 1
	// + 2 + 2 + 16 + 16 is 38. A new field must be added to both.
	const auto *p = reinterpret_cast<const uint8_t *>(&k);
	uint64_t h = 1469598103934665603ull;
	for (size_t i = 0; i < sizeof(k); i++)
		h = (h ^ p[i]) * 1099511628211ull;
	return static_cast<size_t>(h ^ (h >> 32));
}

flow_key make_key(const tarv::flow &f)
{
	flow_key k;
	const bool v4 = f.src.fam == tarv::family::inet;
	const size_t n = v4 ? 4 : 16;
	k.family = v4 ? 4 : 6;
	k.protocol = f.protocol;
	int c = std::memcmp(f.src.bytes.data(), f.dst.bytes.data(), n);
	if (c == 0)
		c = f.src_port < f.dst_port ? -1 : (f.src_port > f.dst_port ? 1 : 0);
	const tarv::ip_address &lo = c <= 0 ? f.src : f.dst, &hi = c <= 0 ? f.dst : f.src;
	std::memcpy(k.addr_lo, lo.bytes.data(), n);
	std::memcpy(k.addr_hi, hi.bytes.data(), n);
	k.port_lo = c <= 0 ? f.src_port : f.dst_port;
	k.port_hi = c <= 0 ? f.dst_port : f.src_port;
	return k;
}

namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Ports and payload of the transport header at data[off]; false when cut short.
bool transport(packet_info &pi, const uint8_t *data, size_t len, size_t off, bool first_fragment)
{
	const uint8_t proto = pi.flow.protocol;
	// For other protocols, everything after the IP headers counts as payload, the ports stay
	// untouched and a later fragment is accepted.
	if (proto != tarv::proto::tcp && proto != tarv::proto::udp) {
		pi.payload = len > off ? len - off : 0;
		return true;
	}
	if (!first_fragment) {
		// Conntrack reassembles before the queue; a later fragment has no ports.
		return false;
	}
	if (proto == tarv::proto::tcp) {
		if (len < off + 20)
			return false;
		// The upper four bits count 32-bit words: 0x50 gives 5, a 20-byte header. A smaller value,
		// or one reaching past the packet, is refused before it can make the payload subtraction
		// wrap.
		const size_t doff = static_cast<size_t>(data[off + 12] >> 4) * 4;
		if (doff < 20 || len < off + doff)
			return false;
		pi.payload = len - off - doff;
	} else {
		if (len < off + 8)
			return false;
		pi.payload = len - off - 8;
	}
	pi.flow.src_port = be16(data + off);
	pi.flow.dst_port = be16(data + off + 2);
	return true;
}

} // namespace

std::optional<packet_info> parse_packet(const uint8_t *data, size_t len)
{
	packet_info pi;
	if (len < 1)
		return std::nullopt;
	const unsigned version = data[0] >> 4;
	if (version == 4) {
		if (len < 20)
			return std::nullopt;
		const size_t ihl = static_cast<size_t>(data[0] & 0x0f) * 4;
		const size_t total = be16(data + 2);
		if (ihl < 20 || total < ihl || len < total)
			return std::nullopt;
		// Bytes beyond the datagram's own length, such as link padding, must not count as payload,
		// so the rest of the parse sees the shortened length.
		len = total;
		pi.flow.protocol = data[9];
		pi.flow.src.fam = pi.flow.dst.fam = tarv::family::inet;
		std::memcpy(pi.flow.src.bytes.data(), data + 12, 4);
		std::memcpy(pi.flow.dst.bytes.data(), data + 16, 4);
		// The low 13 bits are the fragment offset; the mask drops the flag bits above them.
		const bool first = (be16(data + 6) & 0x1fff) == 0;
		if (!transport(pi, data, len, ihl, first))
			return std::nullopt;
	} else if (version == 6) {
		if (len < 40)
			return std::nullopt;
		const size_t total = 40 + static_cast<size_t>(be16(data + 4));
		if (len < total)
			return std::nullopt;
		len = total;
		pi.flow.src.fam = pi.flow.dst.fam = tarv::family::inet6;
		std::memcpy(pi.flow.src.bytes.data(), data + 8, 16);
		std::memcpy(pi.flow.dst.bytes.data(), data + 24, 16);
		uint8_t next = data[6];
		size_t off = 40;
		bool first = true;
		// Hop-by-hop, routing, fragment and destination options headers.
		for (;;) {
			if (next == 0 || next == 43 || next == 60) {
				if (len < off + 8)
					return std::nullopt;
				// The length byte counts 8-byte units after the first: 0 means 8 bytes, 1 means
				// 16. Each pass moves off forward by at least 8, so the bounds checks end the
				// loop.
				const size_t ext = (static_cast<size_t>(data[off + 1]) + 1) * 8;
				next = data[off];
				off += ext;
			} else if (next == 44) {
				if (len < off + 8)
					return std::nullopt;
				// Here the offset is in the upper 13 bits. The mask leaves out the more-fragments
				// bit, so the first of several fragments still counts as first.
				first = (be16(data + off + 2) & 0xfff8) == 0;
				next = data[off];
				off += 8;
			} else {
				break;
			}
			if (off > len)
				return std::nullopt;
		}
		pi.flow.protocol = next;
		if (!transport(pi, data, len, off, first))
			return std::nullopt;
	} else {
		return std::nullopt;
	}
	pi.key = make_key(pi.flow);
	return pi;
}

} // namespace classify
