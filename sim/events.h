/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The ordered log of what the core did (sim::events()).  Every entry notes
 * how the calling thread held set_lock.  Nothing is recorded in lean mode.
 */
#ifndef TARV_SIM_EVENTS_H
#define TARV_SIM_EVENTS_H

#include "sim.h"

namespace sim {

void record(event e);
/* An event about an entry, with its label and ct_changed at this moment
 * (unless several threads call in: see set_concurrent_callers). */
void record_ct(ev kind, const nf_conn *ct, bool hit = false);

} // namespace sim

#endif /* TARV_SIM_EVENTS_H */
