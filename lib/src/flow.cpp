// SPDX-License-Identifier: MIT
// Flow descriptors from text.
#include "libtarv/flow.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "libtarv/error.hpp"

namespace tarv {
namespace {

// The whole text must be one decimal number that fits T. std::from_chars skips no spaces and takes
// no plus sign, the end check refuses trailing characters such as "80x", and "65536" is out of
// range for uint16_t. Leading zeros pass, so "080" is 80.
template <typename T>
std::optional<T> parse_number(std::string_view s)
{
	T v{};
	if (s.empty())
		return std::nullopt;
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
	if (ec != std::errc{} || end != s.data() + s.size())
		return std::nullopt;
	return v;
}

struct endpoint {
	ip_address addr;
	// Empty when the text gave no port, which parse_flow must be able to tell from a port written
	// as 0.
	std::optional<uint16_t> port;
};

// "192.0.2.1", "192.0.2.1:80", "2001:db8::1", "[2001:db8::1]:80".
std::optional<endpoint> parse_endpoint(std::string_view s, std::string *why)
{
	endpoint ep;
	std::string_view host = s, port;
	bool has_port = false;

	if (!s.empty() && s.front() == '[') {
		const size_t close = s.find(']');
		if (close == std::string_view::npos) {
			if (why)
				*why = "missing ']' in " + std::string(s);
			return std::nullopt;
		}
		// In "[2001:db8::1]:80" close is 12, so host takes the 11 characters between the brackets
		// and rest is ":80". An empty rest is fine: the address then has no port.
		host = s.substr(1, close - 1);
		std::string_view rest = s.substr(close + 1);
		if (!rest.empty()) {
			if (rest.front() != ':') {
				if (why)
					*why = "expected ':PORT' after ']' in " + std::string(s);
				return std::nullopt;
			}
			port = rest.substr(1);
			has_port = true;
		}
	} else if (s.find(':') == s.rfind(':') && s.find(':') != std::string_view::npos) {
		// One colon: IPv4 with a port.  Several: a bare IPv6 address.
		const size_t colon = s.find(':');
		host = s.substr(0, colon);
		port = s.substr(colon + 1);
		has_port = true;
	}

	auto addr = parse_address(host);
	if (!addr) {
		if (why)
			*why = "not an IP address: " + std::string(host);
		return std::nullopt;
	}
	// s.front() needs a non-empty s. That holds here, because an empty text is no address and has
	// already returned above.
	if (s.front() == '[' && addr->fam != family::inet6) {
		if (why)
			*why = "brackets are for IPv6 addresses: " + std::string(s);
		return std::nullopt;
	}
	ep.addr = *addr;
	if (has_port) {
		auto p = parse_number<uint16_t>(port);
		if (!p) {
			if (why)
				*why = "not a port: " + std::string(port);
			return std::nullopt;
		}
		ep.port = *p;
	}
	return ep;
}

std::optional<uint8_t> parse_protocol(std::string_view s)
{
	struct named {
		std::string_view name;
		uint8_t number;
	};
	// Names match exactly, in lower case. Two numbers have a second spelling, and protocol_name
	// gives back the shorter one. Other text must be a number from 0 to 255.
	static constexpr named names[] = {
		{"tcp", proto::tcp},	   {"udp", proto::udp},	      {"icmp", proto::icmp},
		{"icmpv6", proto::icmpv6}, {"ipv6-icmp", proto::icmpv6}, {"gre", proto::gre},
		{"none", proto::none},	   {"ipv6-nonxt", proto::none},
	};
	for (const named &n : names)
		if (n.name == s)
			return n.number;
	return parse_number<uint8_t>(s);
}

// Returns null for a protocol without a name here; callers then print the number.
const char *protocol_name(uint8_t p)
{
	switch (p) {
	case proto::tcp:
		return "tcp";
	case proto::udp:
		return "udp";
	case proto::icmp:
		return "icmp";
	case proto::icmpv6:
		return "icmpv6";
	case proto::gre:
		return "gre";
	case proto::none:
		return "none";
	}
	return nullptr;
}

} // namespace

std::optional<ip_address> parse_address(std::string_view text)
{
	// inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
	const std::string s(text);
	ip_address a;

	if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
		a.fam = family::inet;
		return a;
	}
	if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
		a.fam = family::inet6;
		return a;
	}
	return std::nullopt;
}

std::string to_string(const ip_address &addr)
{
	// INET6_ADDRSTRLEN covers the longest address text with its terminator, so it is enough for
	// both families.
	char buf[INET6_ADDRSTRLEN];
	const int af = addr.fam == family::inet ? AF_INET : AF_INET6;
	return inet_ntop(af, addr.bytes.data(), buf, sizeof(buf)) ? buf : "?";
}

