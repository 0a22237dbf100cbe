/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * tarv control protocol: the request records and command numbers shared by
 * the kernel module and its user-space callers.
 *
 * Every command is write-only: the caller hands the module one fixed-size
 * record and gets back only the ioctl's return value (0 or -errno).
 * Multi-byte integers are in host byte order, addresses in network order.
 *
 * Builds as C and C++, in user space and inside the module.
 */
#ifndef TARV_H
#define TARV_H

#if defined(__KERNEL__) && !defined(__cplusplus)
#include <linux/types.h>
#include <linux/stddef.h>
#else
#include <stdint.h>
#include <stddef.h>
#endif
#include <linux/ioctl.h>

/* Inside the kernel the type-checking helper lives outside the uapi header. */
#ifndef _IOC_TYPECHECK
#define _IOC_TYPECHECK(t) (sizeof(t))
#endif

#define TARV_VERSION		5

#define TARV_MAJOR		239
#define TARV_MINORS		256
#define TARV_DEVICE_NAME	"tarv"

#define TARV_MAX_ITEMS		10
#define TARV_MAX_MACS		10
#define TARV_MAC_LEN		6

/* Set flags; every other bit is stored and ignored. */
#define TARV_SET_DENY		0x10
#define TARV_SET_INACTIVE	0x20

/* Item table selectors, tested in this order; other bits are ignored. */
#define TARV_ITEMS_APPS		2
#define TARV_ITEMS_GROUPS	4
#define TARV_ITEMS_IFACES	8

/* Names a flow and carries the flow command's parameter. */
struct tarv_flow_desc {
	uint8_t  src_addr[16];	/* IPv4 uses bytes 0-3 only */
	uint8_t  dst_addr[16];
	uint16_t src_port;
	uint16_t dst_port;
	uint8_t  proto;
	uint8_t  version;
	uint8_t  family;	/* AF_INET (2) or AF_INET6 (10) */
	uint8_t  reserved;
	union {
		uint32_t words[2];	/* app and group; OS in words[0] */
		uint64_t attrs;		/* attribute mask, low 48 bits used */
	} value;
};

/* Set create (create or update flags) and set delete. */
struct tarv_set_req {
	uint8_t  version;
	uint8_t  reserved[3];	/* stored by create, never read */
	uint32_t set_id;
	uint32_t set_flags;
};

/* Add or remove application, group or interface ids. */
struct tarv_items_req {
	uint8_t  version;
	uint8_t  reserved[3];
	uint32_t set_id;
	uint32_t type;
	uint16_t count;
	uint16_t reserved2;
	uint32_t ids[TARV_MAX_ITEMS];
};

/* Add or remove client MAC addresses, packed six bytes each. */
struct tarv_macs_req {
	uint8_t  version;
	uint8_t  reserved[3];
	uint32_t set_id;
	uint32_t count;
	uint8_t  mac_addrs[TARV_MAX_MACS][TARV_MAC_LEN];
};

#define TARV_IOC_TYPE			'm'

#define TARV_IOC_MARK_APP_GRP		_IOW(TARV_IOC_TYPE, 129, struct tarv_flow_desc)
#define TARV_IOC_MARK_ATTRS		_IOW(TARV_IOC_TYPE, 130, struct tarv_flow_desc)
#define TARV_IOC_MARK_OS		_IOW(TARV_IOC_TYPE, 131, struct tarv_flow_desc)
#define TARV_IOC_MARK_DONE		_IOW(TARV_IOC_TYPE, 132, struct tarv_flow_desc)
#define TARV_IOC_MARK_CONTROL		_IOW(TARV_IOC_TYPE, 133, struct tarv_flow_desc)
#define TARV_IOC_UPDATE_FLOWS		_IOW(TARV_IOC_TYPE, 134, struct tarv_flow_desc)
#define TARV_IOC_SET_CREATE		_IOW(TARV_IOC_TYPE, 135, struct tarv_set_req)
#define TARV_IOC_SET_DELETE		_IOW(TARV_IOC_TYPE, 136, struct tarv_set_req)
#define TARV_IOC_SET_FILL		_IOW(TARV_IOC_TYPE, 137, struct tarv_items_req)
#define TARV_IOC_SET_REMOVE		_IOW(TARV_IOC_TYPE, 138, struct tarv_items_req)
#define TARV_IOC_SET_MATCH_MACS		_IOW(TARV_IOC_TYPE, 139, struct tarv_macs_req)
#define TARV_IOC_SET_MATCH_MACS_REMOVE	_IOW(TARV_IOC_TYPE, 140, struct tarv_macs_req)

/* The layout is the contract with user space: check every byte of it. */
#ifdef __cplusplus
#define TARV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TARV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

TARV_STATIC_ASSERT(sizeof(struct tarv_flow_desc) == 48, "flow descriptor size");
TARV_STATIC_ASSERT(offsetof(struct tarv_flow_desc, dst_addr) == 16, "dst_addr offset");
TARV_STATIC_ASSERT(offsetof(struct tarv_flow_desc, src_port) == 32, "src_port offset");
TARV_STATIC_ASSERT(offsetof(struct tarv_flow_desc, dst_port) == 34, "dst_port offset");
TARV_STATIC_ASSERT(offsetof(struct tarv_flow_desc, proto) == 36, "proto offset");
TARV_STATIC_ASSERT(offsetof(struct tarv_flow_desc, version) == 37, "flow version offset");
TARV_STATIC_ASSERT(offsetof(struct tarv_flow_desc, family) == 38, "family offset");
TARV_STATIC_ASSERT(offsetof(struct tarv_flow_desc, value) == 40, "value offset");

TARV_STATIC_ASSERT(sizeof(struct tarv_set_req) == 12, "set request size");
TARV_STATIC_ASSERT(offsetof(struct tarv_set_req, set_id) == 4, "set_id offset");
TARV_STATIC_ASSERT(offsetof(struct tarv_set_req, set_flags) == 8, "set_flags offset");

TARV_STATIC_ASSERT(sizeof(struct tarv_items_req) == 56, "items request size");
TARV_STATIC_ASSERT(offsetof(struct tarv_items_req, set_id) == 4, "items set_id offset");
TARV_STATIC_ASSERT(offsetof(struct tarv_items_req, type) == 8, "type offset");
TARV_STATIC_ASSERT(offsetof(struct tarv_items_req, count) == 12, "items count offset");
TARV_STATIC_ASSERT(offsetof(struct tarv_items_req, ids) == 16, "ids offset");

TARV_STATIC_ASSERT(sizeof(struct tarv_macs_req) == 72, "MAC request size");
TARV_STATIC_ASSERT(offsetof(struct tarv_macs_req, set_id) == 4, "MAC set_id offset");
TARV_STATIC_ASSERT(offsetof(struct tarv_macs_req, count) == 8, "MAC count offset");
TARV_STATIC_ASSERT(offsetof(struct tarv_macs_req, mac_addrs) == 12, "mac_addrs offset");

#undef TARV_STATIC_ASSERT

#endif /* TARV_H */
