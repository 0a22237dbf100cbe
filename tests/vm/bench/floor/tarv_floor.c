// SPDX-License-Identifier: GPL-2.0
/*
 * tarv_floor: the floors of the kernel benchmarks, for tests only.  It is
 * never part of tarv.ko and is never installed.
 *
 * Each floor does the work the job itself requires, written out directly
 * in one function, so that a benchmark can set tarv's cost against it:
 *
 *  - TARVFL_IOC_MARK marks one TCP or UDP flow with an application and a
 *    group with no sets loaded: every step tarv's TARV_IOC_MARK_APP_GRP must
 *    make on a flow found by the first lookup, and nothing more.  The
 *    record is copied and its version checked; the path is chosen; the
 *    tuple is built and the entry found (nf_conntrack_find_get, initial
 *    namespace, default zone); the label is found and both ids written;
 *    the evaluation with no sets: the device record found and its ids
 *    checked, the blocked state read, the read side of a rwlock taken with
 *    bottom halves off, an empty list of sets walked, the lock released,
 *    the blocked bit cleared if it was set; the propagation call; the
 *    reference dropped.
 *  - TARVFL_IOC_REEVAL walks the table the way tarv's re-evaluation does
 *    (nf_ct_interate of the test platform) and, for each entry, finds and
 *    reads its label and device record and takes and releases the read
 *    side of a rwlock with bottom halves off: what a re-evaluation pays per
 *    flow before it looks anything up.
 *  - TARVFL_IOC_REEVAL_RULES is that pass with the evaluation the rules
 *    require, by the least means: per flow the label and the device record,
 *    the id and interface tests, the read side; the device test answered by
 *    one lookup of the MAC and one of the interface in the floor's own
 *    index, whose key records hold the active sets that list the key as a
 *    bitmask in creation order; then, set by set in that order up to the
 *    first that blocks, a deny set's group then application lookup, or an
 *    allow set's known test, group then application lookup.  Every table is
 *    a uthash table configured as tarv's member tables, each lookup one
 *    HASH_FIND, the group and the application hashed once a flow, when the
 *    first set needs them; the blocked bit written only when it changes, as
 *    tarv writes it.  The policy is loaded with tarv's own request records
 *    (TARVFL_IOC_SET_*), so that the benchmark gives both the same sets.
 *
 * The label and the device record are reached as tarv's Linux layer reaches
 * them, through tarv_testplat.h and the symbols tarv_testplat exports.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/fs.h>
#include <linux/uaccess.h>
#include <linux/spinlock.h>
#include <linux/slab.h>
#include <linux/atomic.h>
#include <linux/bitops.h>
#include <linux/if_ether.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_core.h>
#include <net/netfilter/nf_conntrack_tuple.h>
#include <net/netfilter/nf_conntrack_zones.h>

#include "tarv.h"
#include "tarv_testplat.h"
#include "tarv_floor_ioctl.h"
#include "tarv_floor_uthash.h"

/* The platform's records, as the platform lays them out. */
struct kova_label {
	u32 app;
	u32 group;
	u8  os;
	u8  flags;
	u8  attrs[6];
};

struct vrel_entry {
	s32 id;
	s32 iface;
	u8  mac[6];
};

#define FL_BLOCKED	0x04

/*
 * Stands for tarv's set_lock: taken the same way, guarding nothing.  On a
 * page of its own: where a module's code and written data share a page
 * (MIPS modules do), QEMU's TCG throws away the code it translated from the
 * page at every store, and the floor would be slow for that alone.
 */
static rwlock_t fl_lock __aligned(PAGE_SIZE) = __RW_LOCK_UNLOCKED(fl_lock);

/* Stands for tarv's list of sets, which the marking floor walks: always empty. */
static LIST_HEAD(fl_sets);

static bool fl_address_only(u8 proto)
{
	return proto == 1 || proto == 47 || proto == 58 || proto == 59;
}

