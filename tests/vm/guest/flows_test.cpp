// SPDX-License-Identifier: GPL-2.0
/*
 * flows_test: the flow commands against real conntrack entries.
 *
 *   flows_test TESTPLAT.ko TARV.ko NODE
 *
 * Entries come from Debian's conntrack CLI (conntrack -I, through
 * nf_conntrack_netlink) and from real loopback traffic.  tarv_testplat
 * plays the platform: its control device attaches device records, presets
 * and reads back labels, ct_changed, the propagation count and the entry's
 * reference count, and switches labels off for entries that must have none.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tvlib.h"

using namespace tv;

namespace {

// TCP and UDP requests are looked up as one flow by addresses and ports. Requests for the ICMP,
// GRE, ICMPV6 and NONXT protocols go by the address pair alone and may reach several entries or
// none.
constexpr uint8_t TCP = 6, UDP = 17, ICMP = 1, GRE = 47, ICMPV6 = 58, NONXT = 59;

// Read afresh by each helper call, because check_rate_limits closes it, reloads the module and
// stores a new descriptor here.
int dev = -1;	/* /dev/tarv node */
int tp = -1;	/* /dev/tarv_testplat */

/* ------------------------------------------------------------------------ */
/* Entries and their platform state                                         */

struct label {
	// Byte image of the 16 label bytes that the platform device reads and writes. The fields add
	// up to 4 + 4 + 1 + 1 + 6 = 16, so there is no padding, and comparing or copying the raw bytes
	// covers every field and nothing else.
	uint32_t app;
	uint32_t group;
	uint8_t os;
	uint8_t flags;
	uint8_t attrs[6];
};
static_assert(sizeof(label) == 16, "label layout");

// Bits of label::flags. The done and control commands set the first two, and F_BLOCKED is the
// outcome of policy evaluation. Tests fill the remaining five bits to prove that updates keep
// them.
constexpr uint8_t F_DONE = 0x01, F_CONTROL = 0x02, F_BLOCKED = 0x04;

using tv::hex;

// This overload would hide the library's hex() for unqualified calls in this namespace; the
// using-declaration above keeps both visible, so the body reaches the byte version instead of
// failing to compile.
std::string hex(const label &l)
{
	return hex(reinterpret_cast<const uint8_t *>(&l), sizeof(l));
}

