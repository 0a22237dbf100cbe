/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Misuse of a kernel interface by the core: recorded and handed to the
 * test's fault handler (sim::faults(), sim::set_fault_handler()).
 *
 * report() takes the report's own lock and then runs the handler without
 * it; call it with no other lock of the sim held, so that a handler may
 * read the sim.
 */
#ifndef TARV_SIM_REPORT_H
#define TARV_SIM_REPORT_H

#include <string>

namespace sim {

void report(std::string what);

} // namespace sim

#endif /* TARV_SIM_REPORT_H */
