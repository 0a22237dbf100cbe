// SPDX-License-Identifier: GPL-2.0
/*
 * sets_test: the control device and the policy sets through real device
 * nodes.
 *
 *   sets_test TESTPLAT.ko TARV.ko NODE...
 *
 * Loads both modules, drives every set command and every way a request can
 * be refused through each NODE (character nodes of major 239 made by the
 * suite script), checks the /proc listing text after every step against a
 * model of what it must read, and unloads tarv again.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "reference.h"
#include "reliab.h"
#include "tvlib.h"
#include "listing_example.h"

using namespace tv;

namespace {

const size_t page = page_size();

std::string listing(size_t chunk = 65536)
{
	int err = 0;
	std::string text = read_file(sets_path, chunk, &err);
	TV_CHECK_EQ_MSG(err, 0, "reading the sets listing");
	return text;
}

#define CHECK_LISTING(model, what) TV_CHECK_EQ_MSG(listing(), (model).text(), (what))

const char *const worked_example = tarv_listing_example;

const char empty_set_9[] =
	"Set 9, allow, active\n"
	" -> Applications\n"
	"\n"
	" -> Groups\n"
	"\n"
	" -> Interfaces\n"
	"\n"
	" -> MACs\n"
	"\n";

/* ------------------------------------------------------------------------ */
/* Load, nodes, open and close                                              */

bool load_both(const char *testplat_ko, const char *tarv_ko)
{
	TV_CHECK_EQ_MSG(load_module(testplat_ko), 0, "loading tarv_testplat");
	TV_CHECK_MSG(!slab_listed("tarv_items") && !slab_listed("tarv_macs"),
		     "no tarv caches before the load");

	kmsg_window log;
	int r = load_module(tarv_ko);
	TV_CHECK_EQ_MSG(r, 0, "loading tarv with one finit_module call");
	std::vector<log_record> recs = log.take();
	TV_CHECK_EQ_MSG(count_text(recs, "KOVA flow marker loaded"), 1u,
			"load message once, in " + describe(recs));
	check_level(recs, "KOVA flow marker loaded", 6);
	TV_CHECK_EQ_MSG(count_containing(recs, "unable to"), 0u, "no failure message at load");
	return r == 0;
}

void check_loaded_state()
{
	TV_CHECK_MSG(module_listed("tarv"), "tarv in /proc/modules");
	TV_CHECK_MSG(chrdev_listed(TARV_MAJOR, "tarv"), "/proc/devices lists 239 tarv");
	TV_CHECK_MSG(slab_listed("tarv_items") && slab_listed("tarv_macs"),
		     "both element caches exist while loaded");

	struct stat st;
	TV_CHECK_MSG(stat("/proc/driver/tarv", &st) == 0 && S_ISDIR(st.st_mode),
		     "/proc/driver/tarv is a directory");
	TV_CHECK_MSG(stat(sets_path, &st) == 0, "sets file exists");
	TV_CHECK_EQ_MSG(st.st_mode, static_cast<mode_t>(S_IFREG | 0444),
			"sets is a regular file readable by everybody");

	int err = 0;
	TV_CHECK_EQ_MSG(read_file(sets_path, 65536, &err), std::string(), "no sets: empty listing");
	TV_CHECK_EQ(err, 0);
	TV_CHECK_EQ_MSG(read_file(sets_path, 1, &err), std::string(), "no sets: empty in 1-byte reads");
}

void check_open_close(const std::vector<std::string> &nodes)
{
	std::vector<int> held;
	for (const std::string &node : nodes) {
		scope s(node);
		bool all = true;
		for (int i = 0; i < 20; i++) {
			int fd = open(node.c_str(), (i % 3 == 0) ? O_RDONLY : (i % 3 == 1) ? O_WRONLY : O_RDWR);
			all = all && fd >= 0 && close(fd) == 0;
		}
		TV_CHECK_MSG(all, "20 opens and closes in every open mode succeed");
		for (int i = 0; i < 3; i++) {
			int fd = open(node.c_str(), O_RDWR);
			TV_CHECK_MSG(fd >= 0, "several files open at once");
			if (fd >= 0)
				held.push_back(fd);
		}
	}

	/* Every open file holds the module: it cannot be stopped under a request. */
	TV_CHECK_EQ_MSG(unload_module("tarv"), -EWOULDBLOCK, "unload refused while a node is open");
	TV_CHECK_MSG(module_listed("tarv"), "still loaded after the refused unload");
	if (!held.empty())
		TV_CHECK_EQ_MSG(set_delete(held.back(), 424242), -EEXIST, "requests still served");

	bool closed = true;
	for (int fd : held)
		closed = closed && close(fd) == 0;
	TV_CHECK_MSG(closed, "closing all of them succeeds");
}

/* ------------------------------------------------------------------------ */
/* Set commands                                                             */

