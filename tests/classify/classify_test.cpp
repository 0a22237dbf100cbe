// SPDX-License-Identifier: GPL-3.0-or-later
// The classifier without a kernel: crafted packets through nDPI, the marks
// it sends to a recording device, the flow table's bounds, its settings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <deque>
#include <set>
#include <sstream>
#include <unordered_set>

#include <libtarv/client.hpp>

#include "classifier.hpp"
#include "engine.hpp"
#include "entry.hpp"
#include "options.hpp"
#include "packet.hpp"
#include "packets.hpp"

using namespace classify;
using testpkt::bytes;
using testpkt::endpoint;

namespace {

// The device as the classifier sees it: records each flow command and
// answers from a script (0 once the script is used up).
class recording_device final : public tarv::transport {
public:
	// One recorded command. The descriptor is a copy, since the caller's record may be gone by the
	// time a test looks at it.
	struct call {
		unsigned long cmd;
		tarv_flow_desc desc;
	};
	// Logs the command before answering it, so refused commands also count in calls: a test that
	// scripts one refusal and then sees two successes finds three entries.
	int ioctl(unsigned long cmd, void *record, size_t size) override
	{
		call c{cmd, {}};
		// Only a record of exactly the descriptor's size is copied. For another size desc stays
		// zeroed, which keeps memcpy from reading past a shorter record.
		if (size == sizeof(tarv_flow_desc))
			std::memcpy(&c.desc, record, size);
		calls.push_back(c);
		// A test scripts just the failures it needs: with {-ENOENT} the first command is refused
		// and the later ones succeed.
		if (answers.empty())
			return 0;
		const int r = answers.front();
		answers.pop_front();
		return r;
	}
	std::error_code read_listing(std::string &text) override
	{
		text.clear();
		return {};
	}
	std::vector<call> calls;
	// One answer is used up per command, whichever command it is, so the order must follow the
	// order of the calls: {0, -EBADF} accepts the first and refuses the second.
	std::deque<int> answers;
};

// One detector for the whole program: nDPI takes a while to start.
engine &dpi()
{
	// Built on the first call and then shared by every fixture. Flow tables and counters are fresh
	// in each fixture, but this detector is not.
	static engine e;
	return e;
}

// Finds the id by name, so the tests follow the numbering of the nDPI they are linked with. Both
// sides are folded by word_name, so case does not matter. An unknown name fails the test but does
// not stop it: the caller goes on with 0.
uint32_t app_id(const std::string &name)
{
	for (const engine::name &n : dpi().applications())
		if (word_name(n.text) == word_name(name))	// nDPI spells it NetFlix
			return n.id;
	ADD_FAILURE() << "nDPI has no application " << name;
	return 0;
}

// The order of the members matters: the client is built on dev and the classifier on the client.
// Members are destroyed in reverse, so the classifier goes while the device it was given still
// exists.
struct fixture {
	recording_device dev;
	tarv::client client{dev};
	classifier cls;
	explicit fixture(settings s = {}) : cls(dpi(), client, s) {}

	// Feeds packets in order; returns the verdicts.
	std::vector<verdict> feed(const std::vector<bytes> &pkts)
	{
		// out also serves as the clock: its size is read before the verdict is added, so packets
		// are fed at 1000, 1001, 1002 and so on. after_verdict() is not called here; a test that
		// expects mark_after has to drive the classifier itself.
		std::vector<verdict> out;
		for (const bytes &p : pkts)
			out.push_back(cls.packet(p.data(), p.size(), 1000 + out.size()));
		return out;
	}
};

const endpoint client4{"192.0.2.10", 40000};

// A flow of a single packet, the query alone. nDPI names it from that packet, so tests use it
// wherever they need a flow that is decided at once.
std::vector<bytes> dns_flow(const std::string &name)
{
	return {testpkt::udp(client4, {"192.0.2.53", 53}, testpkt::dns_query(name))};
}

} // namespace

// --- packets ---------------------------------------------------------------------

