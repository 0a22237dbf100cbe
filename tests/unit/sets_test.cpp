// SPDX-License-Identifier: GPL-2.0
/* The set registry: create or update, delete, lookup by id. */
#include "tarv_test.h"

namespace {

using namespace tt;

using SetRegistry = TarvTest;

const mac m1 = { 2, 0x11, 0x22, 0x33, 0x44, 0x55 };

TEST_F(SetRegistry, UpdateReplacesOnlyTheFlags)
{
	// The reserved bytes get values of their own so that the stored record can later show which
	// request they came from.
	tarv_set_req first = set_req(7, 0);
	first.reserved[0] = 0xaa;
	first.reserved[1] = 0xbb;
	first.reserved[2] = 0xcc;

	ASSERT_EQ(create(1), 0);
	ASSERT_EQ(ioctl(TARV_IOC_SET_CREATE, first), 0);
	const std::vector<sim::kzalloc_record> allocs = sim::kzallocs();
	ASSERT_FALSE(allocs.empty());
	// The newest allocation at this point is the record of set 7; the fills below allocate more,
	// so the pointer has to be taken from the copy made now.
	const void *record = allocs.back().ptr;
	ASSERT_EQ(fill(7, TARV_ITEMS_APPS, { 10, 11 }), 0);
	ASSERT_EQ(add_macs(7, { m1 }), 0);
	// A set behind 7 makes a move to the end visible in the listing.
	ASSERT_EQ(create(2), 0);

	// 0x100 is a bit the listing does not show; it must still be stored, as the check of set_flags
	// at the end expects.
	tarv_set_req update = set_req(7, TARV_SET_DENY | TARV_SET_INACTIVE | 0x100);
	update.reserved[0] = 0x11;
	EXPECT_EQ(ioctl(TARV_IOC_SET_CREATE, update), 0);

	/* Same place, same members, new flags. */
	EXPECT_EQ(listing(), set_text(1, false, false, {}, {}, {}, {}) +
				     set_text(7, true, true, { 10, 11 }, {}, {}, { "02:11:22:33:44:55" }) +
				     set_text(2, false, false, {}, {}, {}, {}));
	/* The record still holds the first request's first word; the update allocated nothing. */
	EXPECT_EQ(sim::kzallocs().size(), allocs.size() + 4 /* two tables of set 7 */ +
						  2 /* MAC index: table, buckets */ + 1 /* set 2 */);
	tarv_set_req stored;
	// Reads the record back through its raw pointer, which works as long as the stored set begins
	// with the request's fields in the same layout.
	std::memcpy(&stored, record, sizeof(stored));
	EXPECT_EQ(stored.version, TARV_VERSION);
	EXPECT_EQ(stored.reserved[0], 0xaa);
	EXPECT_EQ(stored.reserved[1], 0xbb);
	EXPECT_EQ(stored.reserved[2], 0xcc);
	EXPECT_EQ(stored.set_id, 7u);
	EXPECT_EQ(stored.set_flags, update.set_flags);
}

TEST_F(SetRegistry, RepeatedCreateKeepsOneSet)
{
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(create(5, TARV_SET_DENY), 0);
	EXPECT_EQ(listing(), set_text(5, true, false, {}, {}, {}, {}));
	EXPECT_EQ(sim::live_kzalloc_blocks(), 1u);
}

TEST_F(SetRegistry, DeleteUnknownIdIsEexistAndChangesNothing)
{
	make_set(1, 0, { 1 }, {}, {}, {});
	expect_refused(TARV_IOC_SET_DELETE, set_req(2), -EEXIST);
	EXPECT_EQ(del(1), 0);
	expect_refused(TARV_IOC_SET_DELETE, set_req(1), -EEXIST);
	EXPECT_EQ(listing(), "");
}

TEST_F(SetRegistry, DeleteReturnsEveryElementOutsideTheLock)
{
	make_set(4, 0, { 1, 2, 3 }, { 4, 5 }, { 6 }, { m1, { 0, 0, 0, 0, 0, 1 } });
	make_set(5, 0, { 1 }, {}, {}, {});
	const size_t blocks_of_5 = 3;	/* record, table, buckets */
	sim::clear_events();

	EXPECT_EQ(del(4), 0);
	EXPECT_EQ(listing(), set_text(5, false, false, { 1 }, {}, {}, {}));
	EXPECT_EQ(sim::live_cache_objects("tarv_items"), 1u);
	EXPECT_EQ(sim::live_cache_objects("tarv_macs"), 0u);
	EXPECT_EQ(sim::live_kzalloc_blocks(), blocks_of_5);

	/*
	 * Unlinked under the write side, freed after it; only the device index,
	 * which evaluation reads under the read side, gives its records back
	 * under the lock: two MAC keys and an interface key, each holding the
	 * set's reference, and both index tables with their buckets.
	 */
	bool unlocked = false;
	size_t frees = 0, elements = 0, index_frees = 0;
	for (const sim::event &e : sim::events()) {
		if (e.kind == sim::ev::unlock_write)
			unlocked = true;
		// Before the unlock, a kfree is taken for an index table or bucket array, and an index
		// record is known by the prefix of its cache name. These are counted apart, so that the
		// check below can demand that other frees happen after the unlock.
		if (!unlocked && (e.kind == sim::ev::kfree ||
				  (e.kind == sim::ev::cache_free && e.text.rfind("tarv_index_", 0) == 0))) {
			EXPECT_EQ(e.lock, sim::hold::write);
			index_frees++;
			continue;
		}
		if (e.kind == sim::ev::cache_free || e.kind == sim::ev::kfree) {
			EXPECT_TRUE(unlocked) << "freed under set_lock";
			EXPECT_EQ(e.lock, sim::hold::none);
			frees++;
		}
		if (e.kind == sim::ev::cache_free) {
			// Six items (three apps, two groups, one iface) come back before the two MACs.
			EXPECT_EQ(e.text, ++elements <= 6 ? "tarv_items" : "tarv_macs");
		}
	}
	EXPECT_EQ(elements, 8u);
	EXPECT_EQ(frees, 8u + 4u * 2u + 1u);	/* elements, four tables of two blocks, record */
	EXPECT_EQ(index_frees, 3u + 2u * 2u);
}

TEST_F(SetRegistry, ExtremeIdsAreOrdinary)
{
	// Both ends of the 32-bit range serve as set id and as app, since neither may act as a marker
	// for none.
	for (uint32_t id : { 0u, 4294967295u }) {
		SCOPED_TRACE(id);
		make_set(id, 0, { 0, 4294967295u }, {}, {}, {});
		EXPECT_EQ(listing(), set_text(id, false, false, { 0, 4294967295u }, {}, {}, {}));
		EXPECT_EQ(remove(id, TARV_ITEMS_APPS, { 0 }), 0);
		EXPECT_EQ(listing(), set_text(id, false, false, { 4294967295u }, {}, {}, {}));
		EXPECT_EQ(del(id), 0);
		EXPECT_EQ(listing(), "");
	}
}

TEST_F(SetRegistry, OnlyTheDenyAndInactiveBitsShow)
{
	const struct {
		uint32_t flags;
		bool deny, inactive;
	} cases[] = {
		{ 0, false, false },
		{ 0x10, true, false },
		{ 0x20, false, true },
		{ 0x30, true, true },
		{ 0xffffffcf, false, false },
		{ 0xffffffef, false, true },
		{ 0xffffffdf, true, false },
		{ 0xffffffff, true, true },
	};
	std::string expected;

	for (const auto &c : cases) {
		// The distance from the start of the array is the case's index, used as the id; this needs
		// c to be a reference into cases, not a copy.
		const uint32_t id = static_cast<uint32_t>(&c - cases);
		EXPECT_EQ(create(id, c.flags), 0);
		expected += set_text(id, c.deny, c.inactive, {}, {}, {}, {});
	}
	EXPECT_EQ(listing(), expected);
}

TEST_F(SetRegistry, CreateOutOfMemoryChangesNothingAndLogsNothing)
{
	ASSERT_EQ(create(1), 0);
	// The record of set 2 is the first kzalloc of the request. Unlike a failed member table, its
	// failure writes no log line, and the same create succeeds when repeated.
	sim::fail_alloc(1, sim::counter::kzalloc);
	expect_refused(TARV_IOC_SET_CREATE, set_req(2), -ENOMEM);
	EXPECT_TRUE(sim::log().empty());
	EXPECT_EQ(sim::live_kzalloc_blocks(), 1u);
	EXPECT_EQ(create(2), 0);
	EXPECT_EQ(listing(), set_text(1, false, false, {}, {}, {}, {}) + set_text(2, false, false, {}, {}, {}, {}));
}

TEST_F(SetRegistry, CreateAllocatesAtomicallyUnderTheWriteSide)
{
	EXPECT_EQ(create(1), 0);
	const std::vector<sim::event> ev = sim::events();
	// Guards the use of ev[1] and leaves room for lock, allocation and unlock.
	ASSERT_GE(ev.size(), 3u);
	EXPECT_EQ(ev.front().kind, sim::ev::lock_write);
	EXPECT_EQ(ev[1].kind, sim::ev::kzalloc);
	EXPECT_EQ(ev.back().kind, sim::ev::unlock_write);
	ASSERT_EQ(sim::kzallocs().size(), 1u);
	// An exact comparison: the record's allocation carries no other flag.
	EXPECT_EQ(sim::kzallocs()[0].flags, TARV_PL_GFP_ATOMIC);
	EXPECT_EQ(sim::kzallocs()[0].lock, sim::hold::write);
}

} // namespace
