// SPDX-License-Identifier: GPL-2.0
/*
 * flows_addronly_test: protocols without ports (ICMP, GRE, any other):
 * every labelled entry of the address pair, found by iterating the table.
 *
 *   flows_addronly_test TESTPLAT.ko TARV.ko NODE
 */
#include "flows_fixture.h"

using namespace flows;

namespace {

/* ------------------------------------------------------------------------ */
/* Address-only protocols: every entry of the pair, by iteration            */

const ct_entry I4 = { "icmp4", "-p icmp -s 10.2.0.1 -d 10.2.0.2 --icmp-type 8 --icmp-code 0 --icmp-id 77",
		      tp_flow("10.2.0.1", 0, "10.2.0.2", 0, ICMP) };
/* The same pair, named the other way round. */
const ct_entry G4 = { "gre4", "-p gre -s 10.2.0.2 -d 10.2.0.1 --srckey 1 --dstkey 2",
		      tp_flow("10.2.0.2", 0, "10.2.0.1", 0, GRE) };
// Shares its addresses with I4 and G4 but is listed as a hit in no case, so its label must come
// through every update unchanged.
const ct_entry X4 = { "proto255", "-p 255 -s 10.2.0.1 -d 10.2.0.2", tp_flow("10.2.0.1", 0, "10.2.0.2", 0, 255) };
// Same two addresses again, this time with ports. An address-only update has to pass it over,
// although a comparison of addresses alone would match.
const ct_entry TP4 = { "tcp4-same-pair",
		       "-p tcp -s 10.2.0.1 -d 10.2.0.2 --sport 5000 --dport 6000 --state ESTABLISHED",
		       tp_flow("10.2.0.1", 5000, "10.2.0.2", 6000, TCP) };
const ct_entry IO4 = { "icmp4-other-pair", "-p icmp -s 10.2.0.1 -d 10.2.0.3 --icmp-type 8 --icmp-code 0 --icmp-id 78",
		       tp_flow("10.2.0.1", 0, "10.2.0.3", 0, ICMP) };
const ct_entry R4 = { "nonxt4-nat", "-p 59 -s 10.2.0.5 -d 10.2.0.6 --reply-src 10.2.0.9 --reply-dst 10.2.0.5",
		      tp_flow("10.2.0.5", 0, "10.2.0.6", 0, NONXT) };
const ct_entry I6 = { "icmp6",
		      "-p icmpv6 -s 2001:db8:2::1 -d 2001:db8:2::2 --icmpv6-type 128 --icmpv6-code 0 --icmpv6-id 5",
		      tp_flow("2001:db8:2::1", 0, "2001:db8:2::2", 0, ICMPV6) };
// Reverses I6 and uses another protocol, yet the IPv6 cases expect both to be hit together.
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

// Builds one table, then runs two phases on it: a single command over many descriptors, then the
// remaining commands over one descriptor. Expectations are taken from the entries just before
// marking, so labels may pile up from case to case.
void check_address_only()
{
	scope sc("address-only");
	const std::vector<const ct_entry *> entries = { &I4, &G4, &X4, &TP4, &IO4, &R4, &I6, &P6, &IX6, &V6 };
	for (const ct_entry *e : entries)
		insert(*e);
	// The order matters: the entries above are inserted before labels go off, L4 while they are
	// off, and labels are on again before any marking.
	TV_CHECK_EQ(tp_labels(tp, false), 0);
	insert(L4);
	TV_CHECK_EQ(tp_labels(tp, true), 0);
	tarvtp_state l4 = state_of(L4);
	TV_CHECK_MSG(!l4.has_label, "entry made with labels off has no label");

	// An IPv4 address fills only the first four bytes. The other twelve and both ports are set to
	// junk, and the case still expects I4 and G4, so none of these may take part in the match.
	tarv_flow_desc v4_garbage = desc("10.2.0.1", 65535, "10.2.0.2", 1, NONXT);
	std::memset(v4_garbage.src_addr + 4, 0xff, 12);
	std::memset(v4_garbage.dst_addr + 4, 0x01, 12);
	// The addresses are those of I4; only the family differs. The call must still return 0 and
	// change nothing.
	tarv_flow_desc fam7 = desc("10.2.0.1", 0, "10.2.0.2", 0, ICMP);
	fam7.family = 7;

	const struct {
		const char *what;
		tarv_flow_desc d;
		// Entries that must change; all others must not. An empty list still expects result 0.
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
		// A new value per case, 7001 for the first, so a label left by an earlier case cannot pass
		// for this one's update.
		++app;
		TV_CHECK_EQ_MSG(mark(TARV_IOC_MARK_APP_GRP, with_value(c.d, app, 3)), 0, "result");
		for (size_t i = 0; i < entries.size(); i++) {
			for (const ct_entry *h : c.hit) {
				if (h == entries[i]) {
					want[i].lbl.app = app;
					want[i].lbl.group = 3;
					want[i].updates++;
				}
			}
			// Runs for hits and misses alike, which also catches updates that reach too far.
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
			// Cleared before the expectation is taken, so a 1 afterwards can only come from the
			// commands below.
			set_ct_changed(*e, 0);
			want.push_back(expect_of(*e));
		}
		const tarv_flow_desc d = desc("10.2.0.2", 0, "10.2.0.1", 0, ICMP);
		TV_CHECK_EQ(mark(TARV_IOC_MARK_CONTROL, d), 0);
		TV_CHECK_EQ(mark(TARV_IOC_MARK_DONE, d), 0);
		// 258 is 0x102 and the label is expected to hold 2, its low byte.
		TV_CHECK_EQ(mark(TARV_IOC_MARK_OS, with_value(d, 258, 0)), 0);
		tarv_flow_desc ad = d;
		// The lowest byte comes first in the label: 0x10, 0x20, up to 0x60.
		ad.value.attrs = 0x0605040302010ull;
		TV_CHECK_EQ(mark(TARV_IOC_MARK_ATTRS, ad), 0);
		for (size_t i = 0; i < entries.size(); i++) {
			if (entries[i] == &I4 || entries[i] == &G4) {
				want[i].lbl.flags |= F_CONTROL | F_DONE;
				want[i].ct_changed = 1;
				// Four commands are sent, but the count is expected to rise by two.
				want[i].updates += 2;
				want[i].lbl.os = 2;
				const uint8_t a[6] = { 0x10, 0x20, 0x30, 0x40, 0x50, 0x60 };
				std::memcpy(want[i].lbl.attrs, a, 6);
			}
			check_entry(*entries[i], want[i], "after control, done, os and attrs");
		}
	}
	// The window was opened before the first mark, so this covers both phases.
	std::vector<log_record> recs = log.take();
	TV_CHECK_EQ_MSG(recs.size(), 0u, "the all-flows path logs nothing: " + describe(recs));
}

} // namespace

int main(int argc, char **argv)
{
	return run_program(argc, argv, [] {
		check_address_only();
	});
}
