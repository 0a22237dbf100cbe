// tarvctl's copy of the module's set code: the running policy loaded into it
// through the module's own set operations, and evaluated by tarv_set_check.
#ifndef TARVCTL_POLICY_ENGINE_HPP
#define TARVCTL_POLICY_ENGINE_HPP

#include <cstdint>
#include <optional>
#include <string>

#include "libtarv/policy.hpp"

namespace tarvctl {

// The flow's device record, as the platform keeps it.
struct device_record {
	int32_t id = 1;
	int32_t iface = 0;
	tarv::mac_address mac{};
};

struct engine_result {
	bool blocked = false;
	std::string listing;	// the copy's own listing of what was loaded
};

// Loads p into a fresh copy of the set code, then evaluates a stand-in flow
// with that device record and label.  Returns why it could not, or nothing.
std::optional<std::string> evaluate_in_core(const tarv::policy &p, const device_record &dev,
					    uint32_t app, uint32_t group, engine_result &out);

} // namespace tarvctl

#endif
