// SPDX-License-Identifier: MIT
// libtarv: flows as the classifier names them, and their descriptors.
#ifndef LIBTARV_FLOW_HPP
#define LIBTARV_FLOW_HPP

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tarv.h>

namespace tarv {

enum class family : uint8_t { inet = 2, inet6 = 10 };

struct ip_address {
	family fam = family::inet;
	std::array<uint8_t, 16> bytes{};	// network order; IPv4 uses the first 4
};

std::optional<ip_address> parse_address(std::string_view text);
std::string to_string(const ip_address &addr);

namespace proto {
constexpr uint8_t icmp = 1;
constexpr uint8_t tcp = 6;
constexpr uint8_t udp = 17;
constexpr uint8_t gre = 47;
constexpr uint8_t icmpv6 = 58;
constexpr uint8_t none = 59;	// IPv6 no next header
} // namespace proto

// Protocols the module matches by address pair alone; their ports are not read.
constexpr bool address_only(uint8_t protocol)
{
	return protocol == proto::icmp || protocol == proto::gre ||
	       protocol == proto::icmpv6 || protocol == proto::none;
}

// The two ends of a flow as the classifier names them; both addresses of one family.
struct flow {
	uint8_t protocol = proto::tcp;
	ip_address src, dst;
	uint16_t src_port = 0, dst_port = 0;
};

// Whether the module can be asked about f: both ends of one family, a
// protocol that fits it (ICMP is IPv4; ICMPv6 and 59 are IPv6) and no port
// for an address-only protocol.  Empty, or protocol_family_mismatch or
// port_not_allowed with the reason in why.  Every flow command checks it
// before anything is sent.
std::error_code validate(const flow &f, std::string *why = nullptr);

// A flow from its three words: "tcp 192.0.2.10:51000 198.51.100.7:443",
// "icmp 2001:db8::1 2001:db8::2", "udp [2001:db8::1]:53 [2001:db8::2]:5353".
// The protocol is a name (tcp, udp, icmp, icmpv6, gre, none) or a number;
// the name icmp with IPv6 addresses means ICMPv6.  The flow is validated;
// on failure, why is set, and code to validate()'s error when the words
// name a flow that validate() refuses (else to std::errc::invalid_argument).
std::optional<flow> parse_flow(std::string_view protocol, std::string_view src,
			       std::string_view dst, std::string *why = nullptr,
			       std::error_code *code = nullptr);
std::string to_string(const flow &f);

// The request record naming the flow; the value field is left zero.
tarv_flow_desc descriptor(const flow &f);

} // namespace tarv

#endif
