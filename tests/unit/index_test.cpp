// SPDX-License-Identifier: GPL-2.0
/*
 * The device index: evaluation reaches a set only through the index of the
 * MACs and interfaces that active sets list, so every set command must keep
 * it equal to the tables.  Each case here changes the sets and then asks a
 * flow of the device whether it is blocked; an index that missed a change
 * answers wrongly, and one that kept a freed set is caught by the sanitizers.
 */
#include "device_flow.h"

#include <functional>

namespace {

using namespace tt;

constexpr uint32_t app = 1001, group = 7;
constexpr uint32_t DENY = TARV_SET_DENY, INACTIVE = TARV_SET_INACTIVE;

/* The device's flow, with application 1001 of group 7. */
class Index : public DeviceFlowTest {
public:
	/* The steps of a sequence are free functions over the fixture. */
	using TarvTest::add_macs;
	using TarvTest::create;
	using TarvTest::del;
	using TarvTest::fill;
	using TarvTest::remove;
	using TarvTest::remove_macs;

	bool blocked() { return evaluate(app, group); }

	long add_ifaces(uint32_t id, const std::vector<uint32_t> &v) { return fill(id, TARV_ITEMS_IFACES, v); }
	long remove_ifaces(uint32_t id, const std::vector<uint32_t> &v) { return remove(id, TARV_ITEMS_IFACES, v); }
	long flags(uint32_t id, uint32_t f) { return create(id, f); }
};

/* A step and what the flow's verdict is after it. */
struct step {
	std::function<long(Index &)> run;
	bool blocked;
};

struct sequence_case {
	const char *name;
	std::vector<step> steps;
};

class IndexSequence : public Index, public ::testing::WithParamInterface<sequence_case> {};

TEST_P(IndexSequence, VerdictFollowsEveryCommand)
{
	const sequence_case &c = GetParam();
	for (size_t i = 0; i < c.steps.size(); i++) {
		EXPECT_EQ(c.steps[i].run(*this), 0) << "step " << i;
		EXPECT_EQ(blocked(), c.steps[i].blocked) << "after step " << i;
	}
	/* Whatever the sequence left, deleting every set leaves nothing of the index. */
	for (uint32_t id = 1; id <= 3; id++)
		del(id);
	EXPECT_EQ(sim::live_kzalloc_blocks(), 0u);
	EXPECT_FALSE(blocked());
}

/* A deny set that lists the flow's application, so that it blocks wherever it applies. */
long deny_app(Index &t, uint32_t id, uint32_t f = DENY)
{
	long r = t.create(id, f);
	return r ? r : t.fill(id, TARV_ITEMS_APPS, { app });
}

INSTANTIATE_TEST_SUITE_P(
	Commands, IndexSequence,
	::testing::Values(
		sequence_case{ "mac_add_remove",
			       { { [](Index &t) { return deny_app(t, 1); }, false },
				 { [](Index &t) { return t.add_macs(1, { other_mac }); }, false },
				 { [](Index &t) { return t.add_macs(1, { dev_mac }); }, true },
				 { [](Index &t) { return t.remove_macs(1, { dev_mac }); }, false },
				 { [](Index &t) { return t.add_macs(1, { dev_mac }); }, true } } },
		sequence_case{ "iface_add_remove",
			       { { [](Index &t) { return deny_app(t, 1); }, false },
				 { [](Index &t) { return t.add_ifaces(1, { other_iface, dev_iface }); }, true },
				 { [](Index &t) { return t.remove_ifaces(1, { other_iface }); }, true },
				 { [](Index &t) { return t.remove_ifaces(1, { dev_iface }); }, false } } },
		/* One remove takes every equal element, and the set out of the index with them. */
		sequence_case{ "duplicates",
			       { { [](Index &t) { return deny_app(t, 1); }, false },
				 { [](Index &t) { return t.add_macs(1, { dev_mac, dev_mac }); }, true },
				 { [](Index &t) { return t.add_macs(1, { dev_mac }); }, true },
				 { [](Index &t) { return t.remove_macs(1, { dev_mac }); }, false },
				 { [](Index &t) { return t.add_ifaces(1, { dev_iface, dev_iface }); }, true },
				 { [](Index &t) { return t.remove_ifaces(1, { dev_iface }); }, false } } },
		/* Listed under both keys: removing one leaves the set applying through the other. */
		sequence_case{ "both_keys",
			       { { [](Index &t) { return deny_app(t, 1); }, false },
				 { [](Index &t) { return t.add_macs(1, { dev_mac }); }, true },
				 { [](Index &t) { return t.add_ifaces(1, { dev_iface }); }, true },
				 { [](Index &t) { return t.remove_macs(1, { dev_mac }); }, true },
				 { [](Index &t) { return t.add_macs(1, { dev_mac }); }, true },
				 { [](Index &t) { return t.remove_ifaces(1, { dev_iface }); }, true },
				 { [](Index &t) { return t.remove_macs(1, { dev_mac }); }, false } } },
		sequence_case{ "flag_flips",
			       { { [](Index &t) { return deny_app(t, 1); }, false },
				 { [](Index &t) { return t.add_macs(1, { dev_mac, dev_mac }); }, true },
				 { [](Index &t) { return t.add_ifaces(1, { dev_iface }); }, true },
				 { [](Index &t) { return t.flags(1, DENY | INACTIVE); }, false },
				 { [](Index &t) { return t.flags(1, DENY | INACTIVE | 0x100); }, false },
				 { [](Index &t) { return t.flags(1, DENY); }, true },
				 { [](Index &t) { return t.flags(1, DENY | 0x40); }, true },
				 { [](Index &t) { return t.flags(1, 0); }, false },	/* allow: lists the app */
				 { [](Index &t) { return t.flags(1, DENY); }, true } } },
		/* Members added and removed while the set is inactive count once it is active. */
		sequence_case{ "changed_while_inactive",
			       { { [](Index &t) { return deny_app(t, 1, DENY | INACTIVE); }, false },
				 { [](Index &t) { return t.add_macs(1, { dev_mac, other_mac }); }, false },
				 { [](Index &t) { return t.add_ifaces(1, { dev_iface }); }, false },
				 { [](Index &t) { return t.remove_macs(1, { dev_mac }); }, false },
				 { [](Index &t) { return t.flags(1, DENY); }, true },
				 { [](Index &t) { return t.remove_ifaces(1, { dev_iface }); }, false },
				 { [](Index &t) { return t.flags(1, DENY | INACTIVE); }, false },
				 { [](Index &t) { return t.add_macs(1, { dev_mac }); }, false },
				 { [](Index &t) { return t.flags(1, DENY); }, true } } },
		/* A deleted set leaves the index; a new set under the same id starts empty. */
		sequence_case{ "delete_and_recreate",
			       { { [](Index &t) { return deny_app(t, 1); }, false },
				 { [](Index &t) { return t.add_macs(1, { dev_mac }); }, true },
				 { [](Index &t) { return t.add_ifaces(1, { dev_iface }); }, true },
				 { [](Index &t) { return t.del(1); }, false },
				 { [](Index &t) { return deny_app(t, 1); }, false },
				 { [](Index &t) { return t.add_ifaces(1, { dev_iface }); }, true } } },
		/*
		 * Several sets under one key, in and out of creation order: an allow
		 * set that lists the app (passes) beside a deny set (blocks) blocks
		 * whichever comes first and whichever key each set is found by.
		 */
		sequence_case{ "several_sets_per_key",
			       { { [](Index &t) { return deny_app(t, 1, 0); }, false },
				 { [](Index &t) { return t.add_ifaces(1, { dev_iface }); }, false },
				 { [](Index &t) { return deny_app(t, 2); }, false },
				 { [](Index &t) { return deny_app(t, 3, 0); }, false },
				 { [](Index &t) { return t.add_macs(3, { dev_mac }); }, false },
				 { [](Index &t) { return t.add_macs(2, { dev_mac }); }, true },
				 { [](Index &t) { return t.flags(2, DENY | INACTIVE); }, false },
				 { [](Index &t) { return t.add_ifaces(2, { dev_iface }); }, false },
				 { [](Index &t) { return t.flags(2, DENY); }, true },
				 { [](Index &t) { return t.del(1); }, true },
				 { [](Index &t) { return t.del(3); }, true },
				 { [](Index &t) { return t.remove_macs(2, { dev_mac }); }, true },
				 { [](Index &t) { return t.flags(1, DENY); }, true },	/* set 1 again, after 2 */
				 { [](Index &t) { return t.add_macs(1, { dev_mac }); }, true },
				 { [](Index &t) { return t.flags(2, INACTIVE); }, false },
				 { [](Index &t) { return t.fill(1, TARV_ITEMS_APPS, { app }); }, true } } }),
	[](const auto &info) { return std::string(info.param.name); });

size_t chunks() { return sim::live_cache_objects("tarv_index_chunks"); }
size_t keys() { return sim::live_cache_objects("tarv_index_keys"); }

/* The chunks a key of n sets has: the key record holds 3 sets, a chunk 15. */
constexpr size_t chunks_for(size_t n) { return n <= 3 ? 0 : (n - 3 + 14) / 15; }

/*
 * One key record per key, which holds the key's first three sets; a chunk
 * for every fifteen more; a table and buckets per index.  A set's repeats of
 * a key and its flag changes allocate nothing.
 */
TEST_F(Index, RecordsFollowTheSetsOfAKeyAndRepeatsAllocateNothing)
{
	const size_t set_blocks = 1 + 2 /* apps */;
	ASSERT_EQ(deny_app(*this, 1), 0);
	EXPECT_EQ(sim::live_kzalloc_blocks(), set_blocks);

	ASSERT_EQ(add_macs(1, { dev_mac }), 0);
	EXPECT_EQ(sim::live_kzalloc_blocks(), set_blocks + 2 /* MAC table */ + 2 /* index table, buckets */);
	EXPECT_EQ(chunks(), 0u);
	EXPECT_EQ(keys(), 1u);

	/* A key the set already lists allocates nothing beyond its element. */
	const size_t before = sim::kzallocs().size();
	ASSERT_EQ(add_macs(1, { dev_mac, dev_mac }), 0);
	EXPECT_EQ(sim::kzallocs().size(), before);
	EXPECT_EQ(chunks(), 0u);
	EXPECT_EQ(keys(), 1u);
	EXPECT_EQ(sim::live_cache_objects("tarv_macs"), 3u);

	/* Sets 2 to 20 under the same key: chunks at the 4th and the 19th. */
	for (uint32_t id = 2; id <= 20; id++) {
		ASSERT_EQ(deny_app(*this, id, id % 2 ? DENY : DENY | INACTIVE), 0);
		ASSERT_EQ(add_macs(id, { dev_mac }), 0);
		EXPECT_EQ(chunks(), chunks_for(id)) << "sets " << id;
	}
	EXPECT_EQ(keys(), 1u);

	/* Flag changes move entries and allocate nothing, even when allocations fail. */
	const size_t at_flips = sim::kzallocs().size();
	sim::fail_alloc(1, sim::counter::any, 1000);
	for (uint32_t id = 1; id <= 20; id++)
		EXPECT_EQ(flags(id, DENY | INACTIVE), 0);
	EXPECT_FALSE(blocked());
	for (uint32_t id = 20; id >= 1; id--)
		EXPECT_EQ(flags(id, DENY), 0);
	sim::fail_alloc(0);
	EXPECT_EQ(sim::kzallocs().size(), at_flips);
	EXPECT_EQ(chunks(), chunks_for(20));
	EXPECT_TRUE(blocked());

	/* Removals give chunks back as the sets no longer reach them. */
	for (uint32_t id = 1; id <= 19; id++) {
		ASSERT_EQ(remove_macs(id, { dev_mac }), 0);
		EXPECT_EQ(chunks(), chunks_for(20 - id)) << "removed " << id;
		EXPECT_EQ(keys(), 1u);
	}
	EXPECT_TRUE(blocked());
	for (uint32_t id = 1; id <= 20; id++)
		ASSERT_EQ(del(id), 0);
	EXPECT_EQ(chunks(), 0u);
	EXPECT_EQ(keys(), 0u);
	EXPECT_FALSE(blocked());
	EXPECT_EQ(sim::live_kzalloc_blocks(), 0u);
	for (const sim::kzalloc_record &r : sim::kzallocs()) {
		EXPECT_EQ(r.flags & TARV_PL_GFP_ATOMIC, TARV_PL_GFP_ATOMIC);
		EXPECT_EQ(r.lock, sim::hold::write);
	}
}

/*
 * A key's first set leaving while three more list it, one of them
 * inactive: the others move up and stay walked.  Set 3 (allow, lists the
 * app) passes the flow; set 4 (deny) blocks it.
 */
TEST_F(Index, FirstSetLeavingKeepsTheOthers)
{
	ASSERT_EQ(deny_app(*this, 1), 0);
	ASSERT_EQ(deny_app(*this, 2, DENY | INACTIVE), 0);
	ASSERT_EQ(deny_app(*this, 3, 0), 0);
	ASSERT_EQ(deny_app(*this, 4), 0);
	for (uint32_t id : { 1u, 2u, 3u, 4u })
		ASSERT_EQ(add_ifaces(id, { dev_iface }), 0);
	EXPECT_EQ(keys(), 1u);
	EXPECT_EQ(chunks(), 1u);
	EXPECT_TRUE(blocked());

	ASSERT_EQ(remove_ifaces(1, { dev_iface }), 0);
	EXPECT_EQ(chunks(), 0u);
	EXPECT_TRUE(blocked());
	ASSERT_EQ(remove_ifaces(4, { dev_iface }), 0);
	EXPECT_FALSE(blocked());
	ASSERT_EQ(remove_ifaces(3, { dev_iface }), 0);
	EXPECT_EQ(keys(), 1u);
	EXPECT_FALSE(blocked());
	/* Only inactive set 2 is left: activating it blocks. */
	ASSERT_EQ(flags(2, DENY), 0);
	EXPECT_TRUE(blocked());
	ASSERT_EQ(add_ifaces(1, { dev_iface }), 0);
	ASSERT_EQ(del(2), 0);
	EXPECT_EQ(chunks(), 0u);
	EXPECT_TRUE(blocked());
}

/*
 * The arrays of sets under the device's two keys, across the key record's
 * three entries and the chunks' fifteen.  24 sets, all allow sets that
 * list the flow's application (so none blocks), take the steps of a case;
 * after every step each set in turn is made a deny set, which blocks the
 * flow exactly when the walk reaches it: when it is active and lists the
 * device's MAC or interface.  A lost, duplicated, stale or misfiled entry
 * shows as a wrong verdict for its set (a stale one to the sanitizers as
 * well), and the records must be what the sets under each key call for.
 */
enum class op { list, unlist, deactivate, activate, del };
enum class key { mac, iface };

struct storage_step {
	op what;
	key k;
	std::vector<uint32_t> ids;
};

struct storage_case {
	const char *name;
	std::vector<storage_step> steps;
};

std::vector<uint32_t> ids(uint32_t from, uint32_t to)
{
	std::vector<uint32_t> v;
	for (uint32_t id = from; from <= to ? id <= to : id >= to; from <= to ? id++ : id--)
		v.push_back(id);
	return v;
}

class IndexStorage : public Index, public ::testing::WithParamInterface<storage_case> {
protected:
	static constexpr uint32_t n = 24;
	struct state {
		bool live = true, active = true, mac = false, iface = false;
	} sets[n + 1];

