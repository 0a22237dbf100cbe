/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Policy sets as the set subsystem's files share them: a set, its member
 * tables and the registry's list, over tarv_core.h.
 *
 * All set state hangs off `sets` and is guarded by `set_lock`, taken with
 * bottom halves disabled: set commands hold the write side for the whole
 * request (tarv_registry.cpp), evaluation (tarv_eval.cpp) and the listing
 * (tarv_listing.cpp) hold the read side.  The device index
 * (tarv_index.h) is derived from the member tables; start and stop are
 * tarv_set_init.cpp's.
 */
#ifndef TARV_SETS_H
#define TARV_SETS_H

#include "tarv_core.h"
#include "tarv_uthash.h"

struct tarv_item {
	uint32_t value;		/* host byte order; the hash key */
	UT_hash_handle hh;
};

struct tarv_mac {
	uint8_t mac[TARV_MAC_LEN];	/* first byte first; the hash key */
	UT_hash_handle hh;
};

struct tarv_set {
	tarv_set_req req;	/* the creating request; flags replaced by updates */
	list_head list;		/* in `sets`, creation order */
	tarv_item *apps;
	tarv_item *groups;
	tarv_item *ifaces;
	tarv_mac *macs;
	uint64_t seq;		/* creation order, for the device index; never reused */
};

/* Every set, in creation order (tarv_registry.cpp). */
extern list_head sets;
/* The member tables' elements: tarv_item and tarv_mac. */
extern kmem_cache *tarv_items_cache;
extern kmem_cache *tarv_macs_cache;

inline tarv_set *tarv_set_of(list_head *node)
{
	return reinterpret_cast<tarv_set *>(reinterpret_cast<unsigned char *>(node) -
					    offsetof(tarv_set, list));
}

/* Walks `sets` in creation order up to the first set fn accepts. */
template <typename Fn>
tarv_set *tarv_find_set(Fn &&fn)
{
	for (list_head *node = sets.next; node != &sets; node = node->next) {
		tarv_set *set = tarv_set_of(node);

		if (fn(set))
			return set;
	}
	return nullptr;
}

inline bool tarv_set_active(const tarv_set *set)
{
	return !(set->req.set_flags & TARV_SET_INACTIVE);
}

/* Returns every element to its cache and the record to the allocator. */
void tarv_set_free(tarv_set *set);

/* /proc/driver/tarv/sets (tarv_listing.cpp). */
TARV_INIT int tarv_proc_init();
TARV_EXIT void tarv_proc_exit();

#endif /* TARV_SETS_H */