TEST(Packet, BothDirectionsOfAFlowShareItsKey)
{
	const endpoint a{"192.0.2.1", 1234}, b{"198.51.100.2", 80};
	const bytes out = testpkt::tcp(a, b, 1, 0, testpkt::syn);
	const bytes back = testpkt::tcp(b, a, 9, 2, testpkt::syn | testpkt::ack);
	auto p = parse_packet(out.data(), out.size());
	auto q = parse_packet(back.data(), back.size());
	ASSERT_TRUE(p && q);
	// The key has no direction, but the flow beside it keeps the one its packet had: source port
	// 1234 on the way out, 80 on the way back.
	EXPECT_EQ(p->key, q->key);
	EXPECT_EQ(p->flow.src_port, 1234);
	EXPECT_EQ(p->flow.dst_port, 80);
	EXPECT_EQ(q->flow.src_port, 80);
	// Another port is another flow.
	const bytes other = testpkt::tcp({"192.0.2.1", 1235}, b, 1, 0, testpkt::syn);
	auto r = parse_packet(other.data(), other.size());
	ASSERT_TRUE(r);
	EXPECT_FALSE(r->key == p->key);
	// Equal keys must also hash alike, or a reply would be looked up in the wrong bucket of an
	// unordered container and be taken for a new flow.
	EXPECT_EQ(flow_key_hash{}(p->key), flow_key_hash{}(q->key));
}

TEST(Packet, HeadersOfEveryShape)
{
	struct c {
		const char *what;
		bytes pkt;
		bool ok;
		uint8_t proto;
		size_t payload;
	};
	// The parser has to step over the options header: the case below expects protocol 17 and not
	// 0, and a payload of one byte, the 'x'.
	bytes v6opts = testpkt::ip_packet({"2001:db8::1"}, {"2001:db8::2"}, 0,	// hop-by-hop, then UDP
		{17, 0, 1, 4, 0, 0, 0, 0, 0x13, 0x88, 0, 53, 0, 9, 0, 0, 'x'});
	bytes cut = testpkt::udp(client4, {"192.0.2.53", 53}, testpkt::text("abc"));
	// Leaves the 20 bytes of the IPv4 header and 4 of the 8 bytes of the UDP header: the ports are
	// there, but the header is not whole, and the parser must refuse it.
	cut.resize(24);
	bytes v6cut = testpkt::udp({"2001:db8::1", 5}, {"2001:db8::2", 53}, testpkt::text("abc"));
	// The same cut for IPv6: 40 bytes of fixed header and 4 of UDP.
	v6cut.resize(44);
	bytes ihl = testpkt::udp(client4, {"192.0.2.53", 53}, {});
	// The low half of the first byte counts 32-bit words: 4 of them make 16 bytes, less than the
	// smallest IPv4 header, while the version still reads 4.
	ihl[0] = 0x44;
	const std::vector<c> cases = {
		{"IPv4 UDP", testpkt::udp(client4, {"192.0.2.53", 53}, testpkt::text("abcd")), true, 17, 4},
		{"IPv4 TCP", testpkt::tcp(client4, {"192.0.2.80", 80}, 1, 0, testpkt::ack, testpkt::text("hello")),
		 true, 6, 5},
		{"IPv6 UDP", testpkt::udp({"2001:db8::1", 5000}, {"2001:db8::2", 53}, testpkt::text("ab")), true, 17,
		 2},
		{"IPv6 behind an options header", v6opts, true, 17, 1},
		{"ICMP", testpkt::ip_packet(client4, {"192.0.2.1"}, 1, {8, 0, 0, 0, 0, 1, 0, 1}), true, 1, 8},
		{"UDP header cut short", cut, false, 0, 0},
		{"IPv6 UDP header cut short", v6cut, false, 0, 0},
		{"header length below 20", ihl, false, 0, 0},
		{"not IP", {0x20, 1, 2, 3}, false, 0, 0},
		{"empty", {}, false, 0, 0},
	};
	for (const c &t : cases) {
		auto p = parse_packet(t.pkt.data(), t.pkt.size());
		// Stops the test on a mismatch. A packet refused as expected has no flow to look at, so
		// the loop then moves on to the next case.
		ASSERT_EQ(bool(p), t.ok) << t.what;
		if (!p)
			continue;
		EXPECT_EQ(p->flow.protocol, t.proto) << t.what;
		EXPECT_EQ(p->payload, t.payload) << t.what;
		EXPECT_FALSE(tarv::validate(p->flow)) << t.what << ": the flow is one libtarv can mark";
	}
}

// --- nDPI on recorded traffic ---------------------------------------------------

