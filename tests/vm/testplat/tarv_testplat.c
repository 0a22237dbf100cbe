// SPDX-License-Identifier: GPL-2.0
/*
 * tarv_testplat: plays a router kernel's flow classification platform on a
 * stock kernel, for tests only.  It is never part of tarv.ko and is never
 * installed.
 *
 * A stock kernel cannot register new conntrack extensions, so everything is
 * kept inside storage the entry already owns and frees with itself:
 *  - the label is the 16-byte conntrack labels area, which entries created
 *    while labels are in use carry (nf_connlabels_get);
 *  - the device record is the timestamp area (timestamps are switched on at
 *    load), whose start and stop the kernel writes only when the entry is
 *    confirmed and when it is deleted;
 *  - ct_changed, the propagation count and whether a device record is
 *    attached live in the entry's secmark, unused without a security module
 *    rule: bits 0-7, 8-30 and 31.
 * Tests inspect and preset all of it through /dev/tarv_testplat.
 *
 * As a router's platform does, it attaches a device record to each new
 * entry from the entry's first packet: the interface it came in on and the
 * sender's MAC address, with the device id of the parameter devrec_id (0:
 * attach none).  Only packets received on an Ethernet interface make one;
 * loopback traffic and entries made through ctnetlink get none.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/fs.h>
#include <linux/uaccess.h>
#include <linux/mutex.h>
#include <linux/moduleparam.h>
#include <linux/netdevice.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/hrtimer.h>
#include <linux/completion.h>
#include <linux/random.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_core.h>
#include <net/netfilter/nf_conntrack_labels.h>
#include <net/netfilter/nf_conntrack_timestamp.h>

#include "tarv_testplat.h"
#include "tarv_testplat_ioctl.h"

#define TP_LABEL_BITS		127	/* highest label bit: the whole 16 bytes */

static DEFINE_MUTEX(tp_labels_mutex);
static bool tp_labels_on;
static u8 tp_saved_tstamp;

/* Entries may be touched from several CPUs: secmark changes are atomic. */
static void tp_secmark_set(struct nf_conn *ct, u32 mask, u32 val)
{
	u32 old, new;

	do {
		old = READ_ONCE(ct->secmark);
		new = (old & ~mask) | (val & mask);
	} while (cmpxchg(&ct->secmark, old, new) != old);
}

static void tp_count_update(struct nf_conn *ct)
{
	u32 old, new;

	do {
		old = READ_ONCE(ct->secmark);
		new = (old & ~TP_UPDATES_MASK) | ((old + TP_UPDATE_ONE) & TP_UPDATES_MASK);
	} while (cmpxchg(&ct->secmark, old, new) != old);
}

void tarvtp_set_changed(struct nf_conn *ct)
{
	tp_secmark_set(ct, TP_CHANGED_MASK, 1);
}
EXPORT_SYMBOL_GPL(tarvtp_set_changed);

int nf_kova_update_sc_ct(struct nf_conn *ct)
{
	tp_count_update(ct);
	return 0;
}
EXPORT_SYMBOL_GPL(nf_kova_update_sc_ct);

void nf_ct_interate(int (*iter)(struct nf_conn *ct, void *data), void *data)
{
	struct nf_ct_iter_data iter_data = {
		.net = &init_net,
		.data = data,
	};

	nf_ct_iterate_cleanup_net(iter, &iter_data);
}
EXPORT_SYMBOL_GPL(nf_ct_interate);

/* --- Device records from traffic --- */

static int devrec_id = 1;
module_param(devrec_id, int, 0644);
MODULE_PARM_DESC(devrec_id, "device id of the records attached from new entries' first packets (0: none)");

/*
 * Runs after conntrack's confirmation (see tp_init for the order), when the
 * entry's timestamp area no longer changes until the entry is destroyed:
 * confirmation writes the start time over the first 8 bytes.
 */
