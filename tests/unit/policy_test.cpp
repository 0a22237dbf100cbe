// SPDX-License-Identifier: GPL-2.0
/* Policy evaluation: which flows the sets block, and what is written. */
#include "device_flow.h"

namespace {

using namespace tt;

/*
 * Keys whose HASH_JEN equals that of another key (bytes as a little-endian
 * host stores them): found by search, so that a lookup that matched on the
 * hash alone would show.
 */
const mac same_hash_as_dev_mac = { 2, 0x11, 0x08, 0x2a, 0x92, 0x49 };
constexpr uint32_t same_hash_as_iface_3 = 3581013349u;
// Twins agree in the full hash, so they share a bucket at any table size and a comparison of
// stored hashes cannot tell them apart; the key bytes must be compared.
constexpr uint32_t hash_twin_a = 9753, hash_twin_b = 43356;

using Policy = DeviceFlowTest;

// One set against one flow. Without the deny bit the lists name what may pass, with it what is
// blocked. A match in either apps or groups is enough: an allow set with apps { 1001 } and groups
// { 7 } lets app 1000 in group 7 pass.
struct decision_case {
	const char *name;
	// Bit 0x10 denies and bit 0x20 makes the set inactive; other bits do not change the verdict.
	// 0xffffffdf lacks just 0x20 and so is an active deny set, 0xffffffcf lacks both and is an
	// active allow set.
	uint32_t flags;
	std::vector<uint32_t> apps, groups, ifaces;
	// The set applies when the flow's MAC or its iface is listed; one match is enough even if the
	// other list names other devices. With both lists empty it applies to no device and cannot
	// block.
	std::vector<mac> macs;
	// The labels the flow is evaluated with. An allow set does not block when either is 0, even if
	// both lists miss; a deny set treats 0 as an ordinary value that can be listed.
	uint32_t app, group;
	bool blocked;
};

class Decision : public Policy, public ::testing::WithParamInterface<decision_case> {};

TEST_P(Decision, OneSet)
{
	const decision_case &c = GetParam();
	make_set(1, c.flags, c.apps, c.groups, c.ifaces, c.macs);
	EXPECT_EQ(evaluate(c.app, c.group), c.blocked);
	// The flow starts unblocked, so ct_changed becomes 1 exactly when this evaluation blocks it.
	EXPECT_EQ(entry().ct_changed, c.blocked ? 1 : 0);
}

const uint32_t deny = TARV_SET_DENY;

INSTANTIATE_TEST_SUITE_P(
	Table, Decision,
	::testing::Values(
		/* deny lists */
		decision_case{ "deny_app_listed", deny, { 1000 }, {}, {}, { dev_mac }, 1000, 7, true },
		decision_case{ "deny_group_listed", deny, { 5 }, { 7 }, {}, { dev_mac }, 1000, 7, true },
		decision_case{ "deny_group_only_listed", deny, {}, { 7 }, {}, { dev_mac }, 1000, 7, true },
		decision_case{ "deny_nothing_listed", deny, { 5 }, { 6 }, {}, { dev_mac }, 1000, 7, false },
		decision_case{ "deny_without_apps_or_groups", deny, {}, {}, {}, { dev_mac }, 1000, 7, false },
		decision_case{ "deny_lists_group_zero", deny, {}, { 0 }, {}, { dev_mac }, 1000, 0, true },
		decision_case{ "deny_lists_app_zero", deny, { 0 }, {}, {}, { dev_mac }, 0, 0, true },
		decision_case{ "deny_extra_flag_bits", 0xffffffdf, { 1000 }, {}, {}, { dev_mac }, 1000, 7, true },
		decision_case{ "deny_inactive", deny | TARV_SET_INACTIVE, { 1000 }, {}, {}, { dev_mac }, 1000, 7, false },
		decision_case{ "deny_inactive_extra_bits", 0xffffffff, { 1000 }, {}, {}, { dev_mac }, 1000, 7, false },
		/* allow lists */
		decision_case{ "allow_empty_blocks_known", 0, {}, {}, {}, { dev_mac }, 1000, 7, true },
		decision_case{ "allow_empty_app_zero", 0, {}, {}, {}, { dev_mac }, 0, 7, false },
		decision_case{ "allow_empty_group_zero", 0, {}, {}, {}, { dev_mac }, 1000, 0, false },
		decision_case{ "allow_groups_unlisted", 0, {}, { 8 }, {}, { dev_mac }, 1000, 7, true },
		decision_case{ "allow_groups_listed", 0, {}, { 7 }, {}, { dev_mac }, 1000, 7, false },
		decision_case{ "allow_apps_unlisted", 0, { 1001 }, {}, {}, { dev_mac }, 1000, 7, true },
		decision_case{ "allow_apps_listed", 0, { 1000 }, {}, {}, { dev_mac }, 1000, 7, false },
		decision_case{ "allow_both_group_listed", 0, { 1001 }, { 7 }, {}, { dev_mac }, 1000, 7, false },
		decision_case{ "allow_both_app_listed", 0, { 1000 }, { 8 }, {}, { dev_mac }, 1000, 7, false },
		decision_case{ "allow_both_unlisted", 0, { 1001 }, { 8 }, {}, { dev_mac }, 1000, 7, true },
		decision_case{ "allow_unlisted_app_zero", 0, { 1001 }, { 8 }, {}, { dev_mac }, 0, 7, false },
		decision_case{ "allow_extra_flag_bits", 0xffffffcf, { 1001 }, {}, {}, { dev_mac }, 1000, 7, true },
		decision_case{ "allow_inactive", TARV_SET_INACTIVE, {}, {}, {}, { dev_mac }, 1000, 7, false },
		/* which devices a set applies to */
		decision_case{ "no_devices_never_applies", deny, { 1000 }, { 7 }, {}, {}, 1000, 7, false },
		decision_case{ "mac_only_other_mac", deny, { 1000 }, {}, {}, { other_mac }, 1000, 7, false },
		decision_case{ "mac_only_among_others", deny, { 1000 }, {}, {}, { other_mac, dev_mac }, 1000, 7, true },
		decision_case{ "iface_only_listed", deny, { 1000 }, {}, { dev_iface }, {}, 1000, 7, true },
		decision_case{ "iface_only_other", deny, { 1000 }, {}, { 4 }, {}, 1000, 7, false },
		decision_case{ "iface_byte_order", deny, { 1000 }, {}, { 0x03000000 }, {}, 1000, 7, false },
		decision_case{ "mac_unlisted_iface_listed", deny, { 1000 }, {}, { dev_iface }, { other_mac }, 1000, 7, true },
		decision_case{ "mac_listed_iface_unlisted", deny, { 1000 }, {}, { 9 }, { dev_mac }, 1000, 7, true },
		decision_case{ "neither_listed", deny, { 1000 }, {}, { 9 }, { other_mac }, 1000, 7, false },
		/* a key with the same hash is not the key */
		decision_case{ "mac_same_hash_unlisted", deny, { 1000 }, {}, {}, { same_hash_as_dev_mac }, 1000, 7, false },
		decision_case{ "iface_same_hash_unlisted", deny, { 1000 }, {}, { same_hash_as_iface_3 }, {}, 1000, 7, false },
		decision_case{ "deny_app_same_hash_unlisted", deny, { hash_twin_b }, {}, {}, { dev_mac }, hash_twin_a, 7, false },
		decision_case{ "deny_group_same_hash_unlisted", deny, {}, { hash_twin_b }, {}, { dev_mac }, 1000, hash_twin_a, false },
		decision_case{ "allow_app_same_hash_unlisted", 0, { hash_twin_b }, {}, {}, { dev_mac }, hash_twin_a, 7, true },
		decision_case{ "deny_app_twin_listed_too", deny, { hash_twin_b, hash_twin_a }, {}, {}, { dev_mac }, hash_twin_a, 7, true }),
	[](const auto &info) { return std::string(info.param.name); });

/* The premise of the same-hash cases: the keys really collide. */
TEST(HashTwins, ShareTheirHash)
{
	const uint32_t iface = dev_iface;

	// The lengths are the key sizes, six bytes for a MAC and four for an id. If the hash changes,
	// new twins have to be found, or the same-hash cases no longer prove that keys are compared.
	EXPECT_EQ(key_hash(dev_mac.data(), 6), key_hash(same_hash_as_dev_mac.data(), 6));
	EXPECT_EQ(key_hash(&iface, 4), key_hash(&same_hash_as_iface_3, 4));
	EXPECT_EQ(key_hash(&hash_twin_a, 4), key_hash(&hash_twin_b, 4));
}

TEST_F(Policy, AllowAndDenyBlockInEitherOrder)
{
	for (bool deny_first : { true, false }) {
		SCOPED_TRACE(deny_first);
		// Set 2 is created before set 1 in both rounds; what swaps is the kind. With deny_first
		// the deny set is 2 and the allow set 1, otherwise the allow set is 2 and the deny set 1.
		// The verdict must not depend on which is met first.
		const uint32_t a = deny_first ? 1 : 2, d = deny_first ? 2 : 1;
		/* The allow set lets the flow pass; the deny set must still block it. */
		make_set(deny_first ? d : a, deny_first ? TARV_SET_DENY : 0, { 1000 }, {}, {}, { dev_mac });
		make_set(deny_first ? a : d, deny_first ? 0 : TARV_SET_DENY, { 1000 }, {}, {}, { dev_mac });
		EXPECT_TRUE(evaluate(1000, 7));
		ASSERT_EQ(del(1), 0);
		ASSERT_EQ(del(2), 0);
		EXPECT_FALSE(evaluate(1000, 7));
	}
}

TEST_F(Policy, ANonBlockingSetHandsOnToTheNext)
{
	make_set(1, 0, { 1000 }, {}, {}, { dev_mac });			/* lets it pass */
	make_set(2, TARV_SET_DENY, { 5 }, {}, {}, { dev_mac });		/* lists nothing of it */
	make_set(3, TARV_SET_DENY, {}, { 7 }, { dev_iface }, {});	/* blocks */
	EXPECT_TRUE(evaluate(1000, 7));
	// For group 8 set 3 has no match either, and with no set left to block it the flow passes.
	EXPECT_FALSE(evaluate(1000, 8));
}

// Block state before and after one evaluation. ct_changed is written in one of the four
// combinations, when a clear bit becomes set; clearing the bit or keeping it writes nothing.
struct state_case {
	const char *name;
	bool blocked_at_entry;
	bool set_blocks;
	bool blocked_after;
	bool writes_ct_changed;
};

class BlockedState : public Policy, public ::testing::WithParamInterface<state_case> {};

TEST_P(BlockedState, WritesOnlyOnChange)
{
	const state_case &c = GetParam();
	// Flag bits other than KOVA_F_BLOCKED, set so that an evaluation that rewrote the whole flag
	// byte would lose them.
	const uint8_t platform_bits = 0xf0 | KOVA_F_DONE;
	make_set(1, TARV_SET_DENY, { 1000 }, {}, {}, { dev_mac });
	entry().label = label(0, 0, static_cast<uint8_t>(platform_bits | (c.blocked_at_entry ? KOVA_F_BLOCKED : 0)));
	sim::clear_events();

	evaluate(c.set_blocks ? 1000 : 1001, 7);
	EXPECT_EQ(entry().label.flags, platform_bits | (c.blocked_after ? KOVA_F_BLOCKED : 0));
	EXPECT_EQ(count_events(sim::ev::ct_changed), c.writes_ct_changed ? 1u : 0u);
	EXPECT_EQ(entry().ct_changed, c.writes_ct_changed ? 1 : 0);
	/* ct_changed is stored before the bit is set, both after the read side is released. */
	bool released = false;
	// Events come in the order they happened, and a ct_changed event carries the label as it was
	// at that moment. Whoever sees a newly set blocked bit can thus count on ct_changed being
	// stored already. In the cases without a write the inner checks do not run.
	for (const sim::event &e : sim::events()) {
		released |= e.kind == sim::ev::unlock_read;
		if (e.kind == sim::ev::ct_changed) {
			EXPECT_TRUE(released);
			EXPECT_FALSE(e.label.flags & KOVA_F_BLOCKED);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Table, BlockedState,
			 ::testing::Values(state_case{ "clear_blocks", false, true, true, true },
					   state_case{ "clear_passes", false, false, false, false },
					   state_case{ "set_blocks", true, true, true, false },
					   state_case{ "set_passes", true, false, false, false }),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Policy, NoSetsOrOnlyInactiveSetsClearTheBitAndKeepCtChanged)
{
	entry().label = label(1000, 7, KOVA_F_BLOCKED);
	entry().ct_changed = 1;
	EXPECT_FALSE(evaluate(1000, 7));
	EXPECT_EQ(entry().ct_changed, 1);

	make_set(1, TARV_SET_DENY | TARV_SET_INACTIVE, { 1000 }, {}, {}, { dev_mac });
	// The evaluation above cleared the bit, so it is set again by hand to give the next evaluation
	// something to clear.
	entry().label.flags = KOVA_F_BLOCKED;
	EXPECT_FALSE(evaluate(1000, 7));
	EXPECT_EQ(entry().ct_changed, 1);
}

TEST_F(Policy, FollowsSetChangesAtTheNextEvaluationOnly)
{
	make_set(1, TARV_SET_DENY, { 1000 }, {}, {}, { dev_mac });
	EXPECT_TRUE(evaluate(1000, 7));
	ASSERT_EQ(remove(1, TARV_ITEMS_APPS, { 1000 }), 0);
	EXPECT_TRUE(entry().label.flags & KOVA_F_BLOCKED);	/* no evaluation yet */
	EXPECT_FALSE(evaluate(1000, 7));
	EXPECT_EQ(entry().ct_changed, 1);
	// Creating an existing id replaces its flags and keeps its device list, so the set still
	// applies to dev_mac. An allow set that lists neither app 1000 nor group 7 blocks, as both are
	// nonzero.
	ASSERT_EQ(create(1, 0), 0);				/* now an allow set with no members */
	EXPECT_TRUE(evaluate(1000, 7));
}

struct skipped_case {
	const char *name;
	bool has_vrel;
	// Evaluation needs both above 0; the cases with a device record break one of them at a time.
	int32_t id, iface;
};

class NotEvaluated : public Policy, public ::testing::WithParamInterface<skipped_case> {};

TEST_P(NotEvaluated, LeavesTheBitAsItWas)
{
	const skipped_case &c = GetParam();
	const tarv_flow_desc d = flow4(17, { 10, 9, 9, 9 }, 53, { 10, 9, 9, 8 }, 53);
	std::optional<vrel_entry> dev;
	if (c.has_vrel)
		dev = device(c.id, c.iface, dev_mac);
	const int id = sim::ct_add(tuple_of(d), std::nullopt, label(), dev);

	/* A blocking set listing the device (by MAC and by iface) must not reach the flow. */
	make_set(1, TARV_SET_DENY, { 1000 }, {}, { static_cast<uint32_t>(c.iface), dev_iface }, { dev_mac });
	EXPECT_EQ(ioctl(TARV_IOC_MARK_APP_GRP, with_value(d, 1000, 7)), 0);
	EXPECT_EQ(sim::ct(id).label.flags, 0);
	EXPECT_EQ(sim::ct(id).ct_changed, 0);

	/* ...and with no set at all a set bit stays. */
	ASSERT_EQ(del(1), 0);
	sim::ct(id).label.flags = KOVA_F_BLOCKED;
	sim::clear_events();
	EXPECT_EQ(ioctl(TARV_IOC_MARK_APP_GRP, with_value(d, 1000, 7)), 0);
	EXPECT_EQ(sim::ct(id).label.flags, KOVA_F_BLOCKED);
	// The device is ruled out before the read side is taken, and without a verdict a bit that was
	// set must not be cleared either.
	EXPECT_EQ(count_events(sim::ev::lock_read), 0u);
	EXPECT_EQ(count_events(sim::ev::kova_update), 1u);	/* propagation still follows */
}

INSTANTIATE_TEST_SUITE_P(Devices, NotEvaluated,
			 ::testing::Values(skipped_case{ "no_device_record", false, 1, 1 },
					   skipped_case{ "id_zero", true, 0, 3 },
					   skipped_case{ "id_negative", true, -1, 3 },
					   skipped_case{ "id_min", true, INT32_MIN, 3 },
					   skipped_case{ "iface_zero", true, 1, 0 },
					   skipped_case{ "iface_negative", true, 1, -3 }),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Policy, NullLabelIsNotEvaluated)
{
	// App 0 is listed, so a null label taken for one with app 0 would block the flow.
	make_set(1, TARV_SET_DENY, { 0 }, {}, {}, { dev_mac });
	sim::clear_events();
	tarv_set_check(&entry(), nullptr);
	EXPECT_EQ(count_events(sim::ev::lock_read), 0u);
	EXPECT_EQ(count_events(sim::ev::ct_changed), 0u);
	EXPECT_EQ(entry().label.flags, 0);
}

TEST_F(Policy, ReadSideIsHeldOncePerEvaluation)
{
	// Four allow sets that let app 1000 pass, so none of them ends the walk early; a lock taken
	// per set would count four.
	for (uint32_t id = 1; id <= 4; id++)
		make_set(id, 0, { 1000 }, {}, {}, { dev_mac });
	sim::clear_events();
	evaluate(1000, 7);
	EXPECT_EQ(count_events(sim::ev::lock_read), 1u);
	EXPECT_EQ(count_events(sim::ev::unlock_read), 1u);
	EXPECT_EQ(sim::set_lock_held(), sim::hold::none);
}

} // namespace
