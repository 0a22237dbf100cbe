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

/* What a call's result means.  1 to 19 are those of C++'s tarv::errc. */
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
	/* Refused by the library's rules; libtarv_message() says why. */
	LIBTARV_E_BAD_POLICY_FILE = 12,		/* a policy file that does not parse or check */
	LIBTARV_E_NOT_LOADED = 13,		/* no node and no module: modprobe tarv */
	LIBTARV_E_NO_NODE = 14,			/* the module is loaded, the node is missing: mknod */
	LIBTARV_E_STALE_NODE = 15,		/* the node outlived its module: modprobe tarv */
	LIBTARV_E_NOT_A_TARV_NODE = 16,		/* the node reaches another device */
	LIBTARV_E_SET_EXISTS = 17,		/* a create or restore of a running set */
	LIBTARV_E_EMPTY_POLICY = 18,		/* a sync that would delete every set */
	LIBTARV_E_LOCK_HELD = 19,		/* another process held the run lock throughout */
	LIBTARV_E_INVALID_ARGUMENT = 100,	/* a null pointer, an unknown table, flow words that do not parse */
	LIBTARV_E_SYSTEM = 101,			/* any other errno: libtarv_errno() */
	LIBTARV_E_UNKNOWN_NAME = 102,		/* a word that is no id and no name: libtarv_names_why() */
	LIBTARV_E_AMBIGUOUS_NAME = 103,		/* a host name of two MACs: libtarv_names_why() */
	LIBTARV_E_BAD_NAMES_FILE = 104		/* a file of names unreadable or wrong: libtarv_names_why() */
} libtarv_error;

/* A static string describing e. */
const char *libtarv_strerror(libtarv_error e);

/* What the last failed call of this thread said: what is wrong and how to
 * fix it, the words tarvctl prints after "tarvctl VERB: " (a policy file's
 * error begins "FILE:LINE: ").  Empty after a call that succeeded; valid
 * until the thread's next libtarv call that sends or checks anything. */
const char *libtarv_message(void);

typedef struct libtarv_handle libtarv_handle;

/* Opens the control device (NULL: /dev/tarv).  A failure says what the
 * module's state makes of it: LIBTARV_E_NOT_LOADED, LIBTARV_E_NO_NODE,
 * LIBTARV_E_STALE_NODE, LIBTARV_E_NOT_A_TARV_NODE, or LIBTARV_E_SYSTEM with
 * errno set; libtarv_message() names the fix (modprobe tarv, mknod ...).
 * errno holds the open's error in every case. */
libtarv_error libtarv_open(const char *node, libtarv_handle **out);
void libtarv_close(libtarv_handle *h);
/* The errno behind the handle's last LIBTARV_E_SYSTEM. */
int libtarv_errno(const libtarv_handle *h);

/* Set changes take the run lock /run/tarvctl.lock (the one tarvctl takes)
 * for their duration, waiting up to 10 s for its holder; path NULL takes
 * none.  A holder that keeps it is LIBTARV_E_LOCK_HELD, naming its pid. */
libtarv_error libtarv_set_lock(libtarv_handle *h, const char *path, double wait_seconds);
/* Holds the lock until libtarv_release_lock or libtarv_close, so that
 * several calls make one change. */
libtarv_error libtarv_hold_lock(libtarv_handle *h);
void libtarv_release_lock(libtarv_handle *h);
/* Every set change re-evaluates all flows after it (on, 1, by default);
 * 0 leaves the flags until libtarv_reevaluate. */
libtarv_error libtarv_set_reevaluate(libtarv_handle *h, int on);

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

/* Flow marks: one request each, no lock; the module evaluates the flow's
 * policy itself when it is named or done. */
libtarv_error libtarv_mark_app_group(libtarv_handle *h, const struct libtarv_flow *f,
				     uint32_t app, uint32_t group);