static unsigned int tp_devrec_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	enum ip_conntrack_info ctinfo;
	struct nf_conn *ct = nf_ct_get(skb, &ctinfo);
	struct nf_conn_tstamp *tstamp;
	struct net_device *in;
	s32 id = READ_ONCE(devrec_id), iface;
	u8 rec[14];

	if (!ct || id < 1 || ctinfo != IP_CT_NEW || !nf_ct_is_confirmed(ct))
		return NF_ACCEPT;
	if (READ_ONCE(ct->secmark) & TP_VREL_PRESENT)
		return NF_ACCEPT;
	tstamp = nf_conn_tstamp_find(ct);
	if (!tstamp || !skb->skb_iif)
		return NF_ACCEPT;
	in = dev_get_by_index_rcu(state->net, skb->skb_iif);
	if (!in || in->type != ARPHRD_ETHER || !skb_mac_header_was_set(skb) ||
	    skb_mac_header_len(skb) < ETH_HLEN)
		return NF_ACCEPT;
	iface = skb->skb_iif;
	memcpy(rec, &id, 4);
	memcpy(rec + 4, &iface, 4);
	memcpy(rec + 8, eth_hdr(skb)->h_source, ETH_ALEN);
	BUILD_BUG_ON(sizeof(*tstamp) < sizeof(rec));
	memcpy(tstamp, rec, sizeof(rec));
	tp_secmark_set(ct, TP_VREL_PRESENT, TP_VREL_PRESENT);
	return NF_ACCEPT;
}

/* Where a first packet leaves conntrack: local delivery, or the way out. */
static const struct nf_hook_ops tp_devrec_ops[] = {
	{ .hook = tp_devrec_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_IN, .priority = INT_MAX },
	{ .hook = tp_devrec_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_POST_ROUTING, .priority = INT_MAX },
	{ .hook = tp_devrec_hook, .pf = NFPROTO_IPV6, .hooknum = NF_INET_LOCAL_IN, .priority = INT_MAX },
	{ .hook = tp_devrec_hook, .pf = NFPROTO_IPV6, .hooknum = NF_INET_POST_ROUTING, .priority = INT_MAX },
};

/* --- Control device --- */

struct tp_match {
	const struct tarvtp_flow *flow;
	struct nf_conn *found;	/* holds a reference */
	u32 matches;
};

static int tp_match_iter(struct nf_conn *ct, void *data)
{
	struct tp_match *m = data;
	const struct tarvtp_flow *flow = m->flow;
	const struct nf_conntrack_tuple *t = &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
	size_t len = flow->family == AF_INET ? 4 : 16;

	if (t->src.l3num != flow->family || t->dst.protonum != flow->proto)
		return 0;
	if (memcmp(&t->src.u3, flow->src, len) || memcmp(&t->dst.u3, flow->dst, len))
		return 0;
	if ((flow->proto == IPPROTO_TCP || flow->proto == IPPROTO_UDP) &&
	    (ntohs(t->src.u.all) != flow->sport || ntohs(t->dst.u.all) != flow->dport))
		return 0;
	if (!m->found && refcount_inc_not_zero(&ct->ct_general.use))
		m->found = ct;
	m->matches++;
	return 0;
}

static void tp_read_state(struct nf_conn *ct, struct tarvtp_state *st)
{
	struct nf_conn_labels *labels = nf_ct_labels_find(ct);
	struct nf_conn_tstamp *tstamp = nf_conn_tstamp_find(ct);
	u32 secmark = READ_ONCE(ct->secmark);

	st->has_label = labels != NULL;
	if (labels)
		memcpy(st->label, labels->bits, sizeof(st->label));
	st->has_vrel_area = tstamp != NULL;
	st->has_vrel = tstamp && (secmark & TP_VREL_PRESENT);
	if (st->has_vrel)
		memcpy(st->vrel, tstamp, sizeof(st->vrel));
	st->ct_changed = secmark & TP_CHANGED_MASK;
	st->updates = (secmark & TP_UPDATES_MASK) >> TP_UPDATES_SHIFT;
	/* Not counting the reference this request holds. */
	st->use = refcount_read(&ct->ct_general.use) - 1;
}

