// SPDX-License-Identifier: GPL-2.0
// Flow descriptors from the words the classifier writes.
#include <gtest/gtest.h>

#include <cstring>

#include "libtarv/error.hpp"
#include "libtarv/flow.hpp"

namespace {

// Checks how protocol words and textual addresses turn into the binary flow descriptor, and which
// inputs the parser turns down. Accepted text goes through parse_flow to a flow and from there
// through descriptor to a tarv_flow_desc, which is compared as raw bytes or field by field.
// Refused text is matched on a fragment of the reason and, where the family must fit, on the error
// code too. bytes() copies the whole object representation, so comparing it pins the layout as
// well as the values.
std::vector<uint8_t> bytes(const tarv_flow_desc &d)
{
	const auto *p = reinterpret_cast<const uint8_t *>(&d);
	return {p, p + sizeof(d)};
}

TEST(FlowDescriptor, MatchesTheProtocolExample)
{
	// TCP 192.0.2.10:51000 -> 198.51.100.7:443, application 1000, group 7.
	auto f = tarv::parse_flow("tcp", "192.0.2.10:51000", "198.51.100.7:443");
	// The result is dereferenced next, so a failed parse has to end the test here.
	ASSERT_TRUE(f);
	tarv_flow_desc d = tarv::descriptor(*f);
	d.value.words[0] = 1000;
	d.value.words[1] = 7;
	// All 48 bytes start at zero, so the 12 bytes behind each IPv4 address must be zero in the
	// descriptor too.
	std::vector<uint8_t> want(48, 0);
	const uint8_t head[] = {0xc0, 0x00, 0x02, 0x0a};
	const uint8_t dst[] = {0xc6, 0x33, 0x64, 0x07};
	// Ports and words are little-endian: 0x38 0xc7 is 0xc738 = 51000, 0xbb 0x01 is 0x01bb = 443,
	// and the last eight bytes are 0x3e8 = 1000 and 7.
	const uint8_t tail[] = {0x38, 0xc7, 0xbb, 0x01, 0x06, 0x05, 0x02, 0x00,
				0xe8, 0x03, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};
	std::memcpy(&want[0], head, 4);
	std::memcpy(&want[16], dst, 4);
	std::memcpy(&want[32], tail, 16);
	EXPECT_EQ(bytes(d), want);
}

struct flow_case {
	const char *proto, *src, *dst;
	uint8_t protocol;
	uint8_t family;
	uint16_t sport, dport;
	const char *printed;
};

class FlowWords : public ::testing::TestWithParam<flow_case> {};

TEST_P(FlowWords, Parse)
{
	const flow_case &c = GetParam();
	std::string why;
	auto f = tarv::parse_flow(c.proto, c.src, c.dst, &why);
	ASSERT_TRUE(f) << why;
	const tarv_flow_desc d = tarv::descriptor(*f);
	EXPECT_EQ(d.proto, c.protocol);
	EXPECT_EQ(d.family, c.family);
	EXPECT_EQ(d.src_port, c.sport);
	EXPECT_EQ(d.dst_port, c.dport);
	EXPECT_EQ(d.version, TARV_VERSION);
	EXPECT_EQ(tarv::to_string(*f), c.printed);
}

// The name icmp follows the addresses: protocol 1 between IPv4 ends, 58 between IPv6 ends, and
// then it prints as icmpv6. A mapped IPv4 address in brackets stays family 10. Protocol 132 may
// leave out a port, which then counts and prints as 0.
INSTANTIATE_TEST_SUITE_P(
	Valid, FlowWords,
	::testing::Values(
		flow_case{"udp", "192.0.2.20:53000", "203.0.113.5:3478", 17, 2, 53000, 3478,
			  "udp 192.0.2.20:53000 203.0.113.5:3478"},
		flow_case{"icmp", "2001:db8::1", "2001:db8::2", 58, 10, 0, 0, "icmpv6 2001:db8::1 2001:db8::2"},
		flow_case{"icmp", "192.0.2.1", "192.0.2.2", 1, 2, 0, 0, "icmp 192.0.2.1 192.0.2.2"},
		flow_case{"tcp", "[2001:db8::1]:443", "[::ffff:192.0.2.1]:65535", 6, 10, 443, 65535,
			  "tcp [2001:db8::1]:443 [::ffff:192.0.2.1]:65535"},
		flow_case{"gre", "10.0.0.1", "10.0.0.2", 47, 2, 0, 0, "gre 10.0.0.1 10.0.0.2"},
		flow_case{"132", "10.0.0.1:1", "10.0.0.2", 132, 2, 1, 0, "132 10.0.0.1:1 10.0.0.2:0"}));

TEST(FlowWords, IPv6AddressBytes)
{
	auto f = tarv::parse_flow("udp", "[2001:db8::1]:53", "[fe80::2]:5353");
	ASSERT_TRUE(f);
	const tarv_flow_desc d = tarv::descriptor(*f);
	// Address bytes stay in network order: 2001:db8::1 begins 0x20 0x01 and has its final 1 at
	// index 15.
	EXPECT_EQ(d.src_addr[0], 0x20);
	EXPECT_EQ(d.src_addr[1], 0x01);
	EXPECT_EQ(d.src_addr[15], 0x01);
	EXPECT_EQ(d.dst_addr[0], 0xfe);
	EXPECT_EQ(d.dst_addr[15], 0x02);
}

TEST(FlowWords, Refused)
{
	struct bad {
		const char *proto, *src, *dst, *says;
	};
	// Each row breaks one rule; 65536, for instance, is one more than a 16-bit port can hold.
	const bad cases[] = {
		{"tcp", "192.0.2.1", "192.0.2.2:80", "need both ports"},
		{"icmp", "192.0.2.1:5", "192.0.2.2", "no ports"},
		{"tcp", "192.0.2.1:1", "[2001:db8::1]:2", "different address families"},
		{"tcp", "192.0.2.1:65536", "192.0.2.2:80", "not a port"},
		{"tcp", "[192.0.2.1]:1", "192.0.2.2:80", "brackets"},
		{"tcp", "[2001:db8::1:1", "192.0.2.2:80", "missing ']'"},
		{"sctp", "192.0.2.1:1", "192.0.2.2:2", "unknown protocol"},
		{"udp", "host:1", "192.0.2.2:2", "not an IP address"},
	};
	for (const bad &b : cases) {
		std::string why;
		EXPECT_FALSE(tarv::parse_flow(b.proto, b.src, b.dst, &why)) << b.src;
		EXPECT_NE(why.find(b.says), std::string::npos) << b.src << ": " << why;
	}
}

// A protocol that does not fit the family, or a port on an address-only
// protocol, never becomes a descriptor.
TEST(FlowWords, ProtocolMustFitTheFamily)
{
	struct bad {
		const char *proto, *src, *dst;
		tarv::errc code;
		const char *says;
	};
	using tarv::errc;
	// Numbers are judged like names: 58 fails between IPv4 addresses just as icmpv6 does. The
	// number 1 fails between IPv6 addresses, although the name icmp is accepted there.
	const bad cases[] = {
		{"icmpv6", "192.0.2.30", "198.51.100.9", errc::protocol_family_mismatch, "icmpv6 (58) is IPv6"},
		{"58", "192.0.2.30", "198.51.100.9", errc::protocol_family_mismatch, "is IPv6"},
		{"none", "192.0.2.30", "198.51.100.9", errc::protocol_family_mismatch, "none (59) is IPv6"},
		{"1", "2001:db8::1", "2001:db8::2", errc::protocol_family_mismatch, "icmp (1) is IPv4"},
		{"gre", "192.0.2.1:1", "192.0.2.2", errc::port_not_allowed, "no ports"},
		{"icmpv6", "[2001:db8::1]:1", "[2001:db8::2]:2", errc::port_not_allowed, "no ports"},
		{"udp", "192.0.2.1:1", "[2001:db8::1]:2", errc::protocol_family_mismatch, "different address families"},
	};
	for (const bad &b : cases) {
		std::string why;
		std::error_code ec;
		EXPECT_FALSE(tarv::parse_flow(b.proto, b.src, b.dst, &why, &ec)) << b.proto << " " << b.src;
		EXPECT_EQ(ec, b.code) << b.proto << " " << b.src << ": " << why;
		EXPECT_NE(why.find(b.says), std::string::npos) << b.proto << ": " << why;
	}
	// The name icmp between IPv6 addresses stays ICMPv6, as documented.
	auto f = tarv::parse_flow("icmp", "2001:db8::1", "2001:db8::2");
	ASSERT_TRUE(f);
	EXPECT_EQ(f->protocol, tarv::proto::icmpv6);
	EXPECT_FALSE(tarv::validate(*f));
}

} // namespace
