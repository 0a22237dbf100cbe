// SPDX-License-Identifier: GPL-2.0
// The /proc listing: parsed from the module's exact text and printed back.
#include <gtest/gtest.h>

#include "libtarv/policy.hpp"
#include "listing_example.h"

namespace {

// Parses listing text into a policy, checks the fields, and prints the policy again expecting the
// same text byte for byte. Valid text goes through parse_ok; the ListingErrors cases check the
// reported line and that the output was left alone. The accepted form has four tables per set in a
// fixed order, each closed by an empty line even when it holds nothing.
const char *const worked_example = tarv_listing_example;

const char *const empty_tables =
	"Set 4294967295, allow, inactive\n -> Applications\n\n -> Groups\n\n -> Interfaces\n\n -> MACs\n\n";

tarv::policy parse_ok(const std::string &text)
{
	tarv::policy p;
	auto e = tarv::parse_listing(text, p);
	// The streamed part is evaluated only when the expectation fails, so e is not dereferenced
	// after a good parse.
	EXPECT_FALSE(e) << "line " << e->line << ": " << e->message;
	return p;
}

TEST(Listing, WorkedExample)
{
	tarv::policy p = parse_ok(worked_example);
	ASSERT_EQ(p.size(), 1u);
	EXPECT_EQ(p[0].id, 3u);
	EXPECT_TRUE(p[0].mode.deny);
	EXPECT_FALSE(p[0].mode.inactive);
	EXPECT_EQ(p[0].apps, (std::vector<uint32_t>{1001, 1002}));
	EXPECT_EQ(p[0].groups, (std::vector<uint32_t>{7}));
	EXPECT_TRUE(p[0].ifaces.empty());
	ASSERT_EQ(p[0].macs.size(), 1u);
	EXPECT_EQ(tarv::to_string(p[0].macs[0]), "02:11:22:33:44:55");
	EXPECT_EQ(tarv::format_listing(p), worked_example);
}

TEST(Listing, EmptyTextIsNoSets)
{
	tarv::policy p = parse_ok("");
	EXPECT_TRUE(p.empty());
	EXPECT_EQ(tarv::format_listing(p), "");
}

TEST(Listing, EmptyTablesAndLargestIds)
{
	const std::string text = std::string(empty_tables) +
				 "Set 0, deny, active\n -> Applications\n    4294967295\n    0\n    0\n\n"
				 " -> Groups\n\n -> Interfaces\n    3\n\n -> MACs\n    0a:00:00:00:00:01\n\n";
	tarv::policy p = parse_ok(text);
	// Set 4294967295 stays ahead of set 0: sets keep the order of the text and are not sorted by
	// id.
	ASSERT_EQ(p.size(), 2u);
	EXPECT_EQ(p[0].id, 4294967295u);
	EXPECT_TRUE(p[0].mode.inactive);
	EXPECT_FALSE(p[0].mode.deny);
	EXPECT_EQ(p[0].size(tarv::table::apps) + p[0].size(tarv::table::macs), 0u);
	EXPECT_EQ(p[1].id, 0u);
	// Duplicates are kept, in order: the module holds them so.
	EXPECT_EQ(p[1].apps, (std::vector<uint32_t>{4294967295u, 0, 0}));
	EXPECT_EQ(tarv::format_listing(p), text);
}

TEST(Listing, LargeSetsRoundTrip)
{
	tarv::policy p;
	for (uint32_t id = 0; id < 50; id++) {
		tarv::policy_set s;
		// The largest id is 49 * 85899345 = 4209067905, so the ids fit in 32 bits and none
		// repeats.
		s.id = id * 85899345u;
		s.mode.deny = id % 2;
		// v % 3 deals the values out over the three number tables. The largest, 1999 * 2147483 +
		// 49 = 4292818566, still fits in 32 bits.
		for (uint32_t v = 0; v < 2000; v++)
			s.ids(static_cast<tarv::table>(v % 3)).push_back(v * 2147483u + id);
		// 300 passes 255, so the second byte takes part as well: v = 256 gives 00:01 where v = 0
		// gives 00:00.
		for (uint32_t v = 0; v < 300; v++)
			s.macs.push_back({uint8_t(v), uint8_t(v >> 8), 0, 0xff, uint8_t(id), 0x0a});
		p.push_back(s);
	}
	const std::string text = tarv::format_listing(p);
	tarv::policy back = parse_ok(text);
	ASSERT_EQ(back.size(), p.size());
	EXPECT_EQ(back[49].apps, p[49].apps);
	EXPECT_EQ(back[49].macs, p[49].macs);
	EXPECT_EQ(tarv::format_listing(back), text);
}

struct bad_listing {
	const char *what;
	std::string text;
	size_t line;
};

class ListingErrors : public ::testing::TestWithParam<bad_listing> {};

TEST_P(ListingErrors, NamesTheLine)
{
	// One set is put in beforehand, so that an untouched output can be told from a cleared one.
	tarv::policy p{tarv::policy_set{}};
	auto e = tarv::parse_listing(GetParam().text, p);
	ASSERT_TRUE(e);
	EXPECT_EQ(e->line, GetParam().line) << e->message;
	EXPECT_EQ(p.size(), 1u) << "a failed parse leaves the output alone";
}

// Completes a set whose mistake lies in its header or Applications table, so that nothing after it
// is wrong.
const std::string tail = " -> Groups\n\n -> Interfaces\n\n -> MACs\n\n";

INSTANTIATE_TEST_SUITE_P(
	Malformed, ListingErrors,
	::testing::Values(
		bad_listing{"no final newline", std::string(worked_example, 0, std::string(worked_example).size() - 1), 13},
		bad_listing{"missing last empty line", std::string(worked_example).substr(0, std::string(worked_example).size() - 1) + "Set 4, deny, active\n", 13},
		bad_listing{"value over 32 bits", "Set 1, deny, active\n -> Applications\n    4294967296\n\n" + tail, 3},
		bad_listing{"leading zero", "Set 1, deny, active\n -> Applications\n    07\n\n" + tail, 3},
		bad_listing{"set id over 32 bits", "Set 4294967296, deny, active\n -> Applications\n\n" + tail, 1},
		bad_listing{"unknown kind", "Set 1, block, active\n -> Applications\n\n" + tail, 1},
		bad_listing{"sections out of order", "Set 1, deny, active\n -> Groups\n\n -> Applications\n\n", 2},
		bad_listing{"uppercase MAC", "Set 1, deny, active\n -> Applications\n\n -> Groups\n\n -> Interfaces\n\n -> MACs\n    0A:00:00:00:00:01\n\n", 9},
		bad_listing{"three-space indent", "Set 1, deny, active\n -> Applications\n   5\n\n" + tail, 3},
		bad_listing{"truncated set", "Set 1, deny, active\n -> Applications\n\n -> Groups\n", 5}),
	[](const auto &info) {
		// GoogleTest accepts only letters, digits and underscores in these names, so spaces and
		// hyphens are replaced. The cast is needed because isalnum is undefined for negative char
		// values.
		std::string n = info.param.what;
		for (char &c : n)
			if (!isalnum(static_cast<unsigned char>(c)))
				c = '_';
		return n;
	});

} // namespace
