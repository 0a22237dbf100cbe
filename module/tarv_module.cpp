// SPDX-License-Identifier: GPL-2.0
/*
 * Flow marking: finding a flow's conntrack entry, writing the classifier's
 * verdict into its label, re-evaluating every labelled flow; and the
 * module's start and stop.
 *
 * Labels belong to the platform: they are written without a module lock,
 * each field with single-width stores the compiler may not tear or merge
 * (relaxed atomics: plain loads and stores on every target).  Nothing here
 * allocates or sleeps.
 */
#include "tarv_core.h"
#include "tarv_flows.h"

namespace {

constexpr uint8_t TARV_IPPROTO_ICMP = 1;
constexpr uint8_t TARV_IPPROTO_TCP = 6;
constexpr uint8_t TARV_IPPROTO_UDP = 17;
constexpr uint8_t TARV_IPPROTO_GRE = 47;
constexpr uint8_t TARV_IPPROTO_ICMPV6 = 58;
constexpr uint8_t TARV_IPPROTO_NONE = 59;

/* Protocols without ports: their flows are matched by address pair alone. */
constexpr bool tarv_addr_only_proto(uint8_t proto)
{
	return proto == TARV_IPPROTO_ICMP || proto == TARV_IPPROTO_GRE ||
	       proto == TARV_IPPROTO_ICMPV6 || proto == TARV_IPPROTO_NONE;
}

/* Bytes of an address of the family; 0 for a family the module does not serve. */
constexpr unsigned int tarv_addr_len(unsigned int family)
{
	return family == TARV_AF_INET ? 4 : family == TARV_AF_INET6 ? 16 : 0;
}

/* ------------------------------------------------------------------------ */
/* Lookup                                                                   */

/*
 * Finds the entry of the descriptor's flow with a reference held.  With
 * dir nonzero the descriptor's source is the tuple's source, with 0 the two
 * ends are exchanged; each orientation is tried as original and as reply.
 */
[[gnu::always_inline]] inline nf_conn *tarv_get_ct(const tarv_flow_desc *desc, int dir)
{
	tarv_pl_tuple tuple = {};
	const uint8_t *src = dir ? desc->src_addr : desc->dst_addr;
	const uint8_t *dst = dir ? desc->dst_addr : desc->src_addr;
	nf_conn *ct;

	/* Copies of a constant length are a few word moves, not calls of memcpy. */
	switch (desc->family) {
	case TARV_AF_INET:
		__builtin_memcpy(tuple.src, src, tarv_addr_len(TARV_AF_INET));
		__builtin_memcpy(tuple.dst, dst, tarv_addr_len(TARV_AF_INET));
		break;
	case TARV_AF_INET6:
		__builtin_memcpy(tuple.src, src, tarv_addr_len(TARV_AF_INET6));
		__builtin_memcpy(tuple.dst, dst, tarv_addr_len(TARV_AF_INET6));
		break;
	default:
		if (tarv_pl_ratelimited(TARV_RL_L3PROTO))
			tarv_pl_printk(TARV_KERN_ERR "unsupported l3proto %d\n", desc->family);
		return nullptr;
	}
	tuple.l3num = desc->family;

	tuple.protonum = desc->proto;
	if (desc->proto != TARV_IPPROTO_TCP && desc->proto != TARV_IPPROTO_UDP) {
		if (tarv_pl_ratelimited(TARV_RL_L4PROTO))
			tarv_pl_printk(TARV_KERN_ERR "unsupported l4proto %d\n", desc->proto);
		return nullptr;
	}
	tuple.src_port = tarv_htons(dir ? desc->src_port : desc->dst_port);
	tuple.dst_port = tarv_htons(dir ? desc->dst_port : desc->src_port);

	tuple.dir = 0;
	ct = tarv_pl_ct_find_get(&tuple);
	if (ct)
		return ct;
	tuple.dir = 1;
	return tarv_pl_ct_find_get(&tuple);
}

/* The exchanged orientation, out of line: a flow is normally found as the classifier gives it. */
[[gnu::noinline]] nf_conn *tarv_get_ct_exchanged(const tarv_flow_desc *desc)
{
	return tarv_get_ct(desc, 0);
}

/* ------------------------------------------------------------------------ */
/* Label updates                                                            */

/*
 * What each command writes into a flow's label.  An update that evaluates
 * the flow is handed its device record with the label (null when it has
 * none); one that propagates ends with nf_kova_update_sc_ct, which the path
 * makes after it, folded with the release of the entry where it holds one.
 */
struct tarv_update_app_grp {
	static constexpr bool evaluates = true, propagates = true;

