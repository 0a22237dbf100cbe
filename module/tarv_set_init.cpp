// SPDX-License-Identifier: GPL-2.0
/*
 * Start and stop of the set subsystem: the member tables' and the index's
 * caches, the listing's /proc entries, and at stop the sets still held.
 */
#include "tarv_index.h"

/* The platform takes a null cache, as kmem_cache_destroy does. */
static void tarv_destroy_cache(kmem_cache *&cache)
{
	tarv_pl_cache_destroy(cache);
	cache = nullptr;
}

/* Each failure undoes what the steps before it made, last made first. */
TARV_INIT int tarv_init_set()
{
	tarv_items_cache = tarv_pl_cache_create("tarv_items", sizeof(tarv_item));
	if (!tarv_items_cache) {
		tarv_pl_printk(TARV_KERN_EMERG "oom: items slab failed\n");
		return -1;
	}
	tarv_macs_cache = tarv_pl_cache_create("tarv_macs", sizeof(tarv_mac));
	if (!tarv_macs_cache) {
		tarv_pl_printk(TARV_KERN_EMERG "oom: macs slab failed\n");
		goto undo_items;
	}
	tarv_index_keys_cache = tarv_pl_cache_create("tarv_index_keys", sizeof(tarv_mac_key));
	if (!tarv_index_keys_cache)
		goto index_failed;
	tarv_index_chunks_cache = tarv_pl_cache_create("tarv_index_chunks", sizeof(tarv_index_chunk));
	if (!tarv_index_chunks_cache)
		goto index_failed;
	/* It says itself what failed. */
	if (tarv_proc_init() < 0)
		goto undo_index;
	return 0;

index_failed:
	tarv_pl_printk(TARV_KERN_EMERG "oom: index slab failed\n");
undo_index:
	tarv_destroy_cache(tarv_index_chunks_cache);
	tarv_destroy_cache(tarv_index_keys_cache);
	tarv_destroy_cache(tarv_macs_cache);
undo_items:
	tarv_destroy_cache(tarv_items_cache);
	return -1;
}

TARV_EXIT void tarv_exit_set()
{
	tarv_proc_exit();

	/*
	 * Sets still held at stop go back element by element before their
	 * caches are destroyed; no request can run any more.
	 */
	while (!list_empty(&sets)) {
		tarv_set *set = tarv_set_of(sets.next);

		{
			tarv_write_guard guard(&set_lock);

			tarv_index_remove_set(set);
			list_del(&set->list);
		}
		tarv_set_free(set);
	}
	tarv_destroy_cache(tarv_index_chunks_cache);
	tarv_destroy_cache(tarv_index_keys_cache);
	tarv_destroy_cache(tarv_macs_cache);
	tarv_destroy_cache(tarv_items_cache);
}