/* The worked example (set 3), built the way the classifier builds it, on the module and the model. */
void build_worked_example(int fd, reference &m)
{
	TV_CHECK_EQ(set_create(fd, 3, TARV_SET_DENY), 0);
	TV_CHECK_EQ(set_fill(fd, 3, TARV_ITEMS_APPS, { 1001, 1002 }), 0);
	TV_CHECK_EQ(set_fill(fd, 3, TARV_ITEMS_GROUPS, { 7 }), 0);
	TV_CHECK_EQ(set_macs(fd, 3, { parse_mac("02:11:22:33:44:55") }), 0);
	m.create(3, TARV_SET_DENY);
	m.fill(3, TARV_ITEMS_APPS, { 1001, 1002 });
	m.fill(3, TARV_ITEMS_GROUPS, { 7 });
	m.add_macs(3, { parse_mac("02:11:22:33:44:55") });
}

void check_registry(int fd, reference &m)
{
	build_worked_example(fd, m);
	TV_CHECK_EQ_MSG(listing(), std::string(worked_example), "worked example, 13 lines");

	/* A set with four empty tables prints nine lines. */
	TV_CHECK_EQ(set_create(fd, 9, 0), 0);
	m.create(9, 0);
	TV_CHECK_EQ_MSG(listing(), std::string(worked_example) + empty_set_9, "empty set after it");

	/* Updates: only deny and inactive show; place and members stay. */
	static const struct {
		uint32_t flags;
		const char *line;
	} updates[] = {
		{ 0xffffffffu, "Set 3, deny, inactive\n" },
		{ 0xffffffcfu, "Set 3, allow, active\n" },
		{ TARV_SET_INACTIVE, "Set 3, allow, inactive\n" },
		{ TARV_SET_DENY | 0x1, "Set 3, deny, active\n" },
		{ TARV_SET_DENY | TARV_SET_INACTIVE | 0x40, "Set 3, deny, inactive\n" },
		{ TARV_SET_DENY, "Set 3, deny, active\n" },
	};
	for (const auto &u : updates) {
		TV_CHECK_EQ_MSG(set_create(fd, 3, u.flags), 0, "update of set 3 with " + show(u.flags));
		m.create(3, u.flags);
		std::string text = listing();
		TV_CHECK_EQ_MSG(text, m.text(), "listing after update " + show(u.flags));
		TV_CHECK_EQ_MSG(text.substr(0, std::strlen(u.line)), std::string(u.line),
				"set line of " + show(u.flags));
	}

	/* The same create again leaves one set of that id. */
	TV_CHECK_EQ(set_create(fd, 9, 0), 0);
	TV_CHECK_EQ(set_create(fd, 9, 0), 0);
	CHECK_LISTING(m, "repeated create of set 9");

	/* Creation order, also after updating the first set. */
	for (uint32_t id : { 20u, 10u, 30u }) {
		TV_CHECK_EQ(set_create(fd, id, 0), 0);
		m.create(id, 0);
	}
	TV_CHECK_EQ(set_create(fd, 20, TARV_SET_DENY), 0);
	m.create(20, TARV_SET_DENY);
	CHECK_LISTING(m, "sets in creation order after an update");

	/* Delete: unknown ids and a second delete give -EEXIST. */
	TV_CHECK_EQ(set_delete(fd, 12345), -EEXIST);
	TV_CHECK_EQ(set_delete(fd, 10), 0);
	m.erase(10);
	TV_CHECK_EQ(set_delete(fd, 10), -EEXIST);
	TV_CHECK_EQ(set_delete(fd, 10), -EEXIST);
	CHECK_LISTING(m, "after deleting set 10");

	/* Ids 0 and 4294967295 are ordinary ids. */
	for (uint32_t id : { 0u, 4294967295u }) {
		scope s("set id " + std::to_string(id));
		TV_CHECK_EQ(set_create(fd, id, TARV_SET_INACTIVE), 0);
		TV_CHECK_EQ(set_fill(fd, id, TARV_ITEMS_IFACES, { id }), 0);
		TV_CHECK_EQ(set_macs(fd, id, { parse_mac("ff:ff:ff:ff:ff:ff") }), 0);
		m.create(id, TARV_SET_INACTIVE);
		m.fill(id, TARV_ITEMS_IFACES, { id });
		m.add_macs(id, { parse_mac("ff:ff:ff:ff:ff:ff") });
		CHECK_LISTING(m, "created and filled");
		TV_CHECK_EQ(set_delete(fd, id), 0);
		m.erase(id);
		CHECK_LISTING(m, "deleted");
		TV_CHECK_EQ(set_delete(fd, id), -EEXIST);
	}
}