libtarv_error libtarv_mark_attrs(libtarv_handle *h, const struct libtarv_flow *f, uint64_t attrs);
libtarv_error libtarv_mark_os(libtarv_handle *h, const struct libtarv_flow *f, uint32_t os);
libtarv_error libtarv_mark_done(libtarv_handle *h, const struct libtarv_flow *f);
libtarv_error libtarv_mark_control(libtarv_handle *h, const struct libtarv_flow *f);
/* Evaluates every labelled flow again (under the lock). */
libtarv_error libtarv_reevaluate(libtarv_handle *h);

enum libtarv_table { LIBTARV_APPS = 0, LIBTARV_GROUPS = 1, LIBTARV_IFACES = 2 };

/* Set changes, with tarvctl's rules: under the lock, then re-evaluation.
 * Creates a set; an id that runs already is LIBTARV_E_SET_EXISTS and nothing
 * is sent (the message names libtarv_set_mode's change).  deny and inactive
 * are 0 or 1. */
libtarv_error libtarv_set_create(libtarv_handle *h, uint32_t id, int deny, int inactive);
/* The module's own create-or-update, one request: creates the set or, for
 * an existing id, changes its mode and keeps its members.  No lock, no
 * re-evaluation. */
libtarv_error libtarv_set_create_or_update_raw(libtarv_handle *h, uint32_t id, int deny, int inactive);
/* Changes an existing set's mode; -1 keeps that part (not both -1).  Members
 * and their order stay.  A missing set is LIBTARV_E_NO_SUCH_SET. */
libtarv_error libtarv_set_mode(libtarv_handle *h, uint32_t id, int deny, int inactive);
libtarv_error libtarv_set_delete(libtarv_handle *h, uint32_t id);
/* Lists of any length, sent in requests of ten; *applied (may be NULL)
 * counts the values the module took before a refusal, and those are
 * re-evaluated too. */
libtarv_error libtarv_set_add(libtarv_handle *h, uint32_t id, enum libtarv_table table,
			      const uint32_t *values, size_t count, size_t *applied);
libtarv_error libtarv_set_remove(libtarv_handle *h, uint32_t id, enum libtarv_table table,
				 const uint32_t *values, size_t count, size_t *applied);
libtarv_error libtarv_set_add_macs(libtarv_handle *h, uint32_t id, const uint8_t (*macs)[6],
				   size_t count, size_t *applied);
libtarv_error libtarv_set_remove_macs(libtarv_handle *h, uint32_t id, const uint8_t (*macs)[6],
				      size_t count, size_t *applied);

/* Sets held in user space: the running ones, or a policy file's. */
typedef struct libtarv_sets libtarv_sets;

/* The running sets, from /proc/driver/tarv/sets. */
libtarv_error libtarv_sets_running(libtarv_handle *h, libtarv_sets **out);
/* The sets a policy file makes on a module without sets (checked as
 * libtarv_policy_check). */
libtarv_error libtarv_sets_from_file(const char *path, libtarv_sets **out);
size_t libtarv_sets_count(const libtarv_sets *s);
/* The i-th set, in the module's list order. */
libtarv_error libtarv_sets_get(const libtarv_sets *s, size_t i, uint32_t *id, int *deny, int *inactive);
/* The values of one table of the i-th set, in insertion order (duplicates
 * kept); *values is valid until libtarv_sets_free. */
size_t libtarv_sets_values(const libtarv_sets *s, size_t i, enum libtarv_table table, const uint32_t **values);
size_t libtarv_sets_macs(const libtarv_sets *s, size_t i, const uint8_t (**macs)[6]);
void libtarv_sets_free(libtarv_sets *s);

/* The module's policy decision for a flow of a device (MAC, interface) with
 * an application and group, run on sets in user space, with the reason of
 * every set. */
typedef struct libtarv_evaluation libtarv_evaluation;

libtarv_error libtarv_evaluate(const libtarv_sets *s, const uint8_t mac[6], int32_t iface, uint32_t app,
			       uint32_t group, libtarv_evaluation **out);
