// SPDX-License-Identifier: GPL-2.0
/*
 * The kova platform form: a router kernel whose conntrack entries carry the
 * label and the device record as extension records, with ids read at run
 * time from nf_ct_ext_id_kova and nf_ct_ext_id_vrel, and a ct_changed byte.
 * This is the form tarv ships in.
 */
#include <linux/kernel.h>
#include <linux/stddef.h>
#include <linux/compiler.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_extend.h>

#include "kova.h"
#include "tarv_platform.h"

#define TARV_FIELD_SIZE(type, field)	sizeof(((type *)0)->field)

/*
 * The layout the core reads and writes, whether the record is declared by
 * the platform's headers or by tarv_platform.h.
 */
static inline void kova_check_label_layout(void)
{
	BUILD_BUG_ON(sizeof(struct kova_label) != 16);
	BUILD_BUG_ON(offsetof(struct kova_label, app) != 0);
	BUILD_BUG_ON(TARV_FIELD_SIZE(struct kova_label, app) != 4);
	BUILD_BUG_ON(offsetof(struct kova_label, group) != 4);
	BUILD_BUG_ON(TARV_FIELD_SIZE(struct kova_label, group) != 4);
	BUILD_BUG_ON(offsetof(struct kova_label, os) != 8);
	BUILD_BUG_ON(TARV_FIELD_SIZE(struct kova_label, os) != 1);
	BUILD_BUG_ON(offsetof(struct kova_label, flags) != 9);
	BUILD_BUG_ON(TARV_FIELD_SIZE(struct kova_label, flags) != 1);
	BUILD_BUG_ON(offsetof(struct kova_label, attrs) != 10);
	BUILD_BUG_ON(TARV_FIELD_SIZE(struct kova_label, attrs) != 6);
	BUILD_BUG_ON(KOVA_F_DONE != 0x01 || KOVA_F_CONTROL != 0x02 ||
		     KOVA_F_BLOCKED != 0x04);
}

static inline void kova_check_vrel_layout(void)
{
	BUILD_BUG_ON(offsetof(struct vrel_entry, id) != 0);
	BUILD_BUG_ON(TARV_FIELD_SIZE(struct vrel_entry, id) != 4);
	BUILD_BUG_ON(offsetof(struct vrel_entry, iface) != 4);
	BUILD_BUG_ON(TARV_FIELD_SIZE(struct vrel_entry, iface) != 4);
	BUILD_BUG_ON(offsetof(struct vrel_entry, mac) != 8);
	BUILD_BUG_ON(TARV_FIELD_SIZE(struct vrel_entry, mac) != 6);
}

static void *kova_ct_ext(const struct nf_conn *ct, u8 id)
{
	if (id >= NF_CT_EXT_NUM)
		return NULL;
#ifdef nf_ct_ext_find
	/* 4.9: the lookup takes the entry; nf_ct_ext_find is a typed macro. */
	return __nf_ct_ext_find(ct, id);
#else
	return nf_ct_ext_find(ct, id);
#endif
}

static inline struct kova_label *kova_label_of(struct nf_conn *ct)
{
	kova_check_label_layout();
	BUILD_BUG_ON(sizeof(nf_ct_ext_id_kova) != 1);
	return kova_ct_ext(ct, READ_ONCE(nf_ct_ext_id_kova));
}

static inline const struct vrel_entry *kova_vrel_of(const struct nf_conn *ct)
{
	kova_check_vrel_layout();
	BUILD_BUG_ON(sizeof(nf_ct_ext_id_vrel) != 1);
	return kova_ct_ext(ct, READ_ONCE(nf_ct_ext_id_vrel));
}

struct kova_label *tarv_pl_ct_label(struct nf_conn *ct)
{
	return kova_label_of(ct);
}

const struct vrel_entry *tarv_pl_ct_vrel(const struct nf_conn *ct)
{
	return kova_vrel_of(ct);
}

void tarv_pl_ct_set_changed(struct nf_conn *ct)
{
	BUILD_BUG_ON(sizeof(ct->ct_changed) != 1);
	WRITE_ONCE(ct->ct_changed, 1);
}

void tarv_pl_kova_update(struct nf_conn *ct)
{
	nf_kova_update_sc_ct(ct);
}

void tarv_pl_ct_iterate(int (*fn)(struct nf_conn *ct, void *data), void *data)
{
	nf_ct_interate(fn, data);
}

#include "platform/flow_step.h"