TEST(Classify, RecordedTrafficIsNamedAndMarked)
{
	struct c {
		const char *what;
		std::vector<bytes> pkts;
		const char *app;	// nDPI's name of the expected application
		// Counted from 0: with 3, three packets pass before the flow is named; with 0, the first
		// packet is enough.
		size_t deciding;	// index of the packet that decides the flow
	};
	const endpoint web{"198.51.100.80", 80}, tls{"198.51.100.43", 443};
	const std::vector<c> cases = {
		{"HTTP by its Host", testpkt::tcp_session(client4, web, testpkt::http_get("www.netflix.com")), "Netflix",
		 3},
		{"TLS by its SNI", testpkt::tcp_session(client4, tls, testpkt::tls_client_hello("www.youtube.com")),
		 "YouTube", 3},
		{"DNS query", dns_flow("www.example.org"), "DNS", 0},
		{"IPv6 DNS query",
		 {testpkt::udp({"2001:db8::10", 40000}, {"2001:db8::53", 53}, testpkt::dns_query("example.net"))},
		 "DNS", 0},
	};
	for (const c &t : cases) {
		fixture f;
		const std::vector<verdict> v = f.feed(t.pkts);
		const uint32_t want = app_id(t.app);
		for (size_t i = 0; i < v.size(); i++) {
			// Packets before the deciding one pass unmarked; from it on the flow bypasses.
			EXPECT_EQ(v[i].bypass, i >= t.deciding) << t.what << ", packet " << i;
			EXPECT_FALSE(v[i].mark_after) << t.what;
		}
		// Two commands per named flow, whatever its number of packets: application and group
		// together in one, then done. Being an ASSERT, it also guards the indexing of calls below.
		ASSERT_EQ(f.dev.calls.size(), 2u) << t.what;
		EXPECT_EQ(f.dev.calls[0].cmd, TARV_IOC_MARK_APP_GRP) << t.what;
		EXPECT_EQ(f.dev.calls[0].desc.value.words[0], want) << t.what;
		EXPECT_NE(f.dev.calls[0].desc.value.words[1], 0u) << t.what << ": nDPI gives every one a category";
		EXPECT_EQ(f.dev.calls[1].cmd, TARV_IOC_MARK_DONE) << t.what;
		// The descriptor names the flow as its first packet went.
		const auto first = parse_packet(t.pkts[0].data(), t.pkts[0].size());
		const tarv_flow_desc d = tarv::descriptor(first->flow);
		// Addresses are compared over the whole 16-byte field, so the same check serves IPv4 and
		// IPv6.
		EXPECT_EQ(std::memcmp(f.dev.calls[0].desc.src_addr, d.src_addr, 16), 0) << t.what;
		EXPECT_EQ(f.dev.calls[0].desc.src_port, d.src_port) << t.what;
		EXPECT_EQ(f.dev.calls[0].desc.proto, d.proto) << t.what;
		EXPECT_EQ(f.cls.stats().decided, 1u) << t.what;
		// Late packets are those that still arrive after the deciding one. A DNS flow has 1 - 1 -
		// 0 = 0 of them. The sum is unsigned, so deciding must stay below the number of packets.
		EXPECT_EQ(f.cls.stats().late, t.pkts.size() - 1 - t.deciding) << t.what;
		EXPECT_EQ(f.cls.stats().marks, 1u) << t.what;
		// Summed over the whole array, so the test asks that the flow was counted once and not in
		// which slot it fell.
		uint64_t timed = 0;
		for (uint64_t n : f.cls.stats().label_us)
			timed += n;
		EXPECT_EQ(timed, 1u) << t.what << ": every marked flow has its time to label";
	}
}

TEST(Classify, TlsGroupIsTheCategoryOfTheApplication)
{
	fixture f;
	f.feed(testpkt::tcp_session(client4, {"198.51.100.43", 443}, testpkt::tls_client_hello("www.netflix.com")));
	ASSERT_FALSE(f.dev.calls.empty());
	EXPECT_EQ(f.dev.calls[0].desc.value.words[0], app_id("Netflix"));
	// Written as a number, unlike the application's id, which is looked up. The catalog test below
	// expects the same 26, so the two have to change together.
	EXPECT_EQ(f.dev.calls[0].desc.value.words[1], 26u) << "nDPI's Video category";
}

