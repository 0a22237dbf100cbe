// SPDX-License-Identifier: GPL-3.0-or-later
// tarv-classify: the per-flow state and what each queued packet makes of it.
//
// A flow is tracked from its first queued packet.  While nDPI has not
// recognised it, each packet is fed to nDPI and accepted as it was; once
// nDPI names it (or the flow has had giveup_packets packets without a
// name) the flow is decided: its application and group, then done, are
// marked through libtarv, its dissector state is freed, and the packet's
// verdict carries the bypass bit, which the queue rule turns into a
// connmark bit so that no later packet of the flow is queued.  A decided
// flow stays in the table, a few dozen bytes, until conntrack reports the
// entry destroyed, so that packets that were already queued are
// recognised.  The table holds at most max_flows flows; beyond that the
// oldest is dropped (and counted).
#ifndef TARV_CLASSIFY_CLASSIFIER_HPP
#define TARV_CLASSIFY_CLASSIFIER_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <libtarv/client.hpp>

#include "engine.hpp"
#include "packet.hpp"

namespace classify {

struct settings {
	size_t max_flows = 65536;
	unsigned giveup_packets = 24;	// packets of one flow fed to nDPI before it is given up
};

struct counters {
	uint64_t packets = 0;		// queued packets seen
	uint64_t unparsed = 0;		// not IPv4/IPv6 or cut short: accepted untouched
	uint64_t unsupported = 0;	// a transport the module cannot name (not TCP, UDP, ICMP, GRE, ...)
	uint64_t flows = 0;		// flows tracked
	uint64_t decided = 0;		// flows nDPI named
	uint64_t given_up = 0;		// flows nDPI did not name within giveup_packets
	uint64_t late = 0;		// packets of decided flows that still reached the daemon
	uint64_t evicted = 0;		// flows dropped, oldest first, at max_flows
	uint64_t destroyed = 0;		// flows freed on conntrack's destroy event
	uint64_t resyncs = 0;		// conntrack table reads after lost destroy events
	uint64_t resync_freed = 0;	// flows freed by them: their entries were gone
	uint64_t no_memory = 0;		// flows nDPI had no memory for (accepted, not tracked)
	uint64_t marks = 0;		// flows whose marks the module took
	uint64_t mark_retries = 0;	// marks tried again after the packet's verdict
	// Flows whose marks failed, by reason.
	uint64_t mark_failed_not_found = 0;	// no conntrack entry for the flow
	uint64_t mark_failed_no_label = 0;	// an entry without a label
	uint64_t mark_failed_other = 0;		// any other error (device gone, out of memory, ...)
	// Time from a flow's first packet reaching the daemon to its label
	// written: label_us[i] counts flows marked in under 2^i microseconds
	// (and at least 2^(i-1)); the last bucket takes the rest.
	static constexpr int latency_buckets = 26;
	uint64_t label_us[latency_buckets] = {};
	// Filled in by the daemon, not by the classifier.
	uint64_t queue_dropped = 0;	// by the kernel: the queue was full
	uint64_t queue_user_dropped = 0;	// by the kernel: the daemon's socket buffer was full
	uint64_t netlink_overruns = 0;	// ENOBUFS on the queue socket
	uint64_t events_lost = 0;	// ENOBUFS on the conntrack event socket
};

// Writes the counters as "name value" lines.
std::string format(const counters &c, size_t tracked);

struct verdict {
	bool bypass = false;		// set the bypass mark: no later packet of the flow is queued
	bool mark_after = false;	// call after_verdict() once the verdict is sent
};

class classifier {
public:
	classifier(engine &e, tarv::client &c, const settings &s);
	~classifier();
	classifier(const classifier &) = delete;
	classifier &operator=(const classifier &) = delete;

	verdict packet(const uint8_t *ip, size_t len, uint64_t now_ms);
	// The flow decided on the packet just released: its conntrack entry is
	// confirmed once the packet has left, so a mark that found no entry
	// before is made again.
	void after_verdict();
	// conntrack destroyed the entry between these two ends.
	void destroyed(const flow_key &k);
	// After lost destroy events: live holds the keys of every entry
	// conntrack still has; every other tracked flow is freed.
	void retain(const std::unordered_set<flow_key, flow_key_hash> &live);
	// New bounds; a smaller max_flows drops the oldest flows at once.
	void reconfigure(const settings &s);

	const counters &stats() const { return c_; }
	counters &stats() { return c_; }
	size_t tracked() const { return flows_.size(); }
	const settings &config() const { return s_; }

	// Bytes one tracked flow costs while nDPI dissects it, and once decided.
	static size_t bytes_classifying();
	static size_t bytes_decided();

private:
	enum class stage : uint8_t { classifying, marking, decided };
	struct entry {
		tarv::flow flow;		// oriented as its first packet went
		ndpi_flow_struct *dpi = nullptr;
		entry *older = nullptr, *newer = nullptr;	// creation order
		uint32_t app = 0, group = 0;
		uint64_t first_us = 0;		// when its first packet came (steady clock)
		uint16_t packets = 0;
		stage st = stage::classifying;
		uint8_t mark_tries = 0;
		const flow_key *key = nullptr;	// the map's own copy
	};
	using map = std::unordered_map<flow_key, entry, flow_key_hash>;

	entry *track(const packet_info &pi);
	void drop(map::iterator it);
	void unlink(entry &e);
	void decide(entry &e, const detection &d, bool given_up);
	// Marks the flow; true when there is nothing more to try.
	bool mark(entry &e);

	engine &engine_;
	tarv::client &client_;
	settings s_;
	counters c_;
	map flows_;
	entry *oldest_ = nullptr, *newest_ = nullptr;
	entry *pending_ = nullptr;
};

} // namespace classify

#endif
