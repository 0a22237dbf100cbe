// SPDX-License-Identifier: GPL-2.0
/*
 * flows_policy_test: policy evaluation through real entries and their
 * device records (a decision table of sets), done, entries that cannot be
 * evaluated, re-evaluation after set changes, and real loopback traffic.
 *
 *   flows_policy_test TESTPLAT.ko TARV.ko NODE
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "flows_fixture.h"

using namespace flows;

namespace {

/* ------------------------------------------------------------------------ */
/* Policy evaluation through the flow commands, and re-evaluation           */

const mac_addr MAC_A = { 0x02, 0xaa, 0x00, 0x00, 0x00, 0x01 };
const mac_addr MAC_B = { 0x02, 0xbb, 0x00, 0x00, 0x00, 0x02 };

// E1 and E3 to E7 share addresses, destination port and protocol and differ only in source port,
// 1000 to 1005. E2 is the IPv6 and UDP counterpart.
const ct_entry E1 = { "dev-a", "-p tcp -s 10.6.0.1 -d 10.6.0.2 --sport 1000 --dport 80 --state ESTABLISHED",
		      tp_flow("10.6.0.1", 1000, "10.6.0.2", 80, TCP) };
const ct_entry E2 = { "dev-b-ipv6", "-p udp -s 2001:db8:6::1 -d 2001:db8:6::2 --sport 1000 --dport 53",
		      tp_flow("2001:db8:6::1", 1000, "2001:db8:6::2", 53, UDP) };
const ct_entry E3 = { "id-0", "-p tcp -s 10.6.0.1 -d 10.6.0.2 --sport 1001 --dport 80 --state ESTABLISHED",
		      tp_flow("10.6.0.1", 1001, "10.6.0.2", 80, TCP) };
const ct_entry E4 = { "iface-0", "-p tcp -s 10.6.0.1 -d 10.6.0.2 --sport 1002 --dport 80 --state ESTABLISHED",
		      tp_flow("10.6.0.1", 1002, "10.6.0.2", 80, TCP) };
const ct_entry E5 = { "no-device", "-p tcp -s 10.6.0.1 -d 10.6.0.2 --sport 1003 --dport 80 --state ESTABLISHED",
		      tp_flow("10.6.0.1", 1003, "10.6.0.2", 80, TCP) };
const ct_entry E6 = { "id-negative", "-p tcp -s 10.6.0.1 -d 10.6.0.2 --sport 1004 --dport 80 --state ESTABLISHED",
		      tp_flow("10.6.0.1", 1004, "10.6.0.2", 80, TCP) };
const ct_entry E7 = { "unlabelled-dev-a", "-p tcp -s 10.6.0.1 -d 10.6.0.2 --sport 1005 --dport 80 --state ESTABLISHED",
		      tp_flow("10.6.0.1", 1005, "10.6.0.2", 80, TCP) };

// Goes through ref so that module and model drop the same sets. The results are not checked,
// because callers pass ids that may not exist, as the table loop does before its first row.
void delete_sets(const std::vector<uint32_t> &ids)
{
	for (uint32_t id : ids) {
		const tarv_set_req r = set_req(id);
		ref.call(dev, TARV_IOC_SET_DELETE, &r);
	}
}

// One set as the tests describe it. Flags of 0 make an active allow set; macs and ifaces choose
// the devices it applies to, and apps and groups are what it lists. An empty vector means that no
// request is sent for that table.
struct set_config {
	uint32_t id;
	uint32_t flags;
	std::vector<mac_addr> macs;
	std::vector<uint32_t> ifaces, apps, groups;
};

// Creates the set first and then fills it, since the later requests refer to it by id. Each
// request goes through ref, so that step() later evaluates the same sets on both sides.
void make_set(const set_config &s)
{
	const tarv_set_req cr = set_req(s.id, s.flags);
	TV_CHECK_EQ(ref.call(dev, TARV_IOC_SET_CREATE, &cr), 0);
	if (!s.macs.empty()) {
		const tarv_macs_req mr = macs_req(s.id, s.macs);
		TV_CHECK_EQ(ref.call(dev, TARV_IOC_SET_MATCH_MACS, &mr), 0);
	}
	// The pairs hold pointers into s, which avoids copying the vectors and is valid for the length
	// of this call.
	const std::pair<uint32_t, const std::vector<uint32_t> *> tables[] = {
		{ TARV_ITEMS_IFACES, &s.ifaces }, { TARV_ITEMS_APPS, &s.apps }, { TARV_ITEMS_GROUPS, &s.groups }
	};
	for (const auto &t : tables) {
		if (t.second->empty())
			continue;
		tarv_items_req r = items_req(s.id, t.first, *t.second);
		TV_CHECK_EQ(ref.call(dev, TARV_IOC_SET_FILL, &r), 0);
	}
}