TEST(Classify, UnknownTrafficIsGivenUpAndMarkedDone)
{
	settings s;
	// The limit counts the flow's packets including the current one: the sixth packet, index 5, is
	// the one that gives up and bypasses. Packets 6 and 7 then make the two late ones.
	s.giveup_packets = 6;
	fixture f(s);
	const endpoint server{"198.51.100.9", 7777};
	std::vector<bytes> pkts;
	for (uint32_t i = 0; i < 8; i++)
		pkts.push_back(testpkt::udp(client4, server, bytes(40, static_cast<uint8_t>(0x5a + i))));
	const std::vector<verdict> v = f.feed(pkts);
	for (size_t i = 0; i < v.size(); i++)
		EXPECT_EQ(v[i].bypass, i >= 5) << "packet " << i;
	// Nothing named: no application or group written, only done.
	ASSERT_EQ(f.dev.calls.size(), 1u);
	// Done is sent even without a name, so a flow given up is closed off on the device just as a
	// named one is.
	EXPECT_EQ(f.dev.calls[0].cmd, TARV_IOC_MARK_DONE);
	EXPECT_EQ(f.cls.stats().given_up, 1u);
	EXPECT_EQ(f.cls.stats().decided, 0u);
	EXPECT_EQ(f.cls.stats().late, 2u);
}

// Two ways of not tracking a packet, told apart by verdict and counter: a transport that cannot be
// marked bypasses at once, while a packet that cannot be parsed passes without the bypass.
TEST(Classify, TransportsTheModuleCannotNameAreNotTracked)
{
	fixture f;
	const bytes sctp = testpkt::ip_packet(client4, {"192.0.2.1"}, 132, bytes(16, 1));
	const verdict v = f.cls.packet(sctp.data(), sctp.size(), 1);
	EXPECT_TRUE(v.bypass);
	EXPECT_EQ(f.cls.tracked(), 0u);
	EXPECT_EQ(f.cls.stats().unsupported, 1u);
	EXPECT_TRUE(f.dev.calls.empty());
	const bytes junk = {0x45, 0};
	EXPECT_FALSE(f.cls.packet(junk.data(), junk.size(), 1).bypass);
	EXPECT_EQ(f.cls.stats().unparsed, 1u);
}

// --- marks that fail ----------------------------------------------------------------

TEST(Marks, AnEntryNotYetConfirmedIsMarkedAfterTheVerdict)
{
	fixture f;
	f.dev.answers = {-ENOENT};	// the first packet's entry is not in the table yet
	const bytes q = dns_flow("example.com")[0];
	const verdict v = f.cls.packet(q.data(), q.size(), 1);
	EXPECT_FALSE(v.bypass) << "no bypass before the marks are made";
	EXPECT_TRUE(v.mark_after);
	// Tries again what the packet's own call could not do, now with the device's script used up:
	// application and group are accepted, and done follows.
	f.cls.after_verdict();
	EXPECT_EQ(f.cls.stats().marks, 1u);
	EXPECT_EQ(f.cls.stats().mark_retries, 1u);
	ASSERT_EQ(f.dev.calls.size(), 3u);	// app/group refused, then app/group and done
	// The answer is the flow's first packet to bypass.
	const bytes answer = testpkt::udp({"192.0.2.53", 53}, client4, testpkt::text("answer"));
	EXPECT_TRUE(f.cls.packet(answer.data(), answer.size(), 2).bypass);
	// The flow was decided by the query, so the answer counts as late although it is the first
	// packet to get the bypass.
	EXPECT_EQ(f.cls.stats().late, 1u);
	EXPECT_EQ(f.dev.calls.size(), 3u);
}

TEST(Marks, FailuresAreCountedByReason)
{
	struct c {
		const char *what;
		std::deque<int> answers;
		// A pointer to member, so that one loop can check a different counter for each case.
		uint64_t counters::*counter;
		bool bypass_at_once;
	};
	// Only a missing entry is worth another try; the other errors end the marking at once and let
	// the flow bypass. The last case also bounds the tries: after four refusals the script is used
	// up and the device says yes, so a fifth try would succeed and break the check that marks
	// stays 0.
	const std::vector<c> cases = {
		{"an entry without a label", {-EFAULT}, &counters::mark_failed_no_label, true},
		{"the module out of memory", {-ENOMEM}, &counters::mark_failed_other, true},
		{"done refused after app and group", {0, -EBADF}, &counters::mark_failed_other, true},
		{"no entry, ever", {-ENOENT, -ENOENT, -ENOENT, -ENOENT}, &counters::mark_failed_not_found, false},
	};
	for (const c &t : cases) {
		fixture f;
		f.dev.answers = t.answers;
		const bytes q = dns_flow("example.com")[0];
		verdict v = f.cls.packet(q.data(), q.size(), 1);
		EXPECT_EQ(v.bypass, t.bypass_at_once) << t.what;
		// Tries go on after the verdict and with each later packet, then stop.
		for (int i = 0; i < 5 && !v.bypass; i++) {
			if (v.mark_after)
				f.cls.after_verdict();
			v = f.cls.packet(q.data(), q.size(), 2 + i);
		}
		EXPECT_TRUE(v.bypass) << t.what;
		// Exactly 1, however many tries were refused: the counter is per flow, not per command. A
		// flow whose application and group went through but whose done was refused still counts as
		// failed, not as marked.
		EXPECT_EQ(f.cls.stats().*t.counter, 1u) << t.what;
		EXPECT_EQ(f.cls.stats().marks, 0u) << t.what;
		const size_t calls = f.dev.calls.size();
		f.cls.packet(q.data(), q.size(), 9);
		EXPECT_EQ(f.dev.calls.size(), calls) << t.what << ": a decided flow is not marked again";
	}
}

