// SPDX-License-Identifier: GPL-2.0
/*
 * Boot of the simulated kernel, and the hooks tests set in start and stop.
 *
 * The kernel's services live in one file each, with their own state and
 * lock (see parts.h).  No lock of the sim is held while the core runs:
 * show routines, iteration callbacks, file operations and hooks are called
 * without one, so the core may call back into the sim.
 */
#include "sim.h"

#include "parts.h"

namespace sim {
namespace {

hook_set the_hooks;

} // namespace

void reset()
{
	reset_report();
	reset_fault();
	reset_context();
	reset_events();
	reset_usermem();
	reset_files();
	reset_chrdev();
	reset_proc();
	reset_slab();
	reset_lock();
	reset_log();
	reset_conntrack();
	the_hooks = hook_set{};
}

hook_set &hooks()
{
	return the_hooks;
}

} // namespace sim
