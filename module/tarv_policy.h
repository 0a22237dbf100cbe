/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The policy decision: whether a set applies to a flow's device, whether it
 * blocks the flow, and which set of a walk blocks first.  Written once, over
 * the tables of whoever holds the sets: the module instantiates it over its
 * hash tables, libtarv over the sets it parsed from the /proc listing, and a
 * reason sink lets the tools say which rule decided.  The module's sink is
 * tarv_no_reasons, whose calls compile away.
 *
 * Freestanding C++17: no library, no exceptions; the kernel and user space
 * both include it.
 *
 * A Flow is the flow's keys against the tables of a Set:
 *
 *	uint32_t flags(const Set &) const;		the set flags (TARV_SET_*)
 *	bool known() const;				tarv_flow_known(app, group)
 *	template <tarv_table T> bool has(const Set &);	the table is not empty
 *	template <tarv_table T> bool listed(const Set &);
 *		the flow's key of that table is listed; only asked of a
 *		table that has() said is not empty
 *
 * A Sink is told each rule as it is taken, one to two calls a set:
 *
 *	void note(const Set &, tarv_reason);
 *
 * The lookups are made in a fixed order, each only when the ones before
 * left the answer open: MAC then interface; a deny set's groups then its
 * applications; an allow set's zero test, groups, empty applications,
 * applications.  At most four lookups a set, none after the first set
 * that blocks.
 */
#ifndef TARV_POLICY_H
#define TARV_POLICY_H

#include "tarv.h"

enum class tarv_table : unsigned char { apps, groups, ifaces, macs };

/* What decided, set by set, in the order the rules are tried. */
enum class tarv_reason : unsigned char {
	inactive,		/* skipped */
	applies_neither,	/* lists neither the device's MAC nor its interface */
	applies_mac,		/* applies: lists the device's MAC */
	applies_iface,		/* applies: lists the device's interface */
	deny_group,		/* blocks */
	deny_app,		/* blocks */
	deny_neither,		/* lists neither the flow's application nor its group */
	allow_unknown,		/* the flow's application or group is still 0 */
	allow_group,
	allow_app,
	allow_neither,		/* blocks */
};

/* The module's sink: tells nobody, costs nothing. */
struct tarv_no_reasons {
	template <typename Set>
	void note(const Set &, tarv_reason) const {}
};

/* Only device records with an id and an interface of 1 or more are evaluated. */
constexpr bool tarv_device_evaluated(int32_t id, int32_t iface)
{
	return id >= 1 && iface >= 1;
}

/* An allow set judges only a flow whose application and group are both known. */
constexpr bool tarv_flow_known(uint32_t app, uint32_t group)
{
	return app != 0 && group != 0;
}

/* A set applies when the device's MAC, or failing that its interface, is listed. */
template <typename Set, typename Flow, typename Sink>
[[gnu::always_inline]] inline bool tarv_set_applies(const Set &set, Flow &flow, Sink &sink)
{
	if (flow.template has<tarv_table::macs>(set) && flow.template listed<tarv_table::macs>(set)) {
		sink.note(set, tarv_reason::applies_mac);
		return true;
	}
	if (flow.template has<tarv_table::ifaces>(set) && flow.template listed<tarv_table::ifaces>(set)) {
		sink.note(set, tarv_reason::applies_iface);
		return true;
	}
	sink.note(set, tarv_reason::applies_neither);
	return false;
}

/* A deny set blocks a flow whose group or application it lists; 0 is a value like any other. */
template <typename Set, typename Flow, typename Sink>
[[gnu::always_inline]] inline bool tarv_deny_blocks(const Set &set, Flow &flow, Sink &sink)
{
	if (flow.template has<tarv_table::groups>(set) && flow.template listed<tarv_table::groups>(set)) {
		sink.note(set, tarv_reason::deny_group);
		return true;
	}
	if (flow.template has<tarv_table::apps>(set) && flow.template listed<tarv_table::apps>(set)) {
		sink.note(set, tarv_reason::deny_app);
		return true;
	}
	sink.note(set, tarv_reason::deny_neither);
	return false;
}

/* An allow set blocks a known flow of which it lists neither group nor application. */
template <typename Set, typename Flow, typename Sink>
[[gnu::always_inline]] inline bool tarv_allow_blocks(const Set &set, Flow &flow, Sink &sink)
{
	if (!flow.known()) {
		sink.note(set, tarv_reason::allow_unknown);
		return false;
	}
	if (flow.template has<tarv_table::groups>(set) && flow.template listed<tarv_table::groups>(set)) {
		sink.note(set, tarv_reason::allow_group);
		return false;
	}
	if (flow.template has<tarv_table::apps>(set) && flow.template listed<tarv_table::apps>(set)) {
		sink.note(set, tarv_reason::allow_app);
		return false;
	}
	sink.note(set, tarv_reason::allow_neither);
	return true;
}

/* One set's verdict on the flow: inactive sets and sets that do not apply never block. */
template <typename Set, typename Flow, typename Sink>
[[gnu::always_inline]] inline bool tarv_set_blocks(const Set &set, Flow &flow, Sink &sink)
{
	const uint32_t flags = flow.flags(set);

	if (flags & TARV_SET_INACTIVE) {
		sink.note(set, tarv_reason::inactive);
		return false;
	}
	if (!tarv_set_applies(set, flow, sink))
		return false;
	return (flags & TARV_SET_DENY) ? tarv_deny_blocks(set, flow, sink) : tarv_allow_blocks(set, flow, sink);
}

/*
 * The first set of sets, in their order, that blocks the flow, or null.
 * No set can let a flow pass against another that blocks it, so the walk
 * ends at the first block; the order decides only which set is named.
 */
template <typename Sets, typename Flow, typename Sink>
[[gnu::always_inline]] inline auto tarv_first_blocking(const Sets &sets, Flow &flow, Sink &sink)
	-> decltype(&*sets.begin())
{
	for (auto &set : sets)
		if (tarv_set_blocks(set, flow, sink))
			return &set;
	return nullptr;
}

template <typename Sets, typename Flow>
[[gnu::always_inline]] inline auto tarv_first_blocking(const Sets &sets, Flow &flow)
	-> decltype(&*sets.begin())
{
	tarv_no_reasons none;

	return tarv_first_blocking(sets, flow, none);
}

#endif