// Runs the decision table on E1 alone, then the done command, then the entries that cannot be
// evaluated, and last the re-evaluation of all entries at once. It deletes its sets at the end, so
// check_loopback() starts without them.
void check_policy()
{
	scope sc("policy");
	for (const ct_entry *e : { &E1, &E2, &E3, &E4, &E5, &E6 })
		insert(*e);
	// Only E7 is made while labels are off, so it has a device record but no label to evaluate
	// into.
	TV_CHECK_EQ(tp_labels(tp, false), 0);
	insert(E7);
	TV_CHECK_EQ(tp_labels(tp, true), 0);

	// The numbers are the device id and the interface. E3, E4 and E6 each spoil one of them (id 0,
	// interface 0, id -1) and keep MAC_A, so a set for MAC_A would block them if they were
	// evaluated.
	attach_device(tp, E1, 1, 5, MAC_A);
	attach_device(tp, E2, 7, 6, MAC_B);
	attach_device(tp, E3, 0, 5, MAC_A);
	attach_device(tp, E4, 1, 0, MAC_A);
	attach_device(tp, E6, -1, 5, MAC_A);
	attach_device(tp, E7, 1, 5, MAC_A);
	tarvtp_state s5 = state_of(E5);
	// E5 has room for a device record but none in it, a different case from the records with
	// unusable values above.
	TV_CHECK_MSG(s5.has_vrel_area && !s5.has_vrel, "E5 has no device record");

	const label none = {};

	/* Evaluation on a decision table: device A (MAC_A, interface 5). */
	const struct {
		// A deny set that applies to the device blocks when it lists the app or the group. An
		// allow set blocks when it lists neither, but only if app and group are both nonzero:
		// 101/10 is blocked, 0/10 and 101/0 are not. A deny set can still list group 0. The last
		// two rows swap creation order and ids to show that deny wins either way.
		const char *what;
		std::vector<set_config> sets;
		uint32_t app, group;
		bool blocked;
	} table[] = {
		{ "no sets", {}, 100, 10, false },
		{ "deny lists the app", { { 1, TARV_SET_DENY, { MAC_A }, {}, { 100 }, {} } }, 100, 10, true },
		{ "deny lists the group", { { 1, TARV_SET_DENY, { MAC_A }, {}, {}, { 10 } } }, 101, 10, true },
		{ "deny lists neither", { { 1, TARV_SET_DENY, { MAC_A }, {}, { 100 }, { 11 } } }, 101, 10, false },
		{ "deny with no apps or groups", { { 1, TARV_SET_DENY, { MAC_A }, {}, {}, {} } }, 100, 10, false },
		{ "deny applies by interface", { { 1, TARV_SET_DENY, { MAC_B }, { 5 }, { 100 }, {} } }, 100, 10, true },
		{ "deny for another device", { { 1, TARV_SET_DENY, { MAC_B }, {}, { 100 }, {} } }, 100, 10, false },
		{ "deny for another interface", { { 1, TARV_SET_DENY, {}, { 6 }, { 100 }, {} } }, 100, 10, false },
		{ "deny for no device at all", { { 1, TARV_SET_DENY, {}, {}, { 100 }, { 10 } } }, 100, 10, false },
		{ "inactive deny", { { 1, TARV_SET_DENY | TARV_SET_INACTIVE, { MAC_A }, {}, { 100 }, {} } }, 100, 10, false },
		{ "deny lists group 0", { { 1, TARV_SET_DENY, { MAC_A }, {}, {}, { 0 } } }, 5, 0, true },
		{ "allow lists the app", { { 1, 0, { MAC_A }, {}, { 100 }, {} } }, 100, 10, false },
		{ "allow lists neither", { { 1, 0, { MAC_A }, {}, { 100 }, {} } }, 101, 10, true },
		{ "allow, app not known", { { 1, 0, { MAC_A }, {}, { 100 }, {} } }, 0, 10, false },
		{ "allow, group not known", { { 1, 0, { MAC_A }, {}, { 100 }, {} } }, 101, 0, false },
		{ "allow lists the group", { { 1, 0, { MAC_A }, {}, {}, { 10 } } }, 555, 10, false },
		{ "allow lists another group", { { 1, 0, { MAC_A }, {}, {}, { 11 } } }, 555, 10, true },
		{ "allow with nothing listed", { { 1, 0, {}, { 5 }, {}, {} } }, 1, 1, true },
		{ "allow then deny of the same app",
		  { { 1, 0, { MAC_A }, {}, { 100 }, {} }, { 2, TARV_SET_DENY, { MAC_A }, {}, { 100 }, {} } }, 100, 10, true },
		{ "deny then allow of the same app",
		  { { 2, TARV_SET_DENY, { MAC_A }, {}, { 100 }, {} }, { 1, 0, { MAC_A }, {}, { 100 }, {} } }, 100, 10, true },
	};
	for (const auto &t : table) {
		scope s(t.what);
		// Removes what the previous row left, which may be no set, set 1 alone or both.
		delete_sets({ 1, 2 });
		for (const set_config &cfg : t.sets)
			make_set(cfg);
		// Clears the label and ct_changed, so that a blocked bit from the previous row cannot be
		// mistaken for this row's result.
		preset(E1, none, 0);
		TV_CHECK_EQ(step(TARV_IOC_MARK_APP_GRP, desc_of(E1, t.app, t.group), { &E1 }), 0);
		// ct_changed is expected to be 1 just when the blocked bit goes from clear to set.
		// Propagation is expected once either way, because the app and group update itself
		// propagates.
		expect want = { none, static_cast<uint8_t>(t.blocked ? 1 : 0), 1, expect_of(E1).use };
		want.lbl.app = t.app;
		want.lbl.group = t.group;
		if (t.blocked)
			want.lbl.flags = F_BLOCKED;
		check_entry(E1, want, "app and group written, then evaluated");
	}
	delete_sets({ 1, 2 });

	/* Done evaluates too; entries that cannot be evaluated keep their bit. */
	make_set({ 1, TARV_SET_DENY, { MAC_A, MAC_B }, {}, { 100 }, {} });
	{
		scope s("done");
		label l = none;
		l.app = 100;
		l.group = 10;
		preset(E1, l, 0);
		// The descriptor carries app 0 and group 0, while the label holds 100 and 10. Set 1 denies
		// app 100, so the entry is blocked only if done evaluates the label's values, and those
		// must also survive the command.
		TV_CHECK_EQ(step(TARV_IOC_MARK_DONE, desc_of(E1, 0, 0), { &E1 }), 0);
		expect want = { l, 1, 1, expect_of(E1).use };
		want.lbl.flags = F_DONE | F_BLOCKED;
		check_entry(E1, want, "done blocks and sets done");
	}
	for (const ct_entry *e : { &E3, &E4, &E5, &E6 }) {
		scope s(std::string("not evaluated: ") + e->name);
		preset(*e, none, 0);
		// App 100 is on the deny list, so a set bit here would mean that the entry was evaluated
		// in spite of its device record.
		TV_CHECK_EQ(step(TARV_IOC_MARK_APP_GRP, desc_of(*e, 100, 10), { e }), 0);
		expect want = { none, 0, 1, expect_of(*e).use };
		want.lbl.app = 100;
		want.lbl.group = 10;
		check_entry(*e, want, "written and propagated, bit not set");
	}

	/* Re-evaluation follows set changes; it never propagates. */
	{
		scope s("re-evaluation");
		label l = none;
		l.app = 100;
		l.group = 10;
		label lb = l;
		lb.flags = F_BLOCKED;
		// E1 starts clear and the rest start blocked. The first pass should therefore change E1
		// alone: E2 is denied by its MAC, and E3 to E6 keep their bit because they are not
		// evaluated.
		preset(E1, l, 0);
		preset(E2, lb, 0);	/* MAC_B is listed: stays blocked */
		for (const ct_entry *e : { &E3, &E4, &E5, &E6 })
			preset(*e, lb, 0);
		const std::vector<const ct_entry *> all = { &E1, &E2, &E3, &E4, &E5, &E6 };
		// E7 is passed to the update and to the model but left out of all, since check_entry()
		// requires a label.
		const std::vector<const ct_entry *> every = { &E1, &E2, &E3, &E4, &E5, &E6, &E7 };

		TV_CHECK_EQ(step_update(every), 0);
		std::vector<expect> want;
		for (const ct_entry *e : all)
			want.push_back({ lb, 0, 0, expect_of(*e).use });
		want[0].ct_changed = 1;	/* E1: clear -> set; the others were blocked already */
		for (size_t i = 0; i < all.size(); i++)
			check_entry(*all[i], want[i], "first re-evaluation");

		// Resets ct_changed without touching the label or the propagation count. If the next pass
		// wrote the unchanged verdict again, the flag would come back as 1.
		set_ct_changed(E1, 0);
		want[0].ct_changed = 0;
		TV_CHECK_EQ(step_update(every), 0);
		for (size_t i = 0; i < all.size(); i++)
			check_entry(*all[i], want[i], "unchanged sets: nothing written");

		// The set is deleted in the module and in the model by separate calls. Both are needed, or
		// the next step_update() would compare verdicts made from different sets.
		TV_CHECK_EQ(set_delete(dev, 1), 0);
		ref.erase(1);
		for (size_t i = 0; i < all.size(); i++)
			check_entry(*all[i], want[i], "deleting the set alone changes no label");

		TV_CHECK_EQ(step_update(every), 0);
		// With the set gone, E1 and E2 lose the blocked bit. E3 to E6 stay blocked, as an entry
		// that cannot be evaluated keeps its last verdict. Clearing the bit does not raise
		// ct_changed, unlike setting it.
		want[0].lbl = l;
		want[1].lbl = l;
		for (size_t i = 0; i < all.size(); i++)
			check_entry(*all[i], want[i], "cleared by re-evaluation, ct_changed untouched");

		// Only E2 sits on interface 6, and its label holds group 10, so it is blocked through
		// interface and group. E1 is on interface 5 and stays clear.
		make_set({ 1, TARV_SET_DENY, {}, { 6 }, {}, { 10 } });
		TV_CHECK_EQ(step_update(every), 0);
		want[1].lbl = lb;
		want[1].ct_changed = 1;
		for (size_t i = 0; i < all.size(); i++)
			check_entry(*all[i], want[i], "an ipv6 flow blocked by interface");
		tarvtp_state s7 = state_of(E7);
		TV_CHECK_MSG(!s7.has_label, "unlabelled entry passed over");
	}
	delete_sets({ 1, 2 });
}

