/* SPDX-License-Identifier: GPL-2.0 */
/*
 * uthash as the member tables use it: non-sleeping zeroed allocations, a
 * non-fatal out-of-memory path that logs, 128 initial buckets and a bucket
 * capacity threshold of 5.
 */
#ifndef TARV_UTHASH_H
#define TARV_UTHASH_H

#include "tarv_platform.h"

void *tarv_uthash_malloc(size_t size);

#define HASH_NONFATAL_OOM 1
#define uthash_malloc(sz) tarv_uthash_malloc(sz)
#define uthash_free(ptr, sz) tarv_pl_kfree(ptr)
#define uthash_nonfatal_oom(obj) tarv_pl_printk("tarv: OOM\n")
/* A builtin, so that a key of known length is compared inline rather than by a call. */
#define HASH_KEYCMP(a, b, n) __builtin_memcmp(a, b, n)

/*
 * uthash is third-party code: its macros' own warnings (fallthrough in the
 * hash function) are not ours to fix, so it is treated as a system header.
 */
#pragma GCC system_header

/* The kernel build names the installed header; user space finds it on the path. */
#ifdef TARV_UTHASH_HEADER
#include TARV_UTHASH_HEADER
#else
#include <uthash.h>
#endif

#if !defined(UTHASH_VERSION) || !defined(IF_HASH_NONFATAL_OOM)
#error "uthash with HASH_NONFATAL_OOM support (2.3.0 or later) is required"
#endif

/*
 * uthash 2.3.0 defines the bucket settings unconditionally, so they are
 * replaced after the header; the macros that use them expand at each use.
 */
#undef HASH_INITIAL_NUM_BUCKETS
#undef HASH_INITIAL_NUM_BUCKETS_LOG2
#undef HASH_BKT_CAPACITY_THRESH
#define HASH_INITIAL_NUM_BUCKETS 128U
#define HASH_INITIAL_NUM_BUCKETS_LOG2 7U
#define HASH_BKT_CAPACITY_THRESH 5U

#endif /* TARV_UTHASH_H */