// --- the flow table's bounds ----------------------------------------------------------

namespace {

// The source port alone makes the flow, so tests can speak of flow 1 or flow 3. The filler payload
// gives nDPI nothing to name it by, so the flow is still undecided after one packet.
bytes udp_from(uint16_t port, uint8_t fill = 0x77)
{
	return testpkt::udp({"192.0.2.10", port}, {"198.51.100.9", 7777}, bytes(32, fill));
}

} // namespace

// With room for three, ports 1 to 5 leave {3, 4, 5} and two evictions. Flow 1 coming back drops 3
// and leaves {4, 5, 1}; flow 3 coming back drops 4 and leaves {5, 1, 3}. Both count as new flows,
// because nothing is remembered of an evicted one.
TEST(Table, TheOldestFlowGoesFirstAtTheBound)
{
	settings s;
	s.max_flows = 3;
	fixture f(s);
	for (uint16_t p = 1; p <= 5; p++) {
		const bytes b = udp_from(p);
		f.cls.packet(b.data(), b.size(), p);
	}
	EXPECT_EQ(f.cls.tracked(), 3u);
	EXPECT_EQ(f.cls.stats().evicted, 2u);
	EXPECT_EQ(f.cls.stats().flows, 5u);
	// Flows 3 to 5 are still known; flow 1 comes back as a new one (and drops flow 3).
	for (uint16_t p : {4, 5}) {
		const bytes b = udp_from(p);
		f.cls.packet(b.data(), b.size(), 10);
	}
	EXPECT_EQ(f.cls.stats().flows, 5u);
	const bytes b1 = udp_from(1);
	f.cls.packet(b1.data(), b1.size(), 11);
	EXPECT_EQ(f.cls.stats().flows, 6u);
	EXPECT_EQ(f.cls.stats().evicted, 3u);
	const bytes b3 = udp_from(3);
	f.cls.packet(b3.data(), b3.size(), 12);
	EXPECT_EQ(f.cls.stats().flows, 7u) << "flow 3 was the oldest";
	// A smaller bound drops the oldest at once.
	s.max_flows = 1;
	// The new bound holds as soon as the call returns, without waiting for a packet. Of {5, 1, 3}
	// only flow 3 is left, and its next packet therefore adds no flow.
	f.cls.reconfigure(s);
	EXPECT_EQ(f.cls.tracked(), 1u);
	const bytes b3again = udp_from(3);
	f.cls.packet(b3again.data(), b3again.size(), 13);
	EXPECT_EQ(f.cls.stats().flows, 7u) << "the newest flow stayed";
}

TEST(Table, DestroyEventsFreeFlowsInEitherState)
{
	fixture f;
	const bytes undecided = udp_from(100);
	const bytes decided = dns_flow("example.com")[0];
	f.cls.packet(undecided.data(), undecided.size(), 1);
	f.cls.packet(decided.data(), decided.size(), 1);
	EXPECT_EQ(f.cls.tracked(), 2u);
	// conntrack names the flow by its original direction.
	tarv::flow a = parse_packet(undecided.data(), undecided.size())->flow;
	tarv::flow b = parse_packet(decided.data(), decided.size())->flow;
	std::swap(b.src, b.dst);
	std::swap(b.src_port, b.dst_port);	// either orientation finds it
	f.cls.destroyed(make_key(a));
	f.cls.destroyed(make_key(b));
	f.cls.destroyed(make_key(b));	// a second event for the same flow is nothing
	EXPECT_EQ(f.cls.tracked(), 0u);
	// Counts the flows freed, not the events received: three events came, but the last found
	// nothing.
	EXPECT_EQ(f.cls.stats().destroyed, 2u);
}

