// SPDX-License-Identifier: MIT
// libtarv: the live flows of the flow listing held against the running
// sets: which set decides each, whether its blocked flag agrees with them
// now, selections and counts of them, and the explanation of one flow.
#ifndef LIBTARV_INSPECT_HPP
#define LIBTARV_INSPECT_HPP

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libtarv/evaluation.hpp"
#include "libtarv/flows.hpp"
#include "libtarv/names.hpp"
#include "libtarv/policy.hpp"

namespace tarv {

// The device record as evaluate() takes it, from an entry that has one.
device_record record_of(const flow_device &d);

// An entry against the running sets.
struct flow_judgement {
	// The module evaluates the entry: it has a device record whose id and
	// interface are 1 or more.  Else its blocked flag keeps whatever it has.
	bool evaluated = false;
	std::optional<size_t> by;	// the set that blocks it now: its index in the policy
	// The blocked flag is what the running sets decide now; false only for
	// an evaluated entry whose flag differs (the sets changed without a
	// re-evaluation since the flow was last evaluated).
	bool agrees = true;
};

flow_judgement judge(const policy &running, const flow_entry &e);

// What `tarvctl flows` selects; every criterion given must hold.
struct flow_filter {
	bool blocked = false;			// the blocked flag is set
	std::optional<mac_address> mac;		// the device record's MAC
	std::optional<int32_t> iface;		// the device record's interface
	std::optional<uint32_t> app, group;	// the label's
	std::optional<uint32_t> set;		// the set that decides the flow now: it blocks it

	bool matches(const flow_entry &e, const flow_judgement &j, const policy &running) const;
};

// Flows and blocked flows (by the flag), per key.
struct flow_count {
	uint64_t flows = 0, blocked = 0;
};

struct flow_summary {
	flow_count all;
	uint64_t disagree = 0;		// evaluated flows whose flag is not the running sets' decision
	std::map<uint32_t, flow_count> apps, groups;
	// Per device record's MAC; the entries without device record under none.
	std::map<mac_address, flow_count> devices;
	flow_count no_device;
	// Per set that decides the flow now, by set id; the flows no set blocks
	// (and those not evaluated) under none.
	std::map<uint32_t, flow_count> sets;
	flow_count no_set;

	void add(const flow_entry &e, const flow_judgement &j, const policy &running);
};

// The entries that are the flow f as a classifier names it: the original
// direction either way round (the client's end first or second), for the
// address-only protocols by their addresses alone, as the module's lookup
// takes them.  Several entries for an address-only protocol.
std::vector<size_t> find_flow(const std::vector<flow_entry> &entries, const flow &f);
// Whether e is the flow f, as find_flow takes it.
bool is_flow(const flow_entry &e, const flow &f);

// One live flow explained: its entry, the running sets' decision on it with
// the reason of every set, and whether its blocked flag agrees.
struct flow_explanation {
	flow_entry entry;
	flow_judgement judgement;
	evaluation eval;	// not evaluated when the entry has no device record
};

// explain for every entry of f (none when the listing has no such entry).
std::vector<flow_explanation> explain_flow(const policy &running, const std::vector<flow_entry> &entries,
					   const flow &f, const names &n);

// The report: the flow, its label and device by name, the verdict and the
// deciding set, every set's reason, and the agreement, with its fix when
// the flag disagrees.
std::string format_explanation(const flow_explanation &x, const policy &running, const names &n);

// An entry's flow in tarvctl's flow words: "tcp 192.0.2.10:51000 198.51.100.7:443";
// "udp - -" for an entry of a family other than IPv4 and IPv6.
std::string flow_words(const flow_entry &e);

} // namespace tarv

#endif
