// SPDX-License-Identifier: GPL-2.0
/*
 * badinput_test: malformed requests against a module holding real state,
 * each with its exact errno, and nothing changed afterwards: neither the
 * sets listing nor any conntrack entry's label, device record, ct_changed
 * byte or propagation count.
 *
 *   badinput_test TESTPLAT.ko TARV.ko NODE
 *
 * sets_test already refuses, with the listing checked: numbers outside the
 * protocol (other direction, size, type or number) and every command with a
 * null, unmapped, beyond-the-address-space or partly mapped record and with
 * wrong version bytes (check_refusals); invalid item types with counts 0, 1
 * and 3 (check_members).  What is here is what that leaves out: the same
 * refusals with flow records that name real, labelled entries (so that a
 * refusal that reached the operation would show in a label), version bytes
 * next to the right place, counts past a record's capacity, invalid types
 * combined with the other checks, unknown set ids with every count, and
 * unsupported families and protocols on every flow command.  A few valid
 * requests at the end show that the same records do change state when they
 * are well-formed, so the "unchanged" checks are not vacuous.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "reliab.h"
#include "tvlib.h"

using namespace tv;

namespace {

int tp = -1;
int fd = -1;

const ct_entry T4 = { "tcp4", "-p tcp -s 10.9.0.1 -d 10.9.0.2 --sport 41001 --dport 80 --state ESTABLISHED",
		      tp_flow("10.9.0.1", 41001, "10.9.0.2", 80, 6) };
const ct_entry U4 = { "udp4", "-p udp -s 10.9.0.1 -d 10.9.0.3 --sport 41002 --dport 53",
		      tp_flow("10.9.0.1", 41002, "10.9.0.3", 53, 17) };
const ct_entry T6 = { "tcp6",
		      "-p tcp -s 2001:db8:9::1 -d 2001:db8:9::2 --sport 41003 --dport 443 --state ESTABLISHED",
		      tp_flow("2001:db8:9::1", 41003, "2001:db8:9::2", 443, 6) };
const ct_entry I4 = { "icmp4", "-p icmp -s 10.9.0.5 -d 10.9.0.6 --icmp-type 8 --icmp-code 0 --icmp-id 99",
		      tp_flow("10.9.0.5", 0, "10.9.0.6", 0, 1) };
const ct_entry *const entries[] = { &T4, &U4, &T6, &I4 };

const mac_addr dev_mac = parse_mac("02:09:09:09:09:09");

struct snapshot {
	std::string listing;
	std::vector<std::string> flows;
};

snapshot take_snapshot()
{
	snapshot s;
	int err = 0;
	s.listing = read_file(sets_path, 65536, &err);
	TV_CHECK_EQ_MSG(err, 0, "reading the listing");
	for (const ct_entry *e : entries)
		s.flows.push_back(platform_state(tp, e->flow));
	return s;
}

void check_unchanged(const snapshot &before, const std::string &what)
{
	snapshot now = take_snapshot();
	TV_CHECK_EQ_MSG(now.listing, before.listing, what + ": listing unchanged");
	for (size_t i = 0; i < now.flows.size(); i++)
		TV_CHECK_EQ_MSG(now.flows[i], before.flows[i],
				what + ": " + entries[i]->name + " unchanged");
}

/* A flow record of the command that would change T4's label if it got through. */
tarv_flow_desc effective_flow(const ct_entry &e = T4)
{
	char src[64], dst[64];
	const bool v6 = e.flow.family == 10;
	inet_ntop(v6 ? AF_INET6 : AF_INET, e.flow.src, src, sizeof(src));
	inet_ntop(v6 ? AF_INET6 : AF_INET, e.flow.dst, dst, sizeof(dst));
	tarv_flow_desc d = flow_desc(src, e.flow.sport, dst, e.flow.dport, e.flow.proto);
	d.value.words[0] = 0xabcd0123;
	d.value.words[1] = 0x00feed00;
	return d;
}

const unsigned long flow_commands[] = {
	TARV_IOC_MARK_APP_GRP, TARV_IOC_MARK_ATTRS, TARV_IOC_MARK_OS,
	TARV_IOC_MARK_DONE, TARV_IOC_MARK_CONTROL, TARV_IOC_UPDATE_FLOWS,
};
const unsigned long marking_commands[] = {
	TARV_IOC_MARK_APP_GRP, TARV_IOC_MARK_ATTRS, TARV_IOC_MARK_OS,
	TARV_IOC_MARK_DONE, TARV_IOC_MARK_CONTROL,
};