/* ------------------------------------------------------------------------ */
/* Loopback traffic                                                         */

struct loopback_flow {
	tarvtp_flow flow;
	std::string name;
	// Kept open until check_loopback() has made its last check, so that closing the connection
	// does not disturb the entry under test.
	std::vector<int> fds;
};

uint16_t port_of(int fd)
{
	// The sockets are bound to port 0, so the number the kernel picked has to be read back from
	// the socket.
	sockaddr_storage ss;
	socklen_t len = sizeof(ss);
	getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
	return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
					     : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

/* A connection (TCP) or one datagram (UDP) from a client to a server over loopback. */
bool make_loopback(int family, int type, loopback_flow *out)
{
	const char *addr = family == AF_INET ? "127.0.0.1" : "::1";
	sockaddr_storage ss;
	socklen_t len;
	// Zeroing leaves the port at 0, which makes the kernel choose a free one at each bind below.
	std::memset(&ss, 0, sizeof(ss));
	if (family == AF_INET) {
		auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
		sin->sin_family = AF_INET;
		inet_pton(AF_INET, addr, &sin->sin_addr);
		len = sizeof(*sin);
	} else {
		auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
		sin6->sin6_family = AF_INET6;
		inet_pton(AF_INET6, addr, &sin6->sin6_addr);
		len = sizeof(*sin6);
	}
	int srv = socket(family, type, 0);
	int cli = socket(family, type, 0);
	if (srv < 0 || cli < 0 || bind(srv, reinterpret_cast<sockaddr *>(&ss), len) < 0 ||
	    bind(cli, reinterpret_cast<sockaddr *>(&ss), len) < 0)
		return false;
	// From here ss is the server's address, for connect() or sendto(). The client had to be bound
	// before this, while the port in ss was still 0.
	uint16_t sport = port_of(srv);
	if (family == AF_INET)
		reinterpret_cast<sockaddr_in *>(&ss)->sin_port = htons(sport);
	else
		reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port = htons(sport);
	out->fds = { srv, cli };
	if (type == SOCK_STREAM) {
		// The kernel completes the handshake for a listening socket, so connect() returns before
		// accept() is called and a single thread can play both ends.
		if (listen(srv, 1) < 0 || connect(cli, reinterpret_cast<sockaddr *>(&ss), len) < 0)
			return false;
		int acc = accept(srv, nullptr, nullptr);
		if (acc < 0)
			return false;
		out->fds.push_back(acc);
		if (write(cli, "x", 1) != 1)
			return false;
		char c;
		if (read(acc, &c, 1) != 1)
			return false;
	} else {
		// Waiting for the datagram to arrive ensures that the packet has crossed the loopback path
		// before the caller looks for its entry.
		if (sendto(cli, "x", 1, 0, reinterpret_cast<sockaddr *>(&ss), len) != 1)
			return false;
		char c;
		if (recv(srv, &c, 1, 0) != 1)
			return false;
	}
	// The flow is named from client to server, the direction of the first packet. Here sport is
	// the server's port and so goes in as the destination port.
	out->flow = tp_flow(addr, port_of(cli), addr, sport, type == SOCK_STREAM ? TCP : UDP);
	out->name = std::string(type == SOCK_STREAM ? "tcp" : "udp") + (family == AF_INET ? "4" : "6") +
		    " loopback";
	return true;
}

void check_loopback()
{
	scope sc("loopback");
	std::vector<loopback_flow> flows;
	for (int family : { AF_INET, AF_INET6 }) {
		for (int type : { SOCK_STREAM, SOCK_DGRAM }) {
			loopback_flow f;
			bool ok = make_loopback(family, type, &f);
			TV_CHECK_MSG(ok, "loopback traffic: " + std::string(std::strerror(errno)));
			if (ok)
				flows.push_back(f);
		}
	}
	// Denies app 4242 on interface 9, which the loop gives to each flow. The first update uses
	// apps from 5001 up and must pass; the second uses 4242 and must be blocked.
	make_set({ 1, TARV_SET_DENY, {}, { 9 }, { 4242 }, {} });
	uint32_t app = 5000;
	for (loopback_flow &f : flows) {
		scope s(f.name);
		// The entry borrows the name's characters from f, which lives in the vector for the whole
		// loop. Its argument string is empty because real traffic made the entry, not the
		// conntrack CLI.
		const ct_entry e = { f.name.c_str(), "", f.flow };
		tarvtp_state st;
		TV_CHECK_EQ_MSG(tp_get(tp, f.flow, &st), 0, "tracked by conntrack");
		TV_CHECK_MSG(st.has_label, "has a label");
		attach_device(tp, e, 1, 9, MAC_A);
		// These entries were not preset, so the expectations are built on what the platform holds
		// now and not on zeros.
		const expect before = expect_of(e);

		tarv_flow_desc d = desc_of(e, ++app, 77);
		TV_CHECK_EQ_MSG(step(TARV_IOC_MARK_APP_GRP, d, { &e }), 0, "client to server");
		expect want = before;
		want.lbl.app = app;
		want.lbl.group = 77;
		want.updates++;
		check_entry(e, want, "client to server");

		/* Server to client, with the app the set denies. */
		tarv_flow_desc r = d;
		std::memcpy(r.src_addr, d.dst_addr, 16);
		std::memcpy(r.dst_addr, d.src_addr, 16);
		r.src_port = d.dst_port;
		r.dst_port = d.src_port;
		r = with_value(r, 4242, 78);
		TV_CHECK_EQ_MSG(step(TARV_IOC_MARK_APP_GRP, r, { &e }), 0, "server to client");
		want.lbl.app = 4242;
		want.lbl.group = 78;
		want.lbl.flags |= F_BLOCKED;
		want.ct_changed = 1;
		want.updates++;
		check_entry(e, want, "server to client, blocked");
	}
	delete_sets({ 1 });
	// Deleting the set does not clear any label by itself; this pass over all flows does, and the
	// loop below checks it.
	TV_CHECK_EQ(update_flows(), 0);
	for (loopback_flow &f : flows) {
		const ct_entry e = { f.name.c_str(), "", f.flow };
		TV_CHECK_MSG(!(label_of(e).flags & F_BLOCKED), f.name + ": cleared by re-evaluation");
		for (int fd : f.fds)
			close(fd);
	}
}

} // namespace

int main(int argc, char **argv)
{
	return run_program(argc, argv, [] {
		check_policy();
		check_loopback();
	});
}
