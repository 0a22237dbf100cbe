/* SPDX-License-Identifier: MIT */
/*
 * libtarv for C and FFI callers: plain functions over an opaque handle, and
 * errors as one enum.  No C++ type crosses this interface.  Link with
 * `pkg-config --libs libtarv`.
 */
#ifndef LIBTARV_TARV_H
#define LIBTARV_TARV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a call's result means.  1 to 11 are those of C++'s tarv::errc. */
typedef enum libtarv_error {
	LIBTARV_OK = 0,
	LIBTARV_E_NO_SUCH_SET = 1,		/* no set with that id */
	LIBTARV_E_FLOW_NOT_FOUND = 2,		/* no conntrack entry for the flow */
	LIBTARV_E_FLOW_HAS_NO_LABEL = 3,	/* the entry has no label */
	LIBTARV_E_BAD_VERSION_OR_COMMAND = 4,	/* the module speaks another protocol version */
	LIBTARV_E_INVALID_TABLE_TYPE = 5,
	LIBTARV_E_OUT_OF_MEMORY = 6,		/* in the kernel */
	LIBTARV_E_NOT_READY = 7,		/* the module is still starting */
	LIBTARV_E_BAD_ADDRESS = 8,
	/* Refused by the library; nothing reached the module. */
	LIBTARV_E_VALUE_OUT_OF_RANGE = 9,	/* OS id above 255, attributes above 48 bits */
	LIBTARV_E_PROTOCOL_FAMILY_MISMATCH = 10, /* ICMP with IPv6, ICMPv6 or 59 with IPv4 */
	LIBTARV_E_PORT_NOT_ALLOWED = 11,	/* a port for ICMP, GRE, ICMPv6 or 59 */
	LIBTARV_E_INVALID_ARGUMENT = 100,	/* a null pointer, an unknown table, flow words that do not parse */
	LIBTARV_E_SYSTEM = 101,			/* any other errno: libtarv_errno() */
	LIBTARV_E_UNKNOWN_NAME = 102,		/* a word that is no id and no name: libtarv_names_why() */
	LIBTARV_E_AMBIGUOUS_NAME = 103,		/* a host name of two MACs: libtarv_names_why() */
	LIBTARV_E_BAD_NAMES_FILE = 104		/* a file of names unreadable or wrong: libtarv_names_why() */
} libtarv_error;

/* A static string describing e. */
const char *libtarv_strerror(libtarv_error e);

typedef struct libtarv_handle libtarv_handle;

/* Opens the control device (NULL: /dev/tarv).  On LIBTARV_E_SYSTEM, errno
 * holds the open's error. */
libtarv_error libtarv_open(const char *node, libtarv_handle **out);
void libtarv_close(libtarv_handle *h);
/* The errno behind the handle's last LIBTARV_E_SYSTEM. */
int libtarv_errno(const libtarv_handle *h);

/* A flow as the classifier names it.  Addresses in network order; an IPv4
 * address in the first 4 bytes. */
struct libtarv_flow {
	uint8_t protocol;	/* 6 TCP, 17 UDP, 1 ICMP, 47 GRE, 58 ICMPv6, 59 none, ... */
	uint8_t family;		/* 2 (AF_INET) or 10 (AF_INET6) */
	uint16_t src_port, dst_port;	/* host order; 0 for the address-only protocols */
	uint8_t src[16], dst[16];
};

/* "tcp", "192.0.2.10:51000", "198.51.100.7:443", as tarvctl reads them. */
libtarv_error libtarv_flow_parse(const char *protocol, const char *src, const char *dst,
				 struct libtarv_flow *out);

libtarv_error libtarv_mark_app_group(libtarv_handle *h, const struct libtarv_flow *f,
				     uint32_t app, uint32_t group);
libtarv_error libtarv_mark_attrs(libtarv_handle *h, const struct libtarv_flow *f, uint64_t attrs);
libtarv_error libtarv_mark_os(libtarv_handle *h, const struct libtarv_flow *f, uint32_t os);
libtarv_error libtarv_mark_done(libtarv_handle *h, const struct libtarv_flow *f);
libtarv_error libtarv_mark_control(libtarv_handle *h, const struct libtarv_flow *f);
/* Evaluates every labelled flow again. */
libtarv_error libtarv_reevaluate(libtarv_handle *h);

enum libtarv_table { LIBTARV_APPS = 0, LIBTARV_GROUPS = 1, LIBTARV_IFACES = 2 };

/* Creates a set or, for an existing id, changes its mode (the module's
 * create); deny and inactive are 0 or 1. */
libtarv_error libtarv_set_create(libtarv_handle *h, uint32_t id, int deny, int inactive);
libtarv_error libtarv_set_delete(libtarv_handle *h, uint32_t id);
/* Lists of any length, sent in requests of ten; *applied (may be NULL)
 * counts the values the module took before a refusal. */
libtarv_error libtarv_set_add(libtarv_handle *h, uint32_t id, enum libtarv_table table,
			      const uint32_t *values, size_t count, size_t *applied);
libtarv_error libtarv_set_remove(libtarv_handle *h, uint32_t id, enum libtarv_table table,
				 const uint32_t *values, size_t count, size_t *applied);