/* ------------------------------------------------------------------------ */
/* Setup                                                                    */

bool setup(const char *testplat_ko, const char *tarv_ko, const char *node)
{
	int r = load_module(testplat_ko);
	TV_CHECK_EQ_MSG(r, 0, "loading tarv_testplat");
	if (r == 0) {
		r = load_module(tarv_ko);
		TV_CHECK_EQ_MSG(r, 0, "loading tarv");
	}
	if (r != 0)
		return false;
	tp = open(testplat_dev, O_RDWR | O_CLOEXEC);
	fd = open(node, O_RDWR | O_CLOEXEC);
	if (!TV_CHECK_MSG(tp >= 0 && fd >= 0, "open the control nodes"))
		return false;
	TV_CHECK_EQ(tp_labels(tp, true), 0);
	for (const ct_entry *e : entries) {
		insert(*e);
		/* A label with every byte set, so that any write shows. */
		tarvtp_state st;
		std::memset(&st, 0, sizeof(st));
		st.flow = e->flow;
		st.set = TARVTP_SET_LABEL | TARVTP_SET_CHANGED | TARVTP_RESET_UPDATES;
		for (size_t i = 0; i < sizeof(st.label); i++)
			st.label[i] = static_cast<uint8_t>(0x11 * (i + 1));
		st.label[9] = 0x08;	/* flags: none of done, control, blocked */
		st.ct_changed = 0;
		TV_CHECK_EQ_MSG(tp_set(tp, &st), 0, std::string("preset ") + e->name);
		/* Device records that the deny set below applies to. */
		attach_device(tp, *e, 1, 3, dev_mac);
	}
	/* Sets that would block every flow above if a refused request re-evaluated them. */
	TV_CHECK_EQ(set_create(fd, 3, TARV_SET_DENY), 0);
	TV_CHECK_EQ(set_fill(fd, 3, TARV_ITEMS_GROUPS, { 0x88776655u, 0x00feed00u }), 0);
	TV_CHECK_EQ(set_fill(fd, 3, TARV_ITEMS_IFACES, { 3 }), 0);
	TV_CHECK_EQ(set_fill(fd, 3, TARV_ITEMS_APPS, { 0x44332211u }), 0);
	TV_CHECK_EQ(set_macs(fd, 3, { dev_mac }), 0);
	TV_CHECK_EQ(set_create(fd, 4, TARV_SET_INACTIVE), 0);
	TV_CHECK_EQ(set_fill(fd, 4, TARV_ITEMS_APPS, { 1, 2, 3 }), 0);
	return true;
}

/* ------------------------------------------------------------------------ */
/* Refusals before the operation, with flow records naming real entries     */

