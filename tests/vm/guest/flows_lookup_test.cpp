// SPDX-License-Identifier: GPL-2.0
/*
 * flows_lookup_test: finding a flow's conntrack entry on the single-flow
 * path (TCP and UDP, IPv4 and IPv6, both orientations, NAT), the failures
 * of the lookup and of a found entry without a label, their log messages
 * and the messages' rate limits.
 *
 *   flows_lookup_test TESTPLAT.ko TARV.ko NODE
 */
#include <ctime>

#include "flows_fixture.h"

using namespace flows;

namespace {

/* ------------------------------------------------------------------------ */
/* Single-flow path: lookup in both orientations and both directions        */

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

// Sends one app and group update per descriptor and then compares all five entries, so a write
// that lands on the wrong entry is caught as well as one that is missing. T4 stays in the table
// for check_failures().
void check_single_flow()
{
	scope sc("single flow");
	const std::vector<const ct_entry *> entries = { &T4, &U4, &T6, &U6, &N4 };
	for (const ct_entry *e : entries)
		insert(*e);

	// An IPv4 address takes up the first four bytes of the 16-byte field. The other twelve are
	// filled with different junk on each side, and the lookup must still reach T4.
	tarv_flow_desc garbage = desc("10.1.0.1", 40001, "10.1.0.2", 80, TCP);
	std::memset(garbage.src_addr + 4, 0xa5, 12);
	std::memset(garbage.dst_addr + 4, 0x5a, 12);
	// T6 ends in ::2 and this address in ::6, so the two differ in a single bit of the last byte.
	// A comparison that stops short of the full 16 bytes would wrongly find T6.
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

	kmsg_window log;
	// Each case writes its own pair, the first one app 1001 and group 51001, so a value left by an
	// earlier case cannot pass for a new write.
	uint32_t app = 1000;
	for (const auto &c : cases) {
		scope s(c.what);
		// The expectations are read again before each case, because earlier cases have already
		// changed labels and propagation counts.
		std::vector<expect> want;
		for (const ct_entry *e : entries)
			want.push_back(expect_of(*e));
		++app;
		// This uses mark() and not step(), since the model builds the reply tuple by reversing the
		// original, which does not hold for the NATed N4.
		long r = mark(TARV_IOC_MARK_APP_GRP, with_value(c.d, app, app + 50000));
		TV_CHECK_EQ_MSG(r, c.target ? 0 : -ENOENT, "result");
		for (size_t i = 0; i < entries.size(); i++) {
			// A null target equals no entry, so in the cases that must find nothing all five
			// entries are held to their earlier state.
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
/* Failures                                                                 */

const ct_entry NL4 = { "unlabelled-tcp4", "-p tcp -s 10.3.0.1 -d 10.3.0.2 --sport 1 --dport 2 --state ESTABLISHED",
		       tp_flow("10.3.0.1", 1, "10.3.0.2", 2, TCP) };
const ct_entry NL6 = { "unlabelled-udp6", "-p udp -s 2001:db8:3::1 -d 2001:db8:3::2 --sport 1 --dport 2",
		       tp_flow("2001:db8:3::1", 1, "2001:db8:3::2", 2, UDP) };

// The count of 5 expected for each unlabelled entry in check_failures() is the length of this
// list, so the two must change together.
const unsigned long marking_cmds[] = { TARV_IOC_MARK_APP_GRP, TARV_IOC_MARK_ATTRS, TARV_IOC_MARK_OS,
				       TARV_IOC_MARK_DONE, TARV_IOC_MARK_CONTROL };

// Keeps T4's addresses and ports and replaces only family and protocol. A lookup that ignored
// either field would therefore hit T4, which check_failures() watches for.
tarv_flow_desc odd_desc(uint8_t family, uint8_t proto)
{
	tarv_flow_desc d = desc("10.1.0.1", 40001, "10.1.0.2", 80, TCP);	/* T4 */
	d.family = family;
	d.proto = proto;
	return d;
}

// Needs T4 from check_single_flow() and leaves NL4 behind for check_rate_limits().
void check_failures()
{
	scope sc("failures");
	// Labels are switched off only while these two entries are made, so that they come out without
	// one. They must be switched on again before any later entry that needs a label is inserted.
	TV_CHECK_EQ(tp_labels(tp, false), 0);
	insert(NL4);
	insert(NL6);
	TV_CHECK_EQ(tp_labels(tp, true), 0);

	for (const ct_entry *e : { &NL4, &NL6 }) {
		scope s(e->name);
		const tarvtp_state before = state_of(*e);
		TV_CHECK_MSG(!before.has_label, "made without a label");
		kmsg_window log;
		for (unsigned long cmd : marking_cmds) {
			// The entry exists, so the result must be -EFAULT, which tells this failure apart from
			// the -ENOENT of a flow that is not found.
			tarv_flow_desc d = desc_of(*e, 1, 2);
			TV_CHECK_EQ_MSG(mark(cmd, d), -EFAULT, std::string("found without a label: ") +
								     command_by_number(cmd).name);
		}
		std::vector<log_record> recs = log.take();
		// Five messages for each of the two entries make ten, which just fits the ten that
		// check_rate_limits() expects per interval. One more command or entry here could lose
		// messages to the limiter.
		TV_CHECK_EQ_MSG(count_text(recs, "unable to find kova label"), 5u,
				"one message per request in " + describe(recs));
		TV_CHECK_EQ_MSG(count_level(recs, 3), recs.size(), "all at KERN_ERR");
		const tarvtp_state after = state_of(*e);
		// An equal count shows that the failing path gives back any reference it took on the entry
		// it found.
		TV_CHECK_EQ_MSG(after.use, before.use, "reference count unchanged");
		TV_CHECK_MSG(!after.has_label, "no label was made");
		TV_CHECK_EQ_MSG(after.updates, before.updates, "no propagation");
	}

	/* Family and protocol the lookup does not serve: two lookups, two messages. */
	const struct {
		const char *what;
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
	// One snapshot is enough for the whole loop, because none of the odd descriptors may write to
	// T4, not even the one that takes the all-flows path and returns 0.
	const expect t4 = expect_of(T4);
	for (const auto &o : odd) {
		scope s(o.what);
		kmsg_window log;
		TV_CHECK_EQ_MSG(mark(TARV_IOC_MARK_APP_GRP, with_value(odd_desc(o.family, o.proto), 9, 9)), o.result,
				"result");
		std::vector<log_record> recs = log.take();
		if (o.message) {
			// A failed lookup is tried as named and again with the ends exchanged, and each try
			// logs once. The two cases per message kind make four messages, well below the limit
			// of ten.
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
/* Rate limits, on a fresh load so that every limiter starts anew           */

double monotonic()
{
	// The monotonic clock does not jump when the wall clock is set, so the burst time measured
	// with it stays meaningful.
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Reloads tarv so that messages from the earlier checks do not count against the limits, then
// overruns three limiters within one interval and reads their reports in the next. It relies on
// NL4, which is still in the conntrack table.
void check_rate_limits()
{
	scope sc("rate limits");
	// The descriptor is closed first because an open device node normally keeps its module from
	// being unloaded.
	close(dev);
	TV_CHECK_EQ_MSG(unload_module("tarv"), 0, "unload for a fresh start");
	TV_CHECK_EQ_MSG(load_module(tarv_ko), 0, "load again");
	// Stores into the shared dev, which mark() uses and run_program() closes at the end.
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
	// The clock starts before the first request, so burst covers the whole time in which the
	// limiters could have begun a new interval.
	const double t0 = monotonic();
	for (int i = 0; i < 6; i++)
		TV_CHECK_EQ(mark(TARV_IOC_MARK_APP_GRP, l3), -ENOENT);
	for (int i = 0; i < 6; i++)
		TV_CHECK_EQ(mark(TARV_IOC_MARK_OS, l4), -ENOENT);
	for (int i = 0; i < 11; i++)
		TV_CHECK_EQ(mark(TARV_IOC_MARK_DONE, nolabel), -EFAULT);
	const double burst = monotonic() - t0;
	std::vector<log_record> recs = log.take();
	// Stopping at 4 s leaves a second of margin below the 5 s interval. A slower run gets a note
	// and no failure, since its counts would prove nothing.
	if (burst > 4.0) {
		note("rate limits: the requests took " + std::to_string(burst) + " s, counts not checked");
		return;
	}
	TV_CHECK_EQ_MSG(count_text(recs, "unsupported l3proto 7"), 10u, "l3proto: ten of twelve");
	TV_CHECK_EQ_MSG(count_text(recs, "unsupported l4proto 132"), 10u, "l4proto limited on its own: ten of twelve");
	TV_CHECK_EQ_MSG(count_text(recs, "unable to find kova label"), 10u, "no label: ten of eleven");
	TV_CHECK_EQ_MSG(count_containing(recs, "callbacks suppressed"), 0u, "no report within the interval");
	// Three kinds of message at ten each give 30, so any further record breaks the sum.
	TV_CHECK_EQ_MSG(recs.size(), 30u, "nothing else: " + describe(recs));

	/* After the interval the limiter reports what it suppressed, by function name. */
	usleep(5500 * 1000);
	// One request of each kind is enough: the first message in the new interval brings out the
	// report on the old one.
	TV_CHECK_EQ(mark(TARV_IOC_MARK_APP_GRP, l3), -ENOENT);
	TV_CHECK_EQ(mark(TARV_IOC_MARK_APP_GRP, l4), -ENOENT);
	TV_CHECK_EQ(mark(TARV_IOC_MARK_APP_GRP, nolabel), -EFAULT);
	recs = log.take();
	// Both lookup messages come from the same function and each lost two of twelve, so their
	// reports read the same and are counted together as 2.
	TV_CHECK_EQ_MSG(count_text(recs, "tarv_get_ct: 2 callbacks suppressed"), 2u,
			"one report per lookup message in " + describe(recs));
	// Eleven requests with ten printed leave one suppressed.
	TV_CHECK_EQ_MSG(count_text(recs, "tarv_marking_flow_single: 1 callbacks suppressed"), 1u,
			"report of the label message");
	for (const log_record &r : recs)
		if (r.text.find("callbacks suppressed") != std::string::npos)
			TV_CHECK_EQ_MSG(r.level, 4, "reports at KERN_WARNING");
	// One request makes two lookups and so two messages, while the label message below comes once
	// per request.
	TV_CHECK_EQ_MSG(count_text(recs, "unsupported l3proto 7"), 2u, "new interval: l3proto again");
	TV_CHECK_EQ_MSG(count_text(recs, "unsupported l4proto 132"), 2u, "new interval: l4proto again");
	TV_CHECK_EQ_MSG(count_text(recs, "unable to find kova label"), 1u, "new interval: label message again");
}

} // namespace

int main(int argc, char **argv)
{
	return run_program(argc, argv, [] {
		// The order matters: the first check inserts T4 for the second, the second inserts NL4 for
		// the third, and the third replaces the loaded module.
		check_single_flow();
		check_failures();
		check_rate_limits();
	});
}