libtarv_error libtarv_set_add_macs(libtarv_handle *h, uint32_t id, const uint8_t (*macs)[6],
				   size_t count, size_t *applied);
libtarv_error libtarv_set_remove_macs(libtarv_handle *h, uint32_t id, const uint8_t (*macs)[6],
				      size_t count, size_t *applied);

/* --- The flow listing, /proc/driver/tarv/flows (doc/flows-format.md) --- */

/* One line of the listing: a labelled conntrack entry. */
struct libtarv_flow_entry {
	uint8_t family;		/* 2 or 10; any other family has src and dst zero */
	uint8_t protocol;
	uint8_t os;
	uint8_t flags;		/* bit 0 done, 1 control, 2 blocked, 3-7 the platform's */
	uint16_t src_port, dst_port;	/* the original direction, host order */
	uint8_t src[16], dst[16];	/* network order; IPv4 in the first 4 bytes */
	uint32_t app, group;
	int32_t dev_id, dev_iface;	/* 0 without a device record */
	uint8_t mac[6];		/* zero without a device record */
	uint8_t has_device;	/* 1 when the entry has a device record */
	uint8_t reserved;	/* 0 */
	uint64_t attrs;		/* 48 bits */
};

#define LIBTARV_FLOW_DONE	0x01
#define LIBTARV_FLOW_CONTROL	0x02
#define LIBTARV_FLOW_BLOCKED	0x04

/* The entries of one read of the listing. */
typedef struct libtarv_flows libtarv_flows;

/* Reads and parses the listing at path (NULL: /proc/driver/tarv/flows).
 * *out is set whenever the call returns something other than
 * LIBTARV_E_INVALID_ARGUMENT for a null out: on LIBTARV_E_SYSTEM (errno:
 * libtarv_flows_errno) or a text that does not parse (LIBTARV_E_INVALID_ARGUMENT)
 * it holds no entry and libtarv_flows_error says what is wrong.  Free it with
 * libtarv_flows_free. */
libtarv_error libtarv_flows_read(const char *path, libtarv_flows **out);
/* The same over a text of len bytes. */
libtarv_error libtarv_flows_parse(const char *text, size_t len, libtarv_flows **out);
void libtarv_flows_free(libtarv_flows *flows);
size_t libtarv_flows_count(const libtarv_flows *flows);
/* Entry i (0 to count - 1), or NULL; valid until libtarv_flows_free. */
const struct libtarv_flow_entry *libtarv_flows_get(const libtarv_flows *flows, size_t i);
/* Why the read or parse failed ("line 3: ..."), or "" when it did not. */
const char *libtarv_flows_error(const libtarv_flows *flows);
/* The line the error names (1 is the header), 0 when none. */
size_t libtarv_flows_error_line(const libtarv_flows *flows);
int libtarv_flows_errno(const libtarv_flows *flows);
/* Calls fn with each entry in order until it returns nonzero; returns that
 * value, or 0 when every entry was visited. */
int libtarv_flows_iterate(const libtarv_flows *flows,
			  int (*fn)(const struct libtarv_flow_entry *entry, void *data), void *data);
/* One entry line, without its newline. */
libtarv_error libtarv_flow_entry_parse(const char *line, size_t len, struct libtarv_flow_entry *out);

/*
 * Names: the catalog (/etc/tarv/names: "app|group|iface ID NAME" lines) and
 * the host names of /etc/ethers.  A handle holds both files' names; the
 * message of its last failure (which file, which line, the closest names) is
 * libtarv_names_why()'s, valid until the next call on the handle.
 */
typedef struct libtarv_names libtarv_names;

enum libtarv_name_kind { LIBTARV_NAME_APP = 0, LIBTARV_NAME_GROUP = 1, LIBTARV_NAME_IFACE = 2 };

/* Reads the catalog and the ethers file: NULL for either means its default
 * (TARV_NAMES or /etc/tarv/names, TARV_ETHERS or /etc/ethers), where a
 * missing file names nothing; a file given must be readable.  On
 * LIBTARV_E_BAD_NAMES_FILE, *out is still a handle (with no names) whose
 * libtarv_names_why() says what is wrong; free it.  LIBTARV_E_OUT_OF_MEMORY:
 * no handle. */
libtarv_error libtarv_names_load(const char *catalog, const char *ethers, libtarv_names **out);
void libtarv_names_free(libtarv_names *n);
const char *libtarv_names_why(const libtarv_names *n);

/* The name of an id or MAC, or NULL; valid while the handle lives. */
const char *libtarv_names_name(const libtarv_names *n, enum libtarv_name_kind kind, uint32_t id);
const char *libtarv_names_host(const libtarv_names *n, const uint8_t mac[6]);
/* A decimal id or a name of the kind; a MAC or a host name. */
libtarv_error libtarv_names_id(libtarv_names *n, enum libtarv_name_kind kind, const char *word, uint32_t *id);
libtarv_error libtarv_names_mac(libtarv_names *n, const char *word, uint8_t mac[6]);

#ifdef __cplusplus
}
#endif

#endif
