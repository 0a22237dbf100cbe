// SPDX-License-Identifier: MIT
// The flow listing's entries held against the running sets with the
// module's own decision (tarv::blocking_set and tarv::evaluate).
#include "libtarv/inspect.hpp"

#include <cstdio>
#include <cstring>

#include "tarv_policy.h"

namespace tarv {
namespace {

// Takes only the bytes from a; the family comes from fam, where 10 gives inet6 and every other
// value inet. Callers must rule out other families first, as flow_words does.
ip_address address(uint8_t fam, const ip_address &a)
{
	ip_address out = a;
	out.fam = fam == 10 ? family::inet6 : family::inet;
	return out;
}

// Compares the first len bytes and not the family, which is_flow checks beforehand. With len 4,
// whatever follows an IPv4 address in the array has no effect.
bool same(const ip_address &a, const ip_address &b, size_t len)
{
	return std::memcmp(a.bytes.data(), b.bytes.data(), len) == 0;
}

std::string mode_text(const policy_set &s)
{
	return std::string(s.mode.deny ? "deny" : "allow") + ", " + (s.mode.inactive ? "inactive" : "active");
}

std::string flags_words(const flow_entry &e)
{
	const std::string f = flags_text(e);
	return f == "-" ? "no flags" : f;
}

} // namespace

// The copy length is the record's MAC size, so the flow's MAC array must hold at least that many
// bytes.
device_record record_of(const flow_device &d)
{
	device_record r;
	r.id = d.id;
	r.iface = d.iface;
	std::memcpy(r.mac.data(), d.mac.data(), r.mac.size());
	return r;
}

// Returns early for a flow without a device, or with one the module does not evaluate. Fields not
// reached keep flow_judgement's defaults, and by stays empty.
flow_judgement judge(const policy &running, const flow_entry &e)
{
	flow_judgement j;
	if (!e.device)
		return j;
	const device_record dev = record_of(*e.device);
	j.evaluated = tarv_device_evaluated(dev.id, dev.iface);
	if (!j.evaluated)
		return j;
	j.by = blocking_set(running, dev, e.app, e.group);
	// Only whether some set blocks is compared, not which one. The test is has_value(), so a block
	// by the set at index 0 counts as well.
	j.agrees = j.by.has_value() == e.blocked();
	return j;
}

// Criteria that are not set let everything through; those that are set must all hold. The
// judgement must come from the same running policy, because its by is an index into it.
bool flow_filter::matches(const flow_entry &e, const flow_judgement &j, const policy &running) const
{
	if (blocked && !e.blocked())
		return false;
	if (app && e.app != *app)
		return false;
	if (group && e.group != *group)
		return false;
	// Has to stay ahead of the next two tests, which dereference e.device.
	if ((mac || iface) && !e.device)
		return false;
	if (mac && std::memcmp(e.device->mac.data(), mac->data(), mac->size()) != 0)
		return false;
	if (iface && e.device->iface != *iface)
		return false;
	// The filter holds a set's id while j.by holds an index, hence the lookup. A flow that no set
	// blocks fails this criterion.
	if (set && (!j.by || running[*j.by].id != *set))
		return false;
	return true;
}

// Each flow is counted once in the total and once in every breakdown, with no_device and no_set
// taking those without a key. Devices are keyed by MAC alone, so one MAC seen on two interfaces
// shares a count.
void flow_summary::add(const flow_entry &e, const flow_judgement &j, const policy &running)
{
	auto count = [&](flow_count &c) {
		c.flows++;
		c.blocked += e.blocked() ? 1 : 0;
	};
	count(all);
	disagree += j.agrees ? 0 : 1;
	count(apps[e.app]);
	count(groups[e.group]);
	if (e.device) {
		mac_address m;
		std::memcpy(m.data(), e.device->mac.data(), m.size());
		count(devices[m]);
	} else {
		count(no_device);
	}
	// Both arms are lvalues, so count changes the map's entry or no_set itself. The key is the
	// set's id, not its index.
	count(j.by ? sets[running[*j.by].id] : no_set);
}

// A flow matches in either direction: A port 1000 to B port 80 also finds the entry B port 80 to A
// port 1000. Ports are ignored for protocols that address_only names.
bool is_flow(const flow_entry &e, const flow &f)
{
	const size_t len = f.src.fam == family::inet ? 4 : 16;
	const bool by_addresses = address_only(f.protocol);
	// Families must be equal before addresses are compared, since len was derived from f alone.
	if (e.family != static_cast<uint8_t>(f.src.fam) || e.protocol != f.protocol)
		return false;
	const bool forward = same(e.src, f.src, len) && same(e.dst, f.dst, len) &&
			     (by_addresses || (e.src_port == f.src_port && e.dst_port == f.dst_port));
	const bool backward = same(e.src, f.dst, len) && same(e.dst, f.src, len) &&
			      (by_addresses || (e.src_port == f.dst_port && e.dst_port == f.src_port));
	return forward || backward;
}

// Returns indexes into entries in listing order; there may be several, or none.
std::vector<size_t> find_flow(const std::vector<flow_entry> &entries, const flow &f)
{
	std::vector<size_t> out;
	for (size_t i = 0; i < entries.size(); i++)
		if (is_flow(entries[i], f))
			out.push_back(i);
	return out;
}

// Without a device, eval keeps its default, and format_explanation returns before reading it. Each
// result holds a copy of its entry.
std::vector<flow_explanation> explain_flow(const policy &running, const std::vector<flow_entry> &entries,
					   const flow &f, const names &n)
{
	std::vector<flow_explanation> out;
	for (size_t i : find_flow(entries, f)) {
		flow_explanation x;
		x.entry = entries[i];
		x.judgement = judge(running, x.entry);
		if (x.entry.device)
			x.eval = evaluate(running, record_of(*x.entry.device), x.entry.app, x.entry.group, n);
		out.push_back(std::move(x));
	}
	return out;
}

std::string flow_words(const flow_entry &e)
{
	if (e.family != 2 && e.family != 10) {
		// An entry of another family: no addresses, its protocol alone.
		const std::string words = to_string(flow{e.protocol, {}, {}, 0, 0});
		// Keeps the protocol, which is the text up to the first space, and puts a dash for each
		// address.
		return words.substr(0, words.find(' ')) + " - -";
	}
	flow f;
	f.protocol = e.protocol;
	f.src = address(e.family, e.src);
	f.dst = address(e.family, e.dst);
	if (!address_only(e.protocol)) {
		f.src_port = e.src_port;
		f.dst_port = e.dst_port;
	}
	return to_string(f);
}

// Needs the policy that explain_flow was given: both v.by and the positions in v.sets are indexes
// into running.
std::string format_explanation(const flow_explanation &x, const policy &running, const names &n)
{
	const flow_entry &e = x.entry;
	std::string text = flow_words(e) + ": application " + n.show(name_kind::app, e.app) + ", group " +
			   n.show(name_kind::group, e.group) + ", " + flags_words(e) + "; ";
	if (!e.device)
		return text + "no device record\n  not evaluated: the module evaluates only flows with a device record; "
			      "its blocked flag stays " + (e.blocked() ? "set" : "clear") + "\n";
	const flow_device &d = *e.device;
	mac_address mac;
	std::memcpy(mac.data(), d.mac.data(), mac.size());
	// A negative interface is printed as it is, because the cast would turn -1 into 4294967295 and
	// look that up. The MAC is added in brackets only when a host name took its place.
	text += "device " + std::to_string(d.id) + ", interface " +
		(d.iface >= 0 ? n.show(name_kind::iface, static_cast<uint32_t>(d.iface)) : std::to_string(d.iface)) +
		", MAC " + n.show(mac) + (n.host_of(mac) ? " (" + to_string(mac) + ")" : "") + "\n";
	if (!x.judgement.evaluated)
		return text + "  not evaluated: the module evaluates only devices whose id and interface are 1 or more; "
			      "its blocked flag stays " + (e.blocked() ? "set" : "clear") + "\n";

	const evaluation &v = x.eval;
	if (v.by) {
		const size_t i = *v.by;
		text += "  blocked by set " + std::to_string(running[i].id) + " (" + mode_text(running[i]) + "): " +
			v.sets[i].reason + "\n";
	} else {
		text += "  passes: no active set that applies to it blocks it\n";
	}
	for (size_t i = 0; i < running.size(); i++)
		text += "    set " + std::to_string(running[i].id) + " (" + mode_text(running[i]) + "): " +
			v.sets[i].reason + (v.sets[i].blocks ? ": blocks" : "") + "\n";
	if (x.judgement.agrees)
		return text + "  its blocked flag is " + (e.blocked() ? "set" : "clear") + ", as the running sets decide\n";
	return text + "  its blocked flag is " + (e.blocked() ? "set" : "clear") + ", but the running sets " +
	       (v.by ? "block" : "pass") + " it: the sets changed since the flow was last evaluated (a set command "
					   "with --no-reeval); `tarvctl reeval` evaluates every flow again\n";
}

} // namespace tarv
