/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The per-flow steps every platform form shares, and the simulated one:
 * tarv_pl_ct_iterate_flows, tarv_pl_ct_flow and tarv_pl_ct_update_put.
 * Included once, at the end of the form's file, after its tarv_pl_ct_label,
 * tarv_pl_ct_vrel and tarv_pl_kova_update, so that the compiler inlines
 * them into each step: a walk's entry costs the core no call but the one to
 * fn, and a marked flow one call for its label and device record and one
 * for its propagation and release.  What they need of the form by the
 * kernel's names: nf_ct_l3num, nf_ct_interate, nf_ct_put, AF_INET and
 * AF_INET6.  C, and C++ for the sim.
 */
#ifndef TARV_PLATFORM_FLOW_STEP_H
#define TARV_PLATFORM_FLOW_STEP_H

/* One entry of the walk: IPv4 and IPv6 flows with a label and a device record.  data is the core's function. */
static int tarv_pl_flow_step(struct nf_conn *ct, void *data)
{
	const tarv_pl_flow_fn *fn = (const tarv_pl_flow_fn *)data;
	const struct vrel_entry *dev;
	struct kova_label *label;

	switch ((uint8_t)nf_ct_l3num(ct)) {
	case AF_INET:
	case AF_INET6:
		break;
	default:
		return 0;
	}
	label = tarv_pl_ct_label(ct);
	if (!label)
		return 0;
	dev = tarv_pl_ct_vrel(ct);
	if (dev)
		(*fn)(ct, label, dev);
	return 0;
}

void tarv_pl_ct_iterate_flows(tarv_pl_flow_fn fn)
{
	nf_ct_interate(tarv_pl_flow_step, &fn);
}

struct kova_label *tarv_pl_ct_flow(struct nf_conn *ct, const struct vrel_entry **dev)
{
	struct kova_label *label = tarv_pl_ct_label(ct);

	*dev = label ? tarv_pl_ct_vrel(ct) : NULL;
	return label;
}

void tarv_pl_ct_update_put(struct nf_conn *ct)
{
	tarv_pl_kova_update(ct);
	nf_ct_put(ct);
}

#endif /* TARV_PLATFORM_FLOW_STEP_H */
