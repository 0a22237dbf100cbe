/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * Control interface of the test platform module (/dev/tarv_testplat, a misc
 * device): lets in-guest tests inspect and preset what the platform keeps
 * per conntrack entry.  Test-only; shared by the module and the tests.
 */
#ifndef TARV_TESTPLAT_IOCTL_H
#define TARV_TESTPLAT_IOCTL_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif
#include <linux/ioctl.h>

/*
 * Names an entry by its original-direction tuple: family, protocol and both
 * addresses; the ports too for TCP and UDP.  The first entry that matches
 * is used.
 */
struct tarvtp_flow {
	uint8_t  src[16];
	uint8_t  dst[16];
	uint16_t sport;		/* host byte order */
	uint16_t dport;
	uint8_t  proto;
	uint8_t  family;
	uint8_t  reserved[2];
};

/* TARVTP_SET: which of the fields below to apply. */
#define TARVTP_SET_LABEL	0x01	/* write label[] */
#define TARVTP_SET_VREL		0x02	/* attach vrel[] as the device record */
#define TARVTP_CLEAR_VREL	0x04	/* detach the device record */
#define TARVTP_SET_CHANGED	0x08	/* write ct_changed */
#define TARVTP_RESET_UPDATES	0x10	/* zero the propagation count */

struct tarvtp_state {
	struct tarvtp_flow flow;	/* in */
	uint32_t set;			/* in, TARVTP_SET: TARVTP_* */
	uint8_t  has_label;		/* out */
	uint8_t  has_vrel;		/* out */
	uint8_t  has_vrel_area;		/* out: a device record can be attached */
	uint8_t  ct_changed;		/* in/out */
	uint8_t  label[16];		/* in/out */
	uint8_t  vrel[14];		/* in/out: id s32, iface s32, mac[6] */
	uint8_t  reserved[2];
	uint32_t updates;		/* out: nf_kova_update_sc_ct calls */
	uint32_t use;			/* out: the entry's reference count */
	uint32_t matches;		/* out: entries that matched flow */
};

#define TARVTP_IOC_TYPE		't'
#define TARVTP_IOC_GET		_IOWR(TARVTP_IOC_TYPE, 1, struct tarvtp_state)
#define TARVTP_IOC_SET		_IOWR(TARVTP_IOC_TYPE, 2, struct tarvtp_state)
/* Argument 0 or 1: whether entries created from now on carry a label area. */
#define TARVTP_IOC_LABELS	_IO(TARVTP_IOC_TYPE, 3)

/*
 * Benchmarks only: bulk operations over the whole conntrack table, where the
 * per-entry requests above would each walk the table once.
 */
#define TARVTP_BULK_VARY_MAC	0x01	/* mac[4..5] = the entry's index, big-endian */

struct tarvtp_bulk {
	uint8_t  vrel[14];	/* in: the device record, laid out as in tarvtp_state */
	uint8_t  flags;		/* in: TARVTP_BULK_* */
	uint8_t  reserved;
	uint32_t entries;	/* out: entries that were given the record */
};

/* Attaches the record to every entry that has room for one. */
#define TARVTP_IOC_BULK_VREL	_IOWR(TARVTP_IOC_TYPE, 4, struct tarvtp_bulk)
/* One nf_ct_interate pass whose callback does nothing: the floor of a pass. */
#define TARVTP_IOC_NOOP_PASS	_IO(TARVTP_IOC_TYPE, 5)

/*
 * The platform writing its own bits of a label's flags byte while tarv
 * writes tarv's: XORs mask into the flags of the entry's label, rounds
 * times, each time by an atomic change of the aligned label word (bytes
 * 8-11) that holds the byte, as the platform's own code would.  The flips
 * come from a timer interrupt on the caller's CPU, some at a time, while
 * the caller sleeps.
 */
struct tarvtp_flip {
	struct tarvtp_flow flow;	/* in */
	uint32_t rounds;		/* in */
	uint8_t  mask;			/* in: bits of the flags byte */
	uint8_t  reserved;
	uint16_t gap_us;		/* in: mean gap between ticks; 0: 1 ms */
};

#define TARVTP_IOC_FLIP_FLAGS	_IOW(TARVTP_IOC_TYPE, 6, struct tarvtp_flip)

#endif