static int tp_apply(struct nf_conn *ct, const struct tarvtp_state *st)
{
	struct nf_conn_labels *labels = nf_ct_labels_find(ct);
	struct nf_conn_tstamp *tstamp = nf_conn_tstamp_find(ct);

	BUILD_BUG_ON(sizeof(*tstamp) < sizeof(st->vrel));
	BUILD_BUG_ON(sizeof(labels->bits) != sizeof(st->label));

	if ((st->set & TARVTP_SET_LABEL) && !labels)
		return -ENOSPC;
	if ((st->set & TARVTP_SET_VREL) && !tstamp)
		return -ENOSPC;

	if (st->set & TARVTP_SET_LABEL)
		memcpy(labels->bits, st->label, sizeof(st->label));
	if (st->set & TARVTP_SET_VREL) {
		memcpy(tstamp, st->vrel, sizeof(st->vrel));
		tp_secmark_set(ct, TP_VREL_PRESENT, TP_VREL_PRESENT);
	}
	if (st->set & TARVTP_CLEAR_VREL)
		tp_secmark_set(ct, TP_VREL_PRESENT, 0);
	if (st->set & TARVTP_SET_CHANGED)
		tp_secmark_set(ct, TP_CHANGED_MASK, st->ct_changed);
	if (st->set & TARVTP_RESET_UPDATES)
		tp_secmark_set(ct, TP_UPDATES_MASK, 0);
	return 0;
}

static long tp_state_ioctl(unsigned int cmd, void __user *arg)
{
	struct tarvtp_state st;
	struct tp_match m = { .flow = &st.flow };
	struct nf_ct_iter_data iter_data = { .net = &init_net, .data = &m };
	int ret = 0;

	if (copy_from_user(&st, arg, sizeof(st)))
		return -EFAULT;
	if (st.flow.family != AF_INET && st.flow.family != AF_INET6)
		return -EINVAL;

	nf_ct_iterate_cleanup_net(tp_match_iter, &iter_data);
	if (!m.found)
		return -ENOENT;

	if (cmd == TARVTP_IOC_SET)
		ret = tp_apply(m.found, &st);
	if (!ret) {
		tp_read_state(m.found, &st);
		st.matches = m.matches;
	}
	nf_ct_put(m.found);
	if (!ret && copy_to_user(arg, &st, sizeof(st)))
		ret = -EFAULT;
	return ret;
}

static long tp_labels_ioctl(unsigned long on)
{
	int ret = 0;

	mutex_lock(&tp_labels_mutex);
	if (on && !tp_labels_on) {
		ret = nf_connlabels_get(&init_net, TP_LABEL_BITS);
		tp_labels_on = !ret;
	} else if (!on && tp_labels_on) {
		nf_connlabels_put(&init_net);
		tp_labels_on = false;
	}
	mutex_unlock(&tp_labels_mutex);
	return ret;
}

/* --- Benchmark helpers: whole-table operations, test-only --- */

struct tp_bulk_data {
	struct tarvtp_bulk req;
	u32 index;
};

static int tp_bulk_vrel_iter(struct nf_conn *ct, void *data)
{
	struct tp_bulk_data *d = data;
	struct nf_conn_tstamp *tstamp = nf_conn_tstamp_find(ct);
	u8 vrel[sizeof(d->req.vrel)];

	if (!tstamp)
		return 0;
	memcpy(vrel, d->req.vrel, sizeof(vrel));
	if (d->req.flags & TARVTP_BULK_VARY_MAC) {
		vrel[12] = (u8)(d->index >> 8);
		vrel[13] = (u8)d->index;
	}
	memcpy(tstamp, vrel, sizeof(vrel));
	tp_secmark_set(ct, TP_VREL_PRESENT, TP_VREL_PRESENT);
	d->index++;
	return 0;
}