// Comparing raw bytes is valid only while the struct has no padding, which the static_assert on
// its size guards.
bool operator==(const label &a, const label &b)
{
	return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// The 600 second timeout keeps an entry alive long after the step that made it, since later checks
// reuse entries inserted by earlier ones. The command's output is captured only to explain a
// failure.
bool insert(const ct_entry &e)
{
	std::string out;
	int rc = run(std::string("conntrack -I -t 600 ") + e.cli, &out);
	return TV_CHECK_MSG(rc == 0, std::string("conntrack -I ") + e.cli + ": " + out);
}

// Insists on exactly one match. With two entries under the same tuple, a later comparison could
// read a different entry from the one that the command changed.
tarvtp_state state_of(const ct_entry &e)
{
	tarvtp_state st;
	int r = tp_get(tp, e.flow, &st);
	TV_CHECK_EQ_MSG(r, 0, std::string("platform finds ") + e.name);
	TV_CHECK_EQ_MSG(st.matches, 1u, std::string("one entry is ") + e.name);
	return st;
}

label label_of(const tarvtp_state &st)
{
	label l;
	std::memcpy(&l, st.label, sizeof(l));
	return l;
}

label label_of(const ct_entry &e)
{
	return label_of(state_of(e));
}

/* Writes the label, ct_changed and (optionally) a device record; zeroes the propagation count. */
void preset(const ct_entry &e, const label &l, uint8_t ct_changed = 0)
{
	tarvtp_state st;
	std::memset(&st, 0, sizeof(st));
	st.flow = e.flow;
	// Only what this mask names is to be written. The device record is not in it: check_policy
	// attaches records once and then presets the same entries repeatedly, relying on the records
	// to stay in place.
	st.set = TARVTP_SET_LABEL | TARVTP_SET_CHANGED | TARVTP_RESET_UPDATES;
	std::memcpy(st.label, &l, sizeof(l));
	st.ct_changed = ct_changed;
	TV_CHECK_EQ_MSG(tp_set(tp, &st), 0, std::string("preset label of ") + e.name);
}

void attach_device(const ct_entry &e, int32_t id, int32_t iface, const mac_addr &mac)
{
	tarvtp_state st;
	std::memset(&st, 0, sizeof(st));
	st.flow = e.flow;
	st.set = TARVTP_SET_VREL;
	// Record layout: id in bytes 0-3, interface in bytes 4-7, both in host byte order, then the
	// MAC in bytes 8-13. The memset above leaves the rest zero.
	std::memcpy(st.vrel, &id, 4);
	std::memcpy(st.vrel + 4, &iface, 4);
	std::memcpy(st.vrel + 8, mac.data(), 6);
	TV_CHECK_EQ_MSG(tp_set(tp, &st), 0, std::string("device record for ") + e.name);
}

void set_ct_changed(const ct_entry &e, uint8_t v)
{
	tarvtp_state st;
	std::memset(&st, 0, sizeof(st));
	st.flow = e.flow;
	// The propagation count is deliberately not reset here, so an expectation taken before this
	// call keeps a valid running count.
	st.set = TARVTP_SET_CHANGED;
	st.ct_changed = v;
	TV_CHECK_EQ_MSG(tp_set(tp, &st), 0, std::string("ct_changed of ") + e.name);
}

/* What a test expects of one entry after a step. */
struct expect {
	label lbl;
	uint8_t ct_changed;
	// Running count of propagation calls since the last preset. Tests add to the value they read
	// instead of assuming that it starts at zero.
	uint32_t updates;
	// Reference count of the entry. No command may change it for good, so tests carry it over
	// unmodified; a lookup that kept its reference would show up as one too many.
	uint32_t use;
};

// Snapshot to be taken before a command. The test then edits just the fields that the command
// should change, so everything left alone is checked for being unchanged as well.
expect expect_of(const ct_entry &e)
{
	tarvtp_state st = state_of(e);
	return expect{ label_of(st), st.ct_changed, st.updates, st.use };
}

// Reads the entry again and compares the label, ct_changed, propagation count and reference count
// in one go. A side effect in one of these fails the check even if the result code was right.
void check_entry(const ct_entry &e, const expect &want, const std::string &what)
{
	tarvtp_state st = state_of(e);
	const label got = label_of(st);
	const std::string who = what + ", " + e.name;
	TV_CHECK_MSG(st.has_label, who + ": still has its label");
	TV_CHECK_MSG(got == want.lbl, who + ": label " + hex(got) + ", want " + hex(want.lbl));
	TV_CHECK_EQ_MSG(st.ct_changed, want.ct_changed, who + ": ct_changed");
	TV_CHECK_EQ_MSG(st.updates, want.updates, who + ": propagation calls");
	TV_CHECK_EQ_MSG(st.use, want.use, who + ": reference count");
}

/* Descriptors */

tarv_flow_desc desc(const char *src, uint16_t sport, const char *dst, uint16_t dport, uint8_t proto)
{
	return flow_desc(src, sport, dst, dport, proto);
}

// Returns the command's result with errors as negative errno values, which is how the callers
// compare it: 0, -ENOENT or -EFAULT.
long mark(unsigned long cmd, const tarv_flow_desc &d)
{
	return call(dev, cmd, &d);
}

// Takes no flow, since re-evaluation concerns the whole table. A change of sets reaches existing
// labels only through this call, as check_policy verifies.
long update_flows()
{
	const tarv_flow_desc d = update_req();
	return call(dev, TARV_IOC_UPDATE_FLOWS, &d);
}

/* ------------------------------------------------------------------------ */
/* Single-flow path: lookup in both orientations and both directions        */

const ct_entry T4 = { "tcp4", "-p tcp -s 10.1.0.1 -d 10.1.0.2 --sport 40001 --dport 80 --state ESTABLISHED",
		      tp_flow("10.1.0.1", 40001, "10.1.0.2", 80, TCP) };
// The command text and the tp_flow beside it must describe the same original tuple: conntrack
// creates the entry from the first, and the platform device finds it by the second. If they
// disagree, state_of reports a failed lookup.
const ct_entry U4 = { "udp4", "-p udp -s 10.1.0.1 -d 10.1.0.3 --sport 40002 --dport 53",
		      tp_flow("10.1.0.1", 40002, "10.1.0.3", 53, UDP) };
const ct_entry T6 = { "tcp6",
		      "-p tcp -s 2001:db8:1::1 -d 2001:db8:1::2 --sport 40003 --dport 443 --state ESTABLISHED",
		      tp_flow("2001:db8:1::1", 40003, "2001:db8:1::2", 443, TCP) };
const ct_entry U6 = { "udp6", "-p udp -s 2001:db8:1::1 -d 2001:db8:1::3 --sport 40004 --dport 53",
		      tp_flow("2001:db8:1::1", 40004, "2001:db8:1::3", 53, UDP) };
/* Destination-NATed: the reply comes from 10.1.0.9:8080. */
const ct_entry N4 = { "tcp4-nat",
		      "-p tcp -s 10.1.0.1 -d 10.1.0.2 --sport 40005 --dport 80 --state ESTABLISHED "
		      "--reply-src 10.1.0.9 --reply-dst 10.1.0.1 --reply-port-src 8080 --reply-port-dst 40005",
		      tp_flow("10.1.0.1", 40005, "10.1.0.2", 80, TCP) };

// Sends one app-and-group request per case and then checks all five entries, so an update that
// lands on the wrong entry is caught as surely as one that is missing. The entry T4 stays in the
// table and is used again by check_label_updates and check_failures.
void check_single_flow()
{
	scope sc("single flow");
	const std::vector<const ct_entry *> entries = { &T4, &U4, &T6, &U6, &N4 };
	for (const ct_entry *e : entries)
		insert(*e);

	// An IPv4 address occupies only the first 4 of the 16 address bytes. The other 12 are filled
	// with junk here, and the entry must still be found.
	tarv_flow_desc garbage = desc("10.1.0.1", 40001, "10.1.0.2", 80, TCP);
	std::memset(garbage.src_addr + 4, 0xa5, 12);
	std::memset(garbage.dst_addr + 4, 0x5a, 12);
	// Destination ::6 instead of the entry's ::2, which differs in the very last byte, so a lookup
	// comparing less than the full IPv6 address would wrongly succeed.
	tarv_flow_desc t6_last = desc("2001:db8:1::1", 40003, "2001:db8:1::6", 443, TCP);

	const struct {
		const char *what;
		tarv_flow_desc d;
		const ct_entry *target;	/* null: must not be found */
	} cases[] = {
		{ "tcp4 own orientation", desc("10.1.0.1", 40001, "10.1.0.2", 80, TCP), &T4 },
		{ "tcp4 exchanged", desc("10.1.0.2", 80, "10.1.0.1", 40001, TCP), &T4 },
		{ "tcp4, bytes 4-15 of the addresses set", garbage, &T4 },
		{ "tcp4 with the ports swapped", desc("10.1.0.1", 80, "10.1.0.2", 40001, TCP), nullptr },
		{ "tcp4 named as udp", desc("10.1.0.1", 40001, "10.1.0.2", 80, UDP), nullptr },
		{ "tcp4 with port 0", desc("10.1.0.1", 0, "10.1.0.2", 80, TCP), nullptr },
		{ "udp4 own orientation", desc("10.1.0.1", 40002, "10.1.0.3", 53, UDP), &U4 },
		{ "udp4 exchanged", desc("10.1.0.3", 53, "10.1.0.1", 40002, UDP), &U4 },
		{ "tcp6 own orientation", desc("2001:db8:1::1", 40003, "2001:db8:1::2", 443, TCP), &T6 },
		{ "tcp6 exchanged", desc("2001:db8:1::2", 443, "2001:db8:1::1", 40003, TCP), &T6 },
		{ "tcp6, last address byte differs", t6_last, nullptr },
		{ "udp6 own orientation", desc("2001:db8:1::1", 40004, "2001:db8:1::3", 53, UDP), &U6 },
		{ "udp6 exchanged", desc("2001:db8:1::3", 53, "2001:db8:1::1", 40004, UDP), &U6 },
		{ "nat: original tuple", desc("10.1.0.1", 40005, "10.1.0.2", 80, TCP), &N4 },
		{ "nat: reply tuple", desc("10.1.0.9", 8080, "10.1.0.1", 40005, TCP), &N4 },
		/* Neither tuple as named: found only with the ends exchanged. */
		{ "nat: reply tuple exchanged", desc("10.1.0.1", 40005, "10.1.0.9", 8080, TCP), &N4 },
		{ "nat: original tuple exchanged", desc("10.1.0.2", 80, "10.1.0.1", 40005, TCP), &N4 },
		{ "no such flow", desc("10.1.0.7", 1, "10.1.0.8", 2, TCP), nullptr },
		{ "no such flow, ipv6", desc("2001:db8:1::7", 1, "2001:db8:1::8", 2, UDP), nullptr },
	};

	// Opened before the loop and taken after it, so the one window covers every case.
	kmsg_window log;
	uint32_t app = 1000;
	for (const auto &c : cases) {
		scope s(c.what);
		// Taken anew for each case, because earlier cases have already changed labels and counts.
		std::vector<expect> want;
		for (const ct_entry *e : entries)
			want.push_back(expect_of(*e));
		// A value of its own for each case, so a label left over from an earlier case cannot pass
		// for a fresh update. The first case sends app 1001 and group 51001.
		++app;
		long r = mark(TARV_IOC_MARK_APP_GRP, with_value(c.d, app, app + 50000));
		TV_CHECK_EQ_MSG(r, c.target ? 0 : -ENOENT, "result");
		// With a null target no entry matches the condition below, so all five must be exactly as
		// they were.
		for (size_t i = 0; i < entries.size(); i++) {
			if (entries[i] == c.target) {
				want[i].lbl.app = app;
				want[i].lbl.group = app + 50000;
				want[i].updates++;
			}
			check_entry(*entries[i], want[i], "after the update");
		}
	}
	std::vector<log_record> recs = log.take();
	TV_CHECK_EQ_MSG(recs.size(), 0u, "lookups that find nothing log nothing: " + describe(recs));
}

/* ------------------------------------------------------------------------ */
/* The five label updates                                                   */

void check_label_updates()
{
	scope sc("label updates");
	// Distinct non-zero bytes make a write to the wrong offset or of the wrong width visible.
	// Flags 0xf8 has the done, control and blocked bits clear and the five others set.
	label start = { 0x01020304, 0x05060708, 0x09, 0xf8, { 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6 } };
	preset(T4, start, 0);
	expect want = expect_of(T4);
	TV_CHECK_MSG(want.lbl == start && want.updates == 0 && want.ct_changed == 0, "preset took");

	// Names T4 with its ends exchanged, so each of these updates also goes through the exchanged
	// lookup.
	tarv_flow_desc base = desc("10.1.0.2", 80, "10.1.0.1", 40001, TCP);
	auto attrs_desc = [&](uint64_t mask) {
		tarv_flow_desc d = base;
		d.value.attrs = mask;
		return d;
	};
	const struct {
		const char *what;
		unsigned long cmd;
		tarv_flow_desc d;
		// Applies the step's effect to the shared expectation. The steps build on each other, so
		// their order matters: "done again" expects only another propagation because the bit is
		// already set.
		std::function<void(expect &)> apply;
	} steps[] = {
		{ "os 300 stores 44", TARV_IOC_MARK_OS, with_value(base, 300, 0xdeadbeef),
		  [](expect &w) { w.lbl.os = 44; } },
		{ "os 0x1ff", TARV_IOC_MARK_OS, with_value(base, 0x1ff, 0), [](expect &w) { w.lbl.os = 0xff; } },
		{ "attrs: low 48 bits, least significant byte first", TARV_IOC_MARK_ATTRS,
		  attrs_desc(0x8877665544332211ull),
		  [](expect &w) {
			  // From 0x8877665544332211 the low six bytes are stored as 11 22 33 44 55 66, and the
			  // top two, 77 and 88, are dropped. No propagation is expected for attributes.
			  const uint8_t a[6] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66 };
			  std::memcpy(w.lbl.attrs, a, 6);
		  } },
		{ "attrs: bits 48-63 not used", TARV_IOC_MARK_ATTRS, attrs_desc(0xffff000000000000ull),
		  [](expect &w) { std::memset(w.lbl.attrs, 0, 6); } },
		{ "app and group", TARV_IOC_MARK_APP_GRP, with_value(base, 7, 9),
		  [](expect &w) {
			  // Writing app and group costs one propagation call but does not touch ct_changed,
			  // since no set exists that could block the flow.
			  w.lbl.app = 7;
			  w.lbl.group = 9;
			  w.updates++;
		  } },
		{ "app 0, group 4294967295", TARV_IOC_MARK_APP_GRP, with_value(base, 0, 4294967295u),
		  [](expect &w) {
			  // Zero is stored like other values and does not mean "leave the app as it is". The
			  // group shows that the full 32 bits are kept.
			  w.lbl.app = 0;
			  w.lbl.group = 4294967295u;
			  w.updates++;
		  } },
		{ "done", TARV_IOC_MARK_DONE, with_value(base, 1, 2),
		  [](expect &w) {
			  // The request also carries the values 1 and 2, but the app and group must stay as
			  // the previous step left them. Flags go from 0xf8 to 0xf9.
			  w.lbl.flags |= F_DONE;
			  w.updates++;
		  } },
		{ "done again", TARV_IOC_MARK_DONE, base, [](expect &w) { w.updates++; } },
		{ "control", TARV_IOC_MARK_CONTROL, with_value(base, 3, 4),
		  [](expect &w) {
			  // Control differs from done in that it also raises ct_changed. Flags go from 0xf9 to
			  // 0xfb, again with the request's values 3 and 4 ignored.
			  w.lbl.flags |= F_CONTROL;
			  w.updates++;
			  w.ct_changed = 1;
		  } },
	};
	for (const auto &s : steps) {
		scope sc2(s.what);
		TV_CHECK_EQ_MSG(mark(s.cmd, s.d), 0, "result");
		s.apply(want);
		check_entry(T4, want, "after the update");
	}

	/* Done and control set their bit and keep every other flag bit. */
	label blocked = { 1, 2, 3, static_cast<uint8_t>(0xf0 | F_BLOCKED), {} };
	// Also resets the propagation count, so the control command below takes it from 0 to 1. Flags
	// start at 0xf4 and must become 0xf6; the blocked bit has to survive, as T4 has no device
	// record attached.
	preset(T4, blocked, 0);
	want = expect_of(T4);
	TV_CHECK_EQ(mark(TARV_IOC_MARK_CONTROL, base), 0);
	want.lbl.flags |= F_CONTROL;
	want.updates++;
	want.ct_changed = 1;
	check_entry(T4, want, "control keeps the other bits");
	// These two commands are checked together. Neither propagates, so the expected count stays at
	// the 1 left by control.
	TV_CHECK_EQ(mark(TARV_IOC_MARK_OS, with_value(base, 5, 0)), 0);
	TV_CHECK_EQ(mark(TARV_IOC_MARK_ATTRS, attrs_desc(0x0000010203040506ull)), 0);
	want.lbl.os = 5;
	// The mask 0x0000010203040506 is stored lowest byte first, giving 06 05 04 03 02 01.
	const uint8_t a[6] = { 0x06, 0x05, 0x04, 0x03, 0x02, 0x01 };
	std::memcpy(want.lbl.attrs, a, 6);
	check_entry(T4, want, "os and attrs leave the flags alone");
}

