// SPDX-License-Identifier: GPL-3.0-or-later
#include "packets.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace testpkt {

namespace {

// Network byte order, high byte first: 0x1234 is stored as 12 34. The casts keep the low bits, so
// the host's own byte order plays no part.
void put16(bytes &b, uint16_t v)
{
	b.push_back(static_cast<uint8_t>(v >> 8));
	b.push_back(static_cast<uint8_t>(v));
}

// Bits 24 to 31 of v are dropped. The TLS handshake header needs this width for its length.
void put24(bytes &b, uint32_t v)
{
	b.push_back(static_cast<uint8_t>(v >> 16));
	put16(b, static_cast<uint16_t>(v));
}

void put32(bytes &b, uint32_t v)
{
	put16(b, static_cast<uint16_t>(v >> 16));
	put16(b, static_cast<uint16_t>(v));
}

void append(bytes &b, const bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// A colon is enough to tell the families apart, since dotted IPv4 text has none.
bool v6(const std::string &a) { return a.find(':') != std::string::npos; }

bytes address(const std::string &a)
{
	bytes out(v6(a) ? 16 : 4);
	// inet_pton writes 4 or 16 bytes in network order straight into out, so out must already have
	// the family's size. Malformed text gives 0 and ends in the exception.
	if (inet_pton(v6(a) ? AF_INET6 : AF_INET, a.c_str(), out.data()) != 1)
		throw std::invalid_argument("not an address: " + a);
	return out;
}

} // namespace

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// Only src selects the header format, so both endpoints must be of the same family. l4 must
// already carry its transport header.
bytes ip_packet(const endpoint &src, const endpoint &dst, uint8_t proto, const bytes &l4)
{
	bytes p;
	if (v6(src.addr)) {
		put32(p, 0x60000000u);
		// IPv6 counts only what follows its fixed header, while the IPv4 total length below
		// includes its own 20 bytes.
		put16(p, static_cast<uint16_t>(l4.size()));
		p.push_back(proto);
		p.push_back(64);
	} else {
		// Version 4 and a header of 5 words of 4 bytes: 20 bytes, no options.
		p.push_back(0x45);
		p.push_back(0);
		put16(p, static_cast<uint16_t>(20 + l4.size()));
		put16(p, 0x4321);
		put16(p, 0x4000);	// don't fragment
		p.push_back(64);
		p.push_back(proto);
		put16(p, 0);		// nDPI does not check the sum
	}
	append(p, address(src.addr));
	append(p, address(dst.addr));
	append(p, l4);
	return p;
}

bytes udp(const endpoint &src, const endpoint &dst, const bytes &payload)
{
	bytes u;
	put16(u, src.port);
	put16(u, dst.port);
	// The UDP length includes its 8-byte header: a 4-byte payload gives 12.
	put16(u, static_cast<uint16_t>(8 + payload.size()));
	put16(u, 0);
	append(u, payload);
	return ip_packet(src, dst, 17, u);
}

bytes tcp(const endpoint &src, const endpoint &dst, uint32_t seq, uint32_t ackno, uint8_t flags,
	  const bytes &payload)
{
	bytes t;
	put16(t, src.port);
	put16(t, dst.port);
	put32(t, seq);
	put32(t, ackno);
	// The data offset sits in the upper four bits, in 4-byte words: 5 puts the payload right after
	// 20 bytes of header.
	t.push_back(5 << 4);
	t.push_back(flags);
	put16(t, 64240);
	put16(t, 0);
	put16(t, 0);
	append(t, payload);
	return ip_packet(src, dst, 6, t);
}

std::vector<bytes> tcp_session(const endpoint &client, const endpoint &server, const bytes &request,
			       const bytes &response)
{
	// A SYN uses up one sequence number, so client data starts at 1001 and server data at 5001.
	// After a 100-byte request the server acknowledges 1101.
	const uint32_t c = 1000, s = 5000;
	const auto req = static_cast<uint32_t>(request.size());
	std::vector<bytes> out = {
		tcp(client, server, c, 0, syn),
		tcp(server, client, s, c + 1, syn | ack),
		tcp(client, server, c + 1, s + 1, ack),
		tcp(client, server, c + 1, s + 1, psh | ack, request),
		tcp(server, client, s + 1, c + 1 + req, ack),
	};
	if (!response.empty())
		out.push_back(tcp(server, client, s + 1, c + 1 + req, psh | ack, response));
	return out;
}

bytes http_get(const std::string &host, const std::string &path)
{
	return text("GET " + path + " HTTP/1.1\r\nHost: " + host +
		    "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n");
}

// Built from the inside out, because each enclosing length field needs the finished size of what
// it holds: extensions, hello body, handshake message, then record.
bytes tls_client_hello(const std::string &sni)
{
	bytes ext;
	// server_name
	bytes name;
	// The list length adds 3 to the name for the type byte and the 2-byte name length: a
	// 5-character name gives 8 here, 5 below and 10 for the whole extension.
	put16(name, static_cast<uint16_t>(sni.size() + 3));
	name.push_back(0);
	put16(name, static_cast<uint16_t>(sni.size()));
	append(name, text(sni));
	put16(ext, 0x0000);
	put16(ext, static_cast<uint16_t>(name.size()));
	append(ext, name);
	// supported_groups: x25519
	put16(ext, 0x000a);
	put16(ext, 4);
	put16(ext, 2);
	put16(ext, 0x001d);
	// ec_point_formats: uncompressed
	put16(ext, 0x000b);
	put16(ext, 2);
	ext.push_back(1);
	ext.push_back(0);
	// signature_algorithms: rsa_pss_rsae_sha256, ecdsa_secp256r1_sha256
	put16(ext, 0x000d);
	put16(ext, 6);
	put16(ext, 4);
	put16(ext, 0x0804);
	put16(ext, 0x0403);
	// supported_versions: TLS 1.3, 1.2
	put16(ext, 0x002b);
	// One byte of list length plus two 2-byte versions; that inner length is the 4 on the next
	// line.
	put16(ext, 5);
	ext.push_back(4);
	put16(ext, 0x0304);
	put16(ext, 0x0303);

	bytes hello;
	put16(hello, 0x0303);
	// A fixed pattern instead of real randomness keeps the packet identical from run to run.
	for (int i = 0; i < 32; i++)
		hello.push_back(static_cast<uint8_t>(i * 7 + 3));	// random
	hello.push_back(32);					// session id
	for (int i = 0; i < 32; i++)
		hello.push_back(static_cast<uint8_t>(0xa0 + i));
	// The length is in bytes, not entries: three suites of 2 bytes.
	put16(hello, 6);					// cipher suites
	put16(hello, 0x1301);
	put16(hello, 0xc02f);
	put16(hello, 0x009c);
	hello.push_back(1);					// compression: null
	hello.push_back(0);
	put16(hello, static_cast<uint16_t>(ext.size()));
	append(hello, ext);

	bytes hs;
	hs.push_back(1);	// ClientHello
	put24(hs, static_cast<uint32_t>(hello.size()));
	append(hs, hello);

	bytes rec;
	rec.push_back(0x16);	// handshake
	put16(rec, 0x0301);
	put16(rec, static_cast<uint16_t>(hs.size()));
	append(rec, hs);
	return rec;
}

bytes dns_query(const std::string &name, uint16_t id)
{
	bytes q;
	put16(q, id);
	put16(q, 0x0100);	// recursion desired
	put16(q, 1);
	put16(q, 0);
	put16(q, 0);
	put16(q, 0);
	size_t start = 0;
	// Each label is written as a length byte and its characters: "example.com" becomes 7 example 3
	// com. After the last label start is size + 1, which ends the loop. Labels must stay within 63
	// characters, the DNS limit.
	while (start <= name.size()) {
		size_t dot = name.find('.', start);
		if (dot == std::string::npos)
			dot = name.size();
		q.push_back(static_cast<uint8_t>(dot - start));
		append(q, text(name.substr(start, dot - start)));
		start = dot + 1;
	}
	q.push_back(0);
	put16(q, 1);	// A
	put16(q, 1);	// IN
	return q;
}

} // namespace testpkt
