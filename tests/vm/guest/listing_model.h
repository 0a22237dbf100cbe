// SPDX-License-Identifier: GPL-2.0
/*
 * What /proc/driver/tarv/sets must read after a sequence of set commands:
 * the tests apply every accepted command here too and compare the text.
 */
#ifndef TARV_GUEST_LISTING_MODEL_H
#define TARV_GUEST_LISTING_MODEL_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tvlib.h"

namespace tv {

class listing_model {
public:
	void create(uint32_t id, uint32_t flags)
	{
		if (set *s = find(id)) {
			s->flags = flags;
			return;
		}
		sets_.push_back(set{ id, flags, {}, {}, {}, {} });
	}

	void erase(uint32_t id)
	{
		sets_.erase(std::remove_if(sets_.begin(), sets_.end(),
					   [id](const set &s) { return s.id == id; }),
			    sets_.end());
	}

	void fill(uint32_t id, uint32_t type, const std::vector<uint32_t> &ids)
	{
		std::vector<uint32_t> *t = table(id, type);
		t->insert(t->end(), ids.begin(), ids.end());
	}

	void remove(uint32_t id, uint32_t type, const std::vector<uint32_t> &ids)
	{
		std::vector<uint32_t> *t = table(id, type);
		for (uint32_t v : ids)
			t->erase(std::remove(t->begin(), t->end(), v), t->end());
	}

	void add_macs(uint32_t id, const std::vector<mac_addr> &macs)
	{
		std::vector<mac_addr> &t = find(id)->macs;
		t.insert(t.end(), macs.begin(), macs.end());
	}

	void remove_macs(uint32_t id, const std::vector<mac_addr> &macs)
	{
		std::vector<mac_addr> &t = find(id)->macs;
		for (const mac_addr &m : macs)
			t.erase(std::remove(t.begin(), t.end(), m), t.end());
	}

	void clear() { sets_.clear(); }
	std::vector<uint32_t> ids() const
	{
		std::vector<uint32_t> out;
		for (const set &s : sets_)
			out.push_back(s.id);
		return out;
	}

	std::string text() const
	{
		std::string out;
		for (const set &s : sets_) {
			out += "Set " + std::to_string(s.id) + ", " +
			       ((s.flags & TARV_SET_DENY) ? "deny" : "allow") + ", " +
			       ((s.flags & TARV_SET_INACTIVE) ? "inactive" : "active") + "\n";
			section(out, "Applications", s.apps);
			section(out, "Groups", s.groups);
			section(out, "Interfaces", s.ifaces);
			out += " -> MACs\n";
			for (const mac_addr &m : s.macs)
				out += "    " + format_mac(m) + "\n";
			out += "\n";
		}
		return out;
	}

private:
	struct set {
		uint32_t id;
		uint32_t flags;
		std::vector<uint32_t> apps, groups, ifaces;
		std::vector<mac_addr> macs;
	};

	static void section(std::string &out, const char *title, const std::vector<uint32_t> &v)
	{
		out += std::string(" -> ") + title + "\n";
		for (uint32_t x : v)
			out += "    " + std::to_string(x) + "\n";
		out += "\n";
	}

	set *find(uint32_t id)
	{
		for (set &s : sets_)
			if (s.id == id)
				return &s;
		return nullptr;
	}

	/* The first of the bits 2, 4, 8 that is set names the table. */
	std::vector<uint32_t> *table(uint32_t id, uint32_t type)
	{
		set *s = find(id);
		if (type & TARV_ITEMS_APPS)
			return &s->apps;
		if (type & TARV_ITEMS_GROUPS)
			return &s->groups;
		return &s->ifaces;
	}

	std::vector<set> sets_;
};

} // namespace tv

#endif
