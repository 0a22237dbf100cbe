// SPDX-License-Identifier: GPL-2.0
/*
 * Policy evaluation of a flow: its device's keys looked up in the device
 * index, the sets filed under them walked in creation order with the rules
 * of tarv_policy.h, and the flow's blocked flag set or cleared.  Runs under
 * the read side of set_lock, in whatever context marks or re-evaluates.
 */
#include "tarv_index.h"
#include "tarv_policy.h"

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