void check_decoding(const snapshot &base)
{
	const tarv_flow_desc eff = effective_flow();

	/* Every number that is not exactly one of the twelve. */
	static const struct {
		unsigned long number;
		const char *what;
	} numbers[] = {
		{ _IOR('m', 129, tarv_flow_desc), "app-grp, read direction" },
		{ _IOWR('m', 129, tarv_flow_desc), "app-grp, read-write direction" },
		{ _IOC(_IOC_NONE, 'm', 129, 48), "app-grp, no direction" },
		{ _IOC(_IOC_WRITE, 'm', 129, 47), "app-grp, size 47" },
		{ _IOC(_IOC_WRITE, 'm', 129, 49), "app-grp, size 49" },
		{ _IOC(_IOC_WRITE, 'm', 129, 0), "app-grp, size 0" },
		{ _IOC(_IOC_WRITE, 'm', 129, 72), "app-grp, size 72" },
		{ _IOC(_IOC_WRITE, 'm', 129, 0x3fff), "app-grp, largest size" },
		{ _IOW('M', 129, tarv_flow_desc), "app-grp, type 'M'" },
		{ _IOW(0, 129, tarv_flow_desc), "app-grp, type 0" },
		{ _IOW('m', 1, tarv_flow_desc), "number 1" },
		{ _IOW('m', 255, tarv_flow_desc), "number 255" },
		{ _IOW('m', 135, tarv_flow_desc), "set create number, flow size" },
		{ _IOW('m', 132, tarv_set_req), "done number, set size" },
		{ _IOR('m', 134, tarv_flow_desc), "update-flows, read direction" },
	};
	for (const auto &n : numbers) {
		scope s(n.what);
		TV_CHECK_EQ_MSG(call(fd, n.number, &eff), -EINVAL, "refused");
		check_unchanged(base, "bad number");
	}

	/* Known numbers, bad addresses: -EFAULT, with the effective record where there is one. */
	/* The top half of the address space is the kernel's on both 32- and 64-bit targets. */
	const unsigned long kernel_half_address = ~0ul / 2 + 1;
	for (unsigned long cmd : flow_commands) {
		scope s(command_by_number(cmd).name);
		TV_CHECK_EQ_MSG(call_addr(fd, cmd, 0), -EFAULT, "null record");
		TV_CHECK_EQ_MSG(call_addr(fd, cmd, unmapped_address()), -EFAULT, "unmapped record");
		TV_CHECK_EQ_MSG(call_addr(fd, cmd, kernel_half_address), -EFAULT, "kernel half address");
		for (size_t missing : { 1, 8, 11, 47 }) {
			edge_page edge;
			TV_CHECK_EQ_MSG(call_addr(fd, cmd, edge.place(&eff, sizeof(eff), missing)), -EFAULT,
					"last " + std::to_string(missing) + " bytes unmapped");
		}
		check_unchanged(base, "bad address");
	}

	/* Version bytes: only byte 37 of a flow record counts. */
	struct version_case {
		const char *what;
		std::function<void(tarv_flow_desc &)> edit;
	};
	const version_case versions[] = {
		{ "version 0", [](tarv_flow_desc &d) { d.version = 0; } },
		{ "version 4", [](tarv_flow_desc &d) { d.version = 4; } },
		{ "version 6", [](tarv_flow_desc &d) { d.version = 6; } },
		{ "version 0x85", [](tarv_flow_desc &d) { d.version = 0x85; } },
		{ "version 5 in bytes 36 and 38 instead",
		  [](tarv_flow_desc &d) {
			  d.version = 0;
			  d.proto = 5;
			  d.family = 5;
		  } },
		{ "version 5 at byte 0 and 39 instead",
		  [](tarv_flow_desc &d) {
			  d.version = 0x50;
			  d.src_addr[0] = 5;
			  d.reserved = 5;
		  } },
	};
	for (unsigned long cmd : flow_commands) {
		scope s(command_by_number(cmd).name);
		for (const version_case &v : versions) {
			tarv_flow_desc d = eff;
			v.edit(d);
			TV_CHECK_EQ_MSG(call(fd, cmd, &d), -EINVAL, v.what);
		}
		check_unchanged(base, "bad version");
	}

	/* Set records: byte 0 only, whatever the rest says. */
	{
		scope s("set records, version byte");
		for (uint8_t bad : { 0, 4, 6, 0x85, 0xff }) {
			tarv_set_req sr = set_req(3, 0);
			sr.version = bad;
			sr.reserved[0] = TARV_VERSION;
			TV_CHECK_EQ_MSG(call(fd, TARV_IOC_SET_DELETE, &sr), -EINVAL, "delete, version " + show(bad));
			sr.set_id = 77;
			TV_CHECK_EQ_MSG(call(fd, TARV_IOC_SET_CREATE, &sr), -EINVAL, "create, version " + show(bad));
			tarv_items_req ir = items_req(3, TARV_ITEMS_APPS, { 0x44332211u });
			ir.version = bad;
			TV_CHECK_EQ_MSG(call(fd, TARV_IOC_SET_REMOVE, &ir), -EINVAL, "remove, version " + show(bad));
			TV_CHECK_EQ_MSG(call(fd, TARV_IOC_SET_FILL, &ir), -EINVAL, "fill, version " + show(bad));
			tarv_macs_req mr = macs_req(3, { dev_mac });
			mr.version = bad;
			TV_CHECK_EQ_MSG(call(fd, TARV_IOC_SET_MATCH_MACS_REMOVE, &mr), -EINVAL,
					"MAC remove, version " + show(bad));
			TV_CHECK_EQ_MSG(call(fd, TARV_IOC_SET_MATCH_MACS, &mr), -EINVAL,
					"MAC add, version " + show(bad));
		}
		check_unchanged(base, "bad set versions");
	}
}

