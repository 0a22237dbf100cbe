// SPDX-License-Identifier: GPL-2.0
/*
 * The testplat platform form of tarv.ko, for stock kernels in the VM tests
 * only: the flow classification records are those tarv_testplat.ko keeps
 * (tarv_testplat.h), and tarv.ko links against that module's symbols.
 * module/Kbuild compiles this file as the module's platform object when the
 * test build asks for TARV_PLATFORM=testplat TARV_PLATFORM_SRC=<this directory>.
 */
#include <linux/kernel.h>
#include <net/netfilter/nf_conntrack.h>

#include "../tarv_testplat.h"
#include "tarv_platform.h"

struct kova_label *tarv_pl_ct_label(struct nf_conn *ct)
{
	BUILD_BUG_ON(sizeof(struct kova_label) > sizeof(((struct nf_conn_labels *)0)->bits));
	return tarvtp_label(ct);
}

const struct vrel_entry *tarv_pl_ct_vrel(const struct nf_conn *ct)
{
	BUILD_BUG_ON(sizeof(struct vrel_entry) > sizeof(struct nf_conn_tstamp));
	return tarvtp_vrel(ct);
}

void tarv_pl_ct_set_changed(struct nf_conn *ct)
{
	tarvtp_set_changed(ct);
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
