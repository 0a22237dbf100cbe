/* SPDX-License-Identifier: GPL-2.0 */
/*
 * A lean user-space kernel for benchmarking the tarv core.
 *
 * The test kernel in sim/ checks every call the core makes (it snapshots
 * all labels whenever set_lock is taken, logs every allocation, looks
 * objects up in maps); that is what the unit tests need and what a
 * benchmark must not measure.  This one implements tarv_platform.h with
 * costs shaped like the kernel's fast paths:
 *  - slab caches are per-cache free lists of fixed-size objects carved from
 *    page-sized chunks; kzalloc is calloc;
 *  - set_lock is a reader-writer lock with one atomic add per read side
 *    (the queued rwlock's fast path) inside a bottom-half counter;
 *  - seq_file keeps the kernel's buffer handling: seq_printf formats in
 *    place and marks overflow, a read starts with one page and doubles the
 *    buffer and runs the show routine again until the text fits;
 *  - the formatter is a small vsnprintf with the conversions the core uses
 *    (%u, %d, %s, %c, %pM).
 * Memory accounting (kernel size classes) can be switched on for the
 * figures of memory per member.
 */
#ifndef TARV_BENCH_PLATFORM_H
#define TARV_BENCH_PLATFORM_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "tarv_platform.h"

struct nf_conn {
	kova_label label;
	vrel_entry vrel;
	bool has_label;
	bool has_vrel;
	uint8_t ct_changed;
};

namespace bench {

/* Loads the core (tarv_marking_init); aborts on failure. */
void core_start();
void core_stop();

/* The kernel's vsnprintf for the conversions above; returns the length the text needs. */
int kvsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int ksnprintf(char *buf, size_t size, const char *fmt, ...) TARV_PL_PRINTF(3, 4);

/* A slab cache as the baselines use it, the same allocator the core gets. */
kmem_cache *cache_create(const char *name, size_t size);
void *cache_alloc(kmem_cache *cache);
void cache_free(kmem_cache *cache, void *obj);

/* One open of /proc/driver/tarv/sets. */
struct listing {
	file *f;
	char *buf;		/* the seq_file buffer */
	size_t size;		/* its size */
	size_t count;		/* bytes of text in it */
	unsigned shows;		/* show routine runs of the last build */
};
listing *listing_open();
/* seq_read's first fill: from a buffer of first_size bytes, doubling until the text fits. */
void listing_build(listing *l, size_t first_size);
void listing_close(listing *l);

/* Memory accounting in kernel terms: kmalloc size classes, slab object sizes. */
void accounting(bool on);
size_t kmalloc_bytes();		/* live bytes from kzalloc, rounded to kmalloc's classes */
size_t slab_bytes();		/* live objects times their object size */
size_t seq_bytes();		/* the seq_file buffer of the last listing build */

} // namespace bench

#endif /* TARV_BENCH_PLATFORM_H */