static long tp_bulk_vrel_ioctl(void __user *arg)
{
	struct tp_bulk_data d = { .index = 0 };

	if (copy_from_user(&d.req, arg, sizeof(d.req)))
		return -EFAULT;
	nf_ct_interate(tp_bulk_vrel_iter, &d);
	d.req.entries = d.index;
	if (copy_to_user(arg, &d.req, sizeof(d.req)))
		return -EFAULT;
	return 0;
}

static int tp_noop_iter(struct nf_conn *ct, void *data)
{
	return 0;
}

static long tp_noop_pass_ioctl(void)
{
	nf_ct_interate(tp_noop_iter, NULL);
	return 0;
}

/* --- The platform's own writes to a label, test-only --- */

/*
 * The flips come from a timer interrupt, TP_FLIPS_PER_TICK a tick at random
 * gaps around the request's (TP_FLIP_GAP_NS if it gives none), on the caller's CPU while the caller sleeps:
 * the router's platform changes its bits from the packet path, in softirq
 * or hard interrupt context.  With one CPU the tick interrupts tarv between
 * its read and its write of the byte (under QEMU that takes -icount, which
 * delivers an interrupt at the instruction it falls due on); with two, a
 * caller on the other CPU than tarv's writer makes the ticks land while it
 * runs.  A loop in the caller's context proves neither: on one CPU it runs
 * only between tarv's requests.  The count per tick is odd, so that a tick
 * lost that way changes the result; the gaps are random, so that the ticks
 * of successive requests, each started just after a task switch, do not
 * fall at the same points of a steady writer's loop.
 */
#define TP_FLIPS_PER_TICK	31
#define TP_FLIP_GAP_NS		NSEC_PER_MSEC

static ktime_t tp_flip_gap(u32 gap_ns)
{
	return ns_to_ktime(gap_ns / 2 + get_random_u32_below(gap_ns));
}

struct tp_flip {
	struct hrtimer timer;
	struct completion done;
	u32 *word;		/* the aligned label word holding the flags */
	u32 bits;		/* the mask, shifted to the flags byte */
	u32 left;		/* flips still to do */
	u32 gap_ns;		/* mean gap between ticks */
};

/*
 * Each flip is a cmpxchg of the whole word, as the platform's own code
 * changes its bits: a writer of tarv's bits of the same byte loses none of
 * them only if it changes the word atomically too.
 */
static enum hrtimer_restart tp_flip_tick(struct hrtimer *timer)
{
	struct tp_flip *f = container_of(timer, struct tp_flip, timer);
	u32 n = min_t(u32, f->left, TP_FLIPS_PER_TICK);
	u32 old;

	for (f->left -= n; n; n--) {
		do {
			old = READ_ONCE(*f->word);
		} while (cmpxchg(f->word, old, old ^ f->bits) != old);
	}
	if (!f->left) {
		complete(&f->done);
		return HRTIMER_NORESTART;
	}
	hrtimer_forward_now(timer, tp_flip_gap(f->gap_ns));
	return HRTIMER_RESTART;
}