static long fl_mark(const void __user *arg)
{
	const struct nf_conntrack_tuple_hash *h;
	struct nf_conntrack_tuple tuple;
	const struct vrel_entry *vrel;
	struct tarv_flow_desc d;
	struct kova_label *label;
	struct nf_conn *ct;
	size_t alen;

	BUILD_BUG_ON(sizeof(d) != 48);
	if (copy_from_user(&d, arg, sizeof(d)))
		return -EFAULT;
	if (d.version != TARV_VERSION)
		return -EINVAL;
	/* The address-only protocols are marked by a table walk: not this floor. */
	if (fl_address_only(d.proto))
		return -EOPNOTSUPP;
	if (d.family == AF_INET)
		alen = 4;
	else if (d.family == AF_INET6)
		alen = 16;
	else
		return -EINVAL;
	if (d.proto != IPPROTO_TCP && d.proto != IPPROTO_UDP)
		return -EINVAL;

	memset(&tuple, 0, sizeof(tuple));
	memcpy(&tuple.src.u3, d.src_addr, alen);
	memcpy(&tuple.dst.u3, d.dst_addr, alen);
	tuple.src.u.all = htons(d.src_port);
	tuple.dst.u.all = htons(d.dst_port);
	tuple.src.l3num = d.family;
	tuple.dst.protonum = d.proto;
	/* The benchmark's flows are all found by the first of the four lookups. */
	h = nf_conntrack_find_get(&init_net, &nf_ct_zone_dflt, &tuple);
	if (!h)
		return -ENOENT;
	ct = nf_ct_tuplehash_to_ctrack(h);

	label = tarvtp_label(ct);
	if (!label) {
		nf_ct_put(ct);
		return -EFAULT;
	}
	label->app = d.value.words[0];
	label->group = d.value.words[1];

	/* The evaluation, with an empty list of sets. */
	vrel = tarvtp_vrel(ct);
	if (vrel && vrel->id >= 1 && vrel->iface >= 1) {
		const bool blocked = READ_ONCE(label->flags) & FL_BLOCKED;
		struct list_head *pos;

		read_lock_bh(&fl_lock);
		/* READ_ONCE: nothing ever adds to the list, and the compiler must not know it. */
		for (pos = READ_ONCE(fl_sets.next); pos != &fl_sets; pos = READ_ONCE(pos->next))
			;
		read_unlock_bh(&fl_lock);
		if (blocked)
			WRITE_ONCE(label->flags, READ_ONCE(label->flags) & ~FL_BLOCKED);
	}

	nf_kova_update_sc_ct(ct);
	nf_ct_put(ct);
	return 0;
}

static int fl_reeval_iter(struct nf_conn *ct, void *data)
{
	struct tarvfl_pass *p = data;
	const struct kova_label *label = tarvtp_label(ct);
	const struct vrel_entry *vrel = tarvtp_vrel(ct);
	u32 sum;

	p->entries++;
	if (!label || !vrel)
		return 0;
	sum = READ_ONCE(vrel->id) + READ_ONCE(vrel->iface) + READ_ONCE(label->flags);
	read_lock_bh(&fl_lock);
	sum += label->app + label->group + vrel->mac[0] + vrel->mac[1] + vrel->mac[2] +
	       vrel->mac[3] + vrel->mac[4] + vrel->mac[5];
	read_unlock_bh(&fl_lock);
	p->sum += sum;
	p->evaluated++;
	return 0;
}

static long fl_reeval(void __user *arg)
{
	struct tarvfl_pass p = { 0 };

	nf_ct_interate(fl_reeval_iter, &p);
	return copy_to_user(arg, &p, sizeof(p)) ? -EFAULT : 0;
}

/* ------------------------------------------------------------------------ */
/* The policy of TARVFL_IOC_REEVAL_RULES                                    */

/* Set when uthash could not allocate: the add did not take its element in. */
bool fl_oom;

/* A set is a bit of the device keys' masks: bit n is the n-th set created. */
#define FL_MAX_SETS	BITS_PER_LONG

struct fl_id {
	u32 value;			/* host byte order; the key */
	UT_hash_handle hh;
};

/* A MAC address, or an interface id in the first four bytes. */
struct fl_device {
	u8 key[ETH_ALEN];
	unsigned long active;		/* the active sets that list the key: all evaluation reads */
	unsigned long listed;		/* every set that lists it */
	UT_hash_handle hh;
};

struct fl_set {
	u32 id;
	u32 flags;			/* TARV_SET_* */
	struct fl_id *apps;
	struct fl_id *groups;
};

/* Written under the write side of fl_lock, read under its read side. */
static struct fl_set fl_policy[FL_MAX_SETS];
static unsigned int fl_nsets;
static struct fl_device *fl_macs;
static struct fl_device *fl_ifaces;
static struct kmem_cache *fl_id_cache;
static struct kmem_cache *fl_device_cache;

