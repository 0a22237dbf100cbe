// SPDX-License-Identifier: GPL-2.0
/* The /proc/driver/tarv/sets listing. */
#include "tarv_test.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "format.h"
#include "listing_example.h"

namespace {

using namespace tt;

using Listing = TarvTest;

TEST_F(Listing, WorkedExample)
{
	ASSERT_EQ(create(3, TARV_SET_DENY), 0);
	ASSERT_EQ(fill(3, TARV_ITEMS_APPS, { 1001 }), 0);
	ASSERT_EQ(fill(3, TARV_ITEMS_APPS, { 1002 }), 0);
	ASSERT_EQ(fill(3, TARV_ITEMS_GROUPS, { 7 }), 0);
	ASSERT_EQ(add_macs(3, { { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 } }), 0);

	EXPECT_EQ(listing(), tarv_listing_example);
}

TEST_F(Listing, EmptySetIsNineLinesAndNoSetsIsNoBytes)
{
	file *f = sim::proc_open(sets_path);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(sim::proc_read(f, 4096), "");
	sim::proc_close(f);

	ASSERT_EQ(create(4294967295u, TARV_SET_INACTIVE | 0x40), 0);
	EXPECT_EQ(listing(), "Set 4294967295, allow, inactive\n"
			     " -> Applications\n\n"
			     " -> Groups\n\n"
			     " -> Interfaces\n\n"
			     " -> MACs\n\n");
}

TEST_F(Listing, NumbersAreUnsignedAndMacsLowercaseWithLeadingZeros)
{
	ASSERT_EQ(create(0), 0);
	ASSERT_EQ(fill(0, TARV_ITEMS_IFACES, { 0, 4294967295u, 2147483648u }), 0);
	ASSERT_EQ(add_macs(0, { { 0x0a, 0, 0, 0, 0, 1 }, { 0xab, 0xcd, 0xef, 0x09, 0xf0, 0xff } }), 0);
	EXPECT_EQ(listing(), "Set 0, allow, active\n"
			     " -> Applications\n\n"
			     " -> Groups\n\n"
			     " -> Interfaces\n"
			     "    0\n"
			     "    4294967295\n"
			     "    2147483648\n\n"
			     " -> MACs\n"
			     "    0a:00:00:00:00:01\n"
			     "    ab:cd:ef:09:f0:ff\n\n");
}

TEST_F(Listing, SetsPrintInCreationOrder)
{
	ASSERT_EQ(create(9), 0);
	ASSERT_EQ(create(2), 0);
	ASSERT_EQ(create(5), 0);
	ASSERT_EQ(create(9, TARV_SET_DENY), 0);
	ASSERT_EQ(del(2), 0);
	ASSERT_EQ(create(2), 0);
	EXPECT_EQ(listing(), set_text(9, true, false, {}, {}, {}, {}) + set_text(5, false, false, {}, {}, {}, {}) +
				     set_text(2, false, false, {}, {}, {}, {}));
}

/* printf's text, as the kernel's vsnprintf writes it (the sim's: it has %pM). */
template <typename... Args>
std::string printed(const char *fmt, Args... args)
{
	char buf[64];
	const size_t len = sim::ksnprintf(buf, sizeof(buf), fmt, args...);
	EXPECT_LT(len, sizeof(buf));
	return std::string(buf, len);
}

/* Sets of any size: every request takes at most ten members. */
class ListingText : public TarvTest {
protected:
	void fill_all(uint32_t id, uint32_t type, const std::vector<uint32_t> &ids)
	{
		for (size_t i = 0; i < ids.size(); i += TARV_MAX_ITEMS) {
			const size_t end = std::min(ids.size(), i + TARV_MAX_ITEMS);
			ASSERT_EQ(fill(id, type, std::vector<uint32_t>(&ids[i], ids.data() + end)), 0);
		}
	}