static long tp_flip_flags_ioctl(void __user *arg)
{
	struct tarvtp_flip req;
	struct tp_match m = { .flow = &req.flow };
	struct nf_ct_iter_data iter_data = { .net = &init_net, .data = &m };
	struct nf_conn_labels *labels;
	/* Label byte 9 in the word of bytes 8-11. */
	const unsigned int shift = IS_ENABLED(CONFIG_CPU_BIG_ENDIAN) ? 16 : 8;
	struct tp_flip f;
	long ret = 0;

	if (copy_from_user(&req, arg, sizeof(req)))
		return -EFAULT;
	if (req.flow.family != AF_INET && req.flow.family != AF_INET6)
		return -EINVAL;
	nf_ct_iterate_cleanup_net(tp_match_iter, &iter_data);
	if (!m.found)
		return -ENOENT;
	labels = nf_ct_labels_find(m.found);
	if (!labels) {
		nf_ct_put(m.found);
		return -ENOSPC;
	}
	if (!req.rounds)
		goto out;

	f.word = (u32 *)((u8 *)labels->bits + 8);
	f.bits = (u32)req.mask << shift;
	f.left = req.rounds;
	f.gap_ns = req.gap_us ? req.gap_us * NSEC_PER_USEC : TP_FLIP_GAP_NS;
	init_completion(&f.done);
	hrtimer_init_on_stack(&f.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED_HARD);
	f.timer.function = tp_flip_tick;
	hrtimer_start(&f.timer, tp_flip_gap(f.gap_ns), HRTIMER_MODE_REL_PINNED_HARD);
	if (wait_for_completion_killable(&f.done))
		ret = -EINTR;
	/* Also waits for a tick still returning after complete(). */
	hrtimer_cancel(&f.timer);
	destroy_hrtimer_on_stack(&f.timer);
out:
	nf_ct_put(m.found);
	return ret;
}

static long tp_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TARVTP_IOC_GET:
	case TARVTP_IOC_SET:
		return tp_state_ioctl(cmd, (void __user *)arg);
	case TARVTP_IOC_LABELS:
		return tp_labels_ioctl(arg);
	case TARVTP_IOC_BULK_VREL:
		return tp_bulk_vrel_ioctl((void __user *)arg);
	case TARVTP_IOC_NOOP_PASS:
		return tp_noop_pass_ioctl();
	case TARVTP_IOC_FLIP_FLAGS:
		return tp_flip_flags_ioctl((void __user *)arg);
	default:
		return -ENOTTY;
	}
}

static const struct file_operations tp_fops = {
	.owner		= THIS_MODULE,
	.unlocked_ioctl	= tp_ioctl,
};

static struct miscdevice tp_misc = {
	.minor	= MISC_DYNAMIC_MINOR,
	.name	= "tarv_testplat",
	.fops	= &tp_fops,
	.mode	= 0600,
};

static int __init tp_init(void)
{
	int ret;

	/*
	 * A hook goes before those of the same priority already there: ours,
	 * registered before conntrack's, run after its confirmation.
	 */
	ret = nf_register_net_hooks(&init_net, tp_devrec_ops, ARRAY_SIZE(tp_devrec_ops));
	if (ret)
		return ret;
	/* Track connections in the initial namespace, loopback included. */
	ret = nf_ct_netns_get(&init_net, NFPROTO_INET);
	if (ret)
		goto err_netns;
	tp_saved_tstamp = init_net.ct.sysctl_tstamp;
	init_net.ct.sysctl_tstamp = 1;
	ret = tp_labels_ioctl(1);
	if (ret)
		goto err_labels;
	ret = misc_register(&tp_misc);
	if (ret)
		goto err_misc;
	return 0;

err_misc:
	tp_labels_ioctl(0);
err_labels:
	init_net.ct.sysctl_tstamp = tp_saved_tstamp;
	nf_ct_netns_put(&init_net, NFPROTO_INET);
err_netns:
	nf_unregister_net_hooks(&init_net, tp_devrec_ops, ARRAY_SIZE(tp_devrec_ops));
	return ret;
}

static void __exit tp_exit(void)
{
	misc_deregister(&tp_misc);
	tp_labels_ioctl(0);
	init_net.ct.sysctl_tstamp = tp_saved_tstamp;
	nf_ct_netns_put(&init_net, NFPROTO_INET);
	nf_unregister_net_hooks(&init_net, tp_devrec_ops, ARRAY_SIZE(tp_devrec_ops));
}

module_init(tp_init);
module_exit(tp_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test-only stand-in for the flow classification platform of tarv");
