// SPDX-License-Identifier: GPL-2.0
/*
 * Policy sets: the registry, the member tables, policy evaluation of a flow
 * and the /proc listing.
 *
 * All set state hangs off `sets` and is guarded by `set_lock`, taken with
 * bottom halves disabled: set commands hold the write side for the whole
 * request, evaluation and the listing hold the read side.
 */
#include "tarv_core.h"
#include "tarv_policy.h"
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

static list_head sets = { &sets, &sets };
static tarv_mac_key *mac_index;
static tarv_iface_key *iface_index;
static uint64_t set_seq;
static proc_dir_entry *proc_root;
kmem_cache *tarv_items_cache;
kmem_cache *tarv_macs_cache;
/*
 * The index's records come from caches of their own: small kmalloc objects
 * would cost ARCH_DMA_MINALIGN each, 128 bytes on a router's MIPS32 without
 * coherent DMA.  Interface keys use the MAC keys' records.
 */
static kmem_cache *tarv_index_keys_cache;
static kmem_cache *tarv_index_chunks_cache;
static_assert(sizeof(tarv_iface_key) <= sizeof(tarv_mac_key), "an interface key fits a key record");

static const char tarv_proc_dir[] = "driver/tarv";
static const char tarv_proc_sets[] = "sets";

namespace {

tarv_set *tarv_set_of(list_head *node)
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

/* Caller holds set_lock. */
tarv_set *tarv_set_lookup(uint32_t set_id)
{
	tarv_pl_assert_write_held(&set_lock);
	return tarv_find_set([set_id](const tarv_set *set) { return set->req.set_id == set_id; });
}

/* The first selector bit that is set chooses the table; none is invalid. */
tarv_item **tarv_items_table(tarv_set *set, uint32_t type)
{
	if (type & TARV_ITEMS_APPS)
		return &set->apps;
	if (type & TARV_ITEMS_GROUPS)
		return &set->groups;
	if (type & TARV_ITEMS_IFACES)
		return &set->ifaces;
	return nullptr;
}

/* Returns every element of the table to its cache; the table goes with the last. */
template <typename T>
void tarv_table_free(T *&head, kmem_cache *cache)
{
	T *el, *tmp;

	HASH_ITER(hh, head, el, tmp) {
		HASH_DEL(head, el);
		tarv_pl_cache_free(cache, el);
	}
}

/*
 * Duplicates are allowed, so every element whose key equals key goes.  Equal
 * keys hash alike and share a bucket, so the key is hashed once, each lookup
 * walks one chain, not the table, and the other elements keep their order.
 */
template <typename T>
void tarv_table_remove_key(T *&head, kmem_cache *cache, const void *key, unsigned int len)
{
	unsigned int hashv;
	T *el;

	HASH_VALUE(key, len, hashv);
	for (;;) {
		HASH_FIND_BYHASHVALUE(hh, head, key, len, hashv, el);
		if (!el)
			return;
		HASH_DEL(head, el);
		tarv_pl_cache_free(cache, el);
	}
}

bool tarv_set_active(const tarv_set *set)
{
	return !(set->req.set_flags & TARV_SET_INACTIVE);
}

/* The chunks a key of n sets has: none while the key record holds them all. */
constexpr uint32_t tarv_index_chunks(uint32_t n)
{
	return n <= tarv_index_key_sets ? 0 : (n - tarv_index_key_sets + tarv_index_chunk_sets - 1) / tarv_index_chunk_sets;
}

/*
 * A position in a key's array, moved forward only: the write side shifts
 * entries with it, so that the chunks are followed once per pass and not
 * searched again per entry.  Built at a position the array has room for.
 */
class tarv_slot_cursor {
public:
	tarv_slot_cursor(tarv_index_sets &s, uint32_t pos)
	{
		if (pos < tarv_index_key_sets) {
			slot_ = s.first + pos;
			end_ = s.first + tarv_index_key_sets;
			next_ = s.more;
			return;
		}
		tarv_index_chunk *chunk = s.more;

		for (pos -= tarv_index_key_sets; pos >= tarv_index_chunk_sets; pos -= tarv_index_chunk_sets)
			chunk = chunk->next;
		slot_ = chunk->sets + pos;
		end_ = chunk->sets + tarv_index_chunk_sets;
		next_ = chunk->next;
	}

	tarv_set *&operator*() const { return *slot_; }

