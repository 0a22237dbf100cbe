// SPDX-License-Identifier: GPL-2.0
// explain's report.  Verdict and reasons both come from tarv::evaluate, which
// runs the module's own decision code.
#include "explain.hpp"

namespace tarvctl {
namespace {

// Turns one policy evaluation into the report text. The flow is put into words first, since each
// outcome opens with it; a device that was not evaluated ends the report there. Otherwise the
// verdict comes next, followed by one line per set in policy order, all taken from the same
// evaluation so they cannot disagree.
std::string mode_text(const tarv::policy_set &s)
{
	return std::string(s.mode.deny ? "deny" : "allow") + ", " + (s.mode.inactive ? "inactive" : "active");
}

} // namespace

std::string explain(const tarv::policy &p, const tarv::device_record &dev, uint32_t app, uint32_t group,
		    const tarv::names &n)
{
	const tarv::evaluation e = tarv::evaluate(p, dev, app, group, n);
	// A negative interface skips the name lookup, because the cast to unsigned would turn -1 into
	// 4294967295.
	const std::string iface = dev.iface >= 0 ? n.show(tarv::name_kind::iface, static_cast<uint32_t>(dev.iface))
						 : std::to_string(dev.iface);
	const std::string flow = "a flow of MAC " + n.show(dev.mac) + " on interface " + iface +
				 " with application " + n.show(tarv::name_kind::app, app) + " and group " +
				 n.show(tarv::name_kind::group, group);
	if (!e.evaluated)
		return flow + ": not evaluated: the module evaluates only devices whose id and interface are 1 or more\n";

	std::string text;
	// The index in e.by is used for both p and e.sets, so the two must stay in the same order.
	if (e.by) {
		const size_t i = *e.by;
		text = flow + ": blocked by set " + std::to_string(p[i].id) + " (" + mode_text(p[i]) + "): " +
		       e.sets[i].reason + "\n";
	} else {
		text = flow + ": passes: no active set that applies to it blocks it\n";
	}
	for (size_t i = 0; i < p.size(); i++)
		text += "  set " + std::to_string(p[i].id) + " (" + mode_text(p[i]) + "): " + e.sets[i].reason +
			(e.sets[i].blocks ? ": blocks" : "") + "\n";
	return text;
}

} // namespace tarvctl
