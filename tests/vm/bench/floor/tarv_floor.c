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
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_core.h>
#include <net/netfilter/nf_conntrack_tuple.h>
#include <net/netfilter/nf_conntrack_zones.h>

#include "tarv.h"
#include "tarv_testplat.h"
#include "tarv_floor_ioctl.h"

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

static long fl_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TARVFL_IOC_MARK:
		return fl_mark((const void __user *)arg);
	case TARVFL_IOC_REEVAL:
		return fl_reeval((void __user *)arg);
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
	return misc_register(&fl_misc);
}

static void __exit fl_exit(void)
{
	misc_deregister(&fl_misc);
}

module_init(fl_init);
module_exit(fl_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test-only floors of tarv's kernel benchmarks");