	/* Past the last chunk the cursor stays at its end, which is never read. */
	tarv_slot_cursor &operator++()
	{
		if (++slot_ == end_ && next_) {
			slot_ = next_->sets;
			end_ = slot_ + tarv_index_chunk_sets;
			next_ = next_->next;
		}
		return *this;
	}

private:
	tarv_set **slot_;
	tarv_set **end_;		/* of slot_'s block */
	tarv_index_chunk *next_;	/* the chunk after that block */
};

/* Where set is in the array, or s.count when it is not there. */
uint32_t tarv_sets_find(tarv_index_sets &s, const tarv_set *set)
{
	uint32_t pos = 0;

	if (s.count)
		for (tarv_slot_cursor c(s, 0); pos < s.count && *c != set; ++c)
			pos++;
	return pos;
}

/* Where set goes in creation order, among the active sets or the inactive ones. */
uint32_t tarv_sets_place(tarv_index_sets &s, const tarv_set *set, bool active)
{
	uint32_t pos = active ? 0 : s.active;
	const uint32_t end = active ? s.active : s.count;

	if (pos < end)
		for (tarv_slot_cursor c(s, pos); pos < end && (*c)->seq < set->seq; ++c)
			pos++;
	return pos;
}

/* Inserts set at pos, the later entries one on.  The array has room for one more. */
void tarv_sets_put(tarv_index_sets &s, uint32_t pos, tarv_set *set)
{
	tarv_slot_cursor c(s, pos);

	for (; pos < s.count; pos++, ++c) {
		tarv_set *const moved = *c;

		*c = set;
		set = moved;
	}
	*c = set;
	s.count++;
}

/* Takes out the entry at pos, the later entries one back; the active count is the caller's. */
void tarv_sets_take(tarv_index_sets &s, uint32_t pos)
{
	tarv_slot_cursor to(s, pos);
	tarv_slot_cursor from = to;

	for (++from, pos++; pos < s.count; pos++) {
		*to = *from;
		to = from;
		++from;
	}
	s.count--;
}

/* The link at the end of the chunk chain, where a new chunk goes. */
tarv_index_chunk **tarv_chunk_tail(tarv_index_sets &s)
{
	tarv_index_chunk **link = &s.more;

	while (*link)
		link = &(*link)->next;
	return link;
}

/* After an entry left: the last chunk goes when the entries no longer reach it. */
void tarv_sets_trim(tarv_index_sets &s)
{
	tarv_index_chunk **link = &s.more;

	if (tarv_index_chunks(s.count) == tarv_index_chunks(s.count + 1))
		return;
	while ((*link)->next)
		link = &(*link)->next;
	tarv_pl_cache_free(tarv_index_chunks_cache, *link);
	*link = nullptr;
}

template <unsigned int Len>
tarv_index_key<Len> *tarv_index_find(tarv_index_key<Len> *index, const void *key)
{
	tarv_index_key<Len> *k;

	HASH_FIND(hh, index, key, Len, k);
	return k;
}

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
int tarv_index_add(tarv_index_key<Len> *&index, tarv_set *set, const void *key)
{
	tarv_pl_assert_write_held(&set_lock);
	const bool active = tarv_set_active(set);
	unsigned int hashv;
	tarv_index_key<Len> *k;

	HASH_VALUE(key, Len, hashv);
	HASH_FIND_BYHASHVALUE(hh, index, key, Len, hashv, k);
	if (k) {
		if (tarv_sets_find(k->sets, set) < k->sets.count)
			return 0;
		if (tarv_index_chunks(k->sets.count + 1) > tarv_index_chunks(k->sets.count)) {
			auto *chunk = static_cast<tarv_index_chunk *>(tarv_pl_cache_alloc_atomic(tarv_index_chunks_cache));

			if (!chunk) {
				tarv_pl_printk("tarv: OOM\n");
				return -ENOMEM;
			}
			chunk->next = nullptr;
			*tarv_chunk_tail(k->sets) = chunk;
		}
	} else {
		k = static_cast<tarv_index_key<Len> *>(tarv_pl_cache_alloc_atomic(tarv_index_keys_cache));
		if (!k) {
			tarv_pl_printk("tarv: OOM\n");
			return -ENOMEM;
		}
		__builtin_memset(k, 0, sizeof(*k));
		__builtin_memcpy(k->key, key, Len);
		HASH_ADD_BYHASHVALUE(hh, index, key, Len, hashv, k);
		if (!k->hh.tbl) {
			/* uthash has logged it. */
			tarv_pl_cache_free(tarv_index_keys_cache, k);
			return -ENOMEM;
		}
	}
	tarv_sets_put(k->sets, tarv_sets_place(k->sets, set, active), set);
	if (active)
		k->sets.active++;
	return 0;
}

/* Takes set out from under key, if it is there.  Caller holds set_lock for writing; frees only. */
template <unsigned int Len>
void tarv_index_remove(tarv_index_key<Len> *&index, const tarv_set *set, const void *key)
{
	tarv_pl_assert_write_held(&set_lock);
	tarv_index_key<Len> *k = tarv_index_find(index, key);
	uint32_t pos;

	if (!k)
		return;
	pos = tarv_sets_find(k->sets, set);
	if (pos == k->sets.count)
		return;
	tarv_sets_take(k->sets, pos);
	if (pos < k->sets.active)
		k->sets.active--;
	if (!k->sets.count) {
		HASH_DEL(index, k);
		tarv_pl_cache_free(tarv_index_keys_cache, k);
		return;
	}
	tarv_sets_trim(k->sets);
}

/*
 * Moves set under key to the part of the array its flags now call for; the
 * entries stay as many, so nothing is allocated or freed.  The set's tables
 * may name a key several times; the first visit moves it.
 */
template <unsigned int Len>
void tarv_index_refile(tarv_index_key<Len> *index, tarv_set *set, const void *key, bool active)
{
	tarv_index_key<Len> *k = tarv_index_find(index, key);
	uint32_t pos;

	if (!k)
		return;
	pos = tarv_sets_find(k->sets, set);
	if (pos == k->sets.count || (pos < k->sets.active) == active)
		return;
	tarv_sets_take(k->sets, pos);
	if (!active)
		k->sets.active--;
	tarv_sets_put(k->sets, tarv_sets_place(k->sets, set, active), set);
	if (active)
		k->sets.active++;
}

/* Calls fn with the index and key of every element of set's MAC and interface tables. */
template <typename Fn>
void tarv_for_each_device_key(tarv_set *set, Fn &&fn)
{
	for (tarv_mac *el = set->macs; el; el = static_cast<tarv_mac *>(el->hh.next))
		fn(mac_index, el->mac);
	for (tarv_item *el = set->ifaces; el; el = static_cast<tarv_item *>(el->hh.next))
		fn(iface_index, &el->value);
}

/* After a flag change: set's entries follow its activity.  Caller holds set_lock for writing. */
void tarv_index_refile_set(tarv_set *set)
{
	tarv_pl_assert_write_held(&set_lock);
	const bool active = tarv_set_active(set);

	tarv_for_each_device_key(set, [set, active](auto *index, const void *key) {
		tarv_index_refile(index, set, key, active);
	});
}

/* Before set is unlinked: none of its entries stays.  Caller holds set_lock for writing. */
void tarv_index_remove_set(tarv_set *set)
{
	tarv_for_each_device_key(set, [set](auto *&index, const void *key) {
		tarv_index_remove(index, set, key);
	});
}

/* Returns every element to its cache and the record to the allocator. */
void tarv_set_free(tarv_set *set)
{
	tarv_table_free(set->apps, tarv_items_cache);
	tarv_table_free(set->groups, tarv_items_cache);
	tarv_table_free(set->ifaces, tarv_items_cache);
	tarv_table_free(set->macs, tarv_macs_cache);
	tarv_pl_kfree(set);
}

} // namespace

void *tarv_uthash_malloc(size_t size)
{
	unsigned int flags = TARV_PL_GFP_ATOMIC;

	/* Large bucket arrays fail fast and quietly; the add reports -ENOMEM. */
	if (size > TARV_PL_PAGE_SIZE)
		flags |= TARV_PL_GFP_NOWARN | TARV_PL_GFP_NORETRY;
	return tarv_pl_kzalloc(size, flags);
}

/* ------------------------------------------------------------------------ */
/* Registry                                                                 */

