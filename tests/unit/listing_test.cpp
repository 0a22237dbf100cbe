// SPDX-License-Identifier: GPL-2.0
/* The /proc/driver/tarv/sets listing. */
#include "tarv_test.h"

#include <algorithm>
#include <atomic>
#include <functional>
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

/*
 * The text is composed in seq_file's buffer over the members' raw values,
 * copied into its tail under the lock.  Listings whose texts are as close
 * to their raw size as they get (one-digit ids), as far (ten-digit ids,
 * the longest set lines), of MACs, of empty sets and of every digit count,
 * each read into buffers at and around its length: one byte to spare is a
 * fit; no byte to spare, or less room, an overflow and a rerun into twice
 * the buffer; a small buffer runs the routine until one holds the text.
 */
class ListingInPlace : public ListingText {
protected:
	struct shape {
		const char *name;
		std::vector<tk::set_desc> sets;
	};

	static std::vector<shape> shapes()
	{
		std::vector<shape> out;
		std::vector<tk::set_desc> sets;

		/* Text 6 bytes a member against 4 raw, and every set's last member a one-digit id. */
		const std::vector<uint32_t> digits = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
		for (uint32_t i = 0; i < 40; i++)
			sets.push_back({ i, i % 3 ? TARV_SET_DENY : 0u, digits, digits, digits, {} });
		out.push_back({ "one-digit ids", sets });

		/* The longest lines: the text is as long as the open's bound. */
		sets.clear();
		for (uint32_t i = 0; i < 3; i++) {
			std::vector<uint32_t> ids;
			for (uint32_t k = 0; k < 300; k++)
				ids.push_back(4294967295u - 1000 * i - k);
			sets.push_back({ 4294967295u - i, TARV_SET_INACTIVE, ids, ids, ids, {} });
		}
		out.push_back({ "ten-digit ids, longest set lines", sets });

		/* The raw values end with a MAC. */
		sets.clear();
		std::vector<tk::mac_addr> macs;
		for (uint32_t k = 0; k < 500; k++)
			macs.push_back({ static_cast<uint8_t>(k), 0x00, 0xff, static_cast<uint8_t>(k >> 8), 0x0a, 0xa0 });
		sets.push_back({ 1, 0, { 5 }, {}, {}, macs });
		sets.push_back({ 2, TARV_SET_DENY, {}, {}, {}, { { 0, 0, 0, 0, 0, 0 }, { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff } } });
		out.push_back({ "many MACs", sets });

		/* Headers only. */
		sets.clear();
		for (uint32_t i = 0; i < 60; i++)
			sets.push_back({ 1000 * i, i & 1 ? uint32_t(TARV_SET_INACTIVE) : uint32_t(TARV_SET_DENY), {}, {}, {}, {} });
		out.push_back({ "empty sets", sets });

		/* Ids of every length next to each other, 0 and 4294967295 among them. */
		sets.clear();
		static const uint32_t tens[] = { 1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
						 1000000000 };
		std::vector<uint32_t> apps = { 0, 4294967295u }, groups, ifaces;
		for (uint32_t k = 0; k < 400; k++)
			(k % 2 ? groups : k % 3 ? apps : ifaces).push_back(tens[k % 10] + k);
		sets.push_back({ 7, 0, apps, groups, ifaces, { { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 } } });
		sets.push_back({ 0, TARV_SET_DENY | TARV_SET_INACTIVE, { 4294967295u }, {}, { 0 }, {} });
		out.push_back({ "ids of every digit count", sets });
		return out;
	}

	void load(const std::vector<tk::set_desc> &sets)
	{
		for (const tk::set_desc &set : sets) {
			ASSERT_EQ(create(set.id, set.flags), 0);
			fill_all(set.id, TARV_ITEMS_APPS, set.apps);
			fill_all(set.id, TARV_ITEMS_GROUPS, set.groups);
			fill_all(set.id, TARV_ITEMS_IFACES, set.ifaces);
			add_all_macs(set.id, set.macs);
		}
	}

	void unload_sets(const std::vector<tk::set_desc> &sets)
	{
		for (const tk::set_desc &set : sets)
			ASSERT_EQ(del(set.id), 0);
	}

	/* seq_read's runs from a first buffer: until one holds the text and a byte to spare. */
	static unsigned runs_from(size_t first, size_t len)
	{
		unsigned runs = 1;

		for (size_t size = first; size <= len; size *= 2)
			runs++;
		return runs;
	}
};

