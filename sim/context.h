/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The calling thread's kernel context, as the services check it: how it
 * holds set_lock and whether it runs inside a conntrack iteration callback
 * (the bucket lock held, bottom halves off).  Also the sim's two modes.
 */
#ifndef TARV_SIM_CONTEXT_H
#define TARV_SIM_CONTEXT_H

#include <atomic>

#include "sim.h"

namespace sim::context {

/* How the calling thread holds set_lock; set by lock.cpp only. */
hold set_lock_hold();
void set_set_lock_hold(hold h);
/* Iteration callbacks the calling thread is in; moved by conntrack.cpp only. */
int atomic_depth();
void enter_atomic();
void leave_atomic();

/* A call that may sleep: never under set_lock or inside an iteration callback. */
void may_sleep(const char *what);
/* A call the core must make without set_lock. */
void no_set_lock(const char *what);

/* The modes of sim::set_lean() and sim::set_concurrent_callers(). */
extern std::atomic<bool> lean_mode;
extern std::atomic<bool> concurrent_mode;

inline bool lean()
{
	return lean_mode.load(std::memory_order_relaxed);
}

inline bool concurrent()
{
	return concurrent_mode.load(std::memory_order_relaxed);
}

} // namespace sim::context

#endif /* TARV_SIM_CONTEXT_H */