int tarv_set_create(const tarv_set_req *req)
{
	tarv_write_guard guard(&set_lock);
	tarv_set *set = tarv_set_lookup(req->set_id);

	if (set) {
		const bool was_active = tarv_set_active(set);

		set->req.set_flags = req->set_flags;
		if (tarv_set_active(set) != was_active)
			tarv_index_refile_set(set);
		return 0;
	}

	/* A new set's tables are empty: the index has nothing to file yet. */
	set = static_cast<tarv_set *>(tarv_pl_kzalloc(sizeof(*set), TARV_PL_GFP_ATOMIC));
	if (!set)
		return -ENOMEM;
	set->req = *req;
	set->seq = ++set_seq;
	list_add_tail(&set->list, &sets);
	return 0;
}

int tarv_set_delete(const tarv_set_req *req)
{
	tarv_set *set;

	{
		tarv_write_guard guard(&set_lock);

		set = tarv_set_lookup(req->set_id);
		if (!set)
			return -EEXIST;
		tarv_index_remove_set(set);
		list_del(&set->list);
	}
	/* Unlinked and out of the index: no reader can reach it any more. */
	tarv_set_free(set);
	return 0;
}

/* ------------------------------------------------------------------------ */
/* Members                                                                  */

namespace {

/*
 * The checks every member command makes first, under the write side: the
 * set exists (-EEXIST), the request carries values (0 when it does not), and
 * no more than its record holds (-EINVAL: reading on would leave the record).
 * Returns the set, or null with the command's result in *ret.
 */
tarv_set *tarv_member_request(uint32_t set_id, unsigned int count, unsigned int capacity,
			      int *ret)
{
	tarv_set *set = tarv_set_lookup(set_id);

	*ret = 0;
	if (!set)
		*ret = -EEXIST;
	else if (count > capacity)
		*ret = -EINVAL;
	return set && count && !*ret ? set : nullptr;
}

/*
 * Whether HASH_ADD took el in.  When uthash could not make or grow the table
 * it has logged that and left el out; el goes back to its cache.
 */
template <typename T>
int tarv_table_added(T *el, kmem_cache *cache)
{
	if (el->hh.tbl)
		return 0;
	tarv_pl_cache_free(cache, el);
	return -ENOMEM;
}

/*
 * The index's answer for an element just added to a MAC or interface table.
 * When the index could not file the set under its key, the add is undone:
 * the element leaves the table (the last one takes the table with it) and
 * goes back to its cache, so the command fails at this value as if the table
 * itself had not taken it.
 */
template <typename T>
int tarv_indexed(int ret, T *&head, T *el, kmem_cache *cache)
{
	if (ret) {
		HASH_DEL(head, el);
		tarv_pl_cache_free(cache, el);
	}
	return ret;
}

} // namespace

int tarv_set_fill(const tarv_items_req *req)
{
	tarv_write_guard guard(&set_lock);
	int ret;
	tarv_set *set = tarv_member_request(req->set_id, req->count, TARV_MAX_ITEMS, &ret);

	for (unsigned int i = 0; set && i < req->count; i++) {
		auto *el = static_cast<tarv_item *>(tarv_pl_cache_alloc_atomic(tarv_items_cache));
		tarv_item **table;

		if (!el)
			return -ENOMEM;
		el->value = req->ids[i];
		/* The type is tested once an element exists, as at every value. */
		table = tarv_items_table(set, req->type);
		if (!table) {
			tarv_pl_cache_free(tarv_items_cache, el);
			return -EINVAL;
		}
		HASH_ADD(hh, *table, value, sizeof(el->value), el);
		ret = tarv_table_added(el, tarv_items_cache);
		if (!ret && table == &set->ifaces)
			ret = tarv_indexed(tarv_index_add(iface_index, set, &el->value), *table, el,
					   tarv_items_cache);
		if (ret)
			return ret;
	}
	return ret;
}

int tarv_set_remove(const tarv_items_req *req)
{
	tarv_write_guard guard(&set_lock);
	int ret;
	tarv_set *set = tarv_member_request(req->set_id, req->count, TARV_MAX_ITEMS, &ret);

	for (unsigned int i = 0; set && i < req->count; i++) {
		tarv_item **table = tarv_items_table(set, req->type);
		const uint32_t value = req->ids[i];

		if (!table)
			return -EINVAL;
		tarv_table_remove_key(*table, tarv_items_cache, &value, sizeof(value));
		if (table == &set->ifaces)
			tarv_index_remove(iface_index, set, &value);
	}
	return ret;
}

int tarv_set_match_macs(const tarv_macs_req *req)
{
	tarv_write_guard guard(&set_lock);
	int ret;
	tarv_set *set = tarv_member_request(req->set_id, req->count, TARV_MAX_MACS, &ret);

	for (unsigned int i = 0; set && i < req->count; i++) {
		auto *el = static_cast<tarv_mac *>(tarv_pl_cache_alloc_atomic(tarv_macs_cache));

		if (!el)
			return -ENOMEM;
		__builtin_memcpy(el->mac, req->mac_addrs[i], TARV_MAC_LEN);
		HASH_ADD(hh, set->macs, mac, TARV_MAC_LEN, el);
		ret = tarv_table_added(el, tarv_macs_cache);
		if (!ret)
			ret = tarv_indexed(tarv_index_add(mac_index, set, el->mac), set->macs, el,
					   tarv_macs_cache);
		if (ret)
			return ret;
	}
	return ret;
}

int tarv_set_match_macs_remove(const tarv_macs_req *req)
{
	tarv_write_guard guard(&set_lock);
	int ret;
	tarv_set *set = tarv_member_request(req->set_id, req->count, TARV_MAX_MACS, &ret);

	for (unsigned int i = 0; set && i < req->count; i++) {
		const uint8_t *mac = req->mac_addrs[i];

		tarv_table_remove_key(set->macs, tarv_macs_cache, mac, TARV_MAC_LEN);
		tarv_index_remove(mac_index, set, mac);
	}
	return ret;
}

/* ------------------------------------------------------------------------ */
/* Policy evaluation                                                        */

