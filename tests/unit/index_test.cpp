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

size_t refs() { return sim::live_cache_objects("tarv_index_refs"); }
size_t keys() { return sim::live_cache_objects("tarv_index_keys"); }

/*
 * One index record per set and key it lists: the key record, which holds
 * the first set's reference, then a reference for every other set; a table
 * and buckets per index.
 */
TEST_F(Index, OneRecordPerSetAndKeyAndNoAllocationForRepeats)
{
	const size_t set_blocks = 1 + 2 /* apps */;
	ASSERT_EQ(deny_app(*this, 1), 0);
	EXPECT_EQ(sim::live_kzalloc_blocks(), set_blocks);

	ASSERT_EQ(add_macs(1, { dev_mac }), 0);
	EXPECT_EQ(sim::live_kzalloc_blocks(), set_blocks + 2 /* MAC table */ + 2 /* index table, buckets */);
	EXPECT_EQ(refs(), 0u);
	EXPECT_EQ(keys(), 1u);

	/* A key the set already lists allocates nothing beyond its element. */
	const size_t before = sim::kzallocs().size();
	ASSERT_EQ(add_macs(1, { dev_mac, dev_mac }), 0);
	EXPECT_EQ(sim::kzallocs().size(), before);
	EXPECT_EQ(refs(), 0u);
	EXPECT_EQ(keys(), 1u);
	EXPECT_EQ(sim::live_cache_objects("tarv_macs"), 3u);

	/* A second set under the same key: a reference of its own. */
	ASSERT_EQ(deny_app(*this, 2), 0);
	ASSERT_EQ(add_macs(2, { dev_mac }), 0);
	EXPECT_EQ(refs(), 1u);
	EXPECT_EQ(keys(), 1u);

	/* Flag changes move references and allocate nothing, even when allocations fail. */
	const size_t at_flips = sim::kzallocs().size();
	sim::fail_alloc(1, sim::counter::any, 100);
	EXPECT_EQ(flags(1, DENY | INACTIVE), 0);
	EXPECT_EQ(flags(2, DENY | INACTIVE), 0);
	EXPECT_EQ(flags(1, DENY), 0);
	sim::fail_alloc(0);
	EXPECT_EQ(sim::kzallocs().size(), at_flips);
	EXPECT_EQ(refs(), 1u);
	EXPECT_TRUE(blocked());

	/*
	 * Set 1's reference is the key record's own; when set 1 leaves the key,
	 * set 2's (inactive) moves into the record and its own goes back.
	 */
	ASSERT_EQ(remove_macs(1, { dev_mac }), 0);
	EXPECT_EQ(refs(), 0u);
	EXPECT_EQ(keys(), 1u);
	EXPECT_FALSE(blocked());
	EXPECT_EQ(flags(2, DENY), 0);
	EXPECT_TRUE(blocked());
	ASSERT_EQ(del(2), 0);
	EXPECT_EQ(refs(), 0u);
	EXPECT_EQ(keys(), 0u);
	EXPECT_FALSE(blocked());
	EXPECT_EQ(sim::live_kzalloc_blocks(), set_blocks);
	for (const sim::kzalloc_record &r : sim::kzallocs()) {
		EXPECT_EQ(r.flags & TARV_PL_GFP_ATOMIC, TARV_PL_GFP_ATOMIC);
		EXPECT_EQ(r.lock, sim::hold::write);
	}
}

/*
 * The key record's own reference leaving a key that three sets list, one of
 * them inactive: whichever set's reference moves into the record keeps its
 * place in creation order, so the earliest active set still ends the walk.
 * Set 3 (allow, lists the app) passes the flow; set 4 (deny) blocks it.
 */
TEST_F(Index, EmbeddedReferenceLeavingKeepsTheOrder)
{
	ASSERT_EQ(deny_app(*this, 1), 0);
	ASSERT_EQ(deny_app(*this, 2, DENY | INACTIVE), 0);
	ASSERT_EQ(deny_app(*this, 3, 0), 0);
	ASSERT_EQ(deny_app(*this, 4), 0);
	for (uint32_t id : { 1u, 2u, 3u, 4u })
		ASSERT_EQ(add_ifaces(id, { dev_iface }), 0);
	EXPECT_EQ(keys(), 1u);
	EXPECT_EQ(refs(), 3u);
	EXPECT_TRUE(blocked());

	/* Set 3's reference is now the record's; set 4 comes after it and blocks. */
	ASSERT_EQ(remove_ifaces(1, { dev_iface }), 0);
	EXPECT_EQ(refs(), 2u);
	EXPECT_TRUE(blocked());
	ASSERT_EQ(remove_ifaces(4, { dev_iface }), 0);
	EXPECT_FALSE(blocked());
	ASSERT_EQ(remove_ifaces(3, { dev_iface }), 0);
	EXPECT_EQ(refs(), 0u);
	EXPECT_EQ(keys(), 1u);
	EXPECT_FALSE(blocked());
	/* Only inactive set 2 is left, in the record: activating it blocks. */
	ASSERT_EQ(flags(2, DENY), 0);
	EXPECT_TRUE(blocked());
	ASSERT_EQ(add_ifaces(1, { dev_iface }), 0);
	EXPECT_EQ(refs(), 1u);
	ASSERT_EQ(del(2), 0);
	EXPECT_EQ(refs(), 0u);
	EXPECT_TRUE(blocked());
}

