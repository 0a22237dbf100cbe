// SPDX-License-Identifier: GPL-2.0
/* The event log: see events.h. */
#include "events.h"

#include <mutex>

#include "context.h"
#include "parts.h"

namespace sim {
namespace {

// Appends events in call order to one vector guarded by mu and hands out copies of it. record()
// stamps each entry with the calling thread's hold on set_lock; record_ct() fills an event from an
// entry and passes it on.
std::mutex mu;	/* guards log_ */
std::vector<event> log_;

} // namespace

void record(event e)
{
	if (context::lean())
		return;
	e.lock = context::set_lock_hold();
	std::lock_guard<std::mutex> g(mu);
	log_.push_back(std::move(e));
}

void record_ct(ev kind, const nf_conn *ct, bool hit)
{
	if (context::lean())
		return;

	event e{};

	e.kind = kind;
	e.ct = ct ? ct->id : -1;
	e.hit = hit;
	// With concurrent callers these fields may change under another thread, so they keep their
	// initial values.
	if (ct && !context::concurrent()) {
		e.has_label = ct->has_label;
		e.label = ct->label;
		e.ct_changed = ct->ct_changed;
	}
	record(std::move(e));
}

void reset_events()
{
	std::lock_guard<std::mutex> g(mu);
	log_.clear();
}

std::vector<event> events()
{
	std::lock_guard<std::mutex> g(mu);
	return log_;
}

void clear_events()
{
	std::lock_guard<std::mutex> g(mu);
	log_.clear();
}

} // namespace sim
