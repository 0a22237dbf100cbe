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

// Keeps the sets in the order they were created, each with its own item lists, and renders them on
// demand. Every item method first looks its set up by id and uses the result directly, so create
// must have run for that id before items are added or removed.
class listing_model {
public:
	void create(uint32_t id, uint32_t flags)
	{
		// Creating an existing id changes only its flags; its items and its place in the listing
		// stay.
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
		// Appends without looking for duplicates, so filling 5 twice lists it twice.
		t->insert(t->end(), ids.begin(), ids.end());
	}

	void remove(uint32_t id, uint32_t type, const std::vector<uint32_t> &ids)
	{
		std::vector<uint32_t> *t = table(id, type);
		// One value removes all its copies: 5, 7, 5 without 5 leaves 7.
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

	std::string text() const { return tk::listing_text(sets_); }

private:
	using set = tk::set_desc;

	// The pointer goes into sets_, so it holds only until a set is added or erased.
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
		// Also reached when none of the three bits is set.
		return &s->ifaces;
	}

	std::vector<set> sets_;
};

} // namespace tv

#endif