/* ------------------------------------------------------------------------ */
/* Refusals by the set operations                                           */

void check_set_operations(const snapshot &base)
{
	/* Counts past the record's capacity: refused whole, nothing read past the record. */
	struct count_case {
		uint32_t set_id;
		uint32_t type;
		uint32_t count;
		long want;
		const char *why;
	};
	const count_case item_counts[] = {
		{ 3, TARV_ITEMS_APPS, 11, -EINVAL, "one past capacity" },
		{ 3, TARV_ITEMS_GROUPS, 12, -EINVAL, "two past capacity" },
		{ 3, TARV_ITEMS_IFACES, 0x8000, -EINVAL, "0x8000" },
		{ 3, TARV_ITEMS_APPS, 0xffff, -EINVAL, "largest 16-bit count" },
		{ 3, 1, 11, -EINVAL, "past capacity with an invalid type" },
		{ 3, 0, 0xffff, -EINVAL, "largest count with type 0" },
		{ 2, TARV_ITEMS_APPS, 11, -EEXIST, "past capacity, unknown set" },
		{ 2, 16, 0xffff, -EEXIST, "largest count, invalid type, unknown set" },
		/* Invalid types, with what sets_test does not combine them with. */
		{ 3, 0x100, 10, -EINVAL, "type 0x100, full record" },
		{ 3, 0x80000000u, 1, -EINVAL, "type 0x80000000" },
		{ 3, 0xfffffff1u, 10, -EINVAL, "type 0xfffffff1, full record" },
		{ 3, 0x10000, 0, 0, "invalid type with count 0" },
		{ 2, 0, 1, -EEXIST, "invalid type, unknown set" },
		{ 0, 1, 0, -EEXIST, "invalid type, count 0, unknown set 0" },
		{ 0xffffffffu, 0x20, 10, -EEXIST, "invalid type, unknown set 0xffffffff" },
	};
	for (const count_case &c : item_counts) {
		scope s(std::string(c.why) + ", count " + show(c.count));
		std::vector<uint32_t> ids;
		for (uint32_t i = 0; i < TARV_MAX_ITEMS; i++)
			ids.push_back(0x44332211u + i);
		tarv_items_req r = items_req(c.set_id, c.type, ids);
		r.count = static_cast<uint16_t>(c.count);
		/* At the end of a page: a read of the caller's memory past the record would fault. */
		edge_page e1, e2;
		TV_CHECK_EQ_MSG(call_addr(fd, TARV_IOC_SET_FILL, e1.place(&r, sizeof(r), 0)), c.want, "fill");
		TV_CHECK_EQ_MSG(call_addr(fd, TARV_IOC_SET_REMOVE, e2.place(&r, sizeof(r), 0)), c.want, "remove");
		check_unchanged(base, "item request");
	}

	const count_case mac_counts[] = {
		{ 3, 0, 11, -EINVAL, "one past capacity" },
		{ 3, 0, 0x10000, -EINVAL, "past 16 bits" },
		{ 3, 0, 0x10000 + 1, -EINVAL, "a 16-bit count of 1 in a 32-bit field" },
		{ 3, 0, 0x80000000u, -EINVAL, "0x80000000" },
		{ 3, 0, 0xffffffffu, -EINVAL, "largest count" },
		{ 3, 0, 0x2aaaaaabu, -EINVAL, "count whose 6-fold wraps 32 bits" },
		{ 2, 0, 11, -EEXIST, "past capacity, unknown set" },
		{ 2, 0, 0xffffffffu, -EEXIST, "largest count, unknown set" },
	};
	for (const count_case &c : mac_counts) {
		scope s(std::string("MACs, ") + c.why + ", count " + show(c.count));
		std::vector<mac_addr> macs(TARV_MAX_MACS, dev_mac);
		tarv_macs_req r = macs_req(c.set_id, macs);
		r.count = c.count;
		edge_page e1, e2;
		TV_CHECK_EQ_MSG(call_addr(fd, TARV_IOC_SET_MATCH_MACS, e1.place(&r, sizeof(r), 0)), c.want, "add");
		TV_CHECK_EQ_MSG(call_addr(fd, TARV_IOC_SET_MATCH_MACS_REMOVE, e2.place(&r, sizeof(r), 0)), c.want,
				"remove");
		check_unchanged(base, "MAC request");
	}

	/* Unknown set ids: -EEXIST from every command but create, whatever the count. */
	for (uint32_t id : { 0u, 1u, 2u, 5u, 3u + 0x10000u, 0x80000003u, 0xffffffffu }) {
		scope s("unknown set " + show(id));
		TV_CHECK_EQ_MSG(set_delete(fd, id), -EEXIST, "delete");
		for (uint32_t count : { 0u, 1u, 10u }) {
			std::vector<uint32_t> ids(count, 0x44332211u);
			tarv_items_req ir = items_req(id, TARV_ITEMS_APPS, ids);
			TV_CHECK_EQ_MSG(call(fd, TARV_IOC_SET_FILL, &ir), -EEXIST, "fill, count " + show(count));
			TV_CHECK_EQ_MSG(call(fd, TARV_IOC_SET_REMOVE, &ir), -EEXIST, "remove, count " + show(count));
			tarv_macs_req mr = macs_req(id, std::vector<mac_addr>(count, dev_mac));
			TV_CHECK_EQ_MSG(call(fd, TARV_IOC_SET_MATCH_MACS, &mr), -EEXIST, "MAC add, count " + show(count));
			TV_CHECK_EQ_MSG(call(fd, TARV_IOC_SET_MATCH_MACS_REMOVE, &mr), -EEXIST,
					"MAC remove, count " + show(count));
		}
		check_unchanged(base, "unknown set");
	}
}