/* ------------------------------------------------------------------------ */
/* Address-only protocols: every entry of the pair, by iteration            */

const ct_entry I4 = { "icmp4", "-p icmp -s 10.2.0.1 -d 10.2.0.2 --icmp-type 8 --icmp-code 0 --icmp-id 77",
		      tp_flow("10.2.0.1", 0, "10.2.0.2", 0, ICMP) };
/* The same pair, named the other way round. */
const ct_entry G4 = { "gre4", "-p gre -s 10.2.0.2 -d 10.2.0.1 --srckey 1 --dstkey 2",
		      tp_flow("10.2.0.2", 0, "10.2.0.1", 0, GRE) };
// Shares its addresses with icmp4 and gre4 but uses protocol 255. Like the TCP entry below, it is
// in no hit list: the pair path must leave both alone although the addresses match.
const ct_entry X4 = { "proto255", "-p 255 -s 10.2.0.1 -d 10.2.0.2", tp_flow("10.2.0.1", 0, "10.2.0.2", 0, 255) };
const ct_entry TP4 = { "tcp4-same-pair",
		       "-p tcp -s 10.2.0.1 -d 10.2.0.2 --sport 5000 --dport 6000 --state ESTABLISHED",
		       tp_flow("10.2.0.1", 5000, "10.2.0.2", 6000, TCP) };
