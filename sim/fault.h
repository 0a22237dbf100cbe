/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Injected failures: what a test planned to fail (sim::fail_alloc(),
 * sim::fail_register_chrdev(), ...), consulted by the service that fails.
 * Each query consumes what it reports.
 */
#ifndef TARV_SIM_FAULT_H
#define TARV_SIM_FAULT_H

#include <string>

#include "sim.h"

namespace sim::fault {

/* This allocation of the given kind fails. */
bool alloc_fails(counter kind);
/* kmem_cache_create of this name fails. */
bool cache_create_fails(const char *name);
/* The error this chrdev registration fails with, 0 when none. */
int register_chrdev_error();
bool proc_mkdir_fails();
bool proc_create_fails();
/* The flow listing's create: fails with every proc create, or on its own. */
bool proc_create_flows_fails();

} // namespace sim::fault

#endif /* TARV_SIM_FAULT_H */