/* ------------------------------------------------------------------------ */
/* Unsupported families and protocols                                       */

void check_flow_operations(const snapshot &base)
{
	struct flow_case {
		const char *what;
		std::function<void(tarv_flow_desc &)> edit;
		long want;
		const char *message;	/* what the lookup logs, or null */
	};
	const flow_case cases[] = {
		{ "family 0", [](tarv_flow_desc &d) { d.family = 0; }, -ENOENT, "unsupported l3proto 0" },
		{ "family 1", [](tarv_flow_desc &d) { d.family = 1; }, -ENOENT, "unsupported l3proto 1" },
		{ "family 3", [](tarv_flow_desc &d) { d.family = 3; }, -ENOENT, "unsupported l3proto 3" },
		{ "family 11", [](tarv_flow_desc &d) { d.family = 11; }, -ENOENT, "unsupported l3proto 11" },
		{ "family 255", [](tarv_flow_desc &d) { d.family = 255; }, -ENOENT, "unsupported l3proto 255" },
		{ "protocol 0", [](tarv_flow_desc &d) { d.proto = 0; }, -ENOENT, "unsupported l4proto 0" },
		{ "protocol 132 (SCTP)", [](tarv_flow_desc &d) { d.proto = 132; }, -ENOENT, "unsupported l4proto 132" },
		{ "protocol 136 (UDP-Lite)", [](tarv_flow_desc &d) { d.proto = 136; }, -ENOENT,
		  "unsupported l4proto 136" },
		{ "protocol 255", [](tarv_flow_desc &d) { d.proto = 255; }, -ENOENT, "unsupported l4proto 255" },
		{ "protocol 41 (IPv6 in IPv4)", [](tarv_flow_desc &d) { d.proto = 41; }, -ENOENT,
		  "unsupported l4proto 41" },
		{ "IPv6 family with the IPv4 flow's addresses", [](tarv_flow_desc &d) { d.family = 10; }, -ENOENT,
		  nullptr },
		{ "TCP flow named as UDP", [](tarv_flow_desc &d) { d.proto = 17; }, -ENOENT, nullptr },
		{ "ports in network byte order",
		  [](tarv_flow_desc &d) {
			  d.src_port = htons(d.src_port);
			  d.dst_port = htons(d.dst_port);
		  },
		  -ENOENT, nullptr },
		/* Address-only protocols with families that have no entries: 0, nothing touched. */
		{ "ICMP, family 7", [](tarv_flow_desc &d) { d.proto = 1; d.family = 7; }, 0, nullptr },
		{ "GRE, family 0", [](tarv_flow_desc &d) { d.proto = 47; d.family = 0; }, 0, nullptr },
		{ "ICMPv6, family 255", [](tarv_flow_desc &d) { d.proto = 58; d.family = 255; }, 0, nullptr },
		{ "no-next-header, family 10 with IPv4 addresses",
		  [](tarv_flow_desc &d) { d.proto = 59; d.family = 10; }, 0, nullptr },
	};
	const tarv_flow_desc t4 = effective_flow(T4);
	const tarv_flow_desc i4 = effective_flow(I4);
	for (unsigned long cmd : marking_commands) {
		scope s(command_by_number(cmd).name);
		for (const flow_case &c : cases) {
			scope s2(c.what);
			/* The ICMP entry's addresses for the address-only cases. */
			tarv_flow_desc d = c.want == 0 ? i4 : t4;
			c.edit(d);
			kmsg_window log;
			TV_CHECK_EQ_MSG(call(fd, cmd, &d), c.want, "result");
			std::vector<log_record> recs = log.take();
			size_t expected = 0;
			for (const log_record &r : recs) {
				if (c.message && r.text == c.message) {
					expected++;
					TV_CHECK_EQ_MSG(r.level, 3, "message at KERN_ERR");
				} else if (r.text.find("callbacks suppressed") == std::string::npos) {
					TV_CHECK_MSG(false, "unexpected message " + quote(r.text));
				}
			}
			TV_CHECK_MSG(expected <= 2, "at most two lookup messages, got " + describe(recs));
			check_unchanged(base, "unsupported flow");
		}
	}
}