// Has one address in common with the main pair, so a match on a single address would wrongly
// include it.
const ct_entry IO4 = { "icmp4-other-pair", "-p icmp -s 10.2.0.1 -d 10.2.0.3 --icmp-type 8 --icmp-code 0 --icmp-id 78",
		       tp_flow("10.2.0.1", 0, "10.2.0.3", 0, ICMP) };
const ct_entry R4 = { "nonxt4-nat", "-p 59 -s 10.2.0.5 -d 10.2.0.6 --reply-src 10.2.0.9 --reply-dst 10.2.0.5",
		      tp_flow("10.2.0.5", 0, "10.2.0.6", 0, NONXT) };
const ct_entry I6 = { "icmp6",
		      "-p icmpv6 -s 2001:db8:2::1 -d 2001:db8:2::2 --icmpv6-type 128 --icmpv6-code 0 --icmpv6-id 5",
		      tp_flow("2001:db8:2::1", 0, "2001:db8:2::2", 0, ICMPV6) };
// Same addresses as icmp6 in the opposite order and with another protocol, so a single IPv6
// request has to update both.
const ct_entry P6 = { "nonxt6", "-p 59 -s 2001:db8:2::2 -d 2001:db8:2::1",
		      tp_flow("2001:db8:2::2", 0, "2001:db8:2::1", 0, NONXT) };
/* Differs from the pair above in the last byte of one address. */
const ct_entry IX6 = { "icmp6-last-byte",
		       "-p icmpv6 -s 2001:db8:2::1 -d 2001:db8:2::3 --icmpv6-type 128 --icmpv6-code 0 --icmpv6-id 6",
		       tp_flow("2001:db8:2::1", 0, "2001:db8:2::3", 0, ICMPV6) };
/* IPv6 addresses whose first four bytes are 10.2.0.1 and 10.2.0.2. */
const ct_entry V6 = { "icmp6-v4-lookalike",
		      "-p icmpv6 -s a02:1:: -d a02:2:: --icmpv6-type 128 --icmpv6-code 0 --icmpv6-id 7",
		      tp_flow("a02:1::", 0, "a02:2::", 0, ICMPV6) };
/* Made while labels are off: matched, and passed over. */
const ct_entry L4 = { "nonxt4-unlabelled", "-p 59 -s 10.2.0.2 -d 10.2.0.1",
		      tp_flow("10.2.0.2", 0, "10.2.0.1", 0, NONXT) };

