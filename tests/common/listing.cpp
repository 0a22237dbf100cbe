// SPDX-License-Identifier: GPL-2.0
#include "listing.h"

namespace tk {

// Builds the expected listing by appending to one string: a header line from the id and flags,
// then four titled blocks, each closed by a blank line; the list overload joins the sets' texts
// with nothing between them.
static void section(std::string &out, const char *title, const std::vector<uint32_t> &values)
{
	out += std::string(" -> ") + title + "\n";
	// An empty table still gets its title and blank line.
	for (uint32_t v : values)
		out += "    " + std::to_string(v) + "\n";
	out += "\n";
}

std::string listing_text(const set_desc &s)
{
	std::string out = "Set " + std::to_string(s.id) + ", " + ((s.flags & TARV_SET_DENY) ? "deny" : "allow") +
			  ", " + ((s.flags & TARV_SET_INACTIVE) ? "inactive" : "active") + "\n";

	section(out, "Applications", s.apps);
	section(out, "Groups", s.groups);
	section(out, "Interfaces", s.ifaces);
	out += " -> MACs\n";
	for (const mac_addr &m : s.macs)
		out += "    " + format_mac(m) + "\n";
	out += "\n";
	return out;
}

std::string listing_text(const std::vector<set_desc> &sets)
{
	std::string out;

	for (const set_desc &s : sets)
		out += listing_text(s);
	return out;
}

} // namespace tk