	void add_all_macs(uint32_t id, const std::vector<mac> &macs)
	{
		for (size_t i = 0; i < macs.size(); i += TARV_MAX_MACS) {
			const size_t end = std::min(macs.size(), i + TARV_MAX_MACS);
			ASSERT_EQ(add_macs(id, std::vector<mac>(&macs[i], macs.data() + end)), 0);
		}
	}
};

/* The listing writes numbers and MACs itself: each must read as "%u" and "%pM" print it. */
TEST_F(ListingText, NumbersAndMacsReadAsPrintfPrintsThem)
{
	const std::vector<uint32_t> ids = { 0,	       1,	   9,	       10,	   11,	       99,
					    100,       101,	   999,	       1000,	   65535,      65536,
					    99999999,  100000000,  999999999,  1000000000, 2147483647, 2147483648u,
					    4294967294u, 4294967295u };
	const std::vector<mac> macs = {
		{ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00 }, { 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a },
		{ 0xa0, 0xa0, 0xa0, 0xa0, 0xa0, 0xa0 }, { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff },
		{ 0x00, 0x0a, 0xa0, 0xff, 0x09, 0x90 }, { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab },
		{ 0xcd, 0xef, 0x10, 0xf0, 0x0f, 0x5a },
	};
	std::string expected;

	for (size_t i = 0; i < ids.size(); i++) {
		const bool deny = i & 1, inactive = i & 2;

		ASSERT_EQ(create(ids[i], (deny ? TARV_SET_DENY : 0u) | (inactive ? TARV_SET_INACTIVE : 0u)), 0);
		expected += printed("Set %u, %s, %s\n", ids[i], deny ? "deny" : "allow",
				    inactive ? "inactive" : "active");
		if (i == 0) {
			fill_all(ids[i], TARV_ITEMS_IFACES, ids);
			add_all_macs(ids[i], macs);
			expected += " -> Applications\n\n -> Groups\n\n -> Interfaces\n";
			for (uint32_t v : ids)
				expected += printed("    %u\n", v);
			expected += "\n -> MACs\n";
			for (const mac &m : macs)
				expected += printed("    %pM\n", m.data());
			expected += "\n";
		} else {
			expected += " -> Applications\n\n -> Groups\n\n -> Interfaces\n\n -> MACs\n\n";
		}
	}
	EXPECT_EQ(listing(), expected);
}

/*
 * Lines of every length, so that they end at every offset of the chunks the
 * text is written in, over several pages: whole from the buffer the open
 * sizes, and again when the first buffer is a page and each run that
 * overflows it stops early.
 */
TEST_F(ListingText, LinesOfEveryLengthOverManyPages)
{
	static const uint32_t tens[] = { 1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000 };
	std::vector<uint32_t> apps, groups;
	std::vector<mac> macs;

	for (uint32_t i = 0; i < 1500; i++)
		(i % 3 ? apps : groups).push_back(tens[i % 10] + i);
	for (uint32_t i = 0; i < 300; i++)
		macs.push_back({ 0x02, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x0a, 0xa0, 0xff });
	ASSERT_EQ(create(7), 0);
	fill_all(7, TARV_ITEMS_APPS, apps);
	fill_all(7, TARV_ITEMS_GROUPS, groups);
	add_all_macs(7, macs);
	ASSERT_EQ(create(8, TARV_SET_DENY), 0);
	fill_all(8, TARV_ITEMS_IFACES, { 4294967295u, 0 });

	std::vector<std::string> mac_texts;
	for (const mac &m : macs)
		mac_texts.push_back(tk::format_mac(m.data()));
	const std::string expected = set_text(7, false, false, apps, groups, {}, mac_texts) +
				     set_text(8, true, false, {}, {}, { 4294967295u, 0 }, {});
	ASSERT_GT(expected.size(), 4 * TARV_PL_PAGE_SIZE);

	EXPECT_EQ(listing(), expected);

	file *f = sim::proc_open(sets_path);
	ASSERT_NE(f, nullptr);
	const sim::seq_fill fill = sim::proc_fill(f, TARV_PL_PAGE_SIZE);
	ASSERT_NE(fill.text, nullptr);
	EXPECT_EQ(std::string(fill.text, fill.count), expected);
	EXPECT_GE(fill.runs, 4u);
	sim::proc_close(f);
}

/* Enough text for several pages: show runs into a page, then two, four... */
class LargeListing : public TarvTest {
protected:
	std::string expected;

