// SPDX-License-Identifier: GPL-2.0
/*
 * The device index (tarv_index.h): filing sets under the MAC and interface
 * keys of their member tables, in the order evaluation reads them.
 */
#include "tarv_index.h"

tarv_mac_key *mac_index;
tarv_iface_key *iface_index;
kmem_cache *tarv_index_keys_cache;
kmem_cache *tarv_index_chunks_cache;

namespace {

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

} // namespace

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

template int tarv_index_add(tarv_mac_key *&index, tarv_set *set, const void *key);
template int tarv_index_add(tarv_iface_key *&index, tarv_set *set, const void *key);
template void tarv_index_remove(tarv_mac_key *&index, const tarv_set *set, const void *key);
template void tarv_index_remove(tarv_iface_key *&index, const tarv_set *set, const void *key);

namespace {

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

} // namespace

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

