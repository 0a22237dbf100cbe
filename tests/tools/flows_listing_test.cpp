// SPDX-License-Identifier: GPL-2.0
// libtarv's parser of the flow listing, on texts written by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "libtarv/flows.hpp"
#include "libtarv/tarv.h"

namespace {

// Feeds handwritten listings to libtarv's parser through the C++ functions, the file reader and
// the C interface. The tests build their texts from two shared pieces, the header and one good
// line, and with() swaps a single column of that line to make most of the malformed ones. Accepted
// text is checked field by field, and in the first test also by formatting it back to the same
// text. Refused text is checked by its line number and by a part of the message, so a change of
// wording in the library shows up here.
const std::string header = std::string(tarv::flows_header) + "\n";
const std::string tcp_line =
	"ipv4 6 192.0.2.10 51000 198.51.100.7 443 1000 7 3 done,blocked 0x0000000000ff 5 2 02:11:22:33:44:55";

TEST(FlowsParse, TheDocumentedLines)
{
	std::vector<tarv::flow_entry> out;
	// The third line has a family that is neither ipv4 nor ipv6, so its addresses are '-', and it
	// holds extreme values: the largest app id, the lowest device id and all attribute bits set.
	const std::string text =
		header + tcp_line + "\n" + "ipv6 17 2001:db8::1 5353 2001:db8::2 53 0 0 0 - 0x000000000000 - - -\n" +
		"7 47 - 0 - 0 4294967295 1 255 control,0x80 0xffffffffffff -2147483648 -1 ab:cd:ef:09:f0:ff\n";
	ASSERT_EQ(tarv::parse_flows(text, out), std::nullopt);
	ASSERT_EQ(out.size(), 3u);

	const tarv::flow_entry &a = out[0];
	EXPECT_EQ(a.family, 2);
	EXPECT_EQ(a.protocol, 6);
	EXPECT_EQ(tarv::to_string(a.src), "192.0.2.10");
	EXPECT_EQ(tarv::to_string(a.dst), "198.51.100.7");
	EXPECT_EQ(a.src_port, 51000);
	EXPECT_EQ(a.dst_port, 443);
	EXPECT_EQ(a.app, 1000u);
	EXPECT_EQ(a.group, 7u);
	EXPECT_EQ(a.os, 3);
	EXPECT_TRUE(a.done() && a.blocked() && !a.control());
	EXPECT_EQ(a.attrs, 0xffu);
	ASSERT_TRUE(a.device);
	EXPECT_EQ(a.device->id, 5);
	EXPECT_EQ(a.device->iface, 2);
	EXPECT_EQ(a.device->mac, (std::array<uint8_t, 6>{ 2, 0x11, 0x22, 0x33, 0x44, 0x55 }));
	EXPECT_EQ(tarv::to_string(a.as_flow()), "tcp 192.0.2.10:51000 198.51.100.7:443");

	EXPECT_EQ(out[1].family, 10);
	EXPECT_EQ(tarv::to_string(out[1].src), "2001:db8::1");
	EXPECT_FALSE(out[1].device);
	EXPECT_EQ(out[1].flags, 0);

	EXPECT_EQ(out[2].family, 7);
	// A flag bit without a name is written as hex after the named ones, so control,0x80 reads back
	// as both bits.
	EXPECT_EQ(out[2].flags, tarv::flow_flags::control | 0x80);
	EXPECT_EQ(out[2].platform_flags(), 0x80);
	EXPECT_EQ(out[2].attrs, 0xffffffffffffull);
	// Written as a subtraction because 2147483648 does not fit an int, so a plain -2147483648
	// would have a wider type.
	EXPECT_EQ(out[2].device->id, -2147483647 - 1);

	EXPECT_EQ(tarv::format_flows(out), text);

	size_t seen = 0;
	// The callback returns false on its second call, when seen is 2 and 2 < 2 fails. That ends the
	// walk before the third line and is not an error.
	EXPECT_EQ(tarv::for_each_flow(text, [&seen](const tarv::flow_entry &) { return ++seen < 2; }), std::nullopt);
	EXPECT_EQ(seen, 2u);
}

struct bad_line {
	const char *name;
	std::string line;
	const char *why;	// a part of the message
};

class FlowsBadLine : public ::testing::TestWithParam<bad_line> {};

TEST_P(FlowsBadLine, IsRefusedNamingWhatIsWrong)
{
	const bad_line &c = GetParam();
	std::string why;
	EXPECT_EQ(tarv::parse_flow_line(c.line, &why), std::nullopt);
	EXPECT_NE(why.find(c.why), std::string::npos) << why;

	// Starts with one entry, so the check at the end shows that a refused listing leaves out
	// empty, without the old entry and without the good line read before the bad one.
	std::vector<tarv::flow_entry> out(1);
	const auto err = tarv::parse_flows(header + tcp_line + "\n" + c.line + "\n", out);
	ASSERT_TRUE(err);
	EXPECT_EQ(err->line, 3u);
	EXPECT_TRUE(out.empty());
}

std::string with(size_t col, const std::string &value)
{
	std::vector<std::string> words;
	size_t pos = 0;
	for (size_t sp; (sp = tcp_line.find(' ', pos)) != std::string::npos; pos = sp + 1)
		words.push_back(tcp_line.substr(pos, sp - pos));
	// The loop stops after the last space, which leaves the fourteenth word to be added here.
	words.push_back(tcp_line.substr(pos));
	words.at(col - 1) = value;
	std::string out;
	for (const std::string &w : words)
		out += (out.empty() ? "" : " ") + w;
	return out;
}

// Each name becomes part of a gtest test name, so it must be unique and made of letters, digits
// and underscores. Numeric cases sit just past a limit where there is one: 256 for a byte, 65536
// for a port, 4294967296 for an app id. Flags have one accepted spelling: done,blocked passes,
// blocked,done does not.
INSTANTIATE_TEST_SUITE_P(
	Lines, FlowsBadLine,
	::testing::Values(
		bad_line{ "too_few", tcp_line.substr(0, tcp_line.rfind(' ')), "13 columns, not 14" },
		bad_line{ "too_many", tcp_line + " x", "more than 14 columns" },
		bad_line{ "double_space", with(3, "192.0.2.10 "), "empty column" },
		bad_line{ "family", with(1, "ip4"), "column 1 (family)" },
		bad_line{ "family_number_of_ipv4", with(1, "2"), "column 1 (family)" },
		bad_line{ "proto", with(2, "256"), "column 2 (proto)" },
		bad_line{ "ipv6_in_ipv4", with(3, "2001:db8::1"), "column 3 (src) is '2001:db8::1', not an IPv4 address" },
		bad_line{ "dst", with(5, "198.51.100"), "column 5 (dst)" },
		bad_line{ "port", with(4, "65536"), "column 4 (sport)" },
		bad_line{ "signed_port", with(6, "+443"), "column 6 (dport)" },
		bad_line{ "app", with(7, "4294967296"), "column 7 (app)" },
		bad_line{ "group", with(8, "-1"), "column 8 (group)" },
		bad_line{ "os", with(9, "256"), "column 9 (os)" },
		bad_line{ "flags_order", with(10, "blocked,done"), "column 10 (flags)" },
		bad_line{ "flags_twice", with(10, "done,done"), "column 10 (flags)" },
		bad_line{ "flags_module_bit_in_hex", with(10, "0x04"), "column 10 (flags)" },
		bad_line{ "flags_hex_not_last", with(10, "0x80,done"), "column 10 (flags)" },
		bad_line{ "flags_trailing_comma", with(10, "done,"), "column 10 (flags)" },
		bad_line{ "flags_zero_hex", with(10, "0x00"), "column 10 (flags)" },
		bad_line{ "attrs_short", with(11, "0xff"), "column 11 (attrs)" },
		bad_line{ "attrs_upper", with(11, "0x0000000000FF"), "column 11 (attrs)" },
		bad_line{ "dev", with(12, "x"), "column 12 (dev)" },
		bad_line{ "iface", with(13, "2147483648"), "column 13 (iface)" },
		bad_line{ "mac", with(14, "02:11:22:33:44"), "column 14 (mac)" },
		bad_line{ "mac_upper", with(14, "02:11:22:33:44:5A"), "column 14 (mac)" },
		bad_line{ "half_a_device", with(13, "-"), "all be '-' or all have values" }),
	[](const auto &info) { return std::string(info.param.name); });

TEST(FlowsParse, TheHeaderAndTheEndOfTheText)
{
	struct text_case {
		std::string text;
		size_t line;
		const char *why;
	};
	const text_case cases[] = {
		{ "", 1, "no header line" },
		{ std::string(tarv::flows_header), 1, "cut off" },
		{ "Set 3, deny, active\n", 1, "not the flow listing's header" },
		{ "# tarv-flows 2 family proto src\n", 1, "format version '2', this libtarv reads version 1" },
		{ header + tcp_line, 2, "the last line has no newline: the text was cut off" },
		{ header + tcp_line + "\n\n", 3, "an empty line" },
	};
	for (const text_case &c : cases) {
		std::vector<tarv::flow_entry> out;
		const auto err = tarv::parse_flows(c.text, out);
		ASSERT_TRUE(err) << c.text;
		EXPECT_EQ(err->line, c.line) << c.text;
		EXPECT_NE(err->message.find(c.why), std::string::npos) << err->message;
	}
	std::vector<tarv::flow_entry> out;
	// A header alone is a valid listing of no flows, unlike the empty text above.
	EXPECT_EQ(tarv::parse_flows(header, out), std::nullopt);
	EXPECT_TRUE(out.empty());
}

TEST(FlowsRead, FileErrorsSayWhatToDo)
{
	std::vector<tarv::flow_entry> out;
	tarv::parse_error why;
	EXPECT_EQ(tarv::read_flows("/nonexistent/flows", out, &why), std::errc::no_such_file_or_directory);
	EXPECT_NE(why.message.find("is the tarv module loaded?"), std::string::npos) << why.message;

	// mkstemp() writes the chosen name over the X characters, so this has to be a writable array
	// and not a pointer to a literal.
	char path[] = "/tmp/tarv-flows-XXXXXX";
	const int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	// The stream is a temporary that closes at the end of this statement, so the text is in the
	// file before read_flows() opens it.
	std::ofstream(path) << header << tcp_line << "\nipv4 6\n";
	EXPECT_EQ(tarv::read_flows(path, out, &why), std::errc::bad_message);
	EXPECT_EQ(why.line, 3u);
	EXPECT_EQ(why.message, std::string(path) + ": line 3: 2 columns, not 14");

	libtarv_flows *f = nullptr;
	EXPECT_EQ(libtarv_flows_read(path, &f), LIBTARV_E_INVALID_ARGUMENT);
	// A refused file still yields a handle. It holds no entries but carries the line and the
	// message, and has to be freed like a good one.
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(libtarv_flows_count(f), 0u);
	EXPECT_EQ(libtarv_flows_error_line(f), 3u);
	EXPECT_EQ(std::string(libtarv_flows_error(f)), std::string(path) + ": line 3: 2 columns, not 14");
	libtarv_flows_free(f);

	EXPECT_EQ(libtarv_flows_read("/nonexistent/flows", &f), LIBTARV_E_SYSTEM);
	EXPECT_EQ(libtarv_flows_errno(f), ENOENT);
	libtarv_flows_free(f);
	unlink(path);
}

TEST(FlowsCApi, EntriesAsPlainStructs)
{
	static_assert(sizeof(libtarv_flow_entry) == 72, "no padding of the compiler's in the C record");
	const std::string text = header + tcp_line + "\n" + "ipv6 58 fe80::1 7 ff02::1 32768 0 0 0 0x08 0x000000000001 - - -\n";
	libtarv_flows *f = nullptr;
	ASSERT_EQ(libtarv_flows_parse(text.data(), text.size(), &f), LIBTARV_OK);
	ASSERT_EQ(libtarv_flows_count(f), 2u);
	EXPECT_STREQ(libtarv_flows_error(f), "");
	const libtarv_flow_entry *a = libtarv_flows_get(f, 0);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->family, 2);
	EXPECT_EQ(a->protocol, 6);
	EXPECT_EQ(a->src_port, 51000);
	EXPECT_EQ(a->src[0], 192);
	EXPECT_EQ(a->app, 1000u);
	EXPECT_EQ(a->flags, LIBTARV_FLOW_DONE | LIBTARV_FLOW_BLOCKED);
	EXPECT_EQ(a->has_device, 1);
	EXPECT_EQ(a->dev_iface, 2);
	EXPECT_EQ(a->mac[5], 0x55);
	EXPECT_EQ(a->attrs, 0xffu);
	const libtarv_flow_entry *b = libtarv_flows_get(f, 1);
	EXPECT_EQ(b->family, 10);
	EXPECT_EQ(b->has_device, 0);
	// Without a device record the id reads 0, so has_device is what tells a missing device from a
	// device with id 0.
	EXPECT_EQ(b->dev_id, 0);
	EXPECT_EQ(b->flags, 0x08);
	EXPECT_EQ(b->dst[0], 0xff);
	EXPECT_EQ(libtarv_flows_get(f, 2), nullptr);

