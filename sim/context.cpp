// SPDX-License-Identifier: GPL-2.0
/* The calling thread's kernel context and the sim's modes: see context.h. */
#include "context.h"

#include "parts.h"
#include "report.h"

namespace sim {
namespace context {

namespace {

/* File-local: other files reach them through the functions below. */
thread_local hold tl_hold = hold::none;
thread_local int tl_atomic;

} // namespace

std::atomic<bool> lean_mode;
std::atomic<bool> concurrent_mode;

hold set_lock_hold()
{
	return tl_hold;
}

void set_set_lock_hold(hold h)
{
	tl_hold = h;
}

int atomic_depth()
{
	return tl_atomic;
}

void enter_atomic()
{
	tl_atomic++;
}

void leave_atomic()
{
	tl_atomic--;
}

void may_sleep(const char *what)
{
	if (tl_hold != hold::none)
		report(std::string(what) + " may sleep but was called in atomic context (set_lock held)");
	else if (tl_atomic > 0)
		report(std::string(what) + " may sleep but was called in atomic context (conntrack iteration)");
}

void no_set_lock(const char *what)
{
	if (tl_hold != hold::none)
		report(std::string(what) + " called with set_lock held");
}

} // namespace context

void reset_context()
{
	context::tl_hold = hold::none;
	context::tl_atomic = 0;
	context::concurrent_mode = false;
	context::lean_mode = false;
}

void set_concurrent_callers(bool on)
{
	context::concurrent_mode = on;
}

void set_lean(bool on)
{
	/* A kzalloc block is freed the way it was allocated. */
	if (live_kzalloc_blocks() != 0) {
		report("set_lean with kzalloc blocks live: switch modes right after reset()");
		return;
	}
	context::lean_mode = on;
}

} // namespace sim