/* One of the flow's keys, hashed when the first set asks for it. */
struct fl_key {
	const u32 *key;
	unsigned int hashv;
	bool hashed;
};

static __always_inline bool fl_listed(struct fl_id *table, struct fl_key *k)
{
	struct fl_id *found;

	if (!table)
		return false;
	if (!k->hashed) {
		HASH_VALUE(k->key, sizeof(u32), k->hashv);
		k->hashed = true;
	}
	HASH_FIND_BYHASHVALUE(hh, table, k->key, sizeof(u32), k->hashv, found);
	return found;
}

static __always_inline unsigned long fl_device_sets(struct fl_device *table, const void *key,
						    unsigned int len)
{
	struct fl_device *d;

	HASH_FIND(hh, table, key, len, d);
	return d ? d->active : 0;
}

/* The sets that apply, in creation order, up to the first that blocks.  Caller holds fl_lock. */
static __always_inline bool fl_blocks(const struct vrel_entry *vrel, u32 app, u32 group)
{
	unsigned long sets = fl_device_sets(fl_macs, vrel->mac, ETH_ALEN) |
			     fl_device_sets(fl_ifaces, &vrel->iface, sizeof(vrel->iface));
	struct fl_key a = { &app }, g = { &group };

	while (sets) {
		const struct fl_set *set = &fl_policy[__ffs(sets)];

		sets &= sets - 1;
		if (set->flags & TARV_SET_DENY) {
			if (fl_listed(set->groups, &g) || fl_listed(set->apps, &a))
				return true;
		} else if (app && group && !fl_listed(set->groups, &g) && !fl_listed(set->apps, &a)) {
			return true;
		}
	}
	return false;
}

/*
 * The flags byte shares the label's aligned word 8-11 with bits the
 * platform writes: the blocked bit is changed by a compare-and-swap of
 * that word, as tarv changes it.
 */
#ifdef __LITTLE_ENDIAN
#define FL_FLAGS_SHIFT	(8 * (offsetof(struct kova_label, flags) & 3))
#else
#define FL_FLAGS_SHIFT	(8 * (3 - (offsetof(struct kova_label, flags) & 3)))
#endif

static void fl_label_set_blocked(struct kova_label *label, bool blocked)
{
	u32 *word = (u32 *)label + 2;
	const u32 bit = (u32)FL_BLOCKED << FL_FLAGS_SHIFT;
	u32 old, cur = READ_ONCE(*word);

	BUILD_BUG_ON(offsetof(struct kova_label, flags) / 4 != 2);
	do {
		old = cur;
		cur = cmpxchg_relaxed(word, old, blocked ? old | bit : old & ~bit);
	} while (cur != old);
}

static int fl_rules_iter(struct nf_conn *ct, void *data)
{
	struct tarvfl_pass *p = data;
	struct kova_label *label = tarvtp_label(ct);
	const struct vrel_entry *vrel = tarvtp_vrel(ct);
	bool was_blocked, blocked;
	u32 app, group;

	p->entries++;
	if (!label || !vrel || vrel->id < 1 || vrel->iface < 1)
		return 0;
	p->evaluated++;
	was_blocked = READ_ONCE(label->flags) & FL_BLOCKED;
	app = READ_ONCE(label->app);
	group = READ_ONCE(label->group);
	read_lock_bh(&fl_lock);
	blocked = fl_blocks(vrel, app, group);
	read_unlock_bh(&fl_lock);
	if (blocked != was_blocked) {
		if (blocked)
			tarvtp_set_changed(ct);
		fl_label_set_blocked(label, blocked);
		p->changed++;
	}
	p->blocked += blocked;
	return 0;
}

static long fl_reeval_rules(void __user *arg)
{
	struct tarvfl_pass p = { 0 };

	nf_ct_interate(fl_rules_iter, &p);
	return copy_to_user(arg, &p, sizeof(p)) ? -EFAULT : 0;
}

/* Loading the policy; caller holds the write side of fl_lock. */

static struct fl_set *fl_set_find(u32 id)
{
	unsigned int i;

	for (i = 0; i < fl_nsets; i++)
		if (fl_policy[i].id == id)
			return &fl_policy[i];
	return NULL;
}

