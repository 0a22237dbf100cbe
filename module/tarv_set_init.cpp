// SPDX-License-Identifier: GPL-2.0
/*
 * Start and stop of the set subsystem: the member tables' and the index's
 * caches, the listing's /proc entries, and at stop the sets still held.
 */
#include "tarv_index.h"

static void tarv_destroy_caches()
{
	tarv_pl_cache_destroy(tarv_items_cache);
	tarv_items_cache = nullptr;
	tarv_pl_cache_destroy(tarv_macs_cache);
	tarv_macs_cache = nullptr;
	tarv_pl_cache_destroy(tarv_index_keys_cache);
	tarv_index_keys_cache = nullptr;
	tarv_pl_cache_destroy(tarv_index_chunks_cache);
	tarv_index_chunks_cache = nullptr;
}

TARV_INIT int tarv_init_set()
{
	tarv_items_cache = tarv_pl_cache_create("tarv_items", sizeof(tarv_item));
	if (!tarv_items_cache) {
		tarv_pl_printk(TARV_KERN_EMERG "oom: items slab failed\n");
		return -1;
	}
	tarv_macs_cache = tarv_pl_cache_create("tarv_macs", sizeof(tarv_mac));
	if (!tarv_macs_cache) {
		tarv_pl_cache_destroy(tarv_items_cache);
		tarv_items_cache = nullptr;
		tarv_pl_printk(TARV_KERN_EMERG "oom: macs slab failed\n");
		return -1;
	}
	tarv_index_keys_cache = tarv_pl_cache_create("tarv_index_keys", sizeof(tarv_mac_key));
	tarv_index_chunks_cache = tarv_pl_cache_create("tarv_index_chunks", sizeof(tarv_index_chunk));
	if (!tarv_index_keys_cache || !tarv_index_chunks_cache) {
		tarv_destroy_caches();
		tarv_pl_printk(TARV_KERN_EMERG "oom: index slab failed\n");
		return -1;
	}
	if (tarv_proc_init() < 0) {
		tarv_destroy_caches();
		return -1;
	}
	return 0;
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
	tarv_destroy_caches();
}
