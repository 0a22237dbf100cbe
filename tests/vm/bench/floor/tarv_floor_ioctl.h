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

/* What one pass of TARVFL_IOC_REEVAL saw. */
struct tarvfl_pass {
	uint32_t entries;	/* out: entries visited */
	uint32_t evaluated;	/* out: entries with a label and a device record */
	uint32_t sum;		/* out: a checksum of the fields read */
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

#endif
