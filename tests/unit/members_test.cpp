// SPDX-License-Identifier: GPL-2.0
/* Set members: adding and removing ids and MACs, the hash tables behind them. */
#include "device_flow.h"

namespace {

using namespace tt;

using Members = TarvTest;

const mac m1 = { 2, 0x11, 0x22, 0x33, 0x44, 0x55 };
const mac m2 = { 0x0a, 0, 0, 0, 0, 1 };

// Hashes the four bytes of v as they lie in memory, so the result depends on the host's byte
// order. Masked with a bucket count minus one, it gives the bucket.
unsigned jen(uint32_t v)
{
	return key_hash(&v, sizeof(v));
}

/* n ids that land in one bucket for every bucket count up to mask + 1. */
std::vector<uint32_t> colliding(unsigned mask, size_t n)
{
	std::vector<uint32_t> out;
	// The bucket of 1 is the target, so for n above 0 the first value found is 1 itself. Hashes
	// that agree in the low nine bits (mask 511) agree in the low seven and eight too, which keeps
	// the values together while a table grows from 128 to 512 buckets.
	const unsigned target = jen(1) & mask;

	// Counting up makes the result ascending and free of duplicates; a test relies on that when it
	// takes back() + 1 as a value that was not added.
	for (uint32_t v = 1; out.size() < n; v++)
		if ((jen(v) & mask) == target)
			out.push_back(v);
	return out;
}

TEST_F(Members, DuplicatesStayAndOneRemoveTakesThemAll)
{
	// Adding does not look for an equal element: { 5, 6, 5 } and then { 5 } leave four apps in the
	// order they were sent. A single 5 in a remove request then takes away three elements, and a
	// single m1 takes both MACs.
	ASSERT_EQ(create(1), 0);
	EXPECT_EQ(fill(1, TARV_ITEMS_APPS, { 5, 6, 5 }), 0);
	EXPECT_EQ(fill(1, TARV_ITEMS_APPS, { 5 }), 0);
	EXPECT_EQ(add_macs(1, { m1, m1 }), 0);
	EXPECT_EQ(listing(), set_text(1, false, false, { 5, 6, 5, 5 }, {}, {}, { "02:11:22:33:44:55", "02:11:22:33:44:55" }));

	EXPECT_EQ(remove(1, TARV_ITEMS_APPS, { 5 }), 0);
	EXPECT_EQ(remove_macs(1, { m1 }), 0);
	EXPECT_EQ(listing(), set_text(1, false, false, { 6 }, {}, {}, {}));
	EXPECT_EQ(sim::live_cache_objects("tarv_items"), 1u);
	EXPECT_EQ(sim::live_cache_objects("tarv_macs"), 0u);
}

TEST_F(Members, RemovingWhatIsNotThereIsNoError)
{
	ASSERT_EQ(create(1), 0);
	EXPECT_EQ(remove(1, TARV_ITEMS_GROUPS, { 1, 2 }), 0);
	EXPECT_EQ(remove_macs(1, { m1 }), 0);
	ASSERT_EQ(fill(1, TARV_ITEMS_GROUPS, { 3 }), 0);
	EXPECT_EQ(remove(1, TARV_ITEMS_GROUPS, { 4 }), 0);
	EXPECT_EQ(remove(1, TARV_ITEMS_APPS, { 3 }), 0);	/* other table */
	EXPECT_EQ(listing(), set_text(1, false, false, {}, { 3 }, {}, {}));
}

TEST_F(Members, SeveralValuesAreRemovedInTurnAndOrderIsKept)
{
	ASSERT_EQ(create(1), 0);
	ASSERT_EQ(fill(1, TARV_ITEMS_IFACES, { 1, 2, 3, 4, 5, 0 }), 0);
	// Values are handled one after the other: 3 goes, 9 and the second 3 match nothing, and 0
	// still has to be reached and removed. A missing value must not end the request early.
	EXPECT_EQ(remove(1, TARV_ITEMS_IFACES, { 3, 9, 3, 0 }), 0);
	EXPECT_EQ(listing(), set_text(1, false, false, {}, {}, { 1, 2, 4, 5 }, {}));
	// A value that was removed and added again goes to the end, not to its old place between 2 and
	// 4.
	EXPECT_EQ(fill(1, TARV_ITEMS_IFACES, { 3 }), 0);
	EXPECT_EQ(listing(), set_text(1, false, false, {}, {}, { 1, 2, 4, 5, 3 }, {}));
}

// Bits 1, 2 and 3 (values 2, 4 and 8) are looked at from the lowest up, and the first one set
// wins: 12 is 8 + 4 and picks groups, 0x18 is 16 + 8 and picks ifaces. Other bits have no say, so
// 1, 16 and 0xfffffff1, where those three are clear, pick nothing.
struct type_case {
	uint32_t type;
	int table;	/* 0 apps, 1 groups, 2 ifaces, -1 invalid */
};

class MemberTypes : public TarvTest, public ::testing::WithParamInterface<type_case> {};

TEST_P(MemberTypes, FirstSelectorBitChoosesTheTable)
{
	const type_case c = GetParam();
	std::vector<uint32_t> tables[3];

	ASSERT_EQ(create(1), 0);
	if (c.table < 0) {
		expect_refused(TARV_IOC_SET_FILL, items_req(1, c.type, { 42 }), -EINVAL);
		EXPECT_EQ(sim::live_cache_objects("tarv_items"), 0u);
		// With 42 present, the remove below is refused for its type alone and not because the set
		// has nothing to look through.
		ASSERT_EQ(fill(1, TARV_ITEMS_APPS, { 42 }), 0);
		expect_refused(TARV_IOC_SET_REMOVE, items_req(1, c.type, { 42 }), -EINVAL);
		/* A count of 0 never looks at the type. */
		EXPECT_EQ(fill(1, c.type, {}), 0);
		EXPECT_EQ(remove(1, c.type, {}), 0);
		return;
	}
	EXPECT_EQ(fill(1, c.type, { 42, 0 }), 0);
	tables[c.table] = { 42, 0 };
	EXPECT_EQ(listing(), set_text(1, false, false, tables[0], tables[1], tables[2], {}));
	EXPECT_EQ(remove(1, c.type, { 42 }), 0);
	tables[c.table] = { 0 };
	EXPECT_EQ(listing(), set_text(1, false, false, tables[0], tables[1], tables[2], {}));
}

INSTANTIATE_TEST_SUITE_P(Types, MemberTypes,
			 ::testing::Values(type_case{ 2, 0 }, type_case{ 6, 0 }, type_case{ 0xe, 0 },
					   type_case{ 0xffffffff, 0 }, type_case{ 4, 1 }, type_case{ 12, 1 },
					   type_case{ 8, 2 }, type_case{ 0x18, 2 }, type_case{ 0, -1 },
					   type_case{ 1, -1 }, type_case{ 16, -1 }, type_case{ 0xfffffff1, -1 }));

TEST_F(Members, UnknownSetIsEexistWhateverTheCountAndType)
{
	ASSERT_EQ(create(1), 0);
	ASSERT_EQ(fill(1, TARV_ITEMS_APPS, { 1 }), 0);
	// This request is wrong three ways: set 2 does not exist, type 1 picks no table and a count of
	// 11 exceeds the ten values of a record. The last two give -EINVAL on a set that exists, so
	// -EEXIST shows that the set is looked up before either is checked.
	tarv_items_req big = items_req(2, 1, {});
	big.count = 11;
	tarv_macs_req bigm = macs_req(2, {});
	bigm.count = 11;

	expect_refused(TARV_IOC_SET_FILL, items_req(2, TARV_ITEMS_APPS, {}), -EEXIST);
	expect_refused(TARV_IOC_SET_REMOVE, items_req(2, 1, { 1 }), -EEXIST);
	expect_refused(TARV_IOC_SET_FILL, big, -EEXIST);
	expect_refused(TARV_IOC_SET_MATCH_MACS, macs_req(2, {}), -EEXIST);
	expect_refused(TARV_IOC_SET_MATCH_MACS_REMOVE, bigm, -EEXIST);
	EXPECT_EQ(fill(1, 1, {}), 0);
	EXPECT_EQ(add_macs(1, {}), 0);
	EXPECT_EQ(remove_macs(1, {}), 0);
}

TEST_F(Members, CountsBeyondTheRecordAreRefused)
{
	ASSERT_EQ(create(1), 0);
	ASSERT_EQ(fill(1, TARV_ITEMS_APPS, { 1, 2 }), 0);
	ASSERT_EQ(add_macs(1, { m1 }), 0);

	for (unsigned count : { 11u, 65535u }) {
		tarv_items_req r = items_req(1, TARV_ITEMS_APPS, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 });
		r.count = static_cast<uint16_t>(count);
		expect_refused(TARV_IOC_SET_FILL, r, -EINVAL);
		expect_refused(TARV_IOC_SET_REMOVE, r, -EINVAL);
	}
	for (uint32_t count : { 11u, 0xffffffffu }) {
		tarv_macs_req r = macs_req(1, std::vector<mac>(10, m1));
		r.count = count;
		expect_refused(TARV_IOC_SET_MATCH_MACS, r, -EINVAL);
		expect_refused(TARV_IOC_SET_MATCH_MACS_REMOVE, r, -EINVAL);
	}
	/* Ten is the capacity and works. */
	EXPECT_EQ(add_macs(1, std::vector<mac>(10, m2)), 0);
	EXPECT_EQ(fill(1, TARV_ITEMS_GROUPS, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }), 0);
	// One m1 from the start and ten m2: the refused requests neither added a MAC nor removed one.
	EXPECT_EQ(sim::live_cache_objects("tarv_macs"), 11u);
}

