/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The flow listing, /proc/driver/tarv/flows: every labelled conntrack entry
 * with its label and device record, one line an entry (doc/flows-format.md).
 */
#ifndef TARV_FLOWS_H
#define TARV_FLOWS_H

/*
 * Creates the file in /proc/driver/tarv, which the set subsystem's start
 * made; 0 or -1.  The stop removes it, before the set subsystem's stop
 * removes the directory.
 */
int  tarv_init_flows();
void tarv_exit_flows();

#endif /* TARV_FLOWS_H */
