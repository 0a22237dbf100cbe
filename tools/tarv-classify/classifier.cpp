// SPDX-License-Identifier: GPL-3.0-or-later
#include "classifier.hpp"

#include <chrono>
#include <iterator>

#include <libtarv/error.hpp>

namespace classify {

namespace {

// Tries of a flow's marks while its entry is not found: the packet's own
// try, one after its verdict, and one with each of two later packets.
constexpr uint8_t max_mark_tries = 4;

// Latencies are differences between two of these readings, so the clock must be one that
// wall-clock changes cannot move backwards.
uint64_t steady_us()
{
	using namespace std::chrono;
	return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// The upper bound, in microseconds, under which a share of the flows were marked.
uint64_t latency_at(const counters &c, uint64_t share_per_mille)
{
	uint64_t total = 0;
	for (uint64_t n : c.label_us)
		total += n;
	if (!total)
		return 0;
	// Walks up from the fastest bucket until the share is covered. With 5 flows in bucket 3 and 5
	// in bucket 7, 500 per mille stops at bucket 3 (5000 >= 5000) and gives 8; 900 goes on to
	// bucket 7 and gives 128.
	uint64_t seen = 0;
	for (int i = 0; i < counters::latency_buckets; i++) {
		seen += c.label_us[i];
		if (seen * 1000 >= total * share_per_mille)
			return uint64_t(1) << i;
	}
	return uint64_t(1) << (counters::latency_buckets - 1);
}

} // namespace

std::string format(const counters &c, size_t tracked)
{
	std::string out;
	auto line = [&out](const char *name, uint64_t v) {
		out += name;
		out += ' ';
		out += std::to_string(v);
		out += '\n';
	};
	line("packets", c.packets);
	line("unparsed", c.unparsed);
	line("unsupported", c.unsupported);
	line("flows", c.flows);
	line("tracked", tracked);
	line("decided", c.decided);
	line("given_up", c.given_up);
	line("late_packets", c.late);
	line("evicted", c.evicted);
	line("destroyed", c.destroyed);
	line("resyncs", c.resyncs);
	line("resync_freed", c.resync_freed);
	line("no_memory", c.no_memory);
	line("marked", c.marks);
	line("mark_retries", c.mark_retries);
	line("mark_failed_not_found", c.mark_failed_not_found);
	line("mark_failed_no_label", c.mark_failed_no_label);
	line("mark_failed_other", c.mark_failed_other);
	// Upper bounds (powers of two) of the time from first packet to label.
	line("label_us_p50", latency_at(c, 500));
	line("label_us_p90", latency_at(c, 900));
	line("label_us_p99", latency_at(c, 990));
	line("label_us_max", latency_at(c, 1000));
	line("queue_dropped", c.queue_dropped);
	line("queue_user_dropped", c.queue_user_dropped);
	line("netlink_overruns", c.netlink_overruns);
	line("events_lost", c.events_lost);
	return out;
}

classifier::classifier(engine &e, tarv::client &c, const settings &s) : engine_(e), client_(c), s_(s)
{
	// Caps only the buckets set aside up front; the table still grows to max_flows.
	flows_.reserve(s_.max_flows < 65536 ? s_.max_flows : 65536);
}

classifier::~classifier()
{
	for (auto &kv : flows_)
		engine_.free_flow(kv.second.dpi);
}

size_t classifier::bytes_classifying()
{
	return bytes_decided() + engine::flow_size();
}

size_t classifier::bytes_decided()
{
	// A node of the map (key, entry, next pointer, cached hash) and its bucket.
	return sizeof(map::value_type) + 2 * sizeof(void *) + sizeof(size_t);
}

// The list runs from oldest_ to newest_ in order of creation. A missing neighbour means the entry
// is at that end, so the end pointer moves instead.
void classifier::unlink(entry &e)
{
	(e.older ? e.older->newer : oldest_) = e.newer;
	(e.newer ? e.newer->older : newest_) = e.older;
	e.older = e.newer = nullptr;
}

// Every removal outside the destructor comes through here, because pending_ and the list point
// into the map's node: both must let go of it before erase() frees it.
void classifier::drop(map::iterator it)
{
	entry &e = it->second;
	if (pending_ == &e)
		pending_ = nullptr;
	unlink(e);
	engine_.free_flow(e.dpi);
	flows_.erase(it);
}

classifier::entry *classifier::track(const packet_info &pi)
{
	// Later packets do not move an entry in the list, so the flow evicted is the one tracked
	// longest, not the one idle longest. The empty check ends the loop when max_flows is 0.
	while (!flows_.empty() && flows_.size() >= s_.max_flows) {
		drop(flows_.find(*oldest_->key));
		c_.evicted++;
	}
	// Allocated before the map is touched, so a failure leaves no entry without engine state.
	ndpi_flow_struct *dpi = engine_.new_flow();
	if (!dpi) {
		c_.no_memory++;
		return nullptr;
	}
	auto [it, fresh] = flows_.try_emplace(pi.key);
	(void)fresh;
	entry &e = it->second;
	e.flow = pi.flow;
	e.dpi = dpi;
	// Points at the key inside the map's node, which stays in place when the table rehashes;
	// eviction finds the entry through it.
	e.key = &it->first;
	e.first_us = steady_us();
	e.older = newest_;
	(newest_ ? newest_->newer : oldest_) = &e;
	newest_ = &e;
	c_.flows++;
	return &e;
}

// Returns true when the flow needs no further try, which includes failing for good; false asks for
// another.
bool classifier::mark(entry &e)
{
	std::error_code ec;
	// With neither an app nor a group, the flow is only marked done. A failure here skips
	// mark_done, and a retry repeats both steps.
	if (e.app || e.group)
		ec = client_.mark_app_group(e.flow, e.app, e.group);
	if (!ec)
		ec = client_.mark_done(e.flow);
	e.mark_tries++;
	if (!ec) {
		c_.marks++;
		const uint64_t us = steady_us() - e.first_us;
		int b = 0;
		// Bucket b takes times below 2^b: 5 us goes to bucket 3 (4 <= 5 < 8), and the last bucket
		// takes all longer times.
		while (b < counters::latency_buckets - 1 && (uint64_t(1) << b) <= us)
			b++;
		c_.label_us[b]++;
		return true;
	}
	if (ec == tarv::errc::flow_not_found) {
		// The entry of a flow's first packet is confirmed only once the
		// packet has left: try again after the verdict.
		if (e.mark_tries < max_mark_tries)
			return false;
		c_.mark_failed_not_found++;
	} else if (ec == tarv::errc::flow_has_no_label) {
		c_.mark_failed_no_label++;
	} else {
		c_.mark_failed_other++;
	}
	return true;
}

void classifier::decide(entry &e, const detection &d, bool given_up)
{
	// The engine's state goes as soon as the result is known, so from here on e.dpi is null while
	// the entry stays tracked.
	engine_.free_flow(e.dpi);
	e.dpi = nullptr;
	e.app = d.app;
	e.group = d.group;
	(given_up ? c_.given_up : c_.decided)++;
	e.st = stage::marking;
}

verdict classifier::packet(const uint8_t *ip, size_t len, uint64_t now_ms)
{
	c_.packets++;
	// An unused retry lapses here; the flow's own next packet tries again.
	pending_ = nullptr;
	const std::optional<packet_info> pi = parse_packet(ip, len);
	if (!pi) {
		c_.unparsed++;
		return {};
	}
	const uint8_t proto = pi->flow.protocol;
	if (proto != tarv::proto::tcp && proto != tarv::proto::udp && !tarv::address_only(proto)) {
		// The module names flows of TCP, UDP and the address-only protocols only.
		c_.unsupported++;
		return {true, false};
	}
	auto it = flows_.find(pi->key);
	entry *e = it != flows_.end() ? &it->second : track(*pi);
	if (!e)
		return {};
	if (e->st == stage::decided) {
		c_.late++;
		return {true, false};
	}
	if (e->st == stage::classifying) {
		// Stops at 65535 instead of wrapping, which would put off giving up.
		if (e->packets < 0xffff)
			e->packets++;
		const detection d = engine_.feed(e->dpi, ip, len, now_ms);
		if (d.known())
			decide(*e, d, false);
		else if (e->packets >= s_.giveup_packets)
			decide(*e, engine_.give_up(e->dpi), true);
		else
			return {};
	} else {
		c_.late++;
	}
	// Marking: this packet's flow is decided and its marks are due.
	if (mark(*e)) {
		e->st = stage::decided;
		return {true, false};
	}
	pending_ = e;
	return {false, true};
}

// A failed retry leaves the flow in the marking stage, for its next packet to try. If drop()
// removed the entry meanwhile, pending_ is null and nothing happens.
void classifier::after_verdict()
{
	entry *e = pending_;
	pending_ = nullptr;
	if (!e || e->st != stage::marking)
		return;
	c_.mark_retries++;
	if (mark(*e))
		e->st = stage::decided;
}

void classifier::destroyed(const flow_key &k)
{
	auto it = flows_.find(k);
	if (it == flows_.end())
		return;
	drop(it);
	c_.destroyed++;
}

void classifier::retain(const std::unordered_set<flow_key, flow_key_hash> &live)
{
	c_.resyncs++;
	for (auto it = flows_.begin(); it != flows_.end();) {
		// Taken first, since drop() invalidates the iterator it is given.
		auto next = std::next(it);
		if (!live.count(it->first)) {
			drop(it);
			c_.resync_freed++;
		}
		it = next;
	}
}

void classifier::reconfigure(const settings &s)
{
	// A new giveup_packets also binds flows already being classified: lowered from 20 to 8, it
	// ends one at 12 packets with its next packet.
	s_ = s;
	if (s_.max_flows < 1)
		s_.max_flows = 1;
	while (flows_.size() > s_.max_flows) {
		drop(flows_.find(*oldest_->key));
		c_.evicted++;
	}
}

} // namespace classify
