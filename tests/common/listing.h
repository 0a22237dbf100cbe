/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The text of /proc/driver/tarv/sets for a description of sets: what the
 * tests expect the module to print, written once.
 */
#ifndef TARV_TESTKIT_LISTING_H
#define TARV_TESTKIT_LISTING_H

#include <cstdint>
#include <string>
#include <vector>

#include "text.h"

namespace tk {

/* One set as the listing shows it; every table in insertion order. */
struct set_desc {
	uint32_t id;
	uint32_t flags;		/* TARV_SET_DENY, TARV_SET_INACTIVE */
	std::vector<uint32_t> apps, groups, ifaces;
	std::vector<mac_addr> macs;
};

/* "Set 3, deny, active\n -> Applications\n    1001\n\n ..." */
std::string listing_text(const set_desc &set);
/* The sets in list order: the whole file. */
std::string listing_text(const std::vector<set_desc> &sets);

} // namespace tk

#endif /* TARV_TESTKIT_LISTING_H */
