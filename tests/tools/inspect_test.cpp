// SPDX-License-Identifier: GPL-2.0
// Live flows against the running sets: the deciding set, the agreement of
// the blocked flag, the selections and counts of tarvctl flows, and the
// explanation of one flow.
#include <gtest/gtest.h>

#include "libtarv/inspect.hpp"

namespace {

// Compares flows as the module listed them with what the running sets would decide now. The tests
// share one policy from running() and seven flows from listing(), and refer to both by position,
// so reordering either breaks the expected values. judge() works out the deciding set for a flow,
// and its result is handed to the filters and the summary, while explain_flow() finds the flow
// itself and returns a judgement with it. The flows cover a flag that agrees with the sets, one
// that is out of date, and two flows that are not evaluated.
const tarv::mac_address tablet{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, console{0x0a, 0, 0, 0, 0, 1};

// Takes the ends as text and lets parse_flow() split them, then copies the parts into a listing
// entry. The os and attrs fields keep their defaults, as no test here looks at them.
tarv::flow_entry entry(const char *proto, const char *src, const char *dst, uint32_t app, uint32_t group,
		       uint8_t flags, std::optional<tarv::flow_device> dev)
{
	std::string why;
	auto f = tarv::parse_flow(proto, src, dst, &why);
	EXPECT_TRUE(f) << why;
	tarv::flow_entry e;
	e.family = static_cast<uint8_t>(f->src.fam);
	e.protocol = f->protocol;
	e.src = f->src;
	e.dst = f->dst;
	e.src_port = f->src_port;
	e.dst_port = f->dst_port;
	e.app = app;
	e.group = group;
	e.flags = flags;
	e.device = dev;
	return e;
}

tarv::flow_device device(int32_t id, int32_t iface, const tarv::mac_address &m)
{
	tarv::flow_device d;
	d.id = id;
	d.iface = iface;
	std::copy(m.begin(), m.end(), d.mac.begin());
	return d;
}

constexpr uint8_t done = tarv::flow_flags::done, blocked = tarv::flow_flags::blocked;

// Set 3 denies video (group 1) to the tablet; set 8 lets interface 4 use calls (group 9) only.
tarv::policy running()
{
	tarv::policy_set deny;
	deny.id = 3;
	deny.mode.deny = true;
	deny.groups = {1};
	deny.macs = {tablet};
	// The mode keeps its default, which the explanation further down prints as (allow, active).
	tarv::policy_set allow;
	allow.id = 8;
	allow.groups = {9};
	allow.ifaces = {4};
	// judge() names the deciding set by its index here, so 0 means set 3 and 1 means set 8.
	return {deny, allow};
}

// Flows 0 and 1 are the tablet's: set 3 denies group 1 and leaves group 7 alone. Flows 2 and 3 are
// on interface 4, where set 8 lets group 9 through and so blocks group 7. Flow 5 has no device
// record, and flow 6 has a device with id 0.
std::vector<tarv::flow_entry> listing()
{
	return {
		entry("tcp", "192.0.2.10:51000", "198.51.100.7:443", 1001, 1, done | blocked, device(1, 3, tablet)),
		entry("tcp", "192.0.2.10:51001", "198.51.100.9:443", 2000, 7, done, device(1, 3, tablet)),
		entry("tcp", "192.0.2.20:52000", "198.51.100.8:80", 2000, 7, blocked, device(2, 4, console)),
		entry("udp", "192.0.2.20:53000", "203.0.113.5:3478", 3000, 9, done, device(2, 4, console)),
		// Blocked by set 3 now, but its flag is clear: evaluated before set 3 listed video.
		entry("tcp", "192.0.2.10:51002", "198.51.100.7:443", 1002, 1, 0, device(1, 3, tablet)),
		entry("udp", "192.0.2.30:5353", "192.0.2.1:53", 0, 0, 0, std::nullopt),
		entry("icmp", "192.0.2.20", "198.51.100.8", 0, 0, blocked, device(0, 4, console)),
	};
}

TEST(Inspect, JudgeNamesTheDecidingSetAndTheAgreement)
{
	const tarv::policy p = running();
	const std::vector<tarv::flow_entry> flows = listing();
	struct want {
		bool evaluated;
		// An index into the policy, not a set id. It is empty both when no set blocks the flow and
		// when the flow was not evaluated.
		std::optional<size_t> by;
		// Also true for a flow that was not evaluated: flow 6 has its blocked flag set, yet there
		// is no verdict for it to contradict.
		bool agrees;
	} const wants[] = {{true, 0, true},  {true, std::nullopt, true}, {true, 1, true}, {true, std::nullopt, true},
			   {true, 0, false}, {false, std::nullopt, true},  {false, std::nullopt, true}};
	// Stops the test before the loop could index past the end of wants.
	ASSERT_EQ(flows.size(), std::size(wants));
	for (size_t i = 0; i < flows.size(); i++) {
		const tarv::flow_judgement j = tarv::judge(p, flows[i]);
		EXPECT_EQ(j.evaluated, wants[i].evaluated) << i;
		EXPECT_EQ(j.by, wants[i].by) << i;
		EXPECT_EQ(j.agrees, wants[i].agrees) << i;
	}
}

struct selection {
	const char *what;
	tarv::flow_filter filter;
	std::vector<size_t> selected;
};

// Makes a filter with just the fields that set() fills in. The rest stay at their defaults and
// exclude nothing, as the empty filter in the first case shows. The lambdas passed in must not
// capture, or they would not convert to a function pointer.
tarv::flow_filter with(void (*set)(tarv::flow_filter &))
{
	tarv::flow_filter f;
	set(f);
	return f;
}

TEST(Inspect, FiltersSelectTheFlows)
{
	const tarv::policy p = running();
	const std::vector<tarv::flow_entry> flows = listing();
	// The blocked filter goes by the flag, so it takes flow 6 and leaves out flow 4. The set
	// filter goes by the present judgement, so it does the reverse. Conditions are combined with
	// and: {0, 2, 6} and {0, 4} leave {0}.
	const selection cases[] = {
		{"none", {}, {0, 1, 2, 3, 4, 5, 6}},
		{"--blocked", with([](tarv::flow_filter &f) { f.blocked = true; }), {0, 2, 6}},
		{"--mac", with([](tarv::flow_filter &f) { f.mac = tablet; }), {0, 1, 4}},
		{"--iface", with([](tarv::flow_filter &f) { f.iface = 4; }), {2, 3, 6}},
		{"--app", with([](tarv::flow_filter &f) { f.app = 2000; }), {1, 2}},
		{"--group", with([](tarv::flow_filter &f) { f.group = 1; }), {0, 4}},
		{"--set 3: blocked by it now, flag or not", with([](tarv::flow_filter &f) { f.set = 3; }), {0, 4}},
		{"--set 8", with([](tarv::flow_filter &f) { f.set = 8; }), {2}},
		{"--set of no set", with([](tarv::flow_filter &f) { f.set = 5; }), {}},
		{"--blocked --set 3", with([](tarv::flow_filter &f) { f.blocked = true, f.set = 3; }), {0}},
		{"--mac --group", with([](tarv::flow_filter &f) { f.mac = console, f.group = 7; }), {2}},
	};
	for (const selection &c : cases) {
		std::vector<size_t> got;
		for (size_t i = 0; i < flows.size(); i++)
			if (c.filter.matches(flows[i], tarv::judge(p, flows[i]), p))
				got.push_back(i);
		EXPECT_EQ(got, c.selected) << c.what;
	}
}

TEST(Inspect, SummaryCountsFlowsAndBlockedFlowsPerKey)
{
	const tarv::policy p = running();
	tarv::flow_summary s;
	for (const tarv::flow_entry &e : listing())
		s.add(e, tarv::judge(p, e), p);
	EXPECT_EQ(s.all.flows, 7u);
	EXPECT_EQ(s.all.blocked, 3u);
	// Flow 4, which set 3 denies although its flag is clear.
	EXPECT_EQ(s.disagree, 1u);
	EXPECT_EQ(s.apps[2000].flows, 2u);
	EXPECT_EQ(s.apps[2000].blocked, 1u);
	EXPECT_EQ(s.groups[1].flows, 2u);
	// The blocked counts follow the flag and not the judgement: flows 0 and 4 are both in group 1,
	// but only flow 0 is flagged.
	EXPECT_EQ(s.groups[1].blocked, 1u);
	EXPECT_EQ(s.devices[tablet].flows, 3u);
	EXPECT_EQ(s.devices[console].blocked, 2u);
	EXPECT_EQ(s.no_device.flows, 1u);
	EXPECT_EQ(s.sets[3].flows, 2u);
	EXPECT_EQ(s.sets[3].blocked, 1u);
	EXPECT_EQ(s.sets[8].flows, 1u);
	// Flows 1, 3, 5 and 6: those that passed and those that were not evaluated are counted
	// together.
	EXPECT_EQ(s.no_set.flows, 4u);
	EXPECT_EQ(s.no_set.blocked, 1u);	// the ICMP flow of a device the module does not evaluate
}

TEST(Inspect, FindFlowEitherWayRoundAndByAddressesForAddressOnlyProtocols)
{
	std::vector<tarv::flow_entry> flows = listing();
	// The reverse of flow 6, added as index 7. Without ports there is nothing to tell the two
	// apart, so the ICMP lookup returns both.
	flows.push_back(entry("icmp", "198.51.100.8", "192.0.2.20", 0, 0, 0, std::nullopt));
	// Index 8, stored with port 443 first, while the lookup below names the other end first.
	flows.push_back(entry("tcp", "[2001:db8::1]:443", "[2001:db8::2]:50000", 1, 1, 0, std::nullopt));
	struct lookup {
		const char *proto, *src, *dst;
		std::vector<size_t> found;
	} const cases[] = {
		{"tcp", "192.0.2.10:51000", "198.51.100.7:443", {0}},
		{"tcp", "198.51.100.7:443", "192.0.2.10:51000", {0}},	// the server's end first
		{"tcp", "192.0.2.10:51000", "198.51.100.7:444", {}},
		{"udp", "192.0.2.10:51000", "198.51.100.7:443", {}},	// another protocol
		{"icmp", "192.0.2.20", "198.51.100.8", {6, 7}},
		{"tcp", "[2001:db8::2]:50000", "[2001:db8::1]:443", {8}},
	};
	for (const lookup &c : cases) {
		auto f = tarv::parse_flow(c.proto, c.src, c.dst);
		ASSERT_TRUE(f);
		EXPECT_EQ(tarv::find_flow(flows, *f), c.found) << c.proto << " " << c.src << " " << c.dst;
	}
	EXPECT_EQ(tarv::flow_words(flows[6]), "icmp 192.0.2.20 198.51.100.8");
	EXPECT_EQ(tarv::flow_words(flows[8]), "tcp [2001:db8::1]:443 [2001:db8::2]:50000");
	// A family that is neither IPv4 nor IPv6 has no address to print, so both ends become '-',
	// while protocol 17 still gets its name.
	tarv::flow_entry other;
	other.family = 7;
	other.protocol = 17;
	EXPECT_EQ(tarv::flow_words(other), "udp - -");
}

TEST(Inspect, ExplanationByNameWithTheAgreementAndItsFix)
{
	tarv::names n;
	ASSERT_FALSE(n.load_catalog("app 1001 youtube\napp 1002 netflix\ngroup 1 video\niface 3 wlan0\n", "names"));
	n.load_ethers("02:11:22:33:44:55 tablet\n", "ethers");
	const tarv::policy p = running();
	const std::vector<tarv::flow_entry> flows = listing();

	auto x = tarv::explain_flow(p, flows, *tarv::parse_flow("tcp", "192.0.2.10:51000", "198.51.100.7:443"), n);
	ASSERT_EQ(x.size(), 1u);
	// The deciding set comes first, then a line for each set in policy order, including set 8,
	// which does not apply, and last whether the flag agrees.
	EXPECT_EQ(tarv::format_explanation(x[0], p, n),
		  "tcp 192.0.2.10:51000 198.51.100.7:443: application youtube, group video, done,blocked; device 1, "
		  "interface wlan0, MAC tablet (02:11:22:33:44:55)\n"
		  "  blocked by set 3 (deny, active): applies (it lists MAC tablet); denies group video\n"
		  "    set 3 (deny, active): applies (it lists MAC tablet); denies group video: blocks\n"
		  "    set 8 (allow, active): does not apply: lists neither MAC tablet nor interface wlan0\n"
		  "  its blocked flag is set, as the running sets decide\n");

	// Flow 4, whose flag is clear although set 3 denies its group, so the text has to say how the
	// two came apart.
	x = tarv::explain_flow(p, flows, *tarv::parse_flow("tcp", "192.0.2.10:51002", "198.51.100.7:443"), n);
	ASSERT_EQ(x.size(), 1u);
	EXPECT_FALSE(x[0].judgement.agrees);
	const std::string stale = tarv::format_explanation(x[0], p, n);
	EXPECT_NE(stale.find("  its blocked flag is clear, but the running sets block it: the sets changed since the "
			     "flow was last evaluated (a set command with --no-reeval); `tarvctl reeval` evaluates "
			     "every flow again\n"),
		  std::string::npos)
		<< stale;

	// With an empty names object the report falls back to plain numbers and the bare MAC.
	x = tarv::explain_flow(p, flows, *tarv::parse_flow("icmp", "192.0.2.20", "198.51.100.8"), tarv::names());
	ASSERT_EQ(x.size(), 1u);
	EXPECT_NE(tarv::format_explanation(x[0], p, tarv::names())
			  .find("device 0, interface 4, MAC 0a:00:00:00:00:01\n  not evaluated: the module evaluates only "
				"devices whose id and interface are 1 or more; its blocked flag stays set\n"),
		  std::string::npos);
	x = tarv::explain_flow(p, flows, *tarv::parse_flow("udp", "192.0.2.30:5353", "192.0.2.1:53"), n);
	ASSERT_EQ(x.size(), 1u);
	EXPECT_NE(tarv::format_explanation(x[0], p, n).find("no device record\n  not evaluated"), std::string::npos);
}

} // namespace
