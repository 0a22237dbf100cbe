/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * Control interface of the benchmark floor module (/dev/tarv_floor, a misc
 * device).  Test-only; shared by the module and the guest benchmark.
 */
#ifndef TARV_FLOOR_IOCTL_H
#define TARV_FLOOR_IOCTL_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif
#include <linux/ioctl.h>

/* What one pass of TARVFL_IOC_REEVAL or TARVFL_IOC_REEVAL_RULES saw. */
struct tarvfl_pass {
	uint32_t entries;	/* out: entries visited */
	uint32_t evaluated;	/* out: entries with a label and a device record (RULES: with ids >= 1) */
	uint32_t sum;		/* out, REEVAL: a checksum of the fields read */
	uint32_t blocked;	/* out, RULES: flows the policy blocks */
	uint32_t changed;	/* out, RULES: flows whose blocked bit the pass changed */
	uint32_t reserved;
};

#define TARVFL_IOC_TYPE		'f'
/*
 * Marks one flow with application and group as TARV_IOC_MARK_APP_GRP does
 * with no sets, by the shortest path: the argument is a struct
 * tarv_flow_desc (include/tarv.h).
 */
#define TARVFL_IOC_MARK		_IOW(TARVFL_IOC_TYPE, 1, uint8_t[48])
/* One nf_ct_interate pass that reads each entry's label and device record under the read side. */
#define TARVFL_IOC_REEVAL	_IOR(TARVFL_IOC_TYPE, 2, struct tarvfl_pass)
/*
 * The same pass, evaluating each flow against the floor's own policy and
 * writing its blocked bit where the verdict changed it.
 */
#define TARVFL_IOC_REEVAL_RULES	_IOR(TARVFL_IOC_TYPE, 3, struct tarvfl_pass)

/*
 * The floor's policy, loaded with tarv's own request records (include/tarv.h)
 * and the same meaning: at most one set per bit of a long (32 or 64), in
 * creation order.  A create of a known id updates its flags.  Only the
 * removal of ids is offered besides the adds: what the benchmark needs.
 */
#define TARVFL_IOC_POLICY_RESET	_IO(TARVFL_IOC_TYPE, 4)
#define TARVFL_IOC_SET_CREATE	_IOW(TARVFL_IOC_TYPE, 5, uint8_t[12])	/* struct tarv_set_req */
#define TARVFL_IOC_SET_FILL	_IOW(TARVFL_IOC_TYPE, 6, uint8_t[56])	/* struct tarv_items_req */
#define TARVFL_IOC_SET_REMOVE	_IOW(TARVFL_IOC_TYPE, 7, uint8_t[56])	/* struct tarv_items_req */
#define TARVFL_IOC_SET_MACS	_IOW(TARVFL_IOC_TYPE, 8, uint8_t[72])	/* struct tarv_macs_req */

#endif
