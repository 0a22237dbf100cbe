// SPDX-License-Identifier: GPL-2.0
// The policy decision of tarv_policy.h, over a small in-memory set: verdict,
// the reasons given, and which lookups are made in which order (the module's
// cost per set rests on the early exits).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tarv_policy.h"

namespace {

// Cases fill this by position: id, flags, macs, ifaces, groups, apps, so {1, deny, {}, {4}, {7},
// {50}} is deny set 1 on interface 4, listing group 7 and application 50. An empty vector is an
// empty table, which has() reports and the decision must then not search.
struct mem_set {
	uint32_t id;
	uint32_t flags;
	std::vector<uint32_t> macs, ifaces, groups, apps;	// a MAC is its last byte here
};

const char *table_name(tarv_table t)
{
	switch (t) {
	case tarv_table::apps:
		return "apps";
	case tarv_table::groups:
		return "groups";
	case tarv_table::ifaces:
		return "ifaces";
	case tarv_table::macs:
		return "macs";
	}
	return "?";
}

// The flow's keys; every lookup is written down as "table" in order.
struct mem_flow {
	// Same order as the tables of mem_set, so {1, 4, 7, 50, {}} is MAC 1, interface 4, group 7,
	// application 50 with an empty log.
	uint32_t mac, iface, group, app;
	std::string lookups;

	uint32_t flags(const mem_set &s) const { return s.flags; }
	// Uses the header's own rule, under which a zero application or group makes the flow unknown.
	bool known() const { return tarv_flow_known(app, group); }

	template <tarv_table T>
	const std::vector<uint32_t> &values(const mem_set &s) const
	{
		if constexpr (T == tarv_table::macs)
			return s.macs;
		else if constexpr (T == tarv_table::ifaces)
			return s.ifaces;
		else if constexpr (T == tarv_table::groups)
			return s.groups;
		else
			return s.apps;
	}

	template <tarv_table T>
	bool has(const mem_set &s) const
	{
		// Not written to lookups: testing for emptiness is not a search, so a deny set with an
		// empty group table logs `ifaces apps` and not `ifaces groups apps`.
		return !values<T>(s).empty();
	}

	template <tarv_table T>
	bool listed(const mem_set &s)
	{
		const uint32_t key = T == tarv_table::macs ? mac : T == tarv_table::ifaces ? iface
							: T == tarv_table::groups ? group : app;
		const std::vector<uint32_t> &v = values<T>(s);
		// The caller has to ask has() first; this fails the test if it searches a table without
		// entries.
		EXPECT_FALSE(v.empty()) << "an empty table is searched: " << table_name(T);
		// Written before the result is known, so a search that finds nothing is logged too.
		lookups += std::string(lookups.empty() ? "" : " ") + table_name(T);
		return std::find(v.begin(), v.end(), key) != v.end();
	}
};

struct reason_log {
	std::string text;