namespace {

/*
 * One of the flow's lookup keys.  Every set is searched with the same four
 * keys, so a key is hashed (HASH_VALUE, as HASH_FIND does) when the first
 * set needs it and every later lookup goes straight to its bucket.  The
 * length is part of the type: the hash's tail and the key comparison are
 * then fixed-size code without a call.
 */
template <unsigned int Len>
struct tarv_lookup_key {
	const void *key;
	unsigned int hashv;
	bool hashed;
};

/* The lookups are inlined: on the re-evaluation path a call per lookup costs more than the lookup. */
template <typename T, unsigned int Len>
[[gnu::always_inline]] inline bool tarv_listed(T *table, tarv_lookup_key<Len> &k)
{
	T *found;

	/* Once per evaluation: out of the way of the lookups of later sets. */
	if (__builtin_expect(!k.hashed, 0)) {
		HASH_VALUE(k.key, Len, k.hashv);
		k.hashed = true;
	}
	HASH_FIND_BYHASHVALUE(hh, table, k.key, Len, k.hashv, found);
	return found != nullptr;
}

/*
 * Hashes k now and starts fetching its bucket in table (if the table has
 * one), so that the miss is under way before the lookup needs the bucket.
 */
template <typename T, unsigned int Len>
[[gnu::always_inline]] inline void tarv_fetch_bucket(const T *table, tarv_lookup_key<Len> &k)
{
	unsigned int bkt;

	if (!table)
		return;
	if (!k.hashed) {
		HASH_VALUE(k.key, Len, k.hashv);
		k.hashed = true;
	}
	HASH_TO_BKT(k.hashv, table->hh.tbl->num_buckets, bkt);
	__builtin_prefetch(&table->hh.tbl->buckets[bkt]);
}

/*
 * The flow's ids against a set's own tables: what every Flow of
 * tarv_policy.h below shares.  The group and application tests look up the
 * set's tables, each key hashed once per evaluation.
 */
struct tarv_flow_ids {
	tarv_lookup_key<sizeof(uint32_t)> group, app;
	bool app_group_known;

	uint32_t flags(const tarv_set &set) const { return set.req.set_flags; }
	bool known() const { return app_group_known; }

	template <tarv_table T>
	[[gnu::always_inline]] bool has(const tarv_set &set) const
	{
		if constexpr (T == tarv_table::macs)
			return set.macs != nullptr;
		else if constexpr (T == tarv_table::ifaces)
			return set.ifaces != nullptr;
		else if constexpr (T == tarv_table::groups)
			return set.groups != nullptr;
		else
			return set.apps != nullptr;
	}

	template <tarv_table T>
	[[gnu::always_inline]] bool listed_id(const tarv_set &set)
	{
		static_assert(T == tarv_table::groups || T == tarv_table::apps);
		if constexpr (T == tarv_table::groups)
			return tarv_listed(set.groups, group);
		else
			return tarv_listed(set.apps, app);
	}
};

/*
 * The device test needs no lookup in a set: the set being visited heads
 * the MAC key's active sets, the interface key's, or both, and that says
 * which of its tables lists the device.
 *
 * The common case: only one of the device's keys is listed by an active
 * set, so every set of the walk applies through that key, and the walk is
 * that key's array as it stands.
 */
template <tarv_table Device>
struct tarv_one_key_flow : tarv_flow_ids {
	static_assert(Device == tarv_table::macs || Device == tarv_table::ifaces);

	template <tarv_table T>
	[[gnu::always_inline]] bool listed(const tarv_set &set)
	{
		if constexpr (T == tarv_table::macs || T == tarv_table::ifaces)
			return T == Device;
		else
			return listed_id<T>(set);
	}
};

/* Contiguous entries of a key's array, as a range for tarv_first_blocking. */
struct tarv_set_iter {
	tarv_set *const *slot;

	tarv_set &operator*() const { return **slot; }
	tarv_set_iter &operator++()
	{
		++slot;
		return *this;
	}
	bool operator!=(const tarv_set_iter &o) const { return slot != o.slot; }
};

struct tarv_set_block {
	tarv_set *const *first;
	tarv_set *const *last;

	tarv_set_iter begin() const { return { first }; }
	tarv_set_iter end() const { return { last }; }
};

/*
 * The rest of a key's active sets, block by block: the key record's
 * entries, then chunk by chunk.  Entering a block starts fetching the chunk
 * after it when the walk will need that, so that its miss overlaps the
 * lookups of this block's sets.
 */
struct tarv_sets_cursor {
	tarv_set *const *slot;
	tarv_set *const *stop;		/* past the active entries of slot's block */
	const tarv_index_chunk *next;	/* the chunk after that block */
	uint32_t left;			/* active entries after that block */

	static tarv_sets_cursor of(const tarv_index_sets &s)
	{
		const uint32_t n = s.active < tarv_index_key_sets ? s.active : tarv_index_key_sets;

		if (s.active > n)
			__builtin_prefetch(s.more);
		return { s.first, s.first + n, s.more, s.active - n };
	}

	/* Into the next block; false when there is none. */
	bool next_block()
	{
		if (!left)
			return false;
		const uint32_t n = left < tarv_index_chunk_sets ? left : tarv_index_chunk_sets;

		slot = next->sets;
		stop = slot + n;
		next = next->next;
		left -= n;
		if (left)
			__builtin_prefetch(next);
		return true;
	}

	bool more() const { return slot != stop || left; }
	tarv_set &operator*() const { return **slot; }
	void advance()
	{
		if (++slot == stop)
			next_block();
	}
};

/* Both keys listed: the two arrays merged by creation number, a set under both visited once. */
struct tarv_two_key_flow : tarv_flow_ids {
	tarv_sets_cursor mac_at;	/* the rest of the MAC key's active sets */
	tarv_sets_cursor iface_at;	/* the rest of the interface key's */

	template <tarv_table T>
	[[gnu::always_inline]] bool listed(const tarv_set &set)
	{
		if constexpr (T == tarv_table::macs)
			return mac_at.more() && &*mac_at == &set;
		else if constexpr (T == tarv_table::ifaces)
			return iface_at.more() && &*iface_at == &set;
		else
			return listed_id<T>(set);
	}

	/* The next applicable set in creation order: the earlier of the two heads. */
	[[gnu::always_inline]] tarv_set *current() const
	{
		if (!iface_at.more())
			return mac_at.more() ? &*mac_at : nullptr;
		if (!mac_at.more() || (*iface_at).seq < (*mac_at).seq)
			return &*iface_at;
		return &*mac_at;
	}

	/* Past set, which heads one array or both. */
	[[gnu::always_inline]] void advance(const tarv_set *set)
	{
		if (mac_at.more() && &*mac_at == set)
			mac_at.advance();
		if (iface_at.more() && &*iface_at == set)
			iface_at.advance();
	}
};

/* The merged sets as a range in creation order, for tarv_first_blocking. */
struct tarv_merged_iter {
	tarv_two_key_flow *k;
	tarv_set *set;

