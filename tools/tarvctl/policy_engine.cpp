// Loads a policy into tarvctl's copy of the set code and evaluates a flow.
#include "policy_engine.hpp"

#include <algorithm>
#include <cstring>

#include "engine_core.h"

namespace tarvctl {
namespace {

// Replays a policy into the set code and asks it for a verdict on one flow. load stops at the
// first operation that fails and returns its text; evaluate_in_core then skips the check but still
// stops the engine.
std::string refused(const char *what, uint32_t id, int ret)
{
	return std::string(what) + " of set " + std::to_string(id) + " failed (" + std::to_string(ret) + ")";
}

// Every set in list order, through the same operations the module serves.
std::optional<std::string> load(const tarv::policy &p)
{
	for (const tarv::policy_set &s : p) {
		if (int ret = engine::create(s.id, s.mode.flags()))
			return refused("create", s.id, ret);
		for (tarv::table t : {tarv::table::apps, tarv::table::groups, tarv::table::ifaces}) {
			const std::vector<uint32_t> &ids = s.ids(t);
			// A request carries at most TARV_MAX_ITEMS ids, so one id more than that makes two
			// calls, the second with a single id. An empty table makes none.
			for (size_t i = 0; i < ids.size(); i += TARV_MAX_ITEMS) {
				const auto n = static_cast<uint16_t>(std::min<size_t>(TARV_MAX_ITEMS, ids.size() - i));
				if (int ret = engine::fill(s.id, tarv::items_type(t), &ids[i], n))
					return refused("fill", s.id, ret);
			}
		}
		for (size_t i = 0; i < s.macs.size(); i += TARV_MAX_MACS) {
			uint8_t macs[TARV_MAX_MACS][6];
			const size_t n = std::min<size_t>(TARV_MAX_MACS, s.macs.size() - i);
			for (size_t k = 0; k < n; k++)
				std::memcpy(macs[k], s.macs[i + k].data(), 6);
			if (int ret = engine::add_macs(s.id, macs, static_cast<uint32_t>(n)))
				return refused("MAC fill", s.id, ret);
		}
	}
	return std::nullopt;
}

} // namespace

std::optional<std::string> evaluate_in_core(const tarv::policy &p, const device_record &dev,
					    uint32_t app, uint32_t group, engine_result &out)
{
	// The log is read for the error here because nothing has been loaded yet and stop is not
	// called on this path.
	if (engine::start() != 0)
		return "the policy engine did not start: " + engine::log();
	std::optional<std::string> err = load(p);
	if (!err) {
		out.blocked = engine::check(dev.id, dev.iface, dev.mac.data(), app, group);
		out.listing = engine::listing();
	}
	// Comes after the listing is taken, since stopping releases the sets, and before the leak
	// check, which expects a count of 0.
	engine::stop();
	if (!err && engine::live_objects() != 0)
		err = "the policy engine leaked " + std::to_string(engine::live_objects()) + " objects";
	return err;
}

} // namespace tarvctl