	void note(const mem_set &s, tarv_reason r)
	{
		// Indexed by the number of the reason, so the names must keep the order of tarv_reason in
		// tarv_policy.h; a reason inserted there shifts the ones after it.
		static const char *const names[] = {"inactive",	    "applies_neither", "applies_mac",
						    "applies_iface", "deny_group",	   "deny_app",
						    "deny_neither",  "allow_unknown",   "allow_group",
						    "allow_app",	    "allow_neither"};
		// Entries are id:reason with one space between, for example `1:applies_mac 1:deny_group`.
		// The id tells the sets apart when several are walked.
		text += std::string(text.empty() ? "" : " ") + std::to_string(s.id) + ":" +
			names[static_cast<int>(r)];
	}
};

// allow is the absence of the deny bit, so allow | inactive is the same value as inactive.
constexpr uint32_t deny = TARV_SET_DENY, inactive = TARV_SET_INACTIVE, allow = 0;

struct decision_case {
	const char *name;
	mem_set set;
	mem_flow flow;	// mac, iface, group, app
	bool blocks;
	const char *reasons;
	const char *lookups;
};

class Decision : public ::testing::TestWithParam<decision_case> {};

// Three results pin down one decision. Take mac_unlisted_then_interface: MAC 1 is not in {2},
// interface 4 is in {4}, so the set applies; group 7 is denied. That gives true, `1:applies_iface
// 1:deny_group` and `macs ifaces groups`. No `apps` appears because the group settled it, and an
// extra lookup fails the case even with the right verdict.
TEST_P(Decision, VerdictReasonsAndLookups)
{
	const decision_case &c = GetParam();
	mem_flow flow = c.flow;
	reason_log log;
	EXPECT_EQ(tarv_set_blocks(c.set, flow, log), c.blocks);
	EXPECT_EQ(log.text, c.reasons);
	EXPECT_EQ(flow.lookups, c.lookups);

	// Without a sink: the same verdict, the same lookups.
	mem_flow quiet = c.flow;
	// quiet starts from the case again, since flow already holds the lookups of the first run.
	tarv_no_reasons none;
	EXPECT_EQ(tarv_set_blocks(c.set, quiet, none), c.blocks);
	EXPECT_EQ(quiet.lookups, c.lookups);
}

// Flow keys: MAC 1, interface 4, group 7, application 50 unless a case says otherwise.
INSTANTIATE_TEST_SUITE_P(
	Rules, Decision,
	::testing::Values(
		// Device match.
		decision_case{"no_device_tables_never_applies", {1, deny, {}, {}, {7}, {50}}, {1, 4, 7, 50, {}},
			      false, "1:applies_neither", ""},
		decision_case{"mac_listed_interface_not_looked_up", {1, deny, {1}, {4}, {7}, {}}, {1, 4, 7, 50, {}}, true,
			      "1:applies_mac 1:deny_group", "macs groups"},
		decision_case{"mac_unlisted_then_interface", {1, deny, {2}, {4}, {7}, {}}, {1, 4, 7, 50, {}}, true,
			      "1:applies_iface 1:deny_group", "macs ifaces groups"},
		decision_case{"only_macs_interface_plays_no_part", {1, deny, {2}, {}, {7}, {}}, {1, 4, 7, 50, {}}, false,
			      "1:applies_neither", "macs"},
		decision_case{"only_interfaces", {1, deny, {}, {4}, {7}, {}}, {1, 4, 7, 50, {}}, true,
			      "1:applies_iface 1:deny_group", "ifaces groups"},
		decision_case{"neither_listed", {1, deny, {2}, {5}, {7}, {50}}, {1, 4, 7, 50, {}}, false,
			      "1:applies_neither", "macs ifaces"},
		// Inactive: nothing looked up.
		decision_case{"inactive_deny_listing_everything", {1, deny | inactive, {1}, {4}, {7}, {50}},
			      {1, 4, 7, 50, {}}, false, "1:inactive", ""},
		decision_case{"inactive_allow", {1, allow | inactive, {1}, {}, {}, {}}, {1, 4, 7, 50, {}}, false,
			      "1:inactive", ""},
		// Deny: groups, then applications.
		decision_case{"deny_group_listed_app_not_looked_up", {1, deny, {}, {4}, {7}, {50}}, {1, 4, 7, 50, {}},
			      true, "1:applies_iface 1:deny_group", "ifaces groups"},
		decision_case{"deny_app_listed_group_not", {1, deny, {}, {4}, {8}, {50}}, {1, 4, 7, 50, {}}, true,
			      "1:applies_iface 1:deny_app", "ifaces groups apps"},
		decision_case{"deny_apps_only", {1, deny, {}, {4}, {}, {50}}, {1, 4, 7, 50, {}}, true,
			      "1:applies_iface 1:deny_app", "ifaces apps"},
		decision_case{"deny_lists_neither", {1, deny, {}, {4}, {8}, {51}}, {1, 4, 7, 50, {}}, false,
			      "1:applies_iface 1:deny_neither", "ifaces groups apps"},
		decision_case{"deny_empty_never_blocks", {1, deny, {}, {4}, {}, {}}, {1, 4, 7, 50, {}}, false,
			      "1:applies_iface 1:deny_neither", "ifaces"},
		decision_case{"deny_zero_is_a_value", {1, deny, {}, {4}, {0}, {}}, {1, 4, 0, 50, {}}, true,
			      "1:applies_iface 1:deny_group", "ifaces groups"},
		decision_case{"deny_app_zero", {1, deny, {}, {4}, {}, {0}}, {1, 4, 7, 0, {}}, true,
			      "1:applies_iface 1:deny_app", "ifaces apps"},
		// Allow: zero test, groups, empty applications, applications.
		decision_case{"allow_unknown_app_nothing_looked_up", {1, allow, {}, {4}, {8}, {51}}, {1, 4, 7, 0, {}},
			      false, "1:applies_iface 1:allow_unknown", "ifaces"},
		decision_case{"allow_unknown_group", {1, allow, {}, {4}, {}, {}}, {1, 4, 0, 50, {}}, false,
			      "1:applies_iface 1:allow_unknown", "ifaces"},
		decision_case{"allow_empty_blocks_every_known_flow", {1, allow, {}, {4}, {}, {}}, {1, 4, 7, 50, {}}, true,
			      "1:applies_iface 1:allow_neither", "ifaces"},
		decision_case{"allow_group_listed", {1, allow, {}, {4}, {7}, {51}}, {1, 4, 7, 50, {}}, false,
			      "1:applies_iface 1:allow_group", "ifaces groups"},
		decision_case{"allow_app_listed", {1, allow, {}, {4}, {8}, {50}}, {1, 4, 7, 50, {}}, false,
			      "1:applies_iface 1:allow_app", "ifaces groups apps"},
		decision_case{"allow_groups_only_unlisted_blocks", {1, allow, {}, {4}, {8}, {}}, {1, 4, 7, 50, {}}, true,
			      "1:applies_iface 1:allow_neither", "ifaces groups"},
		decision_case{"allow_apps_only_unlisted_blocks", {1, allow, {}, {4}, {}, {51}}, {1, 4, 7, 50, {}}, true,
			      "1:applies_iface 1:allow_neither", "ifaces apps"},
		decision_case{"allow_not_applying", {1, allow, {}, {5}, {}, {}}, {1, 4, 7, 50, {}}, false,
			      "1:applies_neither", "ifaces"},
		// Flag bits other than deny and inactive change nothing.
		decision_case{"other_flag_bits", {1, allow | 0x1, {}, {4}, {}, {}}, {1, 4, 7, 50, {}}, true,
			      "1:applies_iface 1:allow_neither", "ifaces"}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(DecisionWalk, FirstBlockingSetInOrderAndNoLookupAfterIt)
{
	// Traced for interface 4, group 7, application 50: set 10 is skipped without a lookup, 11
	// misses on its interface, 12 applies and lists the application, having no groups to search,
	// and 13 applies by MAC and denies 50. Set 14 would block too, so a walk that went on would
	// leave another `ifaces groups` in the log.
	const std::vector<mem_set> sets = {
		{10, deny | inactive, {}, {4}, {7}, {}},	// skipped
		{11, deny, {}, {5}, {7}, {}},		// does not apply
		{12, allow, {}, {4}, {}, {50}},		// lets it pass
		{13, deny, {1}, {}, {}, {50}},		// blocks
		{14, deny, {}, {4}, {7}, {}},		// never reached
	};
	mem_flow flow{1, 4, 7, 50, {}};
	reason_log log;
	// The result points into sets, which must outlive it; null means that nothing blocks.
	const mem_set *by = tarv_first_blocking(sets, flow, log);
	ASSERT_NE(by, nullptr);
	EXPECT_EQ(by->id, 13u);
	EXPECT_EQ(log.text, "10:inactive 11:applies_neither 12:applies_iface 12:allow_app 13:applies_mac 13:deny_app");
	EXPECT_EQ(flow.lookups, "ifaces ifaces apps macs apps");

	// An allow set blocks as well as a deny set, whichever comes first.
	const std::vector<mem_set> two = {{1, allow, {}, {4}, {}, {51}}, {2, deny, {}, {4}, {}, {50}}};
	// Both sets block application 50 by themselves: set 1 allows just 51, set 2 denies 50. The
	// answer therefore depends on the order alone, as the swapped list shows.
	mem_flow f2{1, 4, 7, 50, {}};
	EXPECT_EQ(tarv_first_blocking(two, f2)->id, 1u);
	const std::vector<mem_set> swapped = {two[1], two[0]};
	mem_flow f3{1, 4, 7, 50, {}};
	EXPECT_EQ(tarv_first_blocking(swapped, f3)->id, 2u);

	const std::vector<mem_set> none;
	mem_flow f4{1, 4, 7, 50, {}};
	EXPECT_EQ(tarv_first_blocking(none, f4), nullptr);
}

TEST(DecisionWalk, DeviceRecordsEvaluated)
{
	// Both numbers must be above zero; one zero or negative number is enough for false.
	EXPECT_TRUE(tarv_device_evaluated(1, 1));
	EXPECT_TRUE(tarv_device_evaluated(2147483647, 3));
	EXPECT_FALSE(tarv_device_evaluated(0, 3));
	EXPECT_FALSE(tarv_device_evaluated(1, 0));
	EXPECT_FALSE(tarv_device_evaluated(-1, 3));
	// The smallest int is written as a subtraction because 2147483648 does not fit an int before
	// the minus applies.
	EXPECT_FALSE(tarv_device_evaluated(1, -2147483647 - 1));
	EXPECT_TRUE(tarv_flow_known(1, 1));
	EXPECT_FALSE(tarv_flow_known(0, 1));
	EXPECT_FALSE(tarv_flow_known(1, 0));
}

} // namespace