TEST_F(Members, MacIsRemovedOnlyByAnEqualMac)
{
	ASSERT_EQ(create(1), 0);
	ASSERT_EQ(add_macs(1, { m1 }), 0);
	for (int byte = 0; byte < 6; byte++) {
		mac other = m1;
		// Flipping one bit in each of the six bytes in turn gives six near misses; a comparison
		// that left out a byte would remove m1 for one of them.
		other[byte] ^= 0x01;
		EXPECT_EQ(remove_macs(1, { other }), 0);
		EXPECT_EQ(sim::live_cache_objects("tarv_macs"), 1u) << "byte " << byte;
	}
	EXPECT_EQ(remove_macs(1, { m2, m1 }), 0);
	EXPECT_EQ(listing(), set_text(1, false, false, {}, {}, {}, {}));
}

TEST_F(Members, EveryRequestHoldsTheWriteSideThroughout)
{
	ASSERT_EQ(create(1), 0);
	// The order matters: each remove takes what the add before it put in. Both removes empty their
	// table, so its release is checked against the lock as well.
	const std::function<long()> requests[] = {
		[&] { return fill(1, TARV_ITEMS_APPS, { 1, 2, 3 }); },
		[&] { return remove(1, TARV_ITEMS_APPS, { 2, 1, 3 }); },
		[&] { return add_macs(1, { m1, m2 }); },
		[&] { return remove_macs(1, { m1, m2 }); },
	};
	for (const auto &request : requests) {
		sim::clear_events();
		ASSERT_EQ(request(), 0);
		const std::vector<sim::event> ev = sim::events();
		ASSERT_GE(ev.size(), 2u);
		EXPECT_EQ(ev.front().kind, sim::ev::lock_write);
		EXPECT_EQ(ev.back().kind, sim::ev::unlock_write);
		for (size_t i = 1; i + 1 < ev.size(); i++)
			EXPECT_EQ(ev[i].lock, sim::hold::write) << "event " << i;
	}
	for (const sim::kzalloc_record &r : sim::kzallocs())
		EXPECT_TRUE(r.flags & TARV_PL_GFP_ATOMIC);
}