namespace {

// The entry of a UDP flow from 10.0.0.5:4000 to 192.0.2.1:8080, turned by
// DNAT (when to_port is not 8080) to 10.1.0.9:to_port.
std::unique_ptr<nf_conntrack, void (*)(nf_conntrack *)> udp_entry(uint16_t to_port)
{
	// The caller owns the entry, and the deleter is nfct_destroy, as libnetfilter_conntrack
	// requires for what nfct_new returned. Addresses and ports go in network byte order: inet_pton
	// already gives that, while the ports need htons.
	std::unique_ptr<nf_conntrack, void (*)(nf_conntrack *)> ct(nfct_new(), nfct_destroy);
	auto ip = [](const char *a) {
		in_addr v{};
		inet_pton(AF_INET, a, &v);
		return v.s_addr;
	};
	nfct_set_attr_u8(ct.get(), ATTR_ORIG_L3PROTO, AF_INET);
	nfct_set_attr_u8(ct.get(), ATTR_ORIG_L4PROTO, IPPROTO_UDP);
	nfct_set_attr_u32(ct.get(), ATTR_ORIG_IPV4_SRC, ip("10.0.0.5"));
	nfct_set_attr_u32(ct.get(), ATTR_ORIG_IPV4_DST, ip("192.0.2.1"));
	nfct_set_attr_u16(ct.get(), ATTR_ORIG_PORT_SRC, htons(4000));
	nfct_set_attr_u16(ct.get(), ATTR_ORIG_PORT_DST, htons(8080));
	const bool nat = to_port != 8080;
	nfct_set_attr_u32(ct.get(), ATTR_REPL_IPV4_SRC, ip(nat ? "10.1.0.9" : "192.0.2.1"));
	nfct_set_attr_u32(ct.get(), ATTR_REPL_IPV4_DST, ip("10.0.0.5"));
	nfct_set_attr_u16(ct.get(), ATTR_REPL_PORT_SRC, htons(to_port));
	nfct_set_attr_u16(ct.get(), ATTR_REPL_PORT_DST, htons(4000));
	return ct;
}

} // namespace

// A port-forwarded flow reaches the forward hook, and so the classifier,
// with its DNAT'd destination; its destroy event and a resync must find it
// under that key, not only under the tuple the client sent.
TEST(Table, ADnatFlowIsFreedByItsEntry)
{
	const bytes forwarded = testpkt::udp({"10.0.0.5", 4000}, {"10.1.0.9", 80}, bytes(20, 0x33));
	const auto dnat = udp_entry(80), plain = udp_entry(8080);
	// One key per distinct tuple. Keys ignore direction, so the mirrored tuples of the plain entry
	// fall together into one, while the two of the DNAT entry differ.
	ASSERT_EQ(keys_of(dnat.get()).size(), 2u);
	ASSERT_EQ(keys_of(plain.get()).size(), 1u);
	for (const bool by_event : {true, false}) {
		fixture f;
		f.cls.packet(forwarded.data(), forwarded.size(), 1);
		ASSERT_EQ(f.cls.tracked(), 1u);
		if (by_event) {
			// Both keys are reported, though just one is in the table: the tuple the client sent
			// matches nothing here and is ignored.
			for (const flow_key &k : keys_of(dnat.get()))
				f.cls.destroyed(k);
		} else {
			const std::vector<flow_key> keys = keys_of(plain.get());
			f.cls.retain({keys.begin(), keys.end()});
		}
		EXPECT_EQ(f.cls.tracked(), 0u) << (by_event ? "destroy event" : "resync without it");
	}
	// The resync keeps it while its entry is there.
	fixture f;
	f.cls.packet(forwarded.data(), forwarded.size(), 1);
	const std::vector<flow_key> keys = keys_of(dnat.get());
	f.cls.retain({keys.begin(), keys.end()});
	EXPECT_EQ(f.cls.tracked(), 1u);
}

