/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The parts of the sim, each with its own state: sim::reset() boots them
 * all again, in this order.
 */
#ifndef TARV_SIM_PARTS_H
#define TARV_SIM_PARTS_H

namespace sim {

void reset_report();	/* report.cpp: recorded misuse */
void reset_fault();	/* fault.cpp: injected failures */
void reset_context();	/* context.cpp: the calling thread, the modes */
void reset_events();	/* events.cpp */
void reset_usermem();	/* usermem.cpp: user memory */
void reset_files();	/* file.cpp: open files */
void reset_chrdev();	/* chrdev.cpp: device registration */
void reset_proc();	/* proc.cpp: procfs and seq_file */
void reset_slab();	/* slab.cpp: slab caches and kzalloc */
void reset_lock();	/* lock.cpp: set_lock */
void reset_log();	/* log.cpp: the kernel log, its clock and rate limits */
void reset_conntrack();	/* conntrack.cpp */

} // namespace sim

#endif /* TARV_SIM_PARTS_H */
