// SPDX-License-Identifier: MIT
// The module's decision (tarv_policy.h) over sets held as vectors, with a
// sink that words each rule as it is taken.
#include "libtarv/evaluation.hpp"

#include <algorithm>

#include "libtarv/names.hpp"
#include "tarv_policy.h"

namespace tarv {
namespace {

template <typename T>
bool contains(const std::vector<T> &v, const T &x)
{
	return std::find(v.begin(), v.end(), x) != v.end();
}

// The flow's keys against a policy_set: the Flow of tarv_policy.h.
struct listed_flow {
	// Held by reference: the record passed to evaluate must outlive this object.
	const device_record &dev;
	uint32_t app, group;

	uint32_t flags(const policy_set &s) const { return s.mode.flags(); }
	bool known() const { return tarv_flow_known(app, group); }

	template <tarv_table T>
	bool has(const policy_set &s) const
	{
		// MACs need their own branch because they are not uint32_t values and table_of has no case
		// for them: table_of<macs> would name the interfaces.
		if constexpr (T == tarv_table::macs)
			return !s.macs.empty();
		else
			return !s.ids(table_of<T>()).empty();
	}

	template <tarv_table T>
	bool listed(const policy_set &s) const
	{
		if constexpr (T == tarv_table::macs)
			return contains(s.macs, dev.mac);
		else if constexpr (T == tarv_table::ifaces)
			return contains(s.ifaces, static_cast<uint32_t>(dev.iface));	// the same 4 bytes
		else if constexpr (T == tarv_table::groups)
			return contains(s.groups, group);
		else
			return contains(s.apps, app);
	}

	template <tarv_table T>
	static constexpr table table_of()
	{
		return T == tarv_table::apps ? table::apps : T == tarv_table::groups ? table::groups : table::ifaces;
	}
};

// Words the rules of one set as tarv_set_blocks takes them.
class reason_writer {
public:
	reason_writer(const listed_flow &f, set_finding &out, const names *n) : f_(f), out_(out), names_(n) {}

	void note(const policy_set &, tarv_reason r)
	{
		const std::string a = show(name_kind::app, f_.app), g = show(name_kind::group, f_.group);
		const std::string mac = names_ ? names_->show(f_.dev.mac) : to_string(f_.dev.mac);
		const std::string iface = show(name_kind::iface, static_cast<uint32_t>(f_.dev.iface));

		switch (r) {
		case tarv_reason::inactive:
			out_.reason = "inactive";
			break;
		case tarv_reason::applies_neither:
			out_.reason = "does not apply: lists neither MAC " + mac + " nor interface " + iface;
			break;
		case tarv_reason::applies_mac:
			out_.reason = "applies (it lists MAC " + mac + "); ";
			break;
		case tarv_reason::applies_iface:
			out_.reason = "applies (it lists interface " + iface + "); ";
			break;
		case tarv_reason::deny_group:
			out_.reason += "denies group " + g;
			break;
		case tarv_reason::deny_app:
			out_.reason += "denies application " + a;
			break;
		case tarv_reason::deny_neither:
			out_.reason += "lists neither application " + a + " nor group " + g;
			break;
		case tarv_reason::allow_unknown:
			out_.reason += "an allow list does not judge a flow whose application or group is not yet known";
			break;
		case tarv_reason::allow_group:
			out_.reason += "allows group " + g;
			break;
		case tarv_reason::allow_app:
			out_.reason += "allows application " + a;
			break;
		case tarv_reason::allow_neither:
			out_.reason += "allows neither application " + a + " nor group " + g;
			break;
		}
	}

private:
	// The interface as the module reads it, signed, where no name is known.
	std::string show(name_kind k, uint32_t v) const
	{
		const std::string *name = names_ ? names_->name_of(k, v) : nullptr;
		if (name)
			return *name;
		return k == name_kind::iface ? std::to_string(f_.dev.iface) : std::to_string(v);
	}

	const listed_flow &f_;
	set_finding &out_;
	const names *names_;
};

evaluation evaluate_with(const policy &p, const device_record &dev, uint32_t app, uint32_t group, const names *n)
{
	evaluation e;
	listed_flow flow{dev, app, group};

	e.evaluated = tarv_device_evaluated(dev.id, dev.iface);
	if (!e.evaluated)
		return e;
	if (const policy_set *s = tarv_first_blocking(p, flow)) {
		e.blocked = true;
		e.by = static_cast<size_t>(s - p.data());
	}
	// The walk ends at the first block; every set is worded, the later ones too.
	for (const policy_set &s : p) {
		set_finding f{s.id, false, {}};
		reason_writer w(flow, f, n);
		f.blocks = tarv_set_blocks(s, flow, w);
		e.sets.push_back(std::move(f));
	}
	return e;
}

} // namespace

evaluation evaluate(const policy &p, const device_record &dev, uint32_t app, uint32_t group)
{
	return evaluate_with(p, dev, app, group, nullptr);
}

evaluation evaluate(const policy &p, const device_record &dev, uint32_t app, uint32_t group, const names &n)
{
	return evaluate_with(p, dev, app, group, &n);
}

std::optional<size_t> blocking_set(const policy &p, const device_record &dev, uint32_t app, uint32_t group)
{
	if (!tarv_device_evaluated(dev.id, dev.iface))
		return std::nullopt;
	listed_flow flow{dev, app, group};
	if (const policy_set *s = tarv_first_blocking(p, flow))
		return static_cast<size_t>(s - p.data());
	return std::nullopt;
}

} // namespace tarv
