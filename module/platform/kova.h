/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The router platform's flow classification extension: what its kernel
 * headers declare and the module uses.
 *
 * A platform kernel may declare any of these itself, possibly in a header
 * that nf_conntrack.h includes.  module/Kbuild looks for each in the tree's
 * headers and defines TARV_PLATFORM_HAS_<name> for those it finds: the
 * platform's own declaration is then the one in force (kova.c checks the
 * layout the module relies on), and the module declares the rest here.
 * struct kova_label and struct vrel_entry are declared in tarv_platform.h
 * under the same rule, since the core reads them too.
 */
#ifndef TARV_PLATFORM_KOVA_H
#define TARV_PLATFORM_KOVA_H

#include <linux/types.h>
#include <net/netfilter/nf_conntrack.h>

/* Extension ids of the label and the device record, set when registered. */
#ifndef TARV_PLATFORM_HAS_NF_CT_EXT_ID_KOVA
extern u8 nf_ct_ext_id_kova;
#endif
#ifndef TARV_PLATFORM_HAS_NF_CT_EXT_ID_VREL
extern u8 nf_ct_ext_id_vrel;
#endif

/* Makes the platform act on a changed label. */
#ifndef TARV_PLATFORM_HAS_NF_KOVA_UPDATE_SC_CT
int nf_kova_update_sc_ct(struct nf_conn *ct);
#endif

/* Calls iter with every conntrack entry; process context. */
#ifndef TARV_PLATFORM_HAS_NF_CT_INTERATE
void nf_ct_interate(int (*iter)(struct nf_conn *ct, void *data), void *data);
#endif

#endif /* TARV_PLATFORM_KOVA_H */