void check_members(int fd, reference &m)
{
	const uint32_t id = 40;
	TV_CHECK_EQ(set_create(fd, id, 0), 0);
	m.create(id, 0);

	/* The first of bits 2, 4 and 8 chooses the table; other bits do not matter. */
	static const struct {
		uint32_t type;
		const char *table;
	} types[] = {
		{ 6, "applications" },		{ 12, "groups" },
		{ 0x18, "interfaces" },		{ 0xe, "applications" },
		{ 0xfffffff8u, "interfaces" },	{ 0x8000000cu, "groups" },
		{ TARV_ITEMS_APPS, "applications" },
		{ TARV_ITEMS_GROUPS, "groups" },
		{ TARV_ITEMS_IFACES, "interfaces" },
	};
	uint32_t v = 100;
	for (const auto &t : types) {
		scope s("type " + show(t.type) + " (" + t.table + ")");
		std::vector<uint32_t> ids = { v, v + 1 };
		tarv_items_req r = items_req(id, t.type, ids);
		TV_CHECK_EQ(call(fd, TARV_IOC_SET_FILL, &r), 0);
		m.fill(id, t.type, ids);
		CHECK_LISTING(m, "filled");
		r = items_req(id, t.type, { v });
		TV_CHECK_EQ(call(fd, TARV_IOC_SET_REMOVE, &r), 0);
		m.remove(id, t.type, { v });
		CHECK_LISTING(m, "removed one");
		v += 10;
	}

	/* Invalid types: refused only once there is a value to place. */
	for (uint32_t type : { 1u, 16u, 0u, 0x11u, 0xfffffff1u }) {
		scope s("invalid type " + show(type));
		const std::string before = listing();
		for (uint16_t count : { 0, 1, 3 }) {
			tarv_items_req r = items_req(id, type, { 7, 8, 9 });
			r.count = count;
			const long want = count == 0 ? 0 : -EINVAL;
			TV_CHECK_EQ_MSG(m.call(fd, TARV_IOC_SET_FILL, &r), want, "fill, count " + show(count));
			TV_CHECK_EQ_MSG(m.call(fd, TARV_IOC_SET_REMOVE, &r), want, "remove, count " + show(count));
			TV_CHECK_EQ_MSG(listing(), before, "nothing changed, count " + show(count));
		}
	}

	/* Duplicates, value 0 and the largest value, in each ID table. */
	for (uint32_t type : { TARV_ITEMS_APPS, TARV_ITEMS_GROUPS, TARV_ITEMS_IFACES }) {
		scope s("table " + show(type));
		const uint32_t sid = 50 + type;
		TV_CHECK_EQ(set_create(fd, sid, TARV_SET_DENY), 0);
		m.create(sid, TARV_SET_DENY);

		TV_CHECK_EQ(set_fill(fd, sid, type, { 5, 0, 5, 4294967295u, 6 }), 0);
		TV_CHECK_EQ(set_fill(fd, sid, type, { 5 }), 0);
		m.fill(sid, type, { 5, 0, 5, 4294967295u, 6, 5 });
		CHECK_LISTING(m, "duplicates print as often as they were added");

		/* One remove takes every equal element; a second mention finds none. */
		TV_CHECK_EQ(set_remove(fd, sid, type, { 5, 5 }), 0);
		m.remove(sid, type, { 5 });
		CHECK_LISTING(m, "remove of a duplicated value");

		TV_CHECK_EQ(set_remove(fd, sid, type, { 77, 4294967294u }), 0);
		CHECK_LISTING(m, "removing absent values changes nothing");

		TV_CHECK_EQ(set_remove(fd, sid, type, { 0, 4294967295u }), 0);
		m.remove(sid, type, { 0, 4294967295u });
		CHECK_LISTING(m, "value 0 and 4294967295 removed");

		/* Last element out, then the table is made anew by the next add. */
		TV_CHECK_EQ(set_remove(fd, sid, type, { 6 }), 0);
		m.remove(sid, type, { 6 });
		CHECK_LISTING(m, "table emptied");
		TV_CHECK_EQ(set_remove(fd, sid, type, { 6 }), 0);
		CHECK_LISTING(m, "remove from an empty table");

		TV_CHECK_EQ(set_fill(fd, sid, type, { 1, 2, 3, 4 }), 0);
		TV_CHECK_EQ(set_remove(fd, sid, type, { 2 }), 0);
		m.fill(sid, type, { 1, 2, 3, 4 });
		m.remove(sid, type, { 2 });
		CHECK_LISTING(m, "remaining elements keep their order");

		/* Ten values, the most a request holds. */
		std::vector<uint32_t> ten;
		for (uint32_t i = 0; i < TARV_MAX_ITEMS; i++)
			ten.push_back(1000000 + i * 7);
		tarv_items_req r = items_req(sid, type, ten);
		TV_CHECK_EQ(call(fd, TARV_IOC_SET_FILL, &r), 0);
		m.fill(sid, type, ten);
		CHECK_LISTING(m, "ten values in one request");
	}

	/* MACs: the listing shows lowercase hex with leading zeros. */
	const uint32_t mid = 60;
	TV_CHECK_EQ(set_create(fd, mid, 0), 0);
	m.create(mid, 0);
	const std::vector<mac_addr> macs = {
		parse_mac("0a:00:00:00:00:01"), parse_mac("AB:CD:EF:01:02:03"),
		parse_mac("00:00:00:00:00:00"), parse_mac("0a:00:00:00:00:01"),
	};
	TV_CHECK_EQ(set_macs(fd, mid, macs), 0);
	m.add_macs(mid, macs);
	CHECK_LISTING(m, "MACs added");
	TV_CHECK_MSG(listing().find("    0a:00:00:00:00:01\n    ab:cd:ef:01:02:03\n    00:00:00:00:00:00\n") !=
			     std::string::npos,
		     "MAC lines in lowercase with leading zeros");

	/* Only a MAC equal in all six bytes is removed. */
	TV_CHECK_EQ(set_macs_remove(fd, mid, { parse_mac("0a:00:00:00:00:02"), parse_mac("0b:00:00:00:00:01"),
					       parse_mac("0a:00:00:00:01:01"), parse_mac("ab:cd:ef:01:02:00") }),
		    0);
	CHECK_LISTING(m, "near misses remove nothing");
	TV_CHECK_EQ(set_macs_remove(fd, mid, { parse_mac("0a:00:00:00:00:01") }), 0);
	m.remove_macs(mid, { parse_mac("0a:00:00:00:00:01") });
	CHECK_LISTING(m, "both copies of a MAC removed by one request");

	std::vector<mac_addr> ten_macs;
	for (uint8_t i = 0; i < TARV_MAX_MACS; i++)
		ten_macs.push_back(mac_addr{ 0x02, 0, 0, 0, i, static_cast<uint8_t>(0xf0 + i) });
	TV_CHECK_EQ(set_macs(fd, mid, ten_macs), 0);
	m.add_macs(mid, ten_macs);
	CHECK_LISTING(m, "ten MACs in one request");
	TV_CHECK_EQ(set_macs_remove(fd, mid, { ten_macs[9], ten_macs[0] }), 0);
	m.remove_macs(mid, { ten_macs[9], ten_macs[0] });
	CHECK_LISTING(m, "two of them removed");

	/* Count 0 does nothing; more than the record holds is refused whole. */
	{
		const std::string before = listing();
		tarv_items_req ir = items_req(id, TARV_ITEMS_APPS, { 1, 2, 3 });
		tarv_macs_req mr = macs_req(mid, { parse_mac("02:00:00:00:00:f5") });
		ir.count = 0;
		mr.count = 0;
		TV_CHECK_EQ(m.call(fd, TARV_IOC_SET_FILL, &ir), 0);
		TV_CHECK_EQ(m.call(fd, TARV_IOC_SET_REMOVE, &ir), 0);
		TV_CHECK_EQ(m.call(fd, TARV_IOC_SET_MATCH_MACS, &mr), 0);
		TV_CHECK_EQ(m.call(fd, TARV_IOC_SET_MATCH_MACS_REMOVE, &mr), 0);
		TV_CHECK_EQ_MSG(listing(), before, "count 0 changes nothing");

		for (uint16_t count : { static_cast<uint16_t>(11), static_cast<uint16_t>(65535) }) {
			ir = items_req(id, TARV_ITEMS_APPS, { 1, 2, 3 });
			ir.count = count;
			TV_CHECK_EQ_MSG(m.call(fd, TARV_IOC_SET_FILL, &ir), -EINVAL, "fill, count " + show(count));
			ir = items_req(40, 6, { 101 });	/* a value that is in the table */
			ir.count = count;
			TV_CHECK_EQ_MSG(m.call(fd, TARV_IOC_SET_REMOVE, &ir), -EINVAL, "remove, count " + show(count));
		}
		for (uint32_t count : { 11u, 0xffffffffu }) {
			mr = macs_req(mid, { parse_mac("02:00:00:00:00:f5"), parse_mac("02:00:00:00:01:f1") });
			mr.count = count;
			TV_CHECK_EQ_MSG(m.call(fd, TARV_IOC_SET_MATCH_MACS, &mr), -EINVAL, "MACs, count " + show(count));
			TV_CHECK_EQ_MSG(m.call(fd, TARV_IOC_SET_MATCH_MACS_REMOVE, &mr), -EINVAL,
					"MAC remove, count " + show(count));
		}
		TV_CHECK_EQ_MSG(listing(), before, "refused counts change nothing");
	}

	/* A set id no set has: -EEXIST whatever the count and type. */
	{
		const std::string before = listing();
		for (uint32_t count : { 0u, 1u, 11u }) {
			for (uint32_t type : { 2u, 1u }) {
				tarv_items_req ir = items_req(4444, type, { 1 });
				ir.count = static_cast<uint16_t>(count);
				TV_CHECK_EQ_MSG(m.call(fd, TARV_IOC_SET_FILL, &ir), -EEXIST,
						"fill of unknown set, count " + show(count) + ", type " + show(type));
				TV_CHECK_EQ_MSG(m.call(fd, TARV_IOC_SET_REMOVE, &ir), -EEXIST,
						"remove of unknown set, count " + show(count) + ", type " + show(type));
			}
			tarv_macs_req mr = macs_req(4444, { parse_mac("02:00:00:00:00:01") });
			mr.count = count;
			TV_CHECK_EQ_MSG(m.call(fd, TARV_IOC_SET_MATCH_MACS, &mr), -EEXIST,
					"MACs to unknown set, count " + show(count));
			TV_CHECK_EQ_MSG(m.call(fd, TARV_IOC_SET_MATCH_MACS_REMOVE, &mr), -EEXIST,
					"MAC remove from unknown set, count " + show(count));
		}
		TV_CHECK_EQ_MSG(listing(), before, "requests for an unknown set change nothing");
	}

	/* Deleting sets with members in all four tables. */
	TV_CHECK_EQ(set_fill(fd, mid, TARV_ITEMS_APPS, { 1 }), 0);
	TV_CHECK_EQ(set_fill(fd, mid, TARV_ITEMS_GROUPS, { 2 }), 0);
	TV_CHECK_EQ(set_fill(fd, mid, TARV_ITEMS_IFACES, { 3 }), 0);
	m.fill(mid, TARV_ITEMS_APPS, { 1 });
	m.fill(mid, TARV_ITEMS_GROUPS, { 2 });
	m.fill(mid, TARV_ITEMS_IFACES, { 3 });
	CHECK_LISTING(m, "set with all four tables");
	for (uint32_t sid : { mid, id, 50u + 2, 50u + 4, 50u + 8 }) {
		TV_CHECK_EQ(set_delete(fd, sid), 0);
		m.erase(sid);
	}
	CHECK_LISTING(m, "member sets deleted");

	/* A fresh set of an old id starts empty. */
	TV_CHECK_EQ(set_create(fd, mid, 0), 0);
	m.create(mid, 0);
	CHECK_LISTING(m, "recreated set is empty");
	TV_CHECK_EQ(set_delete(fd, mid), 0);
	m.erase(mid);
}