/* ------------------------------------------------------------------------ */
/* The same records, well-formed, do change state                           */

void check_controls(const snapshot &base)
{
	scope s("well-formed controls");
	tarv_flow_desc d = effective_flow(T4);
	edge_page edge;
	TV_CHECK_EQ_MSG(call_addr(fd, TARV_IOC_MARK_APP_GRP, edge.place(&d, sizeof(d), 0)), 0,
			"app-grp record ending at a page end");
	tarvtp_state st;
	TV_CHECK_EQ(tp_get(tp, T4.flow, &st), 0);
	uint32_t app, group;
	std::memcpy(&app, st.label, 4);
	std::memcpy(&group, st.label + 4, 4);
	TV_CHECK_EQ_MSG(app, 0xabcd0123u, "app written");
	TV_CHECK_EQ_MSG(group, 0x00feed00u, "group written");
	TV_CHECK_EQ_MSG(st.label[9] & 0x04, 0x04, "blocked by deny set 3 (group listed)");
	TV_CHECK_EQ_MSG(st.updates, 1u, "one propagation");

	readonly_page ro(&d, sizeof(d));
	tarv_flow_desc di = effective_flow(I4);
	di.value.words[0] = 300;
	TV_CHECK_EQ_MSG(call(fd, TARV_IOC_MARK_OS, &di), 0, "OS on the ICMP pair");
	TV_CHECK_EQ(tp_get(tp, I4.flow, &st), 0);
	TV_CHECK_EQ_MSG(st.label[8], 44, "OS written to the ICMP entry");
	TV_CHECK_EQ_MSG(call_addr(fd, TARV_IOC_MARK_CONTROL, ro.addr()), 0, "control from a read-only page");

	tarv_items_req r = items_req(3, TARV_ITEMS_IFACES, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 });
	edge_page e2;
	TV_CHECK_EQ_MSG(call_addr(fd, TARV_IOC_SET_FILL, e2.place(&r, sizeof(r), 0)), 0, "fill at capacity");
	snapshot now = take_snapshot();
	TV_CHECK_MSG(now.listing != base.listing, "listing changed by the well-formed fill");
	TV_CHECK_MSG(now.flows[0] != base.flows[0], "T4 changed by the well-formed requests");
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		std::fprintf(stderr, "usage: %s TESTPLAT.ko TARV.ko NODE\n", argv[0]);
		return 2;
	}
	if (!setup(argv[1], argv[2], argv[3]))
		return finish();
	const snapshot base = take_snapshot();
	for (size_t i = 0; i < base.flows.size(); i++)
		TV_CHECK_MSG(base.flows[i].compare(0, 18, "matches 1 label 1 ") == 0,
			     std::string(entries[i]->name) + " is there with a label: " + base.flows[i]);
	note("decoding refusals");
	check_decoding(base);
	note("set operation refusals");
	check_set_operations(base);
	note("unsupported flows");
	check_flow_operations(base);
	check_controls(base);

	close(fd);
	close(tp);
	TV_CHECK_EQ_MSG(unload_module("tarv"), 0, "unloading tarv");
	TV_CHECK_EQ_MSG(unload_module("tarv_testplat"), 0, "unloading tarv_testplat");
	return finish();
}