TEST_F(ListingInPlace, EveryShapeInBuffersAtAndAroundItsLength)
{
	for (const shape &sh : shapes()) {
		SCOPED_TRACE(sh.name);
		load(sh.sets);
		const std::string expected = tk::listing_text(sh.sets);
		const size_t len = expected.size();
		ASSERT_EQ(listing(), expected);

		struct size_case {
			size_t first;
			bool in_place;	/* the raw values fit: nothing is composed under the lock */
		};
		const size_case cases[] = {
			{ len + 1, true }, { len, true }, { len - 1, true }, { (len + 1) / 2, false }, { 64, false },
		};
		for (const size_case &c : cases) {
			SCOPED_TRACE(c.first);
			file *f = sim::proc_open(sets_path);
			ASSERT_NE(f, nullptr);
			sim::clear_events();
			const sim::seq_fill fill = sim::proc_fill(f, c.first);
			ASSERT_NE(fill.text, nullptr);
			EXPECT_EQ(std::string(fill.text, fill.count), expected);
			EXPECT_EQ(fill.runs, runs_from(c.first, len));
			EXPECT_EQ(count_events(sim::ev::lock_read), fill.runs);
			if (c.in_place) {
				EXPECT_EQ(count_events(sim::ev::seq_write), 0u);
				const std::vector<sim::event> commits = events_of(sim::ev::seq_commit);
				EXPECT_EQ(commits.size(), fill.runs);
				for (const sim::event &e : commits)
					EXPECT_EQ(e.lock, sim::hold::none);
			}
			if (c.first == 64) {
				/* No run has room for the raw values before the last: those compose under the lock. */
				const std::vector<sim::event> writes = events_of(sim::ev::seq_write);
				ASSERT_FALSE(writes.empty());
				EXPECT_EQ(writes.front().lock, sim::hold::read);
			}
			sim::proc_close(f);
		}
		unload_sets(sh.sets);
	}
	EXPECT_EQ(sim::set_lock_held(), sim::hold::none);
}

/* Enough text for several pages: show runs into a page, then two, four... */
class LargeListing : public TarvTest {
protected:
	std::string expected;

	void SetUp() override
	{
		TarvTest::SetUp();
		make_sets();
	}

	/* Sets 1 and 2 as expected shows them, whatever sets there were. */
	void make_sets()
	{
		del(1);
		del(2);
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

	/* Every request takes at most ten members. */
	void fill_many(uint32_t id, const std::vector<uint32_t> &groups)
	{
		for (size_t i = 0; i < groups.size(); i += TARV_MAX_ITEMS) {
			const size_t end = std::min(groups.size(), i + TARV_MAX_ITEMS);
			ASSERT_EQ(fill(id, TARV_ITEMS_GROUPS, std::vector<uint32_t>(&groups[i], groups.data() + end)), 0);
		}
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

/*
 * A set command between the open and the read is in the text; one just
 * after the show routine's hold, while the text is still being composed from
 * the copied values, is not, and is in the next read's.  The commands grow
 * the text past the buffer the open sized (by a little: the raw values
 * still fit; by a lot: they do not), shrink it, or change a set's line.
 */
TEST_F(LargeListing, SetCommandsBeforeAndDuringARead)
{
	std::vector<uint32_t> few, many;
	for (uint32_t i = 0; i < 400; i++)
		few.push_back(4000000000u + i);
	for (uint32_t i = 0; i < 2500; i++)
		many.push_back(4000000000u + i);
	const std::string set1 = expected.substr(0, expected.size() - set_text(2, true, false, {}, {}, {}, {}).size());

	struct command {
		const char *name;
		std::function<void()> run;
		std::string after;	/* the listing once it ran */
		bool under_lock;	/* before the read: a run composes under the lock */
	};
	const command commands[] = {
		{ "grow, raw values still fit", [&] { fill_many(2, few); },
		  set1 + set_text(2, true, false, {}, few, {}, {}), false },
		{ "grow, raw values do not fit", [&] { fill_many(2, many); },
		  set1 + set_text(2, true, false, {}, many, {}, {}), true },
		{ "delete", [this] { ASSERT_EQ(del(1), 0); }, set_text(2, true, false, {}, {}, {}, {}), false },
		{ "update flags", [this] { ASSERT_EQ(create(2, TARV_SET_INACTIVE), 0); },
		  set1 + set_text(2, false, true, {}, {}, {}, {}), false },
	};
	for (const command &c : commands) {
		for (bool during : { false, true }) {
			SCOPED_TRACE(std::string(c.name) + (during ? ", after the hold" : ", before the read"));
			file *f = sim::proc_open(sets_path);
			ASSERT_NE(f, nullptr);
			bool armed = during;
			if (during) {
				sim::hooks().after_read_unlock = [&] {
					if (armed) {
						armed = false;
						c.run();
					}
				};
			} else {
				c.run();
			}
			sim::clear_events();
			const std::string text = sim::proc_read(f, 1 << 20);
			sim::hooks().after_read_unlock = nullptr;
			EXPECT_EQ(count_events(sim::ev::seq_write) > 0, !during && c.under_lock);
			EXPECT_FALSE(armed);
			EXPECT_EQ(text, during ? expected : c.after);
			sim::proc_close(f);
			EXPECT_EQ(listing(), c.after);
			make_sets();
		}
	}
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