/* ------------------------------------------------------------------------ */
/* Refused requests                                                         */

/*
 * A record of each command that would change something (or log something)
 * if it reached its operation: the refusals below must show neither.
 */
std::vector<unsigned char> effective_record(const command &c)
{
	std::vector<unsigned char> rec(c.size, 0);
	if (c.size == sizeof(tarv_flow_desc)) {
		/* Family 7 makes the lookup log: a call of the operation shows. */
		tarv_flow_desc d = flow_desc("192.0.2.1", 1, "192.0.2.2", 2, 6);
		d.family = 7;
		std::memcpy(rec.data(), &d, sizeof(d));
	} else if (c.number == TARV_IOC_SET_CREATE) {
		tarv_set_req r = set_req(77, TARV_SET_DENY);
		std::memcpy(rec.data(), &r, sizeof(r));
	} else if (c.number == TARV_IOC_SET_DELETE) {
		tarv_set_req r = set_req(3, 0);
		std::memcpy(rec.data(), &r, sizeof(r));
	} else if (c.size == sizeof(tarv_items_req)) {
		tarv_items_req r = items_req(3, TARV_ITEMS_APPS, { 1001, 5555 });
		std::memcpy(rec.data(), &r, sizeof(r));
	} else {
		tarv_macs_req r = macs_req(3, { parse_mac("02:11:22:33:44:55"), parse_mac("02:00:00:00:00:09") });
		std::memcpy(rec.data(), &r, sizeof(r));
	}
	return rec;
}