std::optional<flow> parse_flow(std::string_view protocol, std::string_view src,
			       std::string_view dst, std::string *why, std::error_code *code)
{
	// Set to a general failure first, so that the early returns need not set it. More specific
	// codes replace it on the way, and it is cleared only once the flow is accepted.
	if (code)
		*code = std::make_error_code(std::errc::invalid_argument);
	flow f;
	auto p = parse_protocol(protocol);
	if (!p) {
		if (why)
			*why = "unknown protocol: " + std::string(protocol);
		return std::nullopt;
	}
	auto s = parse_endpoint(src, why);
	if (!s)
		return std::nullopt;
	auto d = parse_endpoint(dst, why);
	if (!d)
		return std::nullopt;
	if (s->addr.fam != d->addr.fam) {
		if (code)
			*code = errc::protocol_family_mismatch;
		if (why)
			*why = "source and destination are of different address families";
		return std::nullopt;
	}
	f.protocol = *p;
	// The name (not the number) icmp between IPv6 addresses is ICMPv6.
	if (f.protocol == proto::icmp && s->addr.fam == family::inet6 && protocol == "icmp")
		f.protocol = proto::icmpv6;
	f.src = s->addr;
	f.dst = d->addr;
	// From here on f cannot tell a missing port from port 0. The checks that care about the
	// difference use the optionals in s and d instead.
	f.src_port = s->port.value_or(0);
	f.dst_port = d->port.value_or(0);

	// An explicit ":0" on an address-only protocol is refused here; validate sees just the number
	// 0 and would let it pass.
	if (address_only(f.protocol) && (s->port || d->port)) {
		if (code)
			*code = errc::port_not_allowed;
		if (why)
			*why = std::string(protocol) + " flows have no ports: every " + std::string(protocol) +
			       " flow between the two addresses is marked";
		return std::nullopt;
	}
	if (std::error_code ec = validate(f, why)) {
		if (code)
			*code = ec;
		return std::nullopt;
	}
	// Leaves code at invalid_argument. Protocols other than tcp and udp may omit ports, which then
	// stay 0.
	if ((f.protocol == proto::tcp || f.protocol == proto::udp) && !(s->port && d->port)) {
		if (why)
			*why = std::string(protocol) + " flows need both ports (ADDRESS:PORT)";
		return std::nullopt;
	}
	if (code)
		code->clear();
	return f;
}

// Checks a flow that may have been built without parse_flow. On success it returns an empty code
// and leaves why untouched.
std::error_code validate(const flow &f, std::string *why)
{
	auto refuse = [why](errc e, std::string text) {
		if (why)
			*why = std::move(text);
		return make_error_code(e);
	};
	const char *name = protocol_name(f.protocol);
	const std::string p = name ? name : "protocol " + std::to_string(f.protocol);
	// This comes first because the checks below look at the source family alone and let it stand
	// for both.
	if (f.src.fam != f.dst.fam)
		return refuse(errc::protocol_family_mismatch, "source and destination are of different address families");
	// parse_flow has already turned the name icmp into icmpv6 for IPv6 addresses, so from there
	// this catches the protocol given as the number 1.
	if (f.protocol == proto::icmp && f.src.fam == family::inet6)
		return refuse(errc::protocol_family_mismatch, "icmp (1) is IPv4; for IPv6 addresses use icmpv6");
	if ((f.protocol == proto::icmpv6 || f.protocol == proto::none) && f.src.fam == family::inet)
		return refuse(errc::protocol_family_mismatch,
			      p + " (" + std::to_string(f.protocol) + ") is IPv6; for IPv4 addresses use " +
				      (f.protocol == proto::icmpv6 ? "icmp" : "another protocol"));
	if (address_only(f.protocol) && (f.src_port || f.dst_port))
		return refuse(errc::port_not_allowed, p + " flows have no ports");
	return {};
}

std::string to_string(const flow &f)
{
	const char *name = protocol_name(f.protocol);
	std::string out = name ? name : std::to_string(f.protocol);
	// Writes an endpoint in the form parse_endpoint reads. IPv6 needs the brackets, since without
	// them the port would look like one more group of the address. Address-only protocols get no
	// port, as parse_flow would refuse one.
	auto end = [&](const ip_address &a, uint16_t port) {
		std::string s = to_string(a);
		if (address_only(f.protocol))
			return s;
		if (a.fam == family::inet6)
			s = "[" + s + "]";
		return s + ":" + std::to_string(port);
	};
	return out + " " + end(f.src, f.src_port) + " " + end(f.dst, f.dst_port);
}

tarv_flow_desc descriptor(const flow &f)
{
	// Zeroed first, so the bytes after a 4-byte IPv4 address are 0. The source family sets the
	// length for both addresses and nothing is checked here, so the flow should have passed
	// validate.
	tarv_flow_desc d{};
	const size_t len = f.src.fam == family::inet ? 4 : 16;

	std::memcpy(d.src_addr, f.src.bytes.data(), len);
	std::memcpy(d.dst_addr, f.dst.bytes.data(), len);
	d.src_port = f.src_port;
	d.dst_port = f.dst_port;
	d.proto = f.protocol;
	d.version = TARV_VERSION;
	d.family = static_cast<uint8_t>(f.src.fam);
	return d;
}

} // namespace tarv
