// Why a flow of a device would be blocked or let pass by the running sets.
#ifndef TARVCTL_EXPLAIN_HPP
#define TARVCTL_EXPLAIN_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libtarv/policy.hpp"
#include "policy_engine.hpp"

namespace tarvctl {

// What one set does to the flow, in the order the module walks the sets.
struct set_finding {
	uint32_t set_id;
	bool blocks;
	std::string reason;
};

struct explanation {
	bool evaluated = true;		// false: the module skips such a device record
	bool blocked = false;		// the core's verdict
	std::optional<uint32_t> by;	// the set that ends the module's walk
	std::vector<set_finding> sets;
	std::string text;		// the report for the user
};

// Evaluates with the core and names the set and rule by walking the sets.
// Returns an error when the two disagree or the core could not run.
std::optional<std::string> explain(const tarv::policy &p, const device_record &dev, uint32_t app,
				   uint32_t group, explanation &out);

} // namespace tarvctl

#endif