void check_refusals(int fd, reference &m)
{
	build_worked_example(fd, m);
	const std::string before = listing();
	TV_CHECK_EQ_MSG(before, m.text(), "state before the refusals");

	kmsg_window log;
	auto refused = [&](unsigned long cmd, unsigned long addr, long want, const std::string &what) {
		TV_CHECK_EQ_MSG(call_addr(fd, cmd, addr), want, what);
		TV_CHECK_EQ_MSG(listing(), before, what + ": listing unchanged");
	};

	/* Numbers outside the protocol: -EINVAL before user memory is read. */
	std::vector<unsigned char> valid = effective_record(command_by_number(TARV_IOC_SET_DELETE));
	valid.resize(72);
	static const struct {
		unsigned long number;
		const char *what;
	} bad_numbers[] = {
		{ 0x80306d87ul, "0x80306d87" },
		{ _IOW('m', 135, tarv_flow_desc), "create number with the flow size" },
		{ _IOR('m', 135, tarv_set_req), "create, read direction" },
		{ _IOWR('m', 135, tarv_set_req), "create, read-write direction" },
		{ _IO('m', 135), "create, no direction or size" },
		{ _IOW('n', 135, tarv_set_req), "create number with type 'n'" },
		{ _IOW('m', 136, tarv_items_req), "delete with the items size" },
		{ _IOC(_IOC_WRITE, 'm', 129, 47), "flow number with size 47" },
		{ _IOW('m', 128, tarv_flow_desc), "number 128" },
		{ _IOW('m', 141, tarv_macs_req), "number 141" },
		{ TARV_IOC_SET_FILL & 0xffff, "fill number without direction and size" },
		{ 0, "0" },
		{ 0xfffffffful, "0xffffffff" },
	};
	for (const auto &b : bad_numbers) {
		scope s(b.what);
		refused(b.number, 0, -EINVAL, "null address");
		refused(b.number, 1, -EINVAL, "address 1");
		refused(b.number, unmapped_address(), -EINVAL, "unmapped address");
		refused(b.number, ~0ul - 7, -EINVAL, "address at the top of the address space");
		refused(b.number, reinterpret_cast<unsigned long>(valid.data()), -EINVAL, "valid delete record");
	}

	for (const command &c : commands) {
		scope s(c.name);
		std::vector<unsigned char> rec = effective_record(c);

		refused(c.number, 0, -EFAULT, "null record");
		refused(c.number, unmapped_address(), -EFAULT, "unmapped record");
		refused(c.number, ~0ul - 7, -EFAULT, "record beyond the address space");
		for (size_t missing : { static_cast<size_t>(1), c.size / 2, c.size }) {
			edge_page edge;
			refused(c.number, edge.place(rec.data(), c.size, missing), -EFAULT,
				"last " + std::to_string(missing) + " bytes unmapped");
		}

		/* Wrong version byte: the set records at byte 0, the flow descriptor at 37. */
		for (unsigned int bad : { 0u, 4u, 6u, 0x85u, 0xffu }) {
			std::vector<unsigned char> r = rec;
			r[c.version_at] = static_cast<unsigned char>(bad);
			if (c.version_at != 0)
				r[0] = TARV_VERSION;
			refused(c.number, reinterpret_cast<unsigned long>(r.data()), -EINVAL,
				"version " + std::to_string(bad));
		}
	}
	std::vector<log_record> recs = log.take();
	TV_CHECK_EQ_MSG(recs.size(), 0u, "refused requests log nothing: " + describe(recs));

	/* A record that ends exactly at the end of the mapping is read whole. */
	{
		scope s("record ending at a page end");
		edge_page e1, e2, e3, e4, e5;
		tarv_set_req cr = set_req(5, 0);
		TV_CHECK_EQ(call_addr(fd, TARV_IOC_SET_CREATE, e1.place(&cr, sizeof(cr), 0)), 0);
		tarv_items_req ir = items_req(5, TARV_ITEMS_GROUPS, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 });
		TV_CHECK_EQ(call_addr(fd, TARV_IOC_SET_FILL, e2.place(&ir, sizeof(ir), 0)), 0);
		tarv_macs_req mr = macs_req(5, std::vector<mac_addr>(10, parse_mac("02:00:00:00:00:0a")));
		TV_CHECK_EQ(call_addr(fd, TARV_IOC_SET_MATCH_MACS, e3.place(&mr, sizeof(mr), 0)), 0);
		m.create(5, 0);
		m.fill(5, TARV_ITEMS_GROUPS, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 });
		m.add_macs(5, std::vector<mac_addr>(10, parse_mac("02:00:00:00:00:0a")));
		CHECK_LISTING(m, "all ten values and MACs arrived");
		tarv_flow_desc d = flow_desc("192.0.2.1", 1000, "192.0.2.2", 2000, 6);
		TV_CHECK_EQ(call_addr(fd, TARV_IOC_MARK_APP_GRP, e4.place(&d, sizeof(d), 0)), -ENOENT);
		tarv_set_req dr = set_req(5, 0);
		TV_CHECK_EQ(call_addr(fd, TARV_IOC_SET_DELETE, e5.place(&dr, sizeof(dr), 0)), 0);
		m.erase(5);
		CHECK_LISTING(m, "deleted again");
	}

	/* Bytes 1 to 3 of a set record are not examined. */
	{
		scope s("set records with bytes 1-3 set");
		tarv_set_req cr = set_req(6, TARV_SET_DENY);
		cr.reserved[0] = 0xff;
		cr.reserved[1] = 0x00;
		cr.reserved[2] = 0xa5;
		TV_CHECK_EQ(call(fd, TARV_IOC_SET_CREATE, &cr), 0);
		m.create(6, TARV_SET_DENY);
		tarv_items_req ir = items_req(6, TARV_ITEMS_APPS, { 61, 62 });
		std::memset(ir.reserved, 0xff, sizeof(ir.reserved));
		ir.reserved2 = 0xffff;
		TV_CHECK_EQ(call(fd, TARV_IOC_SET_FILL, &ir), 0);
		m.fill(6, TARV_ITEMS_APPS, { 61, 62 });
		tarv_macs_req mr = macs_req(6, { parse_mac("06:06:06:06:06:06") });
		std::memset(mr.reserved, 0x5a, sizeof(mr.reserved));
		TV_CHECK_EQ(call(fd, TARV_IOC_SET_MATCH_MACS, &mr), 0);
		m.add_macs(6, { parse_mac("06:06:06:06:06:06") });
		CHECK_LISTING(m, "accepted");
		ir = items_req(6, TARV_ITEMS_APPS, { 61 });
		std::memset(ir.reserved, 0x80, sizeof(ir.reserved));
		TV_CHECK_EQ(call(fd, TARV_IOC_SET_REMOVE, &ir), 0);
		m.remove(6, TARV_ITEMS_APPS, { 61 });
		mr.reserved[1] = 0x01;
		TV_CHECK_EQ(call(fd, TARV_IOC_SET_MATCH_MACS_REMOVE, &mr), 0);
		m.remove_macs(6, { parse_mac("06:06:06:06:06:06") });
		CHECK_LISTING(m, "removals accepted");
		tarv_set_req dr = set_req(6, 0xffffffff);
		std::memset(dr.reserved, 0xee, sizeof(dr.reserved));
		TV_CHECK_EQ(call(fd, TARV_IOC_SET_DELETE, &dr), 0);
		m.erase(6);
		CHECK_LISTING(m, "deleted");
	}

	/* Re-evaluation reads nothing of its record but the version byte. */
	{
		scope s("UPDATE_FLOWS");
		tarv_flow_desc d;
		std::memset(&d, 0xff, sizeof(d));
		d.version = TARV_VERSION;
		TV_CHECK_EQ(m.call(fd, TARV_IOC_UPDATE_FLOWS, &d), 0);
		std::memset(&d, 0, sizeof(d));
		d.version = TARV_VERSION;
		TV_CHECK_EQ(m.call(fd, TARV_IOC_UPDATE_FLOWS, &d), 0);
		d.family = 7;
		d.proto = 132;
		TV_CHECK_EQ(m.call(fd, TARV_IOC_UPDATE_FLOWS, &d), 0);
		CHECK_LISTING(m, "sets untouched");
	}

	TV_CHECK_EQ(set_delete(fd, 3), 0);
	m.erase(3);
}