static unsigned long fl_set_bit(const struct fl_set *set)
{
	return 1UL << (set - fl_policy);
}

static bool fl_set_active(const struct fl_set *set)
{
	return !(set->flags & TARV_SET_INACTIVE);
}

static int fl_id_add(struct fl_id **table, u32 value)
{
	struct fl_id *el;

	HASH_FIND(hh, *table, &value, sizeof(value), el);
	if (el)
		return 0;
	el = kmem_cache_zalloc(fl_id_cache, GFP_ATOMIC);
	if (!el)
		return -ENOMEM;
	el->value = value;
	fl_oom = false;
	HASH_ADD(hh, *table, value, sizeof(el->value), el);
	if (fl_oom) {
		kmem_cache_free(fl_id_cache, el);
		return -ENOMEM;
	}
	return 0;
}

static int fl_id_remove(struct fl_id **table, u32 value)
{
	struct fl_id *el;

	HASH_FIND(hh, *table, &value, sizeof(value), el);
	if (el) {
		HASH_DEL(*table, el);
		kmem_cache_free(fl_id_cache, el);
	}
	return 0;
}

static int fl_device_add(struct fl_device **table, const void *key, unsigned int len,
			 const struct fl_set *set)
{
	struct fl_device *d;

	HASH_FIND(hh, *table, key, len, d);
	if (!d) {
		d = kmem_cache_zalloc(fl_device_cache, GFP_ATOMIC);
		if (!d)
			return -ENOMEM;
		memcpy(d->key, key, len);
		fl_oom = false;
		HASH_ADD(hh, *table, key, len, d);
		if (fl_oom) {
			kmem_cache_free(fl_device_cache, d);
			return -ENOMEM;
		}
	}
	d->listed |= fl_set_bit(set);
	if (fl_set_active(set))
		d->active |= fl_set_bit(set);
	return 0;
}

static int fl_device_remove(struct fl_device **table, const void *key, unsigned int len,
			    const struct fl_set *set)
{
	struct fl_device *d;

	HASH_FIND(hh, *table, key, len, d);
	if (!d)
		return 0;
	d->listed &= ~fl_set_bit(set);
	d->active &= ~fl_set_bit(set);
	if (!d->listed) {
		HASH_DEL(*table, d);
		kmem_cache_free(fl_device_cache, d);
	}
	return 0;
}

/* After a flag change: the set's bit in the active masks of the keys it lists. */
static void fl_devices_follow(struct fl_device *table, const struct fl_set *set)
{
	const unsigned long bit = fl_set_bit(set);
	struct fl_device *d, *tmp;

	HASH_ITER(hh, table, d, tmp)
		d->active = fl_set_active(set) ? d->active | (d->listed & bit) : d->active & ~bit;
}

static void fl_policy_free(void)
{
	struct fl_device **tables[] = { &fl_macs, &fl_ifaces };
	struct fl_device *d, *dtmp;
	struct fl_id *el, *tmp;
	unsigned int i;

	for (i = 0; i < fl_nsets; i++) {
		struct fl_id **ids[] = { &fl_policy[i].apps, &fl_policy[i].groups };
		unsigned int t;

		for (t = 0; t < ARRAY_SIZE(ids); t++) {
			HASH_ITER(hh, *ids[t], el, tmp) {
				HASH_DEL(*ids[t], el);
				kmem_cache_free(fl_id_cache, el);
			}
		}
	}
	for (i = 0; i < ARRAY_SIZE(tables); i++) {
		HASH_ITER(hh, *tables[i], d, dtmp) {
			HASH_DEL(*tables[i], d);
			kmem_cache_free(fl_device_cache, d);
		}
	}
	memset(fl_policy, 0, sizeof(fl_policy));
	fl_nsets = 0;
}

static long fl_policy_reset(void)
{
	write_lock_bh(&fl_lock);
	fl_policy_free();
	write_unlock_bh(&fl_lock);
	return 0;
}

