// SPDX-License-Identifier: GPL-2.0
/*
 * The set registry and the member requests: creating, updating and deleting
 * sets, adding and removing their members, each command under the write
 * side of set_lock for the whole request, the device index kept in step.
 */
#include "tarv_index.h"

list_head sets = { &sets, &sets };
static uint64_t set_seq;
kmem_cache *tarv_items_cache;
kmem_cache *tarv_macs_cache;

namespace {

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

} // namespace

/* Returns every element to its cache and the record to the allocator. */
void tarv_set_free(tarv_set *set)
{
	tarv_table_free(set->apps, tarv_items_cache);
	tarv_table_free(set->groups, tarv_items_cache);
	tarv_table_free(set->ifaces, tarv_items_cache);
	tarv_table_free(set->macs, tarv_macs_cache);
	tarv_pl_kfree(set);
}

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

/*
 * What a member request does with one kind of element: where its key comes
 * from in the request and lies in the element, which table takes it, and
 * whether the device index follows that table.
 */
template <typename T>
struct tarv_members;

/* Ids: the request's type selects the table (none: -EINVAL); interfaces are indexed. */
template <>
struct tarv_members<tarv_item> {
	using request = tarv_items_req;
	static constexpr unsigned int capacity = TARV_MAX_ITEMS;
	static constexpr unsigned int key_len = sizeof(uint32_t);

	static kmem_cache *cache() { return tarv_items_cache; }
	static const void *key(const request *req, unsigned int i) { return &req->ids[i]; }
	static void *key(tarv_item *el) { return &el->value; }
	static tarv_item **table(tarv_set *set, const request *req) { return tarv_items_table(set, req->type); }
	static bool indexed(const tarv_set *set, tarv_item *const *table) { return table == &set->ifaces; }
	static tarv_iface_key *&index() { return iface_index; }
};

/* MAC addresses: one table, always indexed. */
template <>
struct tarv_members<tarv_mac> {
	using request = tarv_macs_req;
	static constexpr unsigned int capacity = TARV_MAX_MACS;
	static constexpr unsigned int key_len = TARV_MAC_LEN;

	static kmem_cache *cache() { return tarv_macs_cache; }
	static const void *key(const request *req, unsigned int i) { return req->mac_addrs[i]; }
	static void *key(tarv_mac *el) { return el->mac; }
	static tarv_mac **table(tarv_set *set, const request *) { return &set->macs; }
	static bool indexed(const tarv_set *, tarv_mac *const *) { return true; }
	static tarv_mac_key *&index() { return mac_index; }
};

/*
 * Adds the request's values one by one; the first that fails ends the
 * command with its error, the values before it staying added.
 */
template <typename T>
int tarv_members_add(const typename tarv_members<T>::request *req)
{
	using M = tarv_members<T>;
	tarv_write_guard guard(&set_lock);
	int ret;
	tarv_set *set = tarv_member_request(req->set_id, req->count, M::capacity, &ret);

	for (unsigned int i = 0; set && i < req->count; i++) {
		auto *el = static_cast<T *>(tarv_pl_cache_alloc_atomic(M::cache()));
		T **table;

		if (!el)
			return -ENOMEM;
		__builtin_memcpy(M::key(el), M::key(req, i), M::key_len);
		/* The type is tested once an element exists, as at every value. */
		table = M::table(set, req);
		if (!table) {
			tarv_pl_cache_free(M::cache(), el);
			return -EINVAL;
		}
		HASH_ADD_KEYPTR(hh, *table, M::key(el), M::key_len, el);
		ret = tarv_table_added(el, M::cache());
		if (!ret && M::indexed(set, table))
			ret = tarv_indexed(tarv_index_add(M::index(), set, M::key(el)), *table, el, M::cache());
		if (ret)
			return ret;
	}
	return ret;
}

/* Removes every element equal to each of the request's values; frees only. */
template <typename T>
int tarv_members_remove(const typename tarv_members<T>::request *req)
{
	using M = tarv_members<T>;
	tarv_write_guard guard(&set_lock);
	int ret;
	tarv_set *set = tarv_member_request(req->set_id, req->count, M::capacity, &ret);

	for (unsigned int i = 0; set && i < req->count; i++) {
		T **table = M::table(set, req);
		const void *key = M::key(req, i);

		if (!table)
			return -EINVAL;
		tarv_table_remove_key(*table, M::cache(), key, M::key_len);
		if (M::indexed(set, table))
			tarv_index_remove(M::index(), set, key);
	}
	return ret;
}

} // namespace

int tarv_set_fill(const tarv_items_req *req)
{
	return tarv_members_add<tarv_item>(req);
}

int tarv_set_remove(const tarv_items_req *req)
{
	return tarv_members_remove<tarv_item>(req);
}

int tarv_set_match_macs(const tarv_macs_req *req)
{
	return tarv_members_add<tarv_mac>(req);
}

int tarv_set_match_macs_remove(const tarv_macs_req *req)
{
	return tarv_members_remove<tarv_mac>(req);
}