/* 0: the module does not evaluate such a device (interface below 1). */
int libtarv_evaluation_evaluated(const libtarv_evaluation *e);
int libtarv_evaluation_blocked(const libtarv_evaluation *e);
/* The index (in the sets) of the set that blocks, or -1. */
long libtarv_evaluation_by(const libtarv_evaluation *e);
/* What the i-th set does to the flow, e.g. "applies (it lists interface 4);
 * denies group 7"; *blocks (may be NULL) is 1 when it blocks.  NULL past the
 * end.  Valid until libtarv_evaluation_free. */
const char *libtarv_evaluation_reason(const libtarv_evaluation *e, size_t i, int *blocks);
void libtarv_evaluation_free(libtarv_evaluation *e);

/* Policy files. */

#define LIBTARV_SYNC_DRY_RUN 1u		/* plan only, send nothing */
#define LIBTARV_SYNC_ALLOW_EMPTY 2u	/* a file that names no set may delete every set */

/* Reads the policy file at path ("-": standard input) and checks it
 * completely: every line parses and every command is valid where it stands.
 * Sends nothing and needs no module.  LIBTARV_OK, LIBTARV_E_BAD_POLICY_FILE
 * (the message names file:line and the fix), LIBTARV_E_EMPTY_POLICY for a
 * file that names no set (synced, it would delete every running set) unless
 * flags has LIBTARV_SYNC_ALLOW_EMPTY, or LIBTARV_E_SYSTEM when the file
 * cannot be read (errno). */
libtarv_error libtarv_policy_check(const char *path, unsigned flags);

/* Makes the running sets the file's with the fewest changes, additions
 * before removals, then re-evaluates the flows.  A file that names no set
 * while sets run is LIBTARV_E_EMPTY_POLICY unless LIBTARV_SYNC_ALLOW_EMPTY.
 * changes (may be NULL) receives the commands applied (with
 * LIBTARV_SYNC_DRY_RUN: planned), one a line, a policy file of the changes;
 * free it with libtarv_free.  *changes is set also after a refusal. */
libtarv_error libtarv_policy_sync(libtarv_handle *h, const char *path, unsigned flags, char **changes);

enum libtarv_restore_mode {
	LIBTARV_RESTORE_FRESH = 0,	/* refuse a file that creates a running set */
	LIBTARV_RESTORE_REPLACE = 1,	/* delete those sets first, restore them whole */
	LIBTARV_RESTORE_MERGE = 2	/* run the file on top of them */
};
/* Runs the file's commands in order, then re-evaluates the flows; a refused
 * command stops the batch (the message names its line), those before it stay
 * applied.  *applied (may be NULL) counts the commands applied. */
libtarv_error libtarv_policy_restore(libtarv_handle *h, const char *path, enum libtarv_restore_mode mode,
				     size_t *applied);
/* The running sets as a policy file (what tarvctl save prints); free *text
 * with libtarv_free. */
libtarv_error libtarv_policy_save(libtarv_handle *h, char **text);
void libtarv_free(void *p);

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

/* A live flow explained, as `tarvctl explain PROTO SRC DST` does: finds f in
 * flows (either end first; for ICMP, GRE, ICMPv6 and 59 every entry of the
 * address pair), holds each entry's label and device record against sets
 * (libtarv_sets_running: the running ones) with the module's decision, and
 * writes the report, in the names of n (NULL: numbers), to *report (free it
 * with libtarv_free).  Of the first entry: *blocked is 1 when the sets block
 * it, *agrees 1 when its blocked flag is that decision (0 when the sets
 * changed without re-evaluation since); either may be NULL.  No such entry:
 * LIBTARV_E_FLOW_NOT_FOUND, *report NULL. */
libtarv_error libtarv_explain_flow(const libtarv_sets *sets, const libtarv_flows *flows,
				   const struct libtarv_flow *f, const libtarv_names *n, char **report,
				   int *blocked, int *agrees);

#ifdef __cplusplus
}
#endif

#endif