	static void label(nf_conn *ct, kova_label *label, const vrel_entry *dev, const tarv_flow_desc *desc)
	{
		__atomic_store_n(&label->app, desc->value.words[0], __ATOMIC_RELAXED);
		__atomic_store_n(&label->group, desc->value.words[1], __ATOMIC_RELAXED);
		if (dev)
			tarv_set_evaluate(ct, label, dev);
	}
};

struct tarv_update_attrs {
	static constexpr bool evaluates = false, propagates = false;

	static void label(nf_conn *, kova_label *label, const vrel_entry *, const tarv_flow_desc *desc)
	{
		const uint64_t mask = desc->value.attrs;

		/* The low 48 bits, least significant byte first, whatever the host order. */
		for (unsigned int i = 0; i < sizeof(label->attrs); i++)
			__atomic_store_n(&label->attrs[i], static_cast<uint8_t>(mask >> (8 * i)), __ATOMIC_RELAXED);
	}
};

struct tarv_update_os {
	static constexpr bool evaluates = false, propagates = false;

	static void label(nf_conn *, kova_label *label, const vrel_entry *, const tarv_flow_desc *desc)
	{
		__atomic_store_n(&label->os, static_cast<uint8_t>(desc->value.words[0]), __ATOMIC_RELAXED);
	}
};

struct tarv_update_done {
	static constexpr bool evaluates = true, propagates = true;

	static void label(nf_conn *ct, kova_label *label, const vrel_entry *dev, const tarv_flow_desc *)
	{
		/* Evaluated while DONE still has its old value. */
		if (dev)
			tarv_set_evaluate(ct, label, dev);
		tarv_label_set_flags(label, KOVA_F_DONE);
	}
};

/* The entry is marked changed after the propagation: not folded. */
struct tarv_update_control {
	static constexpr bool evaluates = false, propagates = false;

