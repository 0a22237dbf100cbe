// The verdict comes from the module's own evaluation; the walk here only
// names the set and rule, and must agree with it.
#include "explain.hpp"

#include <algorithm>

namespace tarvctl {
namespace {

template <typename T>
bool listed(const std::vector<T> &table, const T &v)
{
	return std::find(table.begin(), table.end(), v) != table.end();
}

std::string mode_text(const tarv::policy_set &s)
{
	return std::string(s.mode.deny ? "deny" : "allow") + ", " + (s.mode.inactive ? "inactive" : "active");
}

// Why the set applies to the device, or nothing.
std::optional<std::string> applies(const tarv::policy_set &s, const device_record &dev)
{
	if (listed(s.macs, dev.mac))
		return "it lists MAC " + tarv::to_string(dev.mac);
	if (listed(s.ifaces, static_cast<uint32_t>(dev.iface)))
		return "it lists interface " + std::to_string(dev.iface);
	return std::nullopt;
}

set_finding judge(const tarv::policy_set &s, const device_record &dev, uint32_t app, uint32_t group)
{
	set_finding f{s.id, false, {}};
	const std::string g = std::to_string(group), a = std::to_string(app);

	if (s.mode.inactive) {
		f.reason = "inactive";
		return f;
	}
	auto why = applies(s, dev);
	if (!why) {
		f.reason = "does not apply: lists neither MAC " + tarv::to_string(dev.mac) + " nor interface " +
			   std::to_string(dev.iface);
		return f;
	}
	const std::string head = "applies (" + *why + "); ";
	if (s.mode.deny) {
		if (listed(s.groups, group)) {
			f = {s.id, true, head + "denies group " + g};
		} else if (listed(s.apps, app)) {
			f = {s.id, true, head + "denies application " + a};
		} else {
			f.reason = head + "lists neither application " + a + " nor group " + g;
		}
		return f;
	}
	if (app == 0 || group == 0)
		f.reason = head + "an allow list does not judge a flow whose application or group is not yet known";
	else if (listed(s.groups, group))
		f.reason = head + "allows group " + g;
	else if (listed(s.apps, app))
		f.reason = head + "allows application " + a;
	else
		f = {s.id, true, head + "allows neither application " + a + " nor group " + g};
	return f;
}

} // namespace

std::optional<std::string> explain(const tarv::policy &p, const device_record &dev, uint32_t app,
				   uint32_t group, explanation &out)
{
	engine_result core;
	if (auto err = evaluate_in_core(p, dev, app, group, core))
		return err;
	// The copy must hold exactly what was read, or its verdict means nothing.
	if (core.listing != tarv::format_listing(p))
		return std::string("the policy engine holds other sets than the listing");

	explanation e;
	e.blocked = core.blocked;
	e.evaluated = dev.id >= 1 && dev.iface >= 1;
	const std::string flow = "a flow of MAC " + tarv::to_string(dev.mac) + " on interface " +
				 std::to_string(dev.iface) + " with application " + std::to_string(app) +
				 " and group " + std::to_string(group);
	if (!e.evaluated) {
		if (e.blocked)
			return std::string("the policy engine judged a device record it must skip");
		e.text = flow + ": not evaluated: the module evaluates only devices whose id and interface are 1 or more\n";
		out = std::move(e);
		return std::nullopt;
	}

	for (const tarv::policy_set &s : p) {
		e.sets.push_back(judge(s, dev, app, group));
		if (e.sets.back().blocks && !e.by)
			e.by = s.id;
	}
	if (e.by.has_value() != e.blocked)
		return "the policy engine says " + std::string(e.blocked ? "blocked" : "passes") +
		       " but the sets read " + (e.by ? "block" : "pass");

	if (e.blocked) {
		const tarv::policy_set &s = *tarv::find_set(p, *e.by);
		const auto it = std::find_if(e.sets.begin(), e.sets.end(),
					     [&](const set_finding &f) { return f.set_id == *e.by; });
		e.text = flow + ": blocked by set " + std::to_string(s.id) + " (" + mode_text(s) + "): " +
			 it->reason + "\n";
	} else {
		e.text = flow + ": passes: no active set that applies to it blocks it\n";
	}
	for (size_t i = 0; i < p.size(); i++)
		e.text += "  set " + std::to_string(p[i].id) + " (" + mode_text(p[i]) + "): " +
			  e.sets[i].reason + (e.sets[i].blocks ? ": blocks" : "") + "\n";
	out = std::move(e);
	return std::nullopt;
}

} // namespace tarvctl