	tarv_set &operator*() const { return *set; }
	tarv_merged_iter &operator++()
	{
		k->advance(set);
		set = k->current();
		return *this;
	}
	bool operator!=(const tarv_merged_iter &o) const { return set != o.set; }
};

struct tarv_merged_sets {
	tarv_two_key_flow *k;

	tarv_merged_iter begin() const { return { k, k->current() }; }
	tarv_merged_iter end() const { return { k, nullptr }; }
};

/* The first set's group and application buckets load together, while its device test runs. */
template <typename Flow>
[[gnu::always_inline]] inline void tarv_fetch_first_buckets(const tarv_set *first, Flow &flow)
{
	tarv_fetch_bucket(first->groups, flow.group);
	tarv_fetch_bucket(first->apps, flow.app);
}

/*
 * One key's active sets, each contiguous block of them walked as a plain
 * array: per set the walk costs a pointer step, as the rules' own loop
 * does, and only a block's end looks for the next chunk.
 */
template <typename Flow>
[[gnu::always_inline]] inline bool tarv_key_blocks(const tarv_index_sets &s, Flow &flow)
{
	tarv_sets_cursor at = tarv_sets_cursor::of(s);

	tarv_fetch_first_buckets(s.first[0], flow);
	do {
		if (tarv_first_blocking(tarv_set_block{ at.slot, at.stop }, flow))
			return true;
	} while (at.next_block());
	return false;
}

/*
 * A flow's key in the device index, looked up in two halves so that the
 * MAC's and the interface's lookups overlap: start() hashes the key and
 * fetches the head of its bucket's chain, active() walks the chain.  Both
 * keys are started before either is walked, so their cache misses are
 * taken together rather than one after the other.
 */
template <unsigned int Len>
struct tarv_index_probe {
	const void *key;
	unsigned int hashv;
	const UT_hash_handle *chain;

	[[gnu::always_inline]] void start(const tarv_index_key<Len> *index)
	{
		unsigned int bkt;

		chain = nullptr;
		if (!index)
			return;
		HASH_VALUE(key, Len, hashv);
		HASH_TO_BKT(hashv, index->hh.tbl->num_buckets, bkt);
		chain = index->hh.tbl->buckets[bkt].hh_head;
		if (chain)
			__builtin_prefetch(&chain->hh_next);
	}

	/*
	 * The key's sets when at least one of them is active, else null: a
	 * key only inactive sets list is no key to the walk.  Every record of
	 * this index has a key of Len bytes.
	 */
	[[gnu::always_inline]] const tarv_index_sets *active() const
	{
		for (const UT_hash_handle *h = chain; h; h = h->hh_next) {
			const auto *k = reinterpret_cast<const tarv_index_key<Len> *>(
				reinterpret_cast<const unsigned char *>(h) - offsetof(tarv_index_key<Len>, hh));

			if (h->hashv == hashv && __builtin_memcmp(k->key, key, Len) == 0)
				return k->sets.active ? &k->sets : nullptr;
		}
		return nullptr;
	}
};

/*
 * Caller holds the read side of set_lock.  Inlined into the evaluation
 * (the walks make it too large for the compiler to choose so): a call of
 * its own would cost a frame and, in a traced kernel, an _mcount call on
 * every flow, sets or none.
 */
[[gnu::always_inline]] inline bool tarv_sets_block(const vrel_entry *dev, const uint32_t *app, const uint32_t *group)
{
	tarv_pl_assert_read_held(&set_lock);
	tarv_index_probe<TARV_MAC_LEN> mac{ dev->mac, 0, nullptr };
	tarv_index_probe<sizeof(uint32_t)> iface{ &dev->iface, 0, nullptr };

	mac.start(mac_index);
	iface.start(iface_index);

	const tarv_index_sets *mac_sets = mac.active();
	const tarv_index_sets *iface_sets = iface.active();
	const tarv_flow_ids ids = {
		{ group, 0, false },
		{ app, 0, false },
		tarv_flow_known(*app, *group),
	};

	if (!mac_sets) {
		if (!iface_sets)
			return false;
		tarv_one_key_flow<tarv_table::ifaces> flow{ ids };

		return tarv_key_blocks(*iface_sets, flow);
	}
	if (!iface_sets) {
		tarv_one_key_flow<tarv_table::macs> flow{ ids };

		return tarv_key_blocks(*mac_sets, flow);
	}
	tarv_two_key_flow flow{ ids, tarv_sets_cursor::of(*mac_sets), tarv_sets_cursor::of(*iface_sets) };

	tarv_fetch_first_buckets(flow.current(), flow);
	return tarv_first_blocking(tarv_merged_sets{ &flow }, flow) != nullptr;
}

} // namespace

void tarv_set_check(nf_conn *ct, kova_label *label)
{
	const vrel_entry *dev = tarv_pl_ct_vrel(ct);

	if (label && dev)
		tarv_set_evaluate(ct, label, dev);
}

void tarv_set_evaluate(nf_conn *ct, kova_label *label, const vrel_entry *dev)
{
	bool was_blocked, blocked;
	uint32_t app, group;

	if (!tarv_device_evaluated(dev->id, dev->iface))
		return;

	was_blocked = tarv_label_flags(label) & KOVA_F_BLOCKED;
	app = __atomic_load_n(&label->app, __ATOMIC_RELAXED);
	group = __atomic_load_n(&label->group, __ATOMIC_RELAXED);
	{
		tarv_read_guard guard(&set_lock);

		blocked = tarv_sets_block(dev, &app, &group);
	}

	/* The label and the entry are written only after the lock is released. */
	if (blocked && !was_blocked) {
		tarv_pl_ct_set_changed(ct);
		tarv_label_set_flags(label, KOVA_F_BLOCKED);
	} else if (!blocked && was_blocked) {
		tarv_label_clear_flags(label, KOVA_F_BLOCKED);
	}
}

/* ------------------------------------------------------------------------ */
/* Listing: /proc/driver/tarv/sets                                          */