	static void label(nf_conn *ct, kova_label *label, const vrel_entry *, const tarv_flow_desc *)
	{
		tarv_label_set_flags(label, KOVA_F_CONTROL);
		tarv_pl_kova_update(ct);
		tarv_pl_ct_set_changed(ct);
	}
};

/* The label, and the device record too when Update evaluates. */
template <typename Update>
[[gnu::always_inline]] inline kova_label *tarv_flow_label(nf_conn *ct, const vrel_entry **dev)
{
	*dev = nullptr;
	if constexpr (Update::evaluates)
		return tarv_pl_ct_flow(ct, dev);
	else
		return tarv_pl_ct_label(ct);
}

/* ------------------------------------------------------------------------ */
/* Paths                                                                    */

template <typename Update>
int tarv_marking_flow_single(const tarv_flow_desc *desc)
{
	nf_conn *ct = tarv_get_ct(desc, 1);
	const vrel_entry *dev;
	kova_label *label;

	if (!ct)
		ct = tarv_get_ct_exchanged(desc);
	if (!ct)
		return -ENOENT;

	label = tarv_flow_label<Update>(ct, &dev);
	if (!label) {
		tarv_pl_ct_put(ct);
		if (tarv_pl_ratelimited(TARV_RL_NO_LABEL))
			tarv_pl_printk(TARV_KERN_ERR "unable to find kova label\n");
		return -EFAULT;
	}
	Update::label(ct, label, dev, desc);
	if constexpr (Update::propagates)
		tarv_pl_ct_update_put(ct);
	else
		tarv_pl_ct_put(ct);
	return 0;
}

bool tarv_addr_eq(const uint8_t *a, const uint8_t *b, unsigned int len)
{
	return __builtin_memcmp(a, b, len) == 0;
}

/* The walk's update, one function for every command: the walk is the rare path. */
struct tarv_iter_data {
	const tarv_flow_desc *desc;
	void (*label)(nf_conn *ct, kova_label *label, const vrel_entry *dev, const tarv_flow_desc *desc);
	bool evaluates;
	bool propagates;
};

int tarv_iterator(nf_conn *ct, void *data)
{
	const auto *iter = static_cast<const tarv_iter_data *>(data);
	const tarv_flow_desc *desc = iter->desc;
	const uint8_t *s = desc->src_addr;
	const uint8_t *d = desc->dst_addr;
	const vrel_entry *dev;
	tarv_pl_ct_view view;
	unsigned int len;
	kova_label *label;

	/* Cheap tests first: family, then protocol; the label is looked up last. */
	tarv_pl_ct_get_view(ct, &view);
	if ((view.l3num & 0xff) != desc->family)
		return 0;
	if (!tarv_addr_only_proto(view.protonum))
		return 0;
	len = tarv_addr_len(desc->family);
	if (!len)
		return 0;

	if (!((tarv_addr_eq(d, view.orig_dst, len) && tarv_addr_eq(s, view.orig_src, len)) ||
	      (tarv_addr_eq(d, view.orig_src, len) && tarv_addr_eq(s, view.orig_dst, len)) ||
	      (tarv_addr_eq(d, view.reply_dst, len) && tarv_addr_eq(s, view.reply_src, len)) ||
	      (tarv_addr_eq(d, view.reply_src, len) && tarv_addr_eq(s, view.reply_dst, len))))
		return 0;

	dev = nullptr;
	label = iter->evaluates ? tarv_pl_ct_flow(ct, &dev) : tarv_pl_ct_label(ct);
	if (label) {
		iter->label(ct, label, dev, desc);
		if (iter->propagates)
			tarv_pl_kova_update(ct);
	}
	return 0;
}

template <typename Update>
int tarv_marking_flow(const tarv_flow_desc *desc)
{
	tarv_iter_data data = { desc, Update::label, Update::evaluates, Update::propagates };

	if (!tarv_addr_only_proto(desc->proto))
		return tarv_marking_flow_single<Update>(desc);
	tarv_pl_ct_iterate(tarv_iterator, &data);
	return 0;
}

} // namespace

int tarv_marking_flow_app_grp(const tarv_flow_desc *desc)
{
	return tarv_marking_flow<tarv_update_app_grp>(desc);
}

int tarv_marking_flow_attrs(const tarv_flow_desc *desc)
{
	return tarv_marking_flow<tarv_update_attrs>(desc);
}

int tarv_marking_flow_os(const tarv_flow_desc *desc)
{
	return tarv_marking_flow<tarv_update_os>(desc);
}

int tarv_marking_flow_done(const tarv_flow_desc *desc)
{
	return tarv_marking_flow<tarv_update_done>(desc);
}

int tarv_marking_flow_control(const tarv_flow_desc *desc)
{
	return tarv_marking_flow<tarv_update_control>(desc);
}

/* The platform's walk picks the IPv4 and IPv6 entries with a label and a device record. */
int tarv_update_flows()
{
	tarv_pl_ct_iterate_flows(tarv_set_evaluate);
	return 0;
}

/* ------------------------------------------------------------------------ */
/* Module start and stop                                                    */

extern "C" TARV_INIT int tarv_marking_init(void)
{
	int ret = tarv_init_ioctl();

	if (ret < 0)
		return ret;
	ret = tarv_init_set();
	if (ret < 0) {
		tarv_exit_ioctl();
		return ret;
	}
	(void)tarv_init_flows();	/* the module loads without the flow listing */
	tarv_ioctl_set_ready(true);
	tarv_pl_printk(TARV_KERN_INFO "KOVA flow marker loaded\n");
	return 0;
}

extern "C" TARV_EXIT void tarv_marking_exit(void)
{
	tarv_ioctl_set_ready(false);
	tarv_exit_flows();
	tarv_exit_set();
	tarv_exit_ioctl();
	tarv_pl_printk(TARV_KERN_INFO "KOVA flow marker unloaded\n");
}