/* ------------------------------------------------------------------------ */
/* A listing longer than a page                                             */

void check_large_listing(int fd)
{
	reference m;
	uint32_t v = 4000000000u;
	/* As many pages of text with 16 KiB pages (4.9 malta) as with 4 KiB. */
	const int scale = page > 4096 ? static_cast<int>(page / 4096) : 1;
	for (uint32_t sid : { 100u, 4294967295u }) {
		TV_CHECK_EQ(set_create(fd, sid, sid == 100 ? TARV_SET_DENY : TARV_SET_INACTIVE), 0);
		m.create(sid, sid == 100 ? TARV_SET_DENY : TARV_SET_INACTIVE);
		for (uint32_t type : { TARV_ITEMS_APPS, TARV_ITEMS_GROUPS, TARV_ITEMS_IFACES }) {
			for (int req = 0; req < 15 * scale; req++) {
				std::vector<uint32_t> ids;
				for (int i = 0; i < TARV_MAX_ITEMS; i++)
					ids.push_back(v++);
				tarv_items_req r = items_req(sid, type, ids);
				TV_CHECK_EQ(call(fd, TARV_IOC_SET_FILL, &r), 0);
				m.fill(sid, type, ids);
			}
		}
		for (int req = 0; req < 10 * scale; req++) {
			std::vector<mac_addr> macs;
			for (uint8_t i = 0; i < TARV_MAX_MACS; i++)
				macs.push_back(mac_addr{ 0xa0, 0x0b, static_cast<uint8_t>(sid), 0x00,
							 static_cast<uint8_t>(req), i });
			TV_CHECK_EQ(set_macs(fd, sid, macs), 0);
			m.add_macs(sid, macs);
		}
	}
	const std::string want = m.text();
	TV_CHECK_MSG(want.size() > 4 * page, "model text spans several pages: " + show(want.size()));

	for (size_t chunk : { static_cast<size_t>(65536), static_cast<size_t>(1), static_cast<size_t>(7),
			      page - 1, page, page + 1, 3 * page }) {
		int err = 0;
		std::string got = read_file(sets_path, chunk, &err);
		TV_CHECK_EQ_MSG(err, 0, "read in chunks of " + show(chunk));
		TV_CHECK_MSG(got == want, "large listing read in chunks of " + show(chunk) + ": got " +
						  show(got.size()) + " bytes, want " + show(want.size()));
	}

	/* A reader keeps the text it began with; a seek to 0 builds it anew. */
	int pfd = open(sets_path, O_RDONLY);
	TV_CHECK_MSG(pfd >= 0, "open the listing");
	if (pfd >= 0) {
		std::string got(100, '\0');
		TV_CHECK_EQ(read(pfd, &got[0], 100), 100);
		TV_CHECK_EQ(set_delete(fd, 100), 0);
		m.erase(100);
		char buf[8192];
		ssize_t n;
		while ((n = read(pfd, buf, sizeof(buf))) > 0)
			got.append(buf, static_cast<size_t>(n));
		TV_CHECK_MSG(got == want, "an open reader gets the text of its first read whole");
		TV_CHECK_EQ(lseek(pfd, 0, SEEK_SET), 0);
		got.clear();
		while ((n = read(pfd, buf, sizeof(buf))) > 0)
			got.append(buf, static_cast<size_t>(n));
		TV_CHECK_MSG(got == m.text(), "after a seek to the start the text is new");
		close(pfd);
	}
	TV_CHECK_MSG(listing() == m.text(), "listing after the delete");
	TV_CHECK_EQ(set_delete(fd, 4294967295u), 0);
	TV_CHECK_EQ(listing(), std::string());
}

