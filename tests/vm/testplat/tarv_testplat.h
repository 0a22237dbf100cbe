/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Test-only stand-in for a router kernel's flow classification extension,
 * for stock kernels: what tarv's Linux layer calls in place of the
 * extension records.  Finding a record is inline, as a platform's own
 * extension lookup is; the rest lives in tarv_testplat.ko.
 */
#ifndef TARV_TESTPLAT_H
#define TARV_TESTPLAT_H

#include <linux/compiler.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_labels.h>
#include <net/netfilter/nf_conntrack_timestamp.h>

struct kova_label;
struct vrel_entry;

/* secmark: bits 0-7 ct_changed, 8-30 the propagation count, 31 a device record is attached. */
#define TP_CHANGED_MASK		0x000000ffu
#define TP_UPDATE_ONE		0x00000100u
#define TP_UPDATES_MASK		0x7fffff00u
#define TP_UPDATES_SHIFT	8
#define TP_VREL_PRESENT		0x80000000u

/* The label is the entry's conntrack labels area. */
static inline struct kova_label *tarvtp_label(struct nf_conn *ct)
{
	struct nf_conn_labels *labels = nf_ct_labels_find(ct);

	return labels ? (struct kova_label *)labels->bits : NULL;
}

/* The device record is the timestamp area, once one has been attached. */
static inline const struct vrel_entry *tarvtp_vrel(const struct nf_conn *ct)
{
	if (!(READ_ONCE(ct->secmark) & TP_VREL_PRESENT))
		return NULL;
	return (const struct vrel_entry *)nf_conn_tstamp_find(ct);
}

void tarvtp_set_changed(struct nf_conn *ct);
int nf_kova_update_sc_ct(struct nf_conn *ct);
void nf_ct_interate(int (*iter)(struct nf_conn *ct, void *data), void *data);

#endif