// Each request names an address pair and must update every labelled entry of that pair whose
// protocol takes this path. Unlike the single-flow lookup, finding nothing still returns 0, so the
// proof lies in the entry states and not in the result.
void check_address_only()
{
	scope sc("address-only");
	const std::vector<const ct_entry *> entries = { &I4, &G4, &X4, &TP4, &IO4, &R4, &I6, &P6, &IX6, &V6 };
	for (const ct_entry *e : entries)
		insert(*e);
	// Only L4 may be created while labels are off. The switch must be turned on again at once,
	// because later checks insert entries that need labels.
	TV_CHECK_EQ(tp_labels(tp, false), 0);
	insert(L4);
	TV_CHECK_EQ(tp_labels(tp, true), 0);
	// Kept as a baseline: L4 matches the main pair by address, so the walk meets it repeatedly and
	// must not leave a reference behind.
	tarvtp_state l4 = state_of(L4);
	TV_CHECK_MSG(!l4.has_label, "entry made with labels off has no label");

	// Neither the ports nor address bytes 4-15 may matter here. The protocol is 59 while the
	// entries hit are ICMP and GRE, so the request's protocol is not compared with the entry's
	// either.
	tarv_flow_desc v4_garbage = desc("10.2.0.1", 65535, "10.2.0.2", 1, NONXT);
	std::memset(v4_garbage.src_addr + 4, 0xff, 12);
	std::memset(v4_garbage.dst_addr + 4, 0x01, 12);
	// The address bytes are those of the icmp4 entry, so only the unknown family stands between
	// this request and a match.
	tarv_flow_desc fam7 = desc("10.2.0.1", 0, "10.2.0.2", 0, ICMP);
	fam7.family = 7;

	const struct {
		const char *what;
		tarv_flow_desc d;
		// Entries that must change; each of the others in the list must stay as it was. An empty
		// list means success with no update at all.
		std::vector<const ct_entry *> hit;
	} cases[] = {
		{ "icmp, pair as the icmp entry names it", desc("10.2.0.1", 1, "10.2.0.2", 2, ICMP), { &I4, &G4 } },
		{ "gre, the other order", desc("10.2.0.2", 0, "10.2.0.1", 0, GRE), { &I4, &G4 } },
		{ "proto 59, other bytes and ports set", v4_garbage, { &I4, &G4 } },
		{ "icmp to the other pair", desc("10.2.0.3", 7, "10.2.0.1", 8, ICMP), { &IO4 } },
		{ "reply pair", desc("10.2.0.9", 0, "10.2.0.5", 0, ICMPV6), { &R4 } },
		{ "reply pair, other order", desc("10.2.0.5", 0, "10.2.0.9", 0, ICMP), { &R4 } },
		{ "original pair of the natted entry", desc("10.2.0.6", 0, "10.2.0.5", 0, GRE), { &R4 } },
		{ "ipv6 icmp", desc("2001:db8:2::1", 0, "2001:db8:2::2", 0, ICMPV6), { &I6, &P6 } },
		{ "ipv6 proto 59, other order", desc("2001:db8:2::2", 9, "2001:db8:2::1", 9, NONXT), { &I6, &P6 } },
		{ "ipv6, no entry of the pair", desc("2001:db8:2::1", 0, "2001:db8:2::4", 0, ICMPV6), {} },
		{ "ipv6 lookalike of the ipv4 pair", desc("a02:1::", 0, "a02:2::", 0, ICMP), { &V6 } },
		{ "ipv4, no entry of the pair", desc("10.9.9.9", 0, "10.9.9.8", 0, ICMP), {} },
		{ "family 7", fam7, {} },
	};

	kmsg_window log;
	uint32_t app = 7000;
	for (const auto &c : cases) {
		scope s(c.what);
		std::vector<expect> want;
		for (const ct_entry *e : entries)
			want.push_back(expect_of(*e));
		++app;
		TV_CHECK_EQ_MSG(mark(TARV_IOC_MARK_APP_GRP, with_value(c.d, app, 3)), 0, "result");
		for (size_t i = 0; i < entries.size(); i++) {
			for (const ct_entry *h : c.hit) {
				if (h == entries[i]) {
					want[i].lbl.app = app;
					want[i].lbl.group = 3;
					// Exactly one propagation per entry. Conntrack keeps a tuple for each of the
					// two directions, so a walk that handled an entry once per tuple would count 2
					// here.
					want[i].updates++;
				}
			}
			check_entry(*entries[i], want[i], "after the update");
		}
		tarvtp_state now = state_of(L4);
		TV_CHECK_MSG(!now.has_label && now.use == l4.use, "unlabelled entry untouched");
	}

	/* The other commands take the same path. */
	{
		scope s("control and done by pair");
		std::vector<expect> want;
		for (const ct_entry *e : entries) {
			// Cleared first so that the 1 expected after the control command can only come from
			// that command.
			set_ct_changed(*e, 0);
			want.push_back(expect_of(*e));
		}
		const tarv_flow_desc d = desc("10.2.0.2", 0, "10.2.0.1", 0, ICMP);
		TV_CHECK_EQ(mark(TARV_IOC_MARK_CONTROL, d), 0);
		TV_CHECK_EQ(mark(TARV_IOC_MARK_DONE, d), 0);
		// The os field is one byte, so 258 is stored as 258 - 256 = 2.
		TV_CHECK_EQ(mark(TARV_IOC_MARK_OS, with_value(d, 258, 0)), 0);
		tarv_flow_desc ad = d;
		// Read in bytes from the lowest, this is 10 20 30 40 50 60, the order expected in the
		// label below.
		ad.value.attrs = 0x0605040302010ull;
		TV_CHECK_EQ(mark(TARV_IOC_MARK_ATTRS, ad), 0);
		for (size_t i = 0; i < entries.size(); i++) {
			if (entries[i] == &I4 || entries[i] == &G4) {
				want[i].lbl.flags |= F_CONTROL | F_DONE;
				want[i].ct_changed = 1;
				// One call each for control and done; the os and attrs commands add none.
				want[i].updates += 2;
				want[i].lbl.os = 2;
				const uint8_t a[6] = { 0x10, 0x20, 0x30, 0x40, 0x50, 0x60 };
				std::memcpy(want[i].lbl.attrs, a, 6);
			}
			check_entry(*entries[i], want[i], "after control, done, os and attrs");
		}
	}
	std::vector<log_record> recs = log.take();
	TV_CHECK_EQ_MSG(recs.size(), 0u, "the all-flows path logs nothing: " + describe(recs));
}

/* ------------------------------------------------------------------------ */
/* Policy evaluation through the flow commands, and re-evaluation           */

const mac_addr MAC_A = { 0x02, 0xaa, 0x00, 0x00, 0x00, 0x01 };
const mac_addr MAC_B = { 0x02, 0xbb, 0x00, 0x00, 0x00, 0x02 };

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

// Builds the request from the tuple the platform uses for the entry, in its original direction, so
// that the two cannot drift apart.
tarv_flow_desc desc_of(const ct_entry &e, uint32_t app, uint32_t group)
{
	const tarvtp_flow &f = e.flow;
	return with_value(tk::flow_desc(f.family, f.proto, f.src, f.sport, f.dst, f.dport), app, group);
}

// Results are ignored on purpose: callers use this to reach a known state and may name sets that
// do not exist.
void delete_sets(const std::vector<uint32_t> &ids)
{
	for (uint32_t id : ids)
		set_delete(dev, id);
}

struct set_config {
	uint32_t id;
	// Zero stands for an active allow set. TARV_SET_DENY turns it into a deny set, and
	// TARV_SET_INACTIVE makes evaluation skip it.
	uint32_t flags;
	std::vector<mac_addr> macs;
	// A set applies to a flow whose device has a listed MAC or a listed interface; one of the two
	// is enough. Apps and groups are what the set then denies or allows.
	std::vector<uint32_t> ifaces, apps, groups;
};

void make_set(const set_config &s)
{
	TV_CHECK_EQ(set_create(dev, s.id, s.flags), 0);
	if (!s.macs.empty())
		TV_CHECK_EQ(set_macs(dev, s.id, s.macs), 0);
	const std::pair<uint32_t, const std::vector<uint32_t> *> tables[] = {
		{ TARV_ITEMS_IFACES, &s.ifaces }, { TARV_ITEMS_APPS, &s.apps }, { TARV_ITEMS_GROUPS, &s.groups }
	};
	for (const auto &t : tables) {
		// No fill request is sent for an empty table, so it stays as set creation left it.
		if (t.second->empty())
			continue;
		tarv_items_req r = items_req(s.id, t.first, *t.second);
		TV_CHECK_EQ(call(dev, TARV_IOC_SET_FILL, &r), 0);
	}
}