// Destroy events lost to an overrun: the conntrack table read afterwards
// names the entries still there, and every other flow goes.
TEST(Table, AResyncKeepsOnlyTheFlowsConntrackStillHolds)
{
	fixture f;
	const bytes kept = udp_from(100), gone = udp_from(101), decided = dns_flow("example.com")[0];
	for (const bytes *b : {&kept, &gone, &decided})
		f.cls.packet(b->data(), b->size(), 1);
	ASSERT_EQ(f.cls.tracked(), 3u);
	std::unordered_set<flow_key, flow_key_hash> live{parse_packet(kept.data(), kept.size())->key};
	f.cls.retain(live);
	EXPECT_EQ(f.cls.tracked(), 1u);
	EXPECT_EQ(f.cls.stats().resyncs, 1u);
	// Both the undecided and the decided flow go; they are counted here and not as destroy events.
	EXPECT_EQ(f.cls.stats().resync_freed, 2u);
	// The kept flow is still the one it was: its next packet is no new flow.
	const uint64_t flows = f.cls.stats().flows;
	f.cls.packet(kept.data(), kept.size(), 2);
	EXPECT_EQ(f.cls.stats().flows, flows);
	// An empty set means that conntrack holds nothing, so every flow is freed. A caller must
	// therefore pass a table it has read completely.
	f.cls.retain({});
	EXPECT_EQ(f.cls.tracked(), 0u);
}

// Each turn makes a new flow of one packet. Nine in ten are destroyed at once, 18000 in all; the
// other 2000 get no event and leave only by eviction, so the bound of 64 is under pressure for
// most of the run.
TEST(Table, ALongRunStaysWithinItsBound)
{
	settings s;
	s.max_flows = 64;
	s.giveup_packets = 2;
	fixture f(s);
	for (uint32_t i = 0; i < 20000; i++) {
		const bytes b = testpkt::udp({"10.0.0.1", static_cast<uint16_t>(1024 + i % 60000)},
					     {"10.9.0.1", static_cast<uint16_t>(7000 + i / 60000)}, bytes(20, 0x33));
		f.cls.packet(b.data(), b.size(), i);
		ASSERT_LE(f.cls.tracked(), 64u);
		// Most flows end with an event, some never do.
		if (i % 10 != 0)
			f.cls.destroyed(parse_packet(b.data(), b.size())->key);
	}
	EXPECT_EQ(f.cls.stats().flows, 20000u);
	// Every flow ends in exactly one place: destroyed, evicted or still tracked. A flow lost or
	// counted twice would break the sum.
	EXPECT_EQ(f.cls.stats().destroyed + f.cls.stats().evicted + f.cls.tracked(), 20000u);
	EXPECT_LE(f.cls.tracked(), 64u);
}

// --- settings and catalog --------------------------------------------------------------

TEST(Options, ConfigurationLines)
{
	options o;
	std::string why;
	// One text covers the forms a line may take: with or without '=', decimal or hex, a blank
	// line, and a comment alone or after a value.
	ASSERT_TRUE(apply_config("# comment\nqueue 3\nbypass-mark = 0x100\n\nfail-closed yes  # trailing\n"
				 "max-flows 1000\ngiveup-packets 12\ndevice /dev/tarv0\nstats /tmp/s\nevents-buffer 65536\n",
				 o, why))
		<< why;
	EXPECT_EQ(o.queue, 3u);
	EXPECT_EQ(o.bypass_mark, 0x100u);
	EXPECT_TRUE(o.fail_closed);
	EXPECT_EQ(o.limits.max_flows, 1000u);
	EXPECT_EQ(o.limits.giveup_packets, 12u);
	EXPECT_EQ(o.device, "/dev/tarv0");
	EXPECT_EQ(o.stats_file, "/tmp/s");
	EXPECT_EQ(o.events_buffer, 65536u);

	struct c {
		const char *text, *why;
	};
	for (const c &t : std::vector<c>{
		     {"queue 70000", "line 1: queue wants a queue number 0 to 65535, not '70000'"},
		     {"queue 1\nbypass-mark 0x3", "line 2: bypass-mark wants one bit, e.g. 0x00800000, not '0x3'"},
		     {"bypass-mark 0", "line 1: bypass-mark wants one bit"},
		     {"max-flows 0", "line 1: max-flows wants 1 to 16777216 flows"},
		     {"max-flows -5", "line 1: max-flows wants"},
		     {"giveup-packets x", "line 1: giveup-packets wants 1 to 1000 packets, not 'x'"},
		     {"fail-closed maybe", "line 1: fail-closed wants yes or no"},
		     {"colour blue", "line 1: unknown setting 'colour'"},
		     {"device", "line 1: device wants the path"},
		     {"events-buffer 100", "line 1: events-buffer wants 4096 to 67108864 bytes, not '100'"},
	     }) {
		options before = o, after = o;
		EXPECT_FALSE(apply_config(t.text, after, why)) << t.text;
		// Searching from position 0 makes this a prefix test, so an expected message may stop
		// before the end of the real one.
		EXPECT_EQ(why.rfind(t.why, 0), 0u) << t.text << ": " << why;
		EXPECT_EQ(after.queue, before.queue) << "a refused file changes nothing";
		EXPECT_EQ(after.bypass_mark, before.bypass_mark);
	}
	options running, wanted;
	wanted.queue = 2;
	wanted.limits.max_flows = 5;
	// Both the queue and the flow limit differ, but just the queue is listed: the limits can be
	// changed in a running classifier by reconfigure().
	EXPECT_EQ(restart_needed(running, wanted), std::vector<std::string>{"queue"});
}