/* ------------------------------------------------------------------------ */
/* Unload                                                                   */

void check_unload(const std::vector<std::string> &nodes)
{
	/* Sets left at stop: returned before their caches go (SLUB reports leftovers). */
	int fd = open(nodes[0].c_str(), O_RDWR);
	if (fd >= 0) {
		TV_CHECK_EQ(set_create(fd, 8, 0), 0);
		TV_CHECK_EQ(set_fill(fd, 8, TARV_ITEMS_APPS, { 1, 2 }), 0);
		TV_CHECK_EQ(set_fill(fd, 8, TARV_ITEMS_GROUPS, { 3 }), 0);
		TV_CHECK_EQ(set_fill(fd, 8, TARV_ITEMS_IFACES, { 4 }), 0);
		TV_CHECK_EQ(set_macs(fd, 8, { parse_mac("08:08:08:08:08:08") }), 0);
		close(fd);
	}

	kmsg_window log;
	TV_CHECK_EQ_MSG(unload_module("tarv"), 0, "unloading tarv");
	std::vector<log_record> recs = log.take();
	TV_CHECK_EQ_MSG(count_text(recs, "KOVA flow marker unloaded"), 1u,
			"unload message once, in " + describe(recs));
	check_level(recs, "KOVA flow marker unloaded", 6);

	TV_CHECK_MSG(!module_listed("tarv"), "tarv gone from /proc/modules");
	TV_CHECK_MSG(!path_exists(sets_path), "/proc/driver/tarv/sets gone");
	TV_CHECK_MSG(!path_exists("/proc/driver/tarv"), "/proc/driver/tarv gone");
	TV_CHECK_MSG(!chrdev_listed(TARV_MAJOR, "tarv"), "/proc/devices no longer lists 239 tarv");
	TV_CHECK_MSG(!slab_listed("tarv_items") && !slab_listed("tarv_macs"), "element caches destroyed");
	for (const std::string &node : nodes) {
		int f = open(node.c_str(), O_RDWR);
		TV_CHECK_EQ_MSG(f < 0 ? -errno : 0, -ENXIO, node + " has no driver after unload");
		if (f >= 0)
			close(f);
	}
	TV_CHECK_EQ_MSG(unload_module("tarv_testplat"), 0, "unloading tarv_testplat");
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::fprintf(stderr, "usage: %s TESTPLAT.ko TARV.ko NODE...\n", argv[0]);
		return 2;
	}
	std::vector<std::string> nodes(argv + 3, argv + argc);

	if (!load_both(argv[1], argv[2]))
		return finish();
	check_loaded_state();
	check_open_close(nodes);

	for (const std::string &node : nodes) {
		scope s(node);
		int fd = open(node.c_str(), O_RDWR);
		TV_CHECK_MSG(fd >= 0, "open " + node);
		if (fd < 0)
			continue;
		reference m;
		check_registry(fd, m);
		check_members(fd, m);
		/* Start the refusals from no sets. */
		for (uint32_t id : m.ids())
			TV_CHECK_EQ(set_delete(fd, id), 0);
		m.clear();
		TV_CHECK_EQ_MSG(listing(), std::string(), "all sets deleted");
		check_refusals(fd, m);
		TV_CHECK_EQ_MSG(listing(), m.text(), "after the refusals");
		TV_CHECK_EQ(listing(), std::string());
		close(fd);
	}

	{
		int fd = open(nodes[0].c_str(), O_RDWR);
		TV_CHECK_MSG(fd >= 0, "open for the large listing");
		if (fd >= 0) {
			check_large_listing(fd);
			close(fd);
		}
	}

	check_unload(nodes);
	return finish();
}
