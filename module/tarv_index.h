/* SPDX-License-Identifier: GPL-2.0 */
#ifndef TARV_INDEX_H
#define TARV_INDEX_H

#include "tarv_sets.h"

/*
 * The device index: which sets list a MAC address, which an interface id.
 * The member tables stay the truth; the index is derived from their MAC and
 * interface tables and lets evaluation visit only the sets that apply to a
 * flow's device.  One key record per distinct key over all sets, in a uthash
 * table of its own (configured as the member tables); under it the sets that
 * have at least one element with that key, each once.
 *
 * A key's sets are an array of set pointers: the active sets first, in
 * creation order, which is all evaluation reads, then the inactive ones,
 * also in creation order.  A flag change moves a set between the two parts
 * within the array and never allocates.  The array is read from contiguous
 * memory: its first tarv_index_key_sets entries are in the key record, next
 * to the key, and the rest in chunks of tarv_index_chunk_sets (64 bytes on
 * MIPS32, two of a router's cache lines; 128 on x86_64) chained from it.  A
 * walk so takes one dependent load per chunk, not one per set, and walks
 * each block of entries as a plain array.  The step from one block to the
 * next costs 15-20 instructions, which a larger chunk spreads over more
 * sets and a smaller one wastes less of its last chunk on.  The chunks are
 * exactly as many as the entries need (the last one partly used): an add
 * at a chunk's boundary allocates one, a removal that empties the last one
 * frees it, so what a key costs follows from its number of sets alone.
 *
 * An entry stands for every element of its key in its set: removal takes
 * all equal elements at once (and the entry with them), and an add of a key
 * the set already lists allocates nothing.
 *
 * Everything here is changed under the write side of set_lock and read
 * under its read side, like the tables.
 */
constexpr uint32_t tarv_index_key_sets = 3;
constexpr uint32_t tarv_index_chunk_sets = 15;

struct tarv_index_chunk {
	tarv_index_chunk *next;
	tarv_set *sets[tarv_index_chunk_sets];
};

/* A key's sets: entries [0, active) are the active ones, [active, count) the inactive. */
struct tarv_index_sets {
	uint32_t count;
	uint32_t active;
	tarv_set *first[tarv_index_key_sets];
	tarv_index_chunk *more;		/* entries from tarv_index_key_sets on */
};

/*
 * The fields a lookup reads, in the order it reads them, are adjacent: the
 * tail of the handle (chain link, key pointer, length, hash), the key, the
 * active count and the first entries.  On MIPS32 the record is 64 bytes,
 * the last 32 of them the key and its sets.
 */
template <unsigned int Len>
struct tarv_index_key {
	UT_hash_handle hh;
	uint8_t key[Len];		/* as the member tables hash it */
	tarv_index_sets sets;
};

using tarv_mac_key = tarv_index_key<TARV_MAC_LEN>;
using tarv_iface_key = tarv_index_key<sizeof(uint32_t)>;

/* The index itself: one table per key kind (tarv_index.cpp). */
extern tarv_mac_key *mac_index;
extern tarv_iface_key *iface_index;
/*
 * The index's records come from caches of their own: small kmalloc objects
 * would cost ARCH_DMA_MINALIGN each, 128 bytes on a router's MIPS32 without
 * coherent DMA.  Interface keys use the MAC keys' records.
 */
extern kmem_cache *tarv_index_keys_cache;
extern kmem_cache *tarv_index_chunks_cache;
static_assert(sizeof(tarv_iface_key) <= sizeof(tarv_mac_key), "an interface key fits a key record");

/*
 * Files set under key.  Caller holds set_lock for writing.  Allocates at
 * most one record, only when the set does not list the key yet: a chunk
 * (tarv_index_chunks, GFP_ATOMIC) when other sets list the key and fill its
 * record and chunks; for a key no set lists the key record (tarv_index_keys,
 * GFP_ATOMIC), which holds the set, and, as uthash adds it to the index, the
 * index's table and bucket array when it has none (two kzallocs,
 * GFP_ATOMIC) or a doubled bucket array when a chain grows too long.  A
 * failure leaves the index as it was, logs "tarv: OOM\n" as the member
 * tables' own out-of-memory path does, and returns -ENOMEM.
 */
template <unsigned int Len>
int tarv_index_add(tarv_index_key<Len> *&index, tarv_set *set, const void *key);
/* Takes set out from under key, if it is there.  Caller holds set_lock for writing; frees only. */
template <unsigned int Len>
void tarv_index_remove(tarv_index_key<Len> *&index, const tarv_set *set, const void *key);
/* After a flag change: set's entries follow its activity.  Caller holds set_lock for writing. */
void tarv_index_refile_set(tarv_set *set);
/* Before set is unlinked: none of its entries stays.  Caller holds set_lock for writing. */
void tarv_index_remove_set(tarv_set *set);

#endif /* TARV_INDEX_H */