	int blocked = 0;
	// The !! turns the masked bit into 1 or 0, so the sum counts blocked entries whatever the
	// value of the bit.
	EXPECT_EQ(libtarv_flows_iterate(
			  f,
			  [](const libtarv_flow_entry *e, void *data) {
				  *static_cast<int *>(data) += !!(e->flags & LIBTARV_FLOW_BLOCKED);
				  return 0;
			  },
			  &blocked),
		  0);
	EXPECT_EQ(blocked, 1);
	// A nonzero value from the callback comes back as the result of the call.
	EXPECT_EQ(libtarv_flows_iterate(f, [](const libtarv_flow_entry *, void *) { return 7; }, nullptr), 7);
	libtarv_flows_free(f);

	libtarv_flow_entry e;
	EXPECT_EQ(libtarv_flow_entry_parse(tcp_line.data(), tcp_line.size(), &e), LIBTARV_OK);
	EXPECT_EQ(e.dst_port, 443);
	// The first ten bytes are "ipv4 6 192", only three columns: the length given decides where the
	// line ends.
	EXPECT_EQ(libtarv_flow_entry_parse(tcp_line.data(), 10, &e), LIBTARV_E_INVALID_ARGUMENT);
	EXPECT_EQ(libtarv_flows_parse("x", 1, nullptr), LIBTARV_E_INVALID_ARGUMENT);
}

} // namespace