// Covers evaluation in four stages: a decision table on E1, the done command, entries whose device
// record does not allow evaluation, and re-evaluation after set changes. It leaves no sets behind,
// as later checks expect none.
void check_policy()
{
	scope sc("policy");
	for (const ct_entry *e : { &E1, &E2, &E3, &E4, &E5, &E6 })
		insert(*e);
	TV_CHECK_EQ(tp_labels(tp, false), 0);
	insert(E7);
	TV_CHECK_EQ(tp_labels(tp, true), 0);

	// Arguments are id, interface and MAC. E3 has id 0, E4 interface 0 and E6 id -1; although
	// MAC_A is listed in the sets below, these three must not be evaluated, and neither must E5,
	// which gets no record.
	attach_device(E1, 1, 5, MAC_A);
	attach_device(E2, 7, 6, MAC_B);
	attach_device(E3, 0, 5, MAC_A);
	attach_device(E4, 1, 0, MAC_A);
	attach_device(E6, -1, 5, MAC_A);
	attach_device(E7, 1, 5, MAC_A);
	tarvtp_state s5 = state_of(E5);
	TV_CHECK_MSG(s5.has_vrel_area && !s5.has_vrel, "E5 has no device record");

	const label none = {};

	/* Evaluation on a decision table: device A (MAC_A, interface 5). */
	const struct {
		const char *what;
		std::vector<set_config> sets;
		// Sent with the request and stored before evaluation, so the verdict already depends on
		// the new values.
		uint32_t app, group;
		// A deny set blocks when the app or the group is listed, and 0 counts as an ordinary value
		// there. An allow set blocks when neither is listed, but only if both are non-zero: app
		// 101 with group 10 is blocked, app 0 with group 10 is not. One blocking set suffices,
		// whatever the order of creation.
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
		// A case may have left either id behind, and a leftover set would decide the next case.
		delete_sets({ 1, 2 });
		for (const set_config &cfg : t.sets)
			make_set(cfg);
		preset(E1, none, 0);
		TV_CHECK_EQ(mark(TARV_IOC_MARK_APP_GRP, desc_of(E1, t.app, t.group)), 0);
		// The count is 1 whether or not the flow is blocked: the command propagates once, and
		// setting the blocked bit adds no second call. ct_changed becomes 1 only in the blocked
		// cases.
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
		// The request carries app 0 and group 0, yet the flow is blocked because done evaluates
		// the app 100 already stored in the label.
		TV_CHECK_EQ(mark(TARV_IOC_MARK_DONE, desc_of(E1, 0, 0)), 0);
		expect want = { l, 1, 1, expect_of(E1).use };
		want.lbl.flags = F_DONE | F_BLOCKED;
		check_entry(E1, want, "done blocks and sets done");
	}
	// The active set denies app 100 for MAC_A, so a verdict reached for E3, E4 or E6 in spite of
	// its id or interface would show as an unexpected blocked bit.
	for (const ct_entry *e : { &E3, &E4, &E5, &E6 }) {
		scope s(std::string("not evaluated: ") + e->name);
		preset(*e, none, 0);
		TV_CHECK_EQ(mark(TARV_IOC_MARK_APP_GRP, desc_of(*e, 100, 10)), 0);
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
		preset(E1, l, 0);
		preset(E2, lb, 0);	/* MAC_B is listed: stays blocked */
		// These start out blocked so that being skipped can be told from being evaluated: once the
		// set is gone, an evaluated entry would lose the bit.
		for (const ct_entry *e : { &E3, &E4, &E5, &E6 })
			preset(*e, lb, 0);
		const std::vector<const ct_entry *> all = { &E1, &E2, &E3, &E4, &E5, &E6 };

		TV_CHECK_EQ(update_flows(), 0);
		std::vector<expect> want;
		// The expected propagation count is 0 and stays so to the end of this block, however often
		// the bit changes.
		for (const ct_entry *e : all)
			want.push_back({ lb, 0, 0, expect_of(*e).use });
		want[0].ct_changed = 1;	/* E1: clear -> set; the others were blocked already */
		for (size_t i = 0; i < all.size(); i++)
			check_entry(*all[i], want[i], "first re-evaluation");

		// Put back to 0 so that a second pass which wrote the label again without need would be
		// noticed.
		set_ct_changed(E1, 0);
		want[0].ct_changed = 0;
		TV_CHECK_EQ(update_flows(), 0);
		for (size_t i = 0; i < all.size(); i++)
			check_entry(*all[i], want[i], "unchanged sets: nothing written");

		TV_CHECK_EQ(set_delete(dev, 1), 0);
		for (size_t i = 0; i < all.size(); i++)
			check_entry(*all[i], want[i], "deleting the set alone changes no label");

		TV_CHECK_EQ(update_flows(), 0);
		// Only E1 and E2 lose the bit. E3 to E6 keep theirs even with no set left, because they
		// are not evaluated. Clearing the bit does not raise ct_changed, unlike setting it.
		want[0].lbl = l;
		want[1].lbl = l;
		for (size_t i = 0; i < all.size(); i++)
			check_entry(*all[i], want[i], "cleared by re-evaluation, ct_changed untouched");

		make_set({ 1, TARV_SET_DENY, {}, { 6 }, {}, { 10 } });
		TV_CHECK_EQ(update_flows(), 0);
		// The new set lists interface 6 and group 10. E2 sits on interface 6 and its label has
		// group 10, so it is blocked; E1 is on interface 5 and stays clear.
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
/* Failures                                                                 */

const ct_entry NL4 = { "unlabelled-tcp4", "-p tcp -s 10.3.0.1 -d 10.3.0.2 --sport 1 --dport 2 --state ESTABLISHED",
		       tp_flow("10.3.0.1", 1, "10.3.0.2", 2, TCP) };
const ct_entry NL6 = { "unlabelled-udp6", "-p udp -s 2001:db8:3::1 -d 2001:db8:3::2 --sport 1 --dport 2",
		       tp_flow("2001:db8:3::1", 1, "2001:db8:3::2", 2, UDP) };

// check_failures expects five messages per entry, one for each command here. Its two entries make
// ten, which is also what the limiter lets through in one interval, so another command or entry
// would need that test to be spread out.
const unsigned long marking_cmds[] = { TARV_IOC_MARK_APP_GRP, TARV_IOC_MARK_ATTRS, TARV_IOC_MARK_OS,
				       TARV_IOC_MARK_DONE, TARV_IOC_MARK_CONTROL };

// Keeps the addresses and ports of a real entry, so that a refusal can only be due to the family
// or protocol put in.
tarv_flow_desc odd_desc(uint8_t family, uint8_t proto)
{
	tarv_flow_desc d = desc("10.1.0.1", 40001, "10.1.0.2", 80, TCP);	/* T4 */
	d.family = family;
	d.proto = proto;
	return d;
}

// Checks result codes, log messages and the absence of side effects. The entries NL4 and NL6 are
// made without labels, and check_rate_limits uses NL4 again afterwards.
void check_failures()
{
	scope sc("failures");
	TV_CHECK_EQ(tp_labels(tp, false), 0);
	insert(NL4);
	insert(NL6);
	TV_CHECK_EQ(tp_labels(tp, true), 0);

	for (const ct_entry *e : { &NL4, &NL6 }) {
		scope s(e->name);
		const tarvtp_state before = state_of(*e);
		TV_CHECK_MSG(!before.has_label, "made without a label");
		// A window per entry keeps the message count at exactly five.
		kmsg_window log;
		for (unsigned long cmd : marking_cmds) {
			tarv_flow_desc d = desc_of(*e, 1, 2);
			// -EFAULT means that the entry was found but has no label, as opposed to -ENOENT for
			// no entry.
			TV_CHECK_EQ_MSG(mark(cmd, d), -EFAULT, std::string("found without a label: ") +
								     command_by_number(cmd).name);
		}
		std::vector<log_record> recs = log.take();
		TV_CHECK_EQ_MSG(count_text(recs, "unable to find kova label"), 5u,
				"one message per request in " + describe(recs));
		TV_CHECK_EQ_MSG(count_level(recs, 3), recs.size(), "all at KERN_ERR");
		const tarvtp_state after = state_of(*e);
		TV_CHECK_EQ_MSG(after.use, before.use, "reference count unchanged");
		TV_CHECK_MSG(!after.has_label, "no label was made");
		TV_CHECK_EQ_MSG(after.updates, before.updates, "no propagation");
	}

	/* Family and protocol the lookup does not serve: two lookups, two messages. */
	const struct {
		const char *what;
		// The family is judged first: family 200 with protocol 132 must complain about the family,
		// not the protocol. ICMP with family 7 takes the pair path, which neither fails nor logs.
		uint8_t family, proto;
		long result;
		const char *message;	/* null: nothing logged */
	} odd[] = {
		{ "family 7, tcp", 7, TCP, -ENOENT, "unsupported l3proto 7" },
		{ "family 200, sctp", 200, 132, -ENOENT, "unsupported l3proto 200" },
		{ "ipv4, sctp", 2, 132, -ENOENT, "unsupported l4proto 132" },
		{ "ipv6, proto 255", 10, 255, -ENOENT, "unsupported l4proto 255" },
		{ "family 7, icmp: all-flows path", 7, ICMP, 0, nullptr },
	};
	// One snapshot serves the whole loop, since none of these requests may change T4.
	const expect t4 = expect_of(T4);
	for (const auto &o : odd) {
		scope s(o.what);
		kmsg_window log;
		TV_CHECK_EQ_MSG(mark(TARV_IOC_MARK_APP_GRP, with_value(odd_desc(o.family, o.proto), 9, 9)), o.result,
				"result");
		std::vector<log_record> recs = log.take();
		if (o.message) {
			TV_CHECK_EQ_MSG(count_text(recs, o.message), 2u, "twice in " + describe(recs));
			TV_CHECK_EQ_MSG(recs.size(), 2u, "and nothing else");
			TV_CHECK_EQ_MSG(count_level(recs, 3), recs.size(), "at KERN_ERR");
		} else {
			TV_CHECK_EQ_MSG(recs.size(), 0u, "nothing logged: " + describe(recs));
		}
		check_entry(T4, t4, "the tcp entry of the same addresses");
	}
}

/* ------------------------------------------------------------------------ */
/* Loopback traffic                                                         */

struct loopback_flow {
	tarvtp_flow flow;
	std::string name;
	// Held open until check_loopback is done with the flow, so that the sockets are not shut down
	// while its entry is still being tested.
	std::vector<int> fds;
};

// Gives the port in host byte order. It is needed because the sockets are bound to port 0 and the
// kernel picks the real number.
uint16_t port_of(int fd)
{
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
	// Also leaves the port at 0, so both bind calls below ask for a free port.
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
	// The same address structure is now turned from the bind address into the server's address,
	// for use by connect and sendto.
	uint16_t sport = port_of(srv);
	if (family == AF_INET)
		reinterpret_cast<sockaddr_in *>(&ss)->sin_port = htons(sport);
	else
		reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port = htons(sport);
	out->fds = { srv, cli };
	if (type == SOCK_STREAM) {
		// One thread can play both ends: the kernel completes the connection against the listen
		// queue, so connect returns before accept is called.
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
		if (sendto(cli, "x", 1, 0, reinterpret_cast<sockaddr *>(&ss), len) != 1)
			return false;
		char c;
		// Waiting for the byte on the server side ensures that the packet has passed through the
		// stack before the flow is looked up.
		if (recv(srv, &c, 1, 0) != 1)
			return false;
	}
	// The client is the source, as it sent the first packet and so defines the original direction
	// of the entry.
	out->flow = tp_flow(addr, port_of(cli), addr, sport, type == SOCK_STREAM ? TCP : UDP);
	out->name = std::string(type == SOCK_STREAM ? "tcp" : "udp") + (family == AF_INET ? "4" : "6") +
		    " loopback";
	return true;
}

// Repeats marking, blocking and clearing on entries made by real traffic, for TCP and UDP over
// both IPv4 and IPv6, naming each flow once from either end.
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
	// Lists no MAC, so it applies through interface 9 alone, which every flow below is given. The
	// apps 5001 to 5004 sent first are not denied; 4242 is.
	make_set({ 1, TARV_SET_DENY, {}, { 9 }, { 4242 }, {} });
	uint32_t app = 5000;
	for (loopback_flow &f : flows) {
		scope s(f.name);
		// Holds a pointer into f.name, so it must not outlive the flow. The command text is empty
		// because the entry already exists.
		const ct_entry e = { f.name.c_str(), "", f.flow };
		tarvtp_state st;
		TV_CHECK_EQ_MSG(tp_get(tp, f.flow, &st), 0, "tracked by conntrack");
		TV_CHECK_MSG(st.has_label, "has a label");
		attach_device(e, 1, 9, MAC_A);
		// Taken after the device record is attached. Real entries may carry label contents and
		// counts of their own, hence changes are measured from here.
		const expect before = expect_of(e);

		tarv_flow_desc d = desc_of(e, ++app, 77);
		TV_CHECK_EQ_MSG(mark(TARV_IOC_MARK_APP_GRP, d), 0, "client to server");
		expect want = before;
		want.lbl.app = app;
		want.lbl.group = 77;
		want.updates++;
		check_entry(e, want, "client to server");

		/* Server to client, with the app the set denies. */
		tarv_flow_desc r = d;
		// All 16 bytes are swapped, which serves both families. The reversed request must reach
		// the same entry, not a second one.
		std::memcpy(r.src_addr, d.dst_addr, 16);
		std::memcpy(r.dst_addr, d.src_addr, 16);
		r.src_port = d.dst_port;
		r.dst_port = d.src_port;
		r = with_value(r, 4242, 78);
		TV_CHECK_EQ_MSG(mark(TARV_IOC_MARK_APP_GRP, r), 0, "server to client");
		want.lbl.app = 4242;
		want.lbl.group = 78;
		want.lbl.flags |= F_BLOCKED;
		want.ct_changed = 1;
		want.updates++;
		check_entry(e, want, "server to client, blocked");
	}
	// Deleting the set is not enough; the call after it is what clears the blocked bit from the
	// labels.
	delete_sets({ 1 });
	TV_CHECK_EQ(update_flows(), 0);
	for (loopback_flow &f : flows) {
		const ct_entry e = { f.name.c_str(), "", f.flow };
		TV_CHECK_MSG(!(label_of(e).flags & F_BLOCKED), f.name + ": cleared by re-evaluation");
		for (int fd : f.fds)
			close(fd);
	}
}

/* ------------------------------------------------------------------------ */
/* Rate limits, on a fresh load so that every limiter starts anew           */

double monotonic()
{
	// The monotonic clock is used because a change of the system time during the burst would
	// falsify the measured duration.
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Reloads the module to start with unused limiters, floods three kinds of message, then waits for
// the next interval and checks the reports. The unlabelled entry NL4 must still exist from
// check_failures.
void check_rate_limits(const std::string &tarv_ko, const std::string &node)
{
	scope sc("rate limits");
	// Closed before unloading, as an open descriptor on the node can keep the module in use.
	close(dev);
	TV_CHECK_EQ_MSG(unload_module("tarv"), 0, "unload for a fresh start");
	TV_CHECK_EQ_MSG(load_module(tarv_ko), 0, "load again");
	dev = open(node.c_str(), O_RDWR);
	if (!TV_CHECK_MSG(dev >= 0, "reopen " + node))
		return;

	const tarv_flow_desc l3 = odd_desc(7, TCP);
	const tarv_flow_desc l4 = odd_desc(2, 132);
	const tarv_flow_desc nolabel = desc_of(NL4, 1, 2);

	/*
	 * Within one 5 s interval: six requests make twelve failing lookups of
	 * each kind, and eleven requests find the unlabelled entry; each kind
	 * prints ten.  All of it takes far less than the interval; a guest too
	 * slow for that could not tell the limiter's intervals apart.
	 */
	kmsg_window log;
	const double t0 = monotonic();
	for (int i = 0; i < 6; i++)
		TV_CHECK_EQ(mark(TARV_IOC_MARK_APP_GRP, l3), -ENOENT);
	for (int i = 0; i < 6; i++)
		TV_CHECK_EQ(mark(TARV_IOC_MARK_OS, l4), -ENOENT);
	for (int i = 0; i < 11; i++)
		TV_CHECK_EQ(mark(TARV_IOC_MARK_DONE, nolabel), -EFAULT);
	const double burst = monotonic() - t0;
	std::vector<log_record> recs = log.take();
	// Four seconds leaves a margin below the five second interval. Beyond that the counts prove
	// nothing, so the rest, including the reports after the wait, is skipped with a note and not
	// counted as a failure.
	if (burst > 4.0) {
		note("rate limits: the requests took " + std::to_string(burst) + " s, counts not checked");
		return;
	}
	TV_CHECK_EQ_MSG(count_text(recs, "unsupported l3proto 7"), 10u, "l3proto: ten of twelve");
	TV_CHECK_EQ_MSG(count_text(recs, "unsupported l4proto 132"), 10u, "l4proto limited on its own: ten of twelve");
	TV_CHECK_EQ_MSG(count_text(recs, "unable to find kova label"), 10u, "no label: ten of eleven");
	TV_CHECK_EQ_MSG(count_containing(recs, "callbacks suppressed"), 0u, "no report within the interval");
	// Three kinds of message at ten each; a further record of another kind would make the total
	// differ.
	TV_CHECK_EQ_MSG(recs.size(), 30u, "nothing else: " + describe(recs));

	/* After the interval the limiter reports what it suppressed, by function name. */
	usleep(5500 * 1000);
	// A limiter reports its suppressed messages when it is next used after the interval has ended,
	// so one request of each kind is needed to bring the reports out.
	TV_CHECK_EQ(mark(TARV_IOC_MARK_APP_GRP, l3), -ENOENT);
	TV_CHECK_EQ(mark(TARV_IOC_MARK_APP_GRP, l4), -ENOENT);
	TV_CHECK_EQ(mark(TARV_IOC_MARK_APP_GRP, nolabel), -EFAULT);
	recs = log.take();
	// Of twelve messages ten were printed, leaving 2 for each of the two lookup limiters. Both
	// report under the same function name, so the text appears twice. The label message had eleven
	// attempts, leaving 1.
	TV_CHECK_EQ_MSG(count_text(recs, "tarv_get_ct: 2 callbacks suppressed"), 2u,
			"one report per lookup message in " + describe(recs));
	TV_CHECK_EQ_MSG(count_text(recs, "tarv_marking_flow_single: 1 callbacks suppressed"), 1u,
			"report of the label message");
	for (const log_record &r : recs)
		if (r.text.find("callbacks suppressed") != std::string::npos)
			TV_CHECK_EQ_MSG(r.level, 4, "reports at KERN_WARNING");
	// A single request fails in both orientations and so logs twice, whereas the missing label is
	// reported once per request.
	TV_CHECK_EQ_MSG(count_text(recs, "unsupported l3proto 7"), 2u, "new interval: l3proto again");
	TV_CHECK_EQ_MSG(count_text(recs, "unsupported l4proto 132"), 2u, "new interval: l4proto again");
	TV_CHECK_EQ_MSG(count_text(recs, "unable to find kova label"), 1u, "new interval: label message again");
}

} // namespace

// The order of the checks matters: T4 comes from the first and is reused by the second and fifth,
// NL4 passes from the failure check to the rate limits, and the rate limits come last because they
// reload the module. A wrong argument count exits with 2, apart from test results.
int main(int argc, char **argv)
{
	if (argc != 4) {
		std::fprintf(stderr, "usage: %s TESTPLAT.ko TARV.ko NODE\n", argv[0]);
		return 2;
	}
	const std::string node = argv[3];
	// The platform module goes in first, and the second load is not attempted if it fails.
	// Unloading at the end runs in the reverse order.
	if (!TV_CHECK_MSG(load_module(argv[1]) == 0, "loading tarv_testplat") ||
	    !TV_CHECK_MSG(load_module(argv[2]) == 0, "loading tarv"))
		return finish();
	dev = open(node.c_str(), O_RDWR);
	tp = open(testplat_dev, O_RDWR);
	if (!TV_CHECK_MSG(dev >= 0 && tp >= 0, "open " + node + " and " + testplat_dev))
		return finish();

	check_single_flow();
	check_label_updates();
	check_address_only();
	check_policy();
	check_failures();
	check_loopback();
	check_rate_limits(argv[2], node);

	// Uses the descriptor that check_rate_limits reopened; both nodes are closed before their
	// modules are unloaded.
	close(dev);
	close(tp);
	TV_CHECK_EQ_MSG(unload_module("tarv"), 0, "unloading tarv");
	TV_CHECK_EQ_MSG(unload_module("tarv_testplat"), 0, "unloading tarv_testplat");
	return finish();
}
