/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Test-only stand-in for a router kernel's flow classification extension,
 * for stock kernels: what tarv's Linux layer calls in place of the
 * extension records.
 */
#ifndef TARV_TESTPLAT_H
#define TARV_TESTPLAT_H

struct nf_conn;
struct kova_label;
struct vrel_entry;

struct kova_label *tarvtp_label(struct nf_conn *ct);
const struct vrel_entry *tarvtp_vrel(const struct nf_conn *ct);
void tarvtp_set_changed(struct nf_conn *ct);
int nf_kova_update_sc_ct(struct nf_conn *ct);
void nf_ct_interate(int (*iter)(struct nf_conn *ct, void *data), void *data);

#endif