TEST(Options, RulesFollowTheFailureMode)
{
	options o;
	o.queue = 4;
	o.bypass_mark = 0x10;
	const std::string open = nft_rules(o);
	// Queues only connections whose bit is still clear. In nftables, bypass lets packets through
	// when no program listens on the queue, which is the open failure mode. The newline in the
	// search string pins the keyword to the end of the rule.
	EXPECT_NE(open.find("ct mark & 0x00000010 == 0 queue num 4 bypass\n"), std::string::npos) << open;
	// The verdict puts the bit on the packet; this rule copies it to the connection and keeps the
	// other bits of its mark, so that the rule above stops matching.
	EXPECT_NE(open.find("meta mark & 0x00000010 == 0x00000010 ct mark set ct mark | 0x00000010"), std::string::npos);
	o.fail_closed = true;
	// The newline right after the number matches only if bypass is absent, so packets are dropped
	// when nobody listens.
	EXPECT_NE(nft_rules(o).find("queue num 4\n"), std::string::npos);
}

TEST(Catalog, NamesAreWordSafeAndUniquePerKind)
{
	EXPECT_EQ(word_name("Download-FileTransfer-FileSharing"), "download_filetransfer_filesharing");
	EXPECT_EQ(word_name("Amazon Video"), "amazon_video");
	EXPECT_EQ(word_name("  IPsec "), "ipsec");
	const std::string text = catalog_text(dpi().applications(), dpi().categories(), "nDPI");
	std::istringstream in(text);
	std::string line;
	// Index 0 holds applications and index 1 groups. A name or id may occur in both kinds but not
	// twice in one.
	std::set<std::string> names[2];
	std::set<uint32_t> ids[2];
	size_t lines = 0;
	bool netflix = false, video = false;
	while (std::getline(in, line)) {
		if (line.empty() || line[0] == '#')
			continue;
		std::istringstream ws(line);
		std::string kind, name, extra;
		uint32_t id = 0;
		// Each line is exactly three words: kind, id and name. A name with a space in it would
		// leave a fourth word and fail the next check.
		ASSERT_TRUE(ws >> kind >> id >> name) << line;
		EXPECT_FALSE(ws >> extra) << line;
		ASSERT_TRUE(kind == "app" || kind == "group") << line;
		const int k = kind == "group";
		EXPECT_GT(id, 0u) << line;
		EXPECT_TRUE(names[k].insert(name).second) << "duplicate name: " << line;
		EXPECT_TRUE(ids[k].insert(id).second) << "duplicate id: " << line;
		EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << line;
		// At least one letter, so that a name can never be read as a number.
		EXPECT_NE(name.find_first_not_of("0123456789_"), std::string::npos) << line;
		netflix |= line == "app " + std::to_string(app_id("Netflix")) + " netflix";
		video |= line == "group 26 video";
		lines++;
	}
	// Lower bounds rather than exact counts, so an nDPI that knows more applications still passes.
	EXPECT_GT(ids[0].size(), 200u);
	EXPECT_GT(ids[1].size(), 20u);
	EXPECT_TRUE(netflix);
	EXPECT_TRUE(video);
	// Two names that fold to one word keep apart by their ids.
	const std::string dup = catalog_text({{7, "Foo Bar"}, {9, "foo-bar"}, {11, "123"}}, {}, "x");
	EXPECT_NE(dup.find("app 7 foo_bar\n"), std::string::npos) << dup;
	EXPECT_NE(dup.find("app 9 foo_bar_9\n"), std::string::npos) << dup;
	EXPECT_NE(dup.find("app 11 app_11\n"), std::string::npos) << dup;
}