	void SetUp() override
	{
		TarvTest::SetUp();
		std::vector<uint32_t> apps;
		ASSERT_EQ(create(1), 0);
		for (uint32_t v = 0; v < 800; v += 10) {
			std::vector<uint32_t> part;
			for (uint32_t i = v; i < v + 10; i++)
				part.push_back(1000000 + i);
			ASSERT_EQ(fill(1, TARV_ITEMS_APPS, part), 0);
			apps.insert(apps.end(), part.begin(), part.end());
		}
		ASSERT_EQ(create(2, TARV_SET_DENY), 0);
		expected = set_text(1, false, false, apps, {}, {}, {}) + set_text(2, true, false, {}, {}, {}, {});
		ASSERT_GT(expected.size(), 2 * TARV_PL_PAGE_SIZE);
		ASSERT_LT(expected.size(), 4 * TARV_PL_PAGE_SIZE);
	}
};

/* The open sizes the buffer from the sets, under the read side: the text is built in one run. */
TEST_F(LargeListing, ShowRunsOnceInABufferSizedAtOpen)
{
	file *f = sim::proc_open(sets_path);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(count_events(sim::ev::lock_read), 1u);	/* the sizing */
	EXPECT_EQ(count_events(sim::ev::unlock_read), 1u);
	std::string text = sim::proc_read(f, 1 << 20);
	EXPECT_EQ(text, expected);
	EXPECT_EQ(sim::proc_show_runs(f), 1u);
	EXPECT_EQ(sim::proc_read(f, 100), "");
	sim::proc_close(f);
	EXPECT_EQ(count_events(sim::ev::lock_read), 2u);
	EXPECT_EQ(count_events(sim::ev::unlock_read), 2u);
	EXPECT_EQ(sim::set_lock_held(), sim::hold::none);
}

/*
 * Sets that grow between open and read outgrow the buffer: the show routine
 * runs again into a doubled one and the reader gets the complete new text,
 * built under one read-side hold.
 */
TEST_F(LargeListing, ShowRunsAgainWhenTheSetsGrewAfterOpen)
{
	file *f = sim::proc_open(sets_path);
	ASSERT_NE(f, nullptr);
	std::vector<uint32_t> more;
	for (uint32_t v = 0; v < 400; v += 10) {
		std::vector<uint32_t> part;
		for (uint32_t i = v; i < v + 10; i++)
			part.push_back(4000000000u + i);
		ASSERT_EQ(fill(2, TARV_ITEMS_GROUPS, part), 0);
		more.insert(more.end(), part.begin(), part.end());
	}
	sim::clear_events();
	std::string text = sim::proc_read(f, 1 << 20);
	const std::string grown = expected.substr(0, expected.size() - set_text(2, true, false, {}, {}, {}, {}).size()) +
				  set_text(2, true, false, {}, more, {}, {});
	EXPECT_EQ(text, grown);
	EXPECT_EQ(sim::proc_show_runs(f), 2u);	/* the size of open, then twice that */
	EXPECT_EQ(count_events(sim::ev::lock_read), 2u);
	EXPECT_EQ(count_events(sim::ev::unlock_read), 2u);
	sim::proc_close(f);
	EXPECT_EQ(sim::set_lock_held(), sim::hold::none);
}

TEST_F(LargeListing, SmallReadsGiveTheSameText)
{
	for (size_t chunk : { size_t(1), size_t(7), size_t(4095), size_t(4096) }) {
		SCOPED_TRACE(chunk);
		EXPECT_EQ(sim::proc_read_all(sets_path, chunk), expected);
	}
}

TEST_F(LargeListing, TextIsFixedUntilSeekToStart)
{
	file *f = sim::proc_open(sets_path);
	ASSERT_NE(f, nullptr);
	std::string text = sim::proc_read(f, 10);
	ASSERT_EQ(del(2), 0);
	while (true) {
		std::string part = sim::proc_read(f, 1000);
		if (part.empty())
			break;
		text += part;
	}
	EXPECT_EQ(text, expected);	/* the text built at the first read */

	sim::proc_lseek0(f);
	text.clear();
	while (true) {
		std::string part = sim::proc_read(f, 1000);
		if (part.empty())
			break;
		text += part;
	}
	EXPECT_EQ(text, expected.substr(0, expected.size() - set_text(2, true, false, {}, {}, {}, {}).size()));
	sim::proc_close(f);
}

/* A listing shows every set command wholly done or not begun. */
TEST_F(Listing, ReadersNeverSeeHalfARequest)
{
	const std::vector<uint32_t> ten = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
	const std::string empty = set_text(1, false, false, {}, {}, {}, {});
	const std::string full = set_text(1, false, false, ten, {}, {}, {});
	std::atomic<bool> done{ false };
	ASSERT_EQ(create(1), 0);

	std::thread writer([&] {
		for (int i = 0; i < 300; i++) {
			EXPECT_EQ(fill(1, TARV_ITEMS_APPS, ten), 0);
			EXPECT_EQ(remove(1, TARV_ITEMS_APPS, ten), 0);
		}
		done = true;
	});
	unsigned reads = 0;
	while (!done || reads == 0) {
		const std::string text = listing();
		EXPECT_TRUE(text == empty || text == full) << text;
		reads++;
	}
	writer.join();
}

} // namespace