/*
 * Every allocation of the index failing in turn.  The first MAC of all
 * makes, in this order: its element (cache 1), the MAC table and its
 * buckets (kzalloc 1, 2), the index's key record (cache 2), the index's
 * table and buckets (kzalloc 3, 4).  A key another set lists takes a
 * reference instead of the key record.  A failure of any of the index's
 * undoes the add: the element leaves the table, which goes with it, "tarv:
 * OOM" is logged, the result is -ENOMEM, and a retry succeeds.
 */
enum class set2_lists {
	nothing,
	other_key,	/* the index exists; the request adds a second key */
	same_key,	/* inactive: the request adds a reference to its key */
};

struct index_oom_case {
	const char *name;
	sim::counter which;
	unsigned nth;		/* allocation of that kind in the request that fails */
	bool iface;		/* interface table instead of MACs */
	set2_lists before;	/* what set 2 lists when set 1 adds the device's key */
};

class IndexOom : public Index, public ::testing::WithParamInterface<index_oom_case> {};

TEST_P(IndexOom, UndoesTheAddThatNeededIt)
{
	const index_oom_case &c = GetParam();
	ASSERT_EQ(deny_app(*this, 1), 0);
	ASSERT_EQ(deny_app(*this, 2, c.before == set2_lists::same_key ? DENY | INACTIVE : DENY), 0);
	if (c.before != set2_lists::nothing) {
		/* Set 2 lists a key: the index table exists; set 1's table does not. */
		const bool same = c.before == set2_lists::same_key;
		ASSERT_EQ(c.iface ? add_ifaces(2, { same ? dev_iface : other_iface })
				  : add_macs(2, { same ? dev_mac : other_mac }), 0);
	}
	const std::string before = listing();
	const size_t blocks = sim::live_kzalloc_blocks();
	const size_t elements = sim::live_cache_objects("tarv_items") + sim::live_cache_objects("tarv_macs");
	const size_t keys_before = keys();
	sim::clear_log();

	sim::fail_alloc(c.nth, c.which);
	EXPECT_EQ(c.iface ? add_ifaces(1, { dev_iface }) : add_macs(1, { dev_mac }), -ENOMEM);
	sim::fail_alloc(0);
	EXPECT_EQ(listing(), before);
	EXPECT_EQ(sim::live_kzalloc_blocks(), blocks);
	EXPECT_EQ(sim::live_cache_objects("tarv_items") + sim::live_cache_objects("tarv_macs"), elements);
	EXPECT_EQ(refs(), 0u);
	EXPECT_EQ(keys(), keys_before);
	ASSERT_EQ(sim::log().size(), 1u);
	EXPECT_EQ(sim::log()[0].level, sim::default_loglevel);
	EXPECT_EQ(sim::log()[0].text, "tarv: OOM\n");
	EXPECT_FALSE(blocked());

	EXPECT_EQ(c.iface ? add_ifaces(1, { dev_iface }) : add_macs(1, { dev_mac }), 0);
	EXPECT_TRUE(blocked());
	EXPECT_EQ(refs(), c.before == set2_lists::same_key ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Failures, IndexOom,
	::testing::Values(index_oom_case{ "mac_key", sim::counter::cache, 2, false, set2_lists::nothing },
			  index_oom_case{ "mac_index_table", sim::counter::kzalloc, 3, false, set2_lists::nothing },
			  index_oom_case{ "mac_index_buckets", sim::counter::kzalloc, 4, false, set2_lists::nothing },
			  index_oom_case{ "mac_second_key_record", sim::counter::cache, 2, false, set2_lists::other_key },
			  index_oom_case{ "mac_reference", sim::counter::cache, 2, false, set2_lists::same_key },
			  index_oom_case{ "iface_key", sim::counter::cache, 2, true, set2_lists::nothing },
			  index_oom_case{ "iface_index_table", sim::counter::kzalloc, 3, true, set2_lists::nothing },
			  index_oom_case{ "iface_index_buckets", sim::counter::kzalloc, 4, true, set2_lists::nothing },
			  index_oom_case{ "iface_second_key_record", sim::counter::cache, 2, true, set2_lists::other_key },
			  index_oom_case{ "iface_reference", sim::counter::cache, 2, true, set2_lists::same_key }),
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
