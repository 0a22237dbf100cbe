// SPDX-License-Identifier: MIT
// libtarv: the module's policy decision for one flow, run on sets held in
// user space (parsed from the listing or from a policy file), with the
// reasons: the same code the module runs, so the verdict is the module's.
#ifndef LIBTARV_EVALUATION_HPP
#define LIBTARV_EVALUATION_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libtarv/policy.hpp"

namespace tarv {

// A flow's device record, as the platform keeps it.
struct device_record {
	int32_t id = 1;
	int32_t iface = 0;
	mac_address mac{};
};

// What one set does to the flow.
struct set_finding {
	uint32_t set_id = 0;
	bool blocks = false;
	std::string reason;	// e.g. "applies (it lists interface 4); denies group 7"
};

struct evaluation {
	bool evaluated = false;		// false: the module skips such a device record
	bool blocked = false;
	std::optional<size_t> by;	// the set that ends the module's walk: its index in the policy and in sets
	std::vector<set_finding> sets;	// every set, in list order (none when not evaluated)
};

// Evaluates a flow of dev with app and group against p as the module would.
evaluation evaluate(const policy &p, const device_record &dev, uint32_t app, uint32_t group);

class names;
// The same, with the reasons naming applications, groups, interfaces and
// MACs by the names n knows.
evaluation evaluate(const policy &p, const device_record &dev, uint32_t app, uint32_t group, const names &n);
// The module's decision alone, without reasons: the index in p of the set
// that blocks the flow, or none (also when the device is not evaluated).
std::optional<size_t> blocking_set(const policy &p, const device_record &dev, uint32_t app, uint32_t group);

} // namespace tarv

#endif