static long fl_set_create(const void __user *arg)
{
	struct tarv_set_req r;
	struct fl_set *set;
	long ret = 0;

	if (copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	if (r.version != TARV_VERSION)
		return -EINVAL;
	write_lock_bh(&fl_lock);
	set = fl_set_find(r.set_id);
	if (!set && fl_nsets == FL_MAX_SETS) {
		ret = -ENOSPC;
		goto out;
	}
	if (!set) {
		set = &fl_policy[fl_nsets++];
		set->id = r.set_id;
	}
	set->flags = r.set_flags;
	fl_devices_follow(fl_macs, set);
	fl_devices_follow(fl_ifaces, set);
out:
	write_unlock_bh(&fl_lock);
	return ret;
}

static long fl_set_items(const void __user *arg, bool add)
{
	struct tarv_items_req r;
	struct fl_set *set;
	unsigned int i;
	long ret = 0;

	if (copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	if (r.version != TARV_VERSION || r.count > TARV_MAX_ITEMS ||
	    !(r.type & (TARV_ITEMS_APPS | TARV_ITEMS_GROUPS | TARV_ITEMS_IFACES)))
		return -EINVAL;
	write_lock_bh(&fl_lock);
	set = fl_set_find(r.set_id);
	if (!set)
		ret = -ENOENT;
	for (i = 0; set && i < r.count && !ret; i++) {
		const u32 id = r.ids[i];

		/* The first selector bit that is set chooses the table, as in tarv. */
		if (r.type & TARV_ITEMS_APPS)
			ret = add ? fl_id_add(&set->apps, id) : fl_id_remove(&set->apps, id);
		else if (r.type & TARV_ITEMS_GROUPS)
			ret = add ? fl_id_add(&set->groups, id) : fl_id_remove(&set->groups, id);
		else if (add)
			ret = fl_device_add(&fl_ifaces, &id, sizeof(id), set);
		else
			ret = fl_device_remove(&fl_ifaces, &id, sizeof(id), set);
	}
	write_unlock_bh(&fl_lock);
	return ret;
}

static long fl_set_macs(const void __user *arg)
{
	struct tarv_macs_req r;
	struct fl_set *set;
	unsigned int i;
	long ret = 0;

	if (copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	if (r.version != TARV_VERSION || r.count > TARV_MAX_MACS)
		return -EINVAL;
	write_lock_bh(&fl_lock);
	set = fl_set_find(r.set_id);
	if (!set)
		ret = -ENOENT;
	for (i = 0; set && i < r.count && !ret; i++)
		ret = fl_device_add(&fl_macs, r.mac_addrs[i], ETH_ALEN, set);
	write_unlock_bh(&fl_lock);
	return ret;
}

static long fl_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	void __user *uarg = (void __user *)arg;

	switch (cmd) {
	case TARVFL_IOC_MARK:
		return fl_mark(uarg);
	case TARVFL_IOC_REEVAL:
		return fl_reeval(uarg);
	case TARVFL_IOC_REEVAL_RULES:
		return fl_reeval_rules(uarg);
	case TARVFL_IOC_POLICY_RESET:
		return fl_policy_reset();
	case TARVFL_IOC_SET_CREATE:
		return fl_set_create(uarg);
	case TARVFL_IOC_SET_FILL:
		return fl_set_items(uarg, true);
	case TARVFL_IOC_SET_REMOVE:
		return fl_set_items(uarg, false);
	case TARVFL_IOC_SET_MACS:
		return fl_set_macs(uarg);
	default:
		return -ENOTTY;
	}
}

static const struct file_operations fl_fops = {
	.owner		= THIS_MODULE,
	.unlocked_ioctl	= fl_ioctl,
};

static struct miscdevice fl_misc = {
	.minor	= MISC_DYNAMIC_MINOR,
	.name	= "tarv_floor",
	.fops	= &fl_fops,
	.mode	= 0600,
};

static int __init fl_init(void)
{
	int ret = -ENOMEM;

	fl_id_cache = kmem_cache_create("tarv_floor_ids", sizeof(struct fl_id), 0, 0, NULL);
	fl_device_cache = kmem_cache_create("tarv_floor_devices", sizeof(struct fl_device), 0, 0, NULL);
	if (fl_id_cache && fl_device_cache)
		ret = misc_register(&fl_misc);
	if (ret) {
		kmem_cache_destroy(fl_device_cache);
		kmem_cache_destroy(fl_id_cache);
	}
	return ret;
}

static void __exit fl_exit(void)
{
	misc_deregister(&fl_misc);
	fl_policy_free();
	kmem_cache_destroy(fl_device_cache);
	kmem_cache_destroy(fl_id_cache);
}

module_init(fl_init);
module_exit(fl_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test-only floors of tarv's kernel benchmarks");