struct oom_case {
	const char *name;
	sim::counter which;
	unsigned nth;		/* counted from the request with three values */
	bool prefill;		/* the table exists before the request */
	// Those of 10, 20 and 30 that stay in the set; 99 from the prefill is not counted here.
	std::vector<uint32_t> kept;
	bool logs;
	bool mac_logs;		/* the same failure in the MAC request: its index may fail */
};

class MemberOom : public TarvTest, public ::testing::WithParamInterface<oom_case> {};

TEST_P(MemberOom, KeepsWhatWasAddedBeforeTheFailure)
{
	const oom_case &c = GetParam();
	ASSERT_EQ(create(1), 0);
	std::vector<uint32_t> expected;
	if (c.prefill) {
		ASSERT_EQ(fill(1, TARV_ITEMS_GROUPS, { 99 }), 0);
		expected.push_back(99);
	}
	sim::clear_log();

	// With no table yet, 10 takes an element, a table and a bucket array, 20 takes an element, and
	// the fifth allocation is the element for 30, so 10 and 20 stay. That is the case
	// third_element_any; counted in the caches alone, the same failure is number 3.
	sim::fail_alloc(c.nth, c.which);
	EXPECT_EQ(fill(1, TARV_ITEMS_GROUPS, { 10, 20, 30 }), -ENOMEM);
	expected.insert(expected.end(), c.kept.begin(), c.kept.end());
	EXPECT_EQ(listing(), set_text(1, false, false, {}, expected, {}, {}));
	// Earlier values are not rolled back, but the value that failed may not leave an element
	// behind: when the table cannot be made for 10, the count must be 0.
	EXPECT_EQ(sim::live_cache_objects("tarv_items"), expected.size());
	if (c.logs) {
		ASSERT_EQ(sim::log().size(), 1u);
		EXPECT_EQ(sim::log()[0].level, sim::default_loglevel);
		EXPECT_EQ(sim::log()[0].text, "tarv: OOM\n");
	} else {
		EXPECT_TRUE(sim::log().empty());
	}
	/* The same for MACs. */
	sim::clear_log();
	sim::fail_alloc(c.nth, c.which);
	EXPECT_EQ(add_macs(1, { m1, m2, m1 }), -ENOMEM);
	EXPECT_EQ(sim::log().size(), c.mac_logs ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Failures, MemberOom,
	::testing::Values(oom_case{ "first_element", sim::counter::cache, 1, false, {}, false, false },
			  /* In the MAC request the third cache allocation is m2's element (m1's key record the second). */
			  oom_case{ "third_element", sim::counter::cache, 3, false, { 10, 20 }, false, false },
			  /* The MAC request's fifth allocation is the index's table, for its first value. */
			  oom_case{ "third_element_any", sim::counter::any, 5, false, { 10, 20 }, false, true },
			  oom_case{ "table", sim::counter::kzalloc, 1, false, {}, true, true },
			  oom_case{ "buckets", sim::counter::kzalloc, 2, false, {}, true, true },
			  oom_case{ "element_into_table", sim::counter::cache, 1, true, {}, false, false }),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Members, EmptiedTableIsFreedAndMadeAgainWith128Buckets)
{
	const size_t buckets = 128 * sizeof(UT_hash_bucket);

	ASSERT_EQ(create(1), 0);
	ASSERT_EQ(fill(1, TARV_ITEMS_APPS, { 1, 2 }), 0);
	ASSERT_EQ(sim::live_kzalloc_blocks(), 3u);
	ASSERT_EQ(sim::kzallocs().size(), 3u);
	EXPECT_EQ(sim::kzallocs()[1].size, sizeof(UT_hash_table));
	EXPECT_EQ(sim::kzallocs()[2].size, buckets);

	EXPECT_EQ(remove(1, TARV_ITEMS_APPS, { 1, 2 }), 0);
	// Removing the last element frees the table and its buckets, which leaves the set record. The
	// next fill makes both anew, so the recorded allocations grow from three to five.
	EXPECT_EQ(sim::live_kzalloc_blocks(), 1u);
	EXPECT_EQ(fill(1, TARV_ITEMS_APPS, { 3 }), 0);
	ASSERT_EQ(sim::kzallocs().size(), 5u);
	EXPECT_EQ(sim::kzallocs()[4].size, buckets);
	EXPECT_EQ(listing(), set_text(1, false, false, { 3 }, {}, {}, {}));
}

/* A deny set over the device of one flow: an app is listed exactly when the flow blocks. */
class MemberLookup : public DeviceFlowTest {
protected:
	void SetUp() override
	{
		DeviceFlowTest::SetUp();
		ASSERT_EQ(create(1, TARV_SET_DENY), 0);
		ASSERT_EQ(add_macs(1, { dev_mac }), 0);
	}

	// Runs a real evaluation as the lookup. The set has no groups, so the group cannot match, and
	// the result is true just when app is found in the apps table.
	bool listed(uint32_t app) { return evaluate(app, 0xfffffff0); }

	void add(const std::vector<uint32_t> &values)
	{
		// A request carries at most ten values, so 31 values need four or more requests. A failed
		// assertion here returns from this helper, not from the calling test.
		for (const tarv_items_req &r : tk::items_batches(1, TARV_ITEMS_APPS, values))
			ASSERT_EQ(ioctl(TARV_IOC_SET_FILL, r), 0);
	}
};

TEST_F(MemberLookup, GrowthKeepsEveryElementFindableAndInOrder)
{
	/* All in one bucket: the table doubles at 5, then at 30 (bucket multiplier). */
	const std::vector<uint32_t> values = colliding(511, 31);
	// The last of the 31 values is added after the second doubling, so an insert into the grown
	// table is covered too.
	add(values);

	std::vector<size_t> bucket_sizes;
	for (const sim::kzalloc_record &r : sim::kzallocs()) {
		EXPECT_TRUE(r.flags & TARV_PL_GFP_ATOMIC);
		EXPECT_EQ(r.lock, sim::hold::write);
		/* More than a page: fail fast and quietly. */
		const unsigned quiet = TARV_PL_GFP_NOWARN | TARV_PL_GFP_NORETRY;
		EXPECT_EQ(r.flags & quiet, r.size > TARV_PL_PAGE_SIZE ? quiet : 0u) << r.size;
		// Bucket arrays are told from set records and table headers by size: a whole number of
		// buckets, and at least 128 of them.
		if (r.size % sizeof(UT_hash_bucket) == 0 && r.size >= 128 * sizeof(UT_hash_bucket))
			bucket_sizes.push_back(r.size / sizeof(UT_hash_bucket));
	}
	EXPECT_THAT(bucket_sizes, ::testing::ElementsAre(128u /* MACs */, 128u /* the MAC index */, 128u, 256u, 512u));
	EXPECT_EQ(listing(), set_text(1, true, false, values, {}, {}, { "02:11:22:33:44:55" }));
	for (uint32_t v : values)
		EXPECT_TRUE(listed(v)) << v;
	EXPECT_FALSE(listed(values.back() + 1));
	/* The set, two tables, and the MAC index's table and buckets. */
	EXPECT_EQ(sim::live_kzalloc_blocks(), 1u + 2u + 2u + 2u);
}

TEST_F(MemberLookup, FailedGrowthAtTheThirdValueKeepsTheTable)
{
	const std::vector<uint32_t> values = colliding(127, 5);
	// Two values go in beforehand, so the failing request gets through its first two values and
	// meets the growth at its third.
	add({ values[0], values[1] });
	sim::clear_log();

	/* The fifth element in one bucket asks for 256 buckets: that allocation fails. */
	sim::fail_alloc(1, sim::counter::kzalloc);
	EXPECT_EQ(fill(1, TARV_ITEMS_APPS, { values[2], values[3], values[4] }), -ENOMEM);
	ASSERT_EQ(sim::log().size(), 1u);
	EXPECT_EQ(sim::log()[0].level, sim::default_loglevel);
	EXPECT_EQ(sim::log()[0].text, "tarv: OOM\n");
	// The fifth element is taken out again and freed; the four before it stay linked in the old
	// 128 buckets and can still be found.
	EXPECT_EQ(sim::live_cache_objects("tarv_items"), 4u);
	EXPECT_EQ(listing(), set_text(1, true, false, { values[0], values[1], values[2], values[3] }, {}, {},
				      { "02:11:22:33:44:55" }));
	for (size_t i = 0; i < 4; i++)
		EXPECT_TRUE(listed(values[i])) << values[i];
	EXPECT_FALSE(listed(values[4]));

	/* The next add grows the table as usual. */
	EXPECT_EQ(fill(1, TARV_ITEMS_APPS, { values[4] }), 0);
	EXPECT_TRUE(listed(values[4]));
	EXPECT_EQ(sim::kzallocs().back().size, 256 * sizeof(UT_hash_bucket));
}

} // namespace
