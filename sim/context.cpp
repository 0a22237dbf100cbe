// SPDX-License-Identifier: GPL-2.0
/* The calling thread's kernel context and the sim's modes: see context.h. */
#include "context.h"

#include "parts.h"
#include "report.h"

namespace sim {
namespace context {

thread_local hold set_lock_hold = hold::none;
thread_local int atomic_depth;
std::atomic<bool> lean_mode;
std::atomic<bool> concurrent_mode;

void may_sleep(const char *what)
{
	if (set_lock_hold != hold::none)
		report(std::string(what) + " may sleep but was called in atomic context (set_lock held)");
	else if (atomic_depth > 0)
		report(std::string(what) + " may sleep but was called in atomic context (conntrack iteration)");
}

void no_set_lock(const char *what)
{
	if (set_lock_hold != hold::none)
		report(std::string(what) + " called with set_lock held");
}

} // namespace context

void reset_context()
{
	context::set_lock_hold = hold::none;
	context::atomic_depth = 0;
	context::concurrent_mode = false;
	context::lean_mode = false;
}

void set_concurrent_callers(bool on)
{
	context::concurrent_mode = on;
}

void set_lean(bool on)
{
	context::lean_mode = on;
}

} // namespace sim
