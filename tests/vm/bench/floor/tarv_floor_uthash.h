/* SPDX-License-Identifier: GPL-2.0 */
/*
 * uthash as tarv's member tables use it (module/tarv_uthash.h): zeroed
 * non-sleeping allocations, the non-fatal out-of-memory path (which sets
 * fl_oom), 128 initial buckets and a bucket capacity threshold of 5.
 */
#ifndef TARV_FLOOR_UTHASH_H
#define TARV_FLOOR_UTHASH_H

#include <linux/types.h>
#include <linux/slab.h>

extern bool fl_oom;

#define HASH_NO_STDINT 1
#define HASH_NONFATAL_OOM 1
#define uthash_malloc(sz) kzalloc(sz, GFP_ATOMIC)
#define uthash_free(ptr, sz) kfree(ptr)
#define uthash_nonfatal_oom(obj) (fl_oom = true)
#define HASH_KEYCMP(a, b, n) __builtin_memcmp(a, b, n)

/* Third-party code: its macros' own warnings (fallthrough in the hash function) are not ours. */
#pragma GCC system_header

#include TARV_FLOOR_UTHASH

#if !defined(UTHASH_VERSION) || !defined(IF_HASH_NONFATAL_OOM)
#error "uthash with HASH_NONFATAL_OOM support (2.3.0 or later) is required"
#endif

#undef HASH_INITIAL_NUM_BUCKETS
#undef HASH_INITIAL_NUM_BUCKETS_LOG2
#undef HASH_BKT_CAPACITY_THRESH
#define HASH_INITIAL_NUM_BUCKETS 128U
#define HASH_INITIAL_NUM_BUCKETS_LOG2 7U
#define HASH_BKT_CAPACITY_THRESH 5U

#endif