	void SetUp() override
	{
		Index::SetUp();
		for (uint32_t id = 1; id <= n; id++) {
			ASSERT_EQ(deny_app(*this, id, 0), 0);
		}
	}

	long run(const storage_step &s, uint32_t id)
	{
		state &st = sets[id];
		switch (s.what) {
		case op::list:
		case op::unlist: {
			const bool add = s.what == op::list;
			(s.k == key::mac ? st.mac : st.iface) = add;
			if (s.k == key::mac)
				return add ? add_macs(id, { dev_mac }) : remove_macs(id, { dev_mac });
			return add ? add_ifaces(id, { dev_iface }) : remove_ifaces(id, { dev_iface });
		}
		case op::deactivate:
		case op::activate:
			st.active = s.what == op::activate;
			return flags(id, st.active ? 0 : INACTIVE);
		case op::del:
			st.live = false;
			return del(id);
		}
		return -1;
	}

	void check(size_t step)
	{
		size_t under_mac = 0, under_iface = 0;
		for (uint32_t id = 1; id <= n; id++) {
			const state &st = sets[id];
			if (!st.live)
				continue;
			under_mac += st.mac;
			under_iface += st.iface;
			ASSERT_EQ(flags(id, DENY | (st.active ? 0 : INACTIVE)), 0);
			EXPECT_EQ(blocked(), st.active && (st.mac || st.iface)) << "step " << step << ", set " << id;
			ASSERT_EQ(flags(id, st.active ? 0 : INACTIVE), 0);
		}
		EXPECT_EQ(keys(), size_t(under_mac > 0) + size_t(under_iface > 0)) << "step " << step;
		EXPECT_EQ(chunks(), chunks_for(under_mac) + chunks_for(under_iface)) << "step " << step;
	}
};

TEST_P(IndexStorage, EverySetWalkedExactlyWhenItApplies)
{
	const storage_case &c = GetParam();
	for (size_t i = 0; i < c.steps.size(); i++) {
		for (uint32_t id : c.steps[i].ids)
			ASSERT_EQ(run(c.steps[i], id), 0) << "step " << i << ", set " << id;
		check(i);
		if (HasFailure())
			return;
	}
}

INSTANTIATE_TEST_SUITE_P(
	Arrays, IndexStorage,
	::testing::Values(
		/* Appended in creation order, past the record and the first chunk into a second. */
		storage_case{ "grow_in_order", { { op::list, key::iface, ids(1, 3) },
						 { op::list, key::iface, { 4 } },
						 { op::list, key::iface, ids(5, 18) },
						 { op::list, key::iface, ids(19, 24) } } },
		/* Every new set goes first: each add shifts the whole array, across every boundary. */
		storage_case{ "grow_at_the_front", { { op::list, key::mac, ids(24, 19) },
						     { op::list, key::mac, ids(18, 4) },
						     { op::list, key::mac, ids(3, 1) } } },
		/* Into the middle: the odd sets first, then the even ones between them. */
		storage_case{ "grow_in_the_middle",
			      { { op::list, key::iface, { 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23 } },
				{ op::list, key::iface, { 10, 4, 18, 2, 12 } },
				{ op::list, key::iface, { 6, 8, 14, 16, 20, 22, 24 } } } },
		/* Out of the front, the back and the middle, until the chunks go and the key with them. */
		storage_case{ "shrink_front_back_middle",
			      { { op::list, key::mac, ids(1, 24) },
				{ op::unlist, key::mac, { 1 } },
				{ op::unlist, key::mac, { 24 } },
				{ op::unlist, key::mac, { 18, 19 } },
				{ op::unlist, key::mac, { 4 } },
				{ op::list, key::mac, { 18, 1 } },
				{ op::unlist, key::mac, ids(2, 9) },
				{ op::unlist, key::mac, ids(12, 17) },
				{ op::unlist, key::mac, { 1, 10, 11, 18 } },
				{ op::unlist, key::mac, ids(19, 23) } } },
		/* Deletes take a set out from under both keys. */
		storage_case{ "deletes", { { op::list, key::mac, ids(1, 24) },
					   { op::list, key::iface, ids(5, 20) },
					   { op::del, key::mac, { 1, 24, 8 } },
					   { op::del, key::mac, ids(9, 19) },
					   { op::del, key::mac, ids(2, 7) } } },
		/* Flips across the active part's end, which moves through the record and the chunks. */
		storage_case{ "flag_flips", { { op::list, key::iface, ids(1, 24) },
					      { op::deactivate, key::iface, { 1 } },
					      { op::deactivate, key::iface, { 24 } },
					      { op::deactivate, key::iface, { 3, 6, 9, 12, 15, 18, 21 } },
					      { op::activate, key::iface, { 24, 1 } },
					      { op::deactivate, key::iface, ids(1, 24) },
					      { op::activate, key::iface, ids(24, 11) },
					      { op::activate, key::iface, { 4, 2 } },
					      { op::activate, key::iface, ids(1, 10) } } },
		/* Sets listed while inactive take their place among the inactive; removal from either part. */
		storage_case{ "changes_while_inactive",
			      { { op::deactivate, key::mac, ids(1, 24) },
				{ op::list, key::mac, ids(20, 1) },
				{ op::activate, key::mac, { 7 } },
				{ op::unlist, key::mac, { 1, 20, 6 } },
				{ op::list, key::mac, ids(21, 24) },
				{ op::unlist, key::mac, { 7 } },
				{ op::activate, key::mac, ids(1, 24) },
				{ op::unlist, key::mac, { 24, 2 } } } },
		/* Under both keys: the two arrays merged, sets under both once, each found through either. */
		storage_case{ "both_keys", { { op::list, key::mac, ids(1, 16) },
					     { op::list, key::iface, ids(6, 24) },
					     { op::deactivate, key::mac, { 6, 16, 17 } },
					     { op::unlist, key::mac, ids(7, 11) },
					     { op::unlist, key::iface, { 6, 24, 14 } },
					     { op::activate, key::mac, { 16, 6 } },
					     { op::list, key::mac, ids(18, 23) },
					     { op::del, key::mac, { 9, 19 } },
					     { op::unlist, key::iface, { 7, 8, 10, 11, 12, 13 } } } }),
	[](const auto &info) { return std::string(info.param.name); });

/*
 * Every allocation of the index failing in turn.  The first MAC of all
 * makes, in this order: its element (cache 1), the MAC table and its
 * buckets (kzalloc 1, 2), the index's key record (cache 2), the index's
 * table and buckets (kzalloc 3, 4).  A key other sets list takes no key
 * record, and a chunk (cache 2) when they fill the key record's three
 * entries or the last chunk's fifteen.  A failure of any of the index's
 * undoes the add: the element leaves the table, which goes with it, "tarv:
 * OOM" is logged, the result is -ENOMEM, and a retry succeeds.
 */
enum class before_add {
	nothing,
	other_key,	/* the index exists; the request adds a second key */
	record_full,	/* three inactive sets list the key: set 1 needs the first chunk */
	chunk_full,	/* eighteen do: set 1 needs the second chunk */
};

struct index_oom_case {
	const char *name;
	sim::counter which;
	unsigned nth;		/* allocation of that kind in the request that fails */
	bool iface;		/* interface table instead of MACs */
	before_add before;	/* what the other sets list when set 1 adds the device's key */
};

class IndexOom : public Index, public ::testing::WithParamInterface<index_oom_case> {};

TEST_P(IndexOom, UndoesTheAddThatNeededIt)
{
	const index_oom_case &c = GetParam();
	const uint32_t sharing = c.before == before_add::record_full ? 3 : c.before == before_add::chunk_full ? 18 : 0;
	ASSERT_EQ(deny_app(*this, 1), 0);
	if (c.before == before_add::other_key) {
		/* The index table exists; set 1's table does not. */
		ASSERT_EQ(deny_app(*this, 2), 0);
		ASSERT_EQ(c.iface ? add_ifaces(2, { other_iface }) : add_macs(2, { other_mac }), 0);
	}
	for (uint32_t id = 2; id <= sharing + 1; id++) {
		ASSERT_EQ(deny_app(*this, id, DENY | INACTIVE), 0);
		ASSERT_EQ(c.iface ? add_ifaces(id, { dev_iface }) : add_macs(id, { dev_mac }), 0);
	}
	const std::string before = listing();
	const size_t blocks = sim::live_kzalloc_blocks();
	const size_t elements = sim::live_cache_objects("tarv_items") + sim::live_cache_objects("tarv_macs");
	const size_t keys_before = keys(), chunks_before = chunks();
	sim::clear_log();

	sim::fail_alloc(c.nth, c.which);
	EXPECT_EQ(c.iface ? add_ifaces(1, { dev_iface }) : add_macs(1, { dev_mac }), -ENOMEM);
	sim::fail_alloc(0);
	EXPECT_EQ(listing(), before);
	EXPECT_EQ(sim::live_kzalloc_blocks(), blocks);
	EXPECT_EQ(sim::live_cache_objects("tarv_items") + sim::live_cache_objects("tarv_macs"), elements);
	EXPECT_EQ(chunks(), chunks_before);
	EXPECT_EQ(keys(), keys_before);
	ASSERT_EQ(sim::log().size(), 1u);
	EXPECT_EQ(sim::log()[0].level, sim::default_loglevel);
	EXPECT_EQ(sim::log()[0].text, "tarv: OOM\n");
	EXPECT_FALSE(blocked());

	EXPECT_EQ(c.iface ? add_ifaces(1, { dev_iface }) : add_macs(1, { dev_mac }), 0);
	EXPECT_TRUE(blocked());
	EXPECT_EQ(chunks(), chunks_for(sharing + 1));
	/* The inactive sets stay filed: each blocks once active. */
	for (uint32_t id = 2; id <= sharing + 1; id++) {
		ASSERT_EQ(remove_macs(1, { dev_mac }), 0);
		ASSERT_EQ(remove_ifaces(1, { dev_iface }), 0);
		ASSERT_EQ(flags(id, DENY), 0);
		EXPECT_TRUE(blocked()) << "set " << id;
		ASSERT_EQ(flags(id, DENY | INACTIVE), 0);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Failures, IndexOom,
	::testing::Values(index_oom_case{ "mac_key", sim::counter::cache, 2, false, before_add::nothing },
			  index_oom_case{ "mac_index_table", sim::counter::kzalloc, 3, false, before_add::nothing },
			  index_oom_case{ "mac_index_buckets", sim::counter::kzalloc, 4, false, before_add::nothing },
			  index_oom_case{ "mac_second_key_record", sim::counter::cache, 2, false, before_add::other_key },
			  index_oom_case{ "mac_first_chunk", sim::counter::cache, 2, false, before_add::record_full },
			  index_oom_case{ "mac_second_chunk", sim::counter::cache, 2, false, before_add::chunk_full },
			  index_oom_case{ "iface_key", sim::counter::cache, 2, true, before_add::nothing },
			  index_oom_case{ "iface_index_table", sim::counter::kzalloc, 3, true, before_add::nothing },
			  index_oom_case{ "iface_index_buckets", sim::counter::kzalloc, 4, true, before_add::nothing },
			  index_oom_case{ "iface_second_key_record", sim::counter::cache, 2, true, before_add::other_key },
			  index_oom_case{ "iface_first_chunk", sim::counter::cache, 2, true, before_add::record_full },
			  index_oom_case{ "iface_second_chunk", sim::counter::cache, 2, true, before_add::chunk_full }),
	[](const auto &info) { return std::string(info.param.name); });

/* A failure at the third value keeps the first two, indexed; the third is in neither. */
TEST_F(Index, FailureAtTheThirdValueKeepsTheFirstTwoIndexed)
{
	const mac third = { 2, 0, 0, 0, 0, 3 };
	ASSERT_EQ(deny_app(*this, 1), 0);
	ASSERT_EQ(add_macs(1, { { 2, 0, 0, 0, 0, 9 } }), 0);	/* table and index exist */
	sim::clear_log();

	/* Each new key: element, key record.  The third value's key record fails. */
	sim::fail_alloc(6, sim::counter::cache);
	EXPECT_EQ(add_macs(1, { other_mac, dev_mac, third }), -ENOMEM);
	sim::fail_alloc(0);
	EXPECT_EQ(listing(), set_text(1, true, false, { app }, {}, {},
				      { "02:00:00:00:00:09", "02:11:22:33:44:56", "02:11:22:33:44:55" }));
	EXPECT_TRUE(blocked());
	EXPECT_EQ(sim::log().size(), 1u);
}

/* 1,024 active sets, each over its own device; the flow's device is listed by one of them. */
TEST_F(Index, ThousandSetsOneApplies)
{
	constexpr uint32_t n = 1024, listing_set = 700;
	for (uint32_t id = 1; id <= n; id++) {
		/* Allow sets that pass the flow's application, but set 700 denies it. */
		ASSERT_EQ(create(id, id == listing_set ? DENY : 0), 0);
		ASSERT_EQ(fill(id, TARV_ITEMS_APPS, { app }), 0);
		const mac m = { 0x0a, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id) };
		ASSERT_EQ(add_macs(id, { id == listing_set ? dev_mac : m }), 0);
		ASSERT_EQ(add_ifaces(id, { 100 + id }), 0);
	}
	EXPECT_TRUE(blocked());

	/* Every other set applies through its interface too: none of them blocks. */
	ASSERT_EQ(remove_macs(listing_set, { dev_mac }), 0);
	EXPECT_FALSE(blocked());
	ASSERT_EQ(add_ifaces(listing_set, { dev_iface }), 0);
	EXPECT_TRUE(blocked());
	ASSERT_EQ(flags(listing_set, DENY | INACTIVE), 0);
	EXPECT_FALSE(blocked());
	/* The last set created lists the device too, as an allow set without the flow's application. */
	ASSERT_EQ(remove(n, TARV_ITEMS_APPS, { app }), 0);
	ASSERT_EQ(add_ifaces(n, { dev_iface }), 0);
	EXPECT_TRUE(blocked());
	ASSERT_EQ(flags(listing_set, DENY), 0);
	EXPECT_TRUE(blocked());
	ASSERT_EQ(remove_ifaces(n, { dev_iface }), 0);
	ASSERT_EQ(del(listing_set), 0);
	EXPECT_FALSE(blocked());
}

} // namespace