namespace {

constexpr size_t tarv_text_len(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

/* A set's sections in listing order, each after its heading and before an empty line. */
constexpr char tarv_heading_apps[] = " -> Applications\n";
constexpr char tarv_heading_groups[] = " -> Groups\n";
constexpr char tarv_heading_ifaces[] = " -> Interfaces\n";
constexpr char tarv_heading_macs[] = " -> MACs\n";

/* The longest and shortest lines of the listing, from the texts it prints. */
constexpr size_t tarv_set_line_max = tarv_text_len("Set 4294967295, allow, inactive\n");
constexpr size_t tarv_set_line_min = tarv_text_len("Set 0, deny, active\n");
constexpr size_t tarv_sections_len = tarv_text_len(tarv_heading_apps) + tarv_text_len(tarv_heading_groups) +
				     tarv_text_len(tarv_heading_ifaces) + tarv_text_len(tarv_heading_macs) +
				     4 * tarv_text_len("\n");
constexpr size_t tarv_id_line_max = tarv_text_len("    4294967295\n");
constexpr size_t tarv_id_line_min = tarv_text_len("    0\n");
constexpr size_t tarv_mac_line_len = tarv_text_len("    00:00:00:00:00:00\n");
constexpr size_t tarv_line_max = tarv_set_line_max > tarv_mac_line_len ? tarv_set_line_max : tarv_mac_line_len;
static_assert(tarv_line_max >= tarv_id_line_max, "no line is longer");

/*
 * Where composed text goes.  An output gives room(n), where the next n bytes
 * of a line (n <= tarv_line_max) go, and is told wrote(n) once they are
 * there; stopped() says that it takes no more text, so that its producer
 * may stop early.
 *
 * tarv_chunk_out collects the text in a chunk on the stack and hands each
 * full chunk to seq_file with one seq_write.  Once seq_file's buffer has
 * overflowed it stops: seq_read runs the show routine again into a larger
 * buffer.  The last chunk is handed over by the destructor.
 */
class tarv_chunk_out {
public:
	explicit tarv_chunk_out(seq_file *m) : m_(m) {}
	~tarv_chunk_out() { flush(); }
	tarv_chunk_out(const tarv_chunk_out &) = delete;
	tarv_chunk_out &operator=(const tarv_chunk_out &) = delete;

	bool stopped() const { return overflowed_; }

	char *room(size_t n)
	{
		if (len_ + n > chunk)
			flush();
		return buf_ + len_;
	}

	void wrote(size_t n) { len_ += n; }

private:
	/* Longer than any line, so that a line is never split between chunks. */
	static constexpr size_t chunk = 256;
	static_assert(chunk >= tarv_line_max, "a line fits in a chunk");

	void flush()
	{
		if (len_ && !overflowed_ && tarv_pl_seq_write(m_, buf_, len_) < 0)
			overflowed_ = true;
		len_ = 0;
	}

	seq_file *m_;
	size_t len_ = 0;
	bool overflowed_ = false;
	char buf_[chunk];
};

/*
 * Straight into a buffer, front to back, never past a limit the producer
 * moves forward: the first byte still to be read of what lies ahead in the
 * same buffer.  A line that would pass it stops the output, and what is
 * written after that goes to a scratch line and is lost.
 */
class tarv_buf_out {
public:
	tarv_buf_out(char *buf, const char *limit) : p_(buf), limit_(limit) {}
	tarv_buf_out(const tarv_buf_out &) = delete;
	tarv_buf_out &operator=(const tarv_buf_out &) = delete;

	bool stopped() const { return stopped_; }
	/* The end of the text; meaningful while not stopped. */
	const char *end() const { return p_; }

	void limit(const char *limit)
	{
		if (!stopped_)
			limit_ = limit;
	}

	char *room(size_t n)
	{
		if (__builtin_expect(n > static_cast<size_t>(limit_ - p_), 0)) {
			stopped_ = true;
			p_ = scratch_;
			limit_ = scratch_ + sizeof(scratch_);
		}
		return p_;
	}

	void wrote(size_t n) { p_ += n; }

private:
	char *p_;
	const char *limit_;
	bool stopped_ = false;
	char scratch_[tarv_line_max];
};

/*
 * The listing's lines, composed by hand into an output (Out above):
 * seq_printf would parse its format in vsnprintf for every line.  Numbers
 * and MACs come out as "%u" and "%pM" print them.
 */
template <typename Out>
class tarv_listing_text : public Out {
public:
	using Out::Out;

	/* A text of the listing's own, its length known here. */
	template <size_t N>
	void put(const char (&s)[N])
	{
		static_assert(N - 1 <= tarv_line_max, "a text fits in a line");
		__builtin_memcpy(this->room(N - 1), s, N - 1);
		this->wrote(N - 1);
	}

	void set_line(uint32_t id, uint32_t flags)
	{
		put("Set ");
		put_u32(id);
		if (flags & TARV_SET_DENY)
			put(", deny");
		else
			put(", allow");
		if (flags & TARV_SET_INACTIVE)
			put(", inactive\n");
		else
			put(", active\n");
	}

	/* One room for the whole line: its length is known once the digits are counted. */
	void id_line(uint32_t v)
	{
		const size_t n = u32_digits(v);
		char *p = this->room(n + 5);

		__builtin_memcpy(p, "    ", 4);
		u32_before(p + 4 + n, v);
		p[4 + n] = '\n';
		this->wrote(n + 5);
	}

	void mac_line(const uint8_t *mac)
	{
		static constexpr char hex[] = "0123456789abcdef";
		char *p = this->room(tarv_mac_line_len);

		for (int i = 0; i < 4; i++)
			*p++ = ' ';
		for (size_t i = 0; i < TARV_MAC_LEN; i++) {
			if (i)
				*p++ = ':';
			*p++ = hex[mac[i] >> 4];
			*p++ = hex[mac[i] & 15];
		}
		*p = '\n';
		this->wrote(tarv_mac_line_len);
	}

private:
	static size_t u32_digits(uint32_t v)
	{
		static constexpr uint32_t tens[] = { 10, 100, 1000, 10000, 100000, 1000000,
						     10000000, 100000000, 1000000000 };
		size_t n = 1;

		while (n < 10 && v >= tens[n - 1])
			n++;
		return n;
	}

	/* v's digits, ending at p: from the end, two digits a division by 100. */
	static void u32_before(char *p, uint32_t v)
	{
		static constexpr char pairs[] = "00010203040506070809101112131415161718192021222324"
						"25262728293031323334353637383940414243444546474849"
						"50515253545556575859606162636465666768697071727374"
						"75767778798081828384858687888990919293949596979899";

		while (v >= 100) {
			const uint32_t q = v / 100;
			const uint32_t r = v - q * 100;

			p -= 2;
			p[0] = pairs[2 * r];
			p[1] = pairs[2 * r + 1];
			v = q;
		}
		if (v >= 10) {
			p[-2] = pairs[2 * v];
			p[-1] = pairs[2 * v + 1];
		} else {
			p[-1] = static_cast<char>('0' + v);
		}
	}

	void put_u32(uint32_t v)
	{
		const size_t n = u32_digits(v);
		char *p = this->room(n);

		u32_before(p + n, v);
		this->wrote(n);
	}
};

/*
 * One set's text: its line, then each section under its heading.  Members
 * gives the set's id and flags and writes a section's lines: from the live
 * tables (tarv_live_members) or from the raw records copied out of them
 * (tarv_raw_members).  The id sections are numbered in listing order.
 */
enum tarv_id_section { tarv_sec_apps, tarv_sec_groups, tarv_sec_ifaces, tarv_id_sections };

template <typename Text, typename Members>
void tarv_listing_set(Text &out, Members &set)
{
	out.set_line(set.id(), set.flags());
	out.put(tarv_heading_apps);
	set.id_lines(out, tarv_sec_apps);
	out.put("\n");
	out.put(tarv_heading_groups);
	set.id_lines(out, tarv_sec_groups);
	out.put("\n");
	out.put(tarv_heading_ifaces);
	set.id_lines(out, tarv_sec_ifaces);
	out.put("\n");
	out.put(tarv_heading_macs);
	set.mac_lines(out);
	out.put("\n");
}

const tarv_item *tarv_id_table(const tarv_set *set, unsigned int section)
{
	return section == tarv_sec_apps ? set->apps : section == tarv_sec_groups ? set->groups : set->ifaces;
}

template <typename T>
size_t tarv_table_count(const T *head)
{
	return head ? head->hh.tbl->num_items : 0;
}

class tarv_live_members {
public:
	explicit tarv_live_members(const tarv_set *set) : set_(set) {}

	uint32_t id() const { return set_->req.set_id; }
	uint32_t flags() const { return set_->req.set_flags; }

	template <typename Text>
	void id_lines(Text &out, unsigned int section) const
	{
		for (const tarv_item *el = tarv_id_table(set_, section); el && !out.stopped();
		     el = static_cast<const tarv_item *>(el->hh.next))
			out.id_line(el->value);
	}

	template <typename Text>
	void mac_lines(Text &out) const
	{
		for (const tarv_mac *el = set_->macs; el && !out.stopped(); el = static_cast<const tarv_mac *>(el->hh.next))
			out.mac_line(el->mac);
	}

private:
	const tarv_set *set_;
};

/*
 * The raw records of the listing: per set in creation order, its header
 * (below), then the values of its members in listing order, 4 bytes an id
 * and TARV_MAC_LEN a MAC, at any alignment.  They are what the text needs
 * and no more, so that copying them is all the read side has to cover.
 */
struct tarv_raw_header {
	uint32_t id;
	uint32_t flags;
	uint32_t ids[tarv_id_sections];	/* members of each id section */
	uint32_t macs;
};

/* The raw bytes of a set as its tables stand. */
size_t tarv_raw_len(const tarv_set *set)
{
	return sizeof(tarv_raw_header) +
	       sizeof(uint32_t) * (tarv_table_count(set->apps) + tarv_table_count(set->groups) +
				   tarv_table_count(set->ifaces)) +
	       TARV_MAC_LEN * tarv_table_count(set->macs);
}

/* Caller holds set_lock; p has room for tarv_raw_len(set) bytes.  Returns their end. */
char *tarv_raw_copy(char *p, const tarv_set *set)
{
	tarv_raw_header h;

	h.id = set->req.set_id;
	h.flags = set->req.set_flags;
	for (unsigned int s = 0; s < tarv_id_sections; s++)
		h.ids[s] = static_cast<uint32_t>(tarv_table_count(tarv_id_table(set, s)));
	h.macs = static_cast<uint32_t>(tarv_table_count(set->macs));
	__builtin_memcpy(p, &h, sizeof(h));
	p += sizeof(h);
	for (unsigned int s = 0; s < tarv_id_sections; s++) {
		for (const tarv_item *el = tarv_id_table(set, s); el; el = static_cast<const tarv_item *>(el->hh.next)) {
			__builtin_memcpy(p, &el->value, sizeof(el->value));
			p += sizeof(el->value);
		}
	}
	for (const tarv_mac *el = set->macs; el; el = static_cast<const tarv_mac *>(el->hh.next)) {
		__builtin_memcpy(p, el->mac, TARV_MAC_LEN);
		p += TARV_MAC_LEN;
	}
	return p;
}

/*
 * Every record's text is at least as long as the record: a set's line and
 * headings against its header, a member's line against its value.  That
 * is what lets the text be composed into the buffer the records occupy.
 */
static_assert(tarv_set_line_min + tarv_sections_len >= sizeof(tarv_raw_header), "a header's text covers it");
static_assert(tarv_id_line_min >= sizeof(uint32_t), "an id's line covers its value");
static_assert(tarv_mac_line_len >= TARV_MAC_LEN, "a MAC's line covers its value");

/*
 * The raw records read back front to back, a set at a time: next_set, then
 * that set's sections.  Each record is read whole before any of its text is
 * written, and then the output's limit moves past it: the text may
 * overwrite it from then on.
 */
class tarv_raw_members {
public:
	tarv_raw_members(const char *raw, const char *end) : p_(raw), end_(end) {}

	bool more() const { return p_ < end_; }

	/* The next set's header. */
	void next_set(tarv_buf_out &out)
	{
		__builtin_memcpy(&h_, p_, sizeof(h_));
		p_ += sizeof(h_);
		out.limit(p_);
	}

	uint32_t id() const { return h_.id; }
	uint32_t flags() const { return h_.flags; }

	template <typename Text>
	void id_lines(Text &out, unsigned int section)
	{
		for (uint32_t n = h_.ids[section]; n && !out.stopped(); n--) {
			uint32_t v;

			__builtin_memcpy(&v, p_, sizeof(v));
			p_ += sizeof(v);
			out.limit(p_);
			out.id_line(v);
		}
	}

	template <typename Text>
	void mac_lines(Text &out)
	{
		for (uint32_t n = h_.macs; n && !out.stopped(); n--) {
			uint8_t mac[TARV_MAC_LEN];

			__builtin_memcpy(mac, p_, TARV_MAC_LEN);
			p_ += TARV_MAC_LEN;
			out.limit(p_);
			out.mac_line(mac);
		}
	}

private:
	const char *p_;
	const char *end_;
	tarv_raw_header h_;
};

/* seq_commit takes an int. */
constexpr size_t tarv_commit_max = 0x7fffffff;

} // namespace

/*
 * The show routine holds the read side of set_lock only to copy the raw
 * records into the tail of seq_file's buffer; the text is composed from
 * them after the release, front to back in the same buffer, and committed.
 * Every set command is thus wholly in the text or wholly out of it, and a
 * writer waits for the copy only.
 *
 * Why the text never overwrites a record not yet read.  Let the buffer hold
 * S bytes, the records R_1 .. R_n of r_i bytes lie at [S - R, S) with
 * R = r_1 + ... + r_n, and the text of record i (its lines, and for a
 * header its set's headings and empty lines) be t_i >= r_i bytes (the
 * static assertions above), T in all.  Once records 1 .. k are read, the
 * text written is at most t_1 + ... + t_k, and the first record still to be
 * read starts at S - (r_(k+1) + ... + r_n).  The text stays short of that
 * record if t_1 + ... + t_k + r_(k+1) + ... + r_n <= S, which holds for
 * every k whenever T <= S, since each r_i <= t_i.  So when the whole text
 * fits, composing in place overwrites only records already read.  When it
 * does not (the sets grew since the open sized the buffer), the lines would
 * catch up with the records still to be read and then run past the buffer:
 * tarv_buf_out checks every line against the next unread record, a
 * comparison a line, and stops at the first that would pass it, which by
 * the same sums happens only if T > S.  Nothing is lost but this run:
 * committing an overflow makes seq_read run the show routine again into a
 * buffer twice the size, as a seq_write that does not fit would.  seq_file
 * needs a byte to spare as well, so a text of exactly S bytes overflows too.
 *
 * When the records themselves do not fit, the text is composed under the
 * lock in chunks handed to seq_write: it fits, or seq_file's buffer
 * overflows and the routine runs again into a larger one.
 */
static int tarv_proc_show_sets_(seq_file *m, void *)
{
	char *buf;
	size_t size = tarv_pl_seq_get_buf(m, &buf);
	size_t raw_len = 0;
	char *raw;

	if (size > tarv_commit_max)
		size = tarv_commit_max;
	{
		/* Declared first: its last chunk goes to seq_file after the release. */
		tarv_listing_text<tarv_chunk_out> locked(m);
		tarv_read_guard guard(&set_lock);

		tarv_find_set([&raw_len](const tarv_set *set) {
			raw_len += tarv_raw_len(set);
			return false;
		});
		if (raw_len > size) {
			tarv_find_set([&locked](const tarv_set *set) {
				tarv_live_members members(set);

				tarv_listing_set(locked, members);
				return locked.stopped();
			});
			return 0;
		}
		raw = buf + (size - raw_len);
		char *p = raw;
		tarv_find_set([&p](const tarv_set *set) {
			p = tarv_raw_copy(p, set);
			return false;
		});
	}

	tarv_listing_text<tarv_buf_out> out(buf, raw);
	tarv_raw_members in(raw, buf + size);

	while (in.more() && !out.stopped()) {
		in.next_set(out);
		tarv_listing_set(out, in);
	}
	int kept = -1;	/* an overflow */
	if (!out.stopped() && static_cast<size_t>(out.end() - buf) < size)
		kept = static_cast<int>(out.end() - buf);
	tarv_pl_seq_commit(m, kept);
	return 0;
}

namespace {

/*
 * At least the length of the listing now, from the counts the tables keep:
 * every set line and id at its longest, so that no element is visited.
 */
size_t tarv_listing_bound()
{
	tarv_read_guard guard(&set_lock);
	size_t len = 0;

	tarv_find_set([&len](const tarv_set *set) {
		len += tarv_set_line_max + tarv_sections_len +
		       tarv_id_line_max * (tarv_table_count(set->apps) + tarv_table_count(set->groups) +
					   tarv_table_count(set->ifaces)) +
		       tarv_mac_line_len * tarv_table_count(set->macs);
		return false;
	});
	return len;
}

} // namespace

/*
 * single_open_size rather than single_open: the first buffer holds the
 * whole text as the sets are at open (seq_file needs one byte to spare), so
 * the show routine normally runs once, instead of once per doubling from a
 * page.  A set command between open and read may make the text longer; the
 * seq_file layer then doubles the buffer and calls the routine again, which
 * builds the complete text anew under one read-side hold as always.  The
 * buffer is allocated after the lock is released (it may sleep); when so
 * large a buffer cannot be had, the listing starts from a page as before.
 */
extern "C" int tarv_proc_open_sets_(struct inode *, struct file *file)
{
	const size_t bound = tarv_listing_bound() + 1;
	int ret;

	if (bound <= TARV_PL_PAGE_SIZE)
		return tarv_pl_single_open_size(file, tarv_proc_show_sets_, nullptr, TARV_PL_PAGE_SIZE);
	ret = tarv_pl_single_open_size(file, tarv_proc_show_sets_, nullptr, bound);
	if (ret == -ENOMEM)
		ret = tarv_pl_single_open(file, tarv_proc_show_sets_, nullptr);
	return ret;
}

TARV_INIT static int tarv_proc_init()
{
	proc_root = tarv_pl_proc_mkdir(tarv_proc_dir);
	if (!proc_root) {
		tarv_pl_printk(TARV_KERN_EMERG "unable to create /proc/%s", tarv_proc_dir);
		return -1;
	}
	if (!tarv_pl_proc_create_sets(tarv_proc_sets, 0, proc_root, tarv_proc_open_sets_)) {
		tarv_pl_printk(TARV_KERN_EMERG "unable to create /proc/%s/%s",
			       tarv_proc_dir, tarv_proc_sets);
		tarv_pl_remove_proc_entry(tarv_proc_dir, nullptr);
		proc_root = nullptr;
		return -1;
	}
	return 0;
}

TARV_EXIT static void tarv_proc_exit()
{
	tarv_pl_remove_proc_entry(tarv_proc_sets, proc_root);
	tarv_pl_remove_proc_entry(tarv_proc_dir, nullptr);
	proc_root = nullptr;
}

/* ------------------------------------------------------------------------ */
/* Start and stop                                                           */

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
