// SPDX-License-Identifier: GPL-3.0-or-later
// Packets crafted for the classifier's tests: IPv4 and IPv6 headers, TCP
// with a handshake, and the payloads nDPI recognises a flow by.
#ifndef TARV_CLASSIFY_TEST_PACKETS_HPP
#define TARV_CLASSIFY_TEST_PACKETS_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace testpkt {

using bytes = std::vector<uint8_t>;

struct endpoint {
	std::string addr;	// dotted IPv4 or IPv6 text
	uint16_t port = 0;
};

bytes ip_packet(const endpoint &src, const endpoint &dst, uint8_t proto, const bytes &l4);
bytes udp(const endpoint &src, const endpoint &dst, const bytes &payload);

// TCP segment flags.
constexpr uint8_t fin = 0x01, syn = 0x02, psh = 0x08, ack = 0x10;
bytes tcp(const endpoint &src, const endpoint &dst, uint32_t seq, uint32_t ackno, uint8_t flags,
	  const bytes &payload = {});

// A TCP conversation as the queue sees it: the handshake, then the
// client's payload (one segment), the server's bare ACK and its answer.
std::vector<bytes> tcp_session(const endpoint &client, const endpoint &server, const bytes &request,
			       const bytes &response = {});

bytes http_get(const std::string &host, const std::string &path = "/");
bytes tls_client_hello(const std::string &sni);
bytes dns_query(const std::string &name, uint16_t id = 0x1234);
bytes text(const std::string &s);

} // namespace testpkt

#endif
