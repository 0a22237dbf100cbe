// SPDX-License-Identifier: GPL-2.0
// Why a flow of a device would be blocked or let pass by a policy.
#ifndef TARVCTL_EXPLAIN_HPP
#define TARVCTL_EXPLAIN_HPP

#include <cstdint>
#include <string>

#include "libtarv/evaluation.hpp"
#include "libtarv/names.hpp"

namespace tarvctl {

// The report for the user: the verdict and the set that ends the module's
// walk, then what every set does to the flow, in the names n knows.
std::string explain(const tarv::policy &p, const tarv::device_record &dev, uint32_t app, uint32_t group,
		    const tarv::names &n);

} // namespace tarvctl

#endif
