// SPDX-License-Identifier: GPL-2.0
/* Flow lookup, label updates, the address-only path and re-evaluation. */
#include "tarv_test.h"

namespace {

using namespace tt;

const mac dev_mac = { 2, 0, 0, 0, 0, 7 };
// Three unrelated addresses: A and B are the ends most requests name, and C stands for a third
// party, such as the answering end of a NATed flow.
const ip4 A = { 192, 0, 2, 10 }, B = { 198, 51, 100, 7 }, C = { 203, 0, 113, 5 };

using Lookup = TarvTest;

// Swaps the two bytes unconditionally, which gives network order on a little-endian host. 51000 is
// 0xc738 and becomes 0x38c7; the cast drops the bits the shift pushes above 16.
uint16_t be16(uint16_t v)
{
	return static_cast<uint16_t>((v << 8) | (v >> 8));
}

/* The lookups made, in order, as (source, source port, direction). */
std::vector<sim::event> finds()
{
	// Misses are recorded as well as hits, so the size is the number of attempts made since the
	// events were last cleared.
	return events_of(sim::ev::ct_find);
}

// With no entry to find, the request has to run through its whole search, which exposes each
// lookup and its order.
TEST_F(Lookup, FourLookupsInOrderThenEnoent)
{
	tarv_flow_desc d = flow4(6, A, 51000, B, 443);
	std::memset(d.src_addr + 4, 0xee, 12);	/* not read for IPv4 */
	std::memset(d.dst_addr + 4, 0xdd, 12);

	EXPECT_EQ(ioctl(TARV_IOC_MARK_APP_GRP, d), -ENOENT);
	const std::vector<sim::event> f = finds();
	// An assertion rather than an expectation, because the loop below indexes f[0] to f[3].
	ASSERT_EQ(f.size(), 4u);
	const sim::ct_tuple own = sim::tuple4(6, A.data(), 51000, B.data(), 443);
	const sim::ct_tuple swapped = sim::tuple4(6, B.data(), 443, A.data(), 51000);
	for (size_t i = 0; i < 4; i++) {
		SCOPED_TRACE(i);
		// Expected order: own ends with direction 0, own ends with direction 1, exchanged ends
		// with direction 0, exchanged ends with direction 1.
		sim::ct_tuple want = i < 2 ? own : swapped;
		want.dir = static_cast<uint8_t>(i % 2);
		/* Whole tuple, zero bytes included. */
		EXPECT_EQ(std::memcmp(&f[i].tuple, &want, sizeof(want)), 0);
		// Both sides of the comparison above depend on tuple4 for the expected ports, so this pins
		// the byte order without that helper.
		EXPECT_EQ(f[i].tuple.src_port, i < 2 ? be16(51000) : be16(443));
	}
	// A supported flow that is simply absent is reported by the result alone; the log is for
	// unsupported families and protocols.
	EXPECT_TRUE(sim::log().empty());
}

TEST_F(Lookup, OwnOrientationIsTheFirstLookup)
{
	const int id = sim::ct_add(sim::tuple4(17, A.data(), 5353, B.data(), 53), std::nullopt, label(),
				   device(1, 1, dev_mac));
	// 300 does not fit the one-byte label field: 300 - 256 = 44 is what must be stored.
	tarv_flow_desc d = with_value(flow4(17, A, 5353, B, 53), 300);
	std::memset(d.src_addr + 4, 0xff, 12);

	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, d), 0);
	EXPECT_EQ(sim::ct(id).label.os, 44);
	// A hit ends the search, so the remaining three lookups are not made.
	EXPECT_EQ(finds().size(), 1u);
	// The count is back at the entry's own reference, so the one taken by the lookup was released.
	EXPECT_EQ(sim::ct(id).use, 1);
}

TEST_F(Lookup, ExchangedEndsAreFoundByTheThirdLookup)
{
	/* A NATed flow: A:p -> B:q, answered by C:r.  Named as A:p <-> C:r it is only
	 * found with the ends exchanged, as the reply tuple. */
	const sim::ct_tuple orig = sim::tuple4(6, A.data(), 40000, B.data(), 80);
	// The reply runs from C:8080 to A:40000, not from B, so exchanging the ends of the original
	// tuple would not produce it.
	const sim::ct_tuple reply = sim::tuple4(6, C.data(), 8080, A.data(), 40000);
	const int id = sim::ct_add(orig, reply, label(), device(1, 1, dev_mac));

	// The request names A:40000 to C:8080. Both lookups in that orientation miss; the third asks
	// for C:8080 to A:40000, which is the reply tuple.
	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, with_value(flow4(6, A, 40000, C, 8080), 9)), 0);
	EXPECT_EQ(sim::ct(id).label.os, 9);
	const std::vector<sim::event> f = finds();
	ASSERT_EQ(f.size(), 3u);
	EXPECT_FALSE(f[0].hit);
	EXPECT_FALSE(f[1].hit);
	EXPECT_TRUE(f[2].hit);
	// The hit comes from the exchanged ends with direction 0, even though the tuple matched is the
	// entry's reply.
	EXPECT_EQ(f[2].tuple.dir, 0);

	/* Named the way it was answered, it is the first lookup. */
	sim::clear_events();
	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, with_value(flow4(6, C, 8080, A, 40000), 10)), 0);
	EXPECT_EQ(sim::ct(id).label.os, 10);
	// The events were cleared after the first request; otherwise its three lookups would make this
	// four.
	EXPECT_EQ(finds().size(), 1u);
	EXPECT_EQ(sim::ct(id).use, 1);
}

// The two ends share their first fifteen bytes, so a comparison that stops short of the last byte
// cannot tell them apart.
TEST_F(Lookup, Ipv6UsesAllSixteenBytes)
{
	ip6 a{}, b{};
	a[0] = 0x20;
	a[1] = 0x01;
	a[15] = 1;
	b[0] = 0x20;
	b[1] = 0x01;
	b[15] = 2;
	const int id = sim::ct_add(sim::tuple6(6, a.data(), 1, b.data(), 0), std::nullopt, label(),
				   device(1, 1, dev_mac));

	ip6 near = b;
	// Only the last byte differs from b, so finding the entry here would mean the address was cut
	// short.
	near[15] = 3;
	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, with_value(flow6(6, a, 1, near, 0), 1)), -ENOENT);
	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, with_value(flow6(6, a, 1, b, 0), 2)), 0);	/* port 0 is a port */
	EXPECT_EQ(sim::ct(id).label.os, 2);
	/* The same bytes as IPv4 are another flow. */
	tarv_flow_desc v4 = with_value(flow6(6, a, 1, b, 0), 3);
	// Read as IPv4, both addresses shrink to the same four bytes, 20 01 00 00, and the family
	// differs from the entry's.
	v4.family = 2;
	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, v4), -ENOENT);
	// Still the 2 from the successful request: neither the near address nor the IPv4 reading
	// reached this label.
	EXPECT_EQ(sim::ct(id).label.os, 2);
}

struct unsupported_case {
	const char *name;
	uint8_t family, proto;
	// Compared with the whole record text, so it includes the trailing newline.
	const char *message;
};

class Unsupported : public TarvTest, public ::testing::WithParamInterface<unsupported_case> {};

// Each request logs the same message two times. The rate limit test below relies on this: six
// requests make twelve calls.
TEST_P(Unsupported, LogsTwicePerRequestAndLooksNothingUp)
{
	const unsupported_case &c = GetParam();
	tarv_flow_desc d = flow4(c.proto, A, 1, B, 2);
	d.family = c.family;
	// A TCP entry with the same addresses and ports exists, so a request that wrongly fell back to
	// a supported family or protocol would have something to hit.
	sim::ct_add(tuple_of(flow4(6, A, 1, B, 2)), std::nullopt, label(), device(1, 1, dev_mac));

	EXPECT_EQ(ioctl(TARV_IOC_MARK_APP_GRP, d), -ENOENT);
	EXPECT_TRUE(finds().empty());
	const std::vector<sim::log_record> log = sim::log();
	ASSERT_EQ(log.size(), 2u);
	for (const sim::log_record &r : log) {
		EXPECT_EQ(r.level, 3);
		EXPECT_EQ(r.text, c.message);
	}
}

// Where both numbers are unsupported, as with family 255 and protocol 132, only the family is
// reported: it is checked first. Protocol 0 with family 10 shows the protocol check applies to
// IPv6 as well.
INSTANTIATE_TEST_SUITE_P(
	Descriptors, Unsupported,
	::testing::Values(unsupported_case{ "family_7", 7, 6, "unsupported l3proto 7\n" },
			  unsupported_case{ "family_255_proto_132", 255, 132, "unsupported l3proto 255\n" },
			  unsupported_case{ "family_0", 0, 17, "unsupported l3proto 0\n" },
			  unsupported_case{ "proto_132", 2, 132, "unsupported l4proto 132\n" },
			  unsupported_case{ "proto_0_ipv6", 10, 0, "unsupported l4proto 0\n" },
			  unsupported_case{ "proto_255", 2, 255, "unsupported l4proto 255\n" }),
	[](const auto &info) { return std::string(info.param.name); });

using RateLimit = TarvTest;

// Ten messages are let through per interval, counted separately for the family and the protocol
// message. The counts follow from two messages per request.
TEST_F(RateLimit, EachMessageHasItsOwnStateAndReportsSuppression)
{
	tarv_flow_desc l3 = flow4(6, A, 1, B, 2);
	l3.family = 7;
	const tarv_flow_desc l4 = flow4(132, A, 1, B, 2);

	for (int i = 0; i < 6; i++)	/* twelve calls: ten printed, two suppressed */
		EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, l3), -ENOENT);
	EXPECT_EQ(sim::log().size(), 10u);
	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, l4), -ENOENT);	/* its own state */
	// Ten family messages plus both protocol messages: exhausting one limit leaves the other
	// untouched.
	EXPECT_EQ(sim::log().size(), 12u);
	EXPECT_EQ(sim::log().back().text, "unsupported l4proto 132\n");

	sim::advance_ms(5000);	/* the interval has not ended yet */
	// Its two messages are dropped as well, which raises the suppressed count from 2 to 4.
	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, l3), -ENOENT);
	EXPECT_EQ(sim::log().size(), 12u);
	// Now 5008 ms have passed, so the next message opens a new interval and first reports what the
	// old one dropped.
	sim::advance_ms(8);
	sim::clear_log();
	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, l3), -ENOENT);
	const std::vector<sim::log_record> log = sim::log();
	// One suppression notice, at its own level, followed by the request's two messages.
	ASSERT_EQ(log.size(), 3u);
	EXPECT_EQ(log[0].level, 4);
	EXPECT_EQ(log[0].text, "tarv_get_ct: 4 callbacks suppressed\n");
	EXPECT_EQ(log[1].text, "unsupported l3proto 7\n");
	EXPECT_EQ(log[2].text, "unsupported l3proto 7\n");
}

/* A found entry without a label. */
TEST_F(RateLimit, MissingLabelReleasesTheReferenceBeforeTheMessage)
{
	// The second nullopt leaves the entry without a label, so the lookup succeeds and the failure
	// comes after a reference is held.
	const int id = sim::ct_add(sim::tuple4(6, A.data(), 1, B.data(), 2), std::nullopt, std::nullopt,
				   device(1, 1, dev_mac));
	const tarv_flow_desc d = with_value(flow4(6, A, 1, B, 2), 1, 2);

	// This failure logs once per request, so eleven requests print ten messages and suppress one.
	for (int i = 0; i < 11; i++)
		EXPECT_EQ(ioctl(TARV_IOC_MARK_APP_GRP, d), -EFAULT);
	EXPECT_EQ(sim::ct(id).use, 1);
	// One release per request, including the eleventh, whose message was suppressed: the release
	// does not depend on the logging.
	EXPECT_EQ(count_events(sim::ev::ct_put), 11u);
	EXPECT_EQ(count_events(sim::ev::kova_update), 0u);
	// The request gives up before the device record is looked up, so nothing is evaluated or
	// propagated.
	EXPECT_EQ(count_events(sim::ev::ct_vrel), 0u);
	const std::vector<sim::log_record> log = sim::log();
	ASSERT_EQ(log.size(), 10u);
	EXPECT_EQ(log[0].level, 3);
	EXPECT_EQ(log[0].text, "unable to find kova label\n");

	std::vector<sim::ev> order;
	sim::clear_events();
	sim::advance_ms(6000);
	// Another command, yet it reports the message suppressed during the earlier ones: the limit
	// belongs to the message, not to the command.
	EXPECT_EQ(ioctl(TARV_IOC_MARK_DONE, d), -EFAULT);
	for (const sim::event &e : sim::events())
		if (e.kind == sim::ev::ct_put || e.kind == sim::ev::printk)
			order.push_back(e.kind);
	// The first printk is the suppression notice, the second the message itself; the reference is
	// gone before either.
	EXPECT_THAT(order, ::testing::ElementsAre(sim::ev::ct_put, sim::ev::printk, sim::ev::printk));
	// Only the events were cleared, not the log, so the ten earlier records still occupy indexes 0
	// to 9.
	EXPECT_EQ(sim::log()[10].text, "tarv_marking_flow_single: 1 callbacks suppressed\n");
	EXPECT_EQ(sim::log()[11].text, "unable to find kova label\n");
}

/* ------------------------------------------------------------------------ */
/* Label updates on the single-flow path                                     */

class Update : public TarvTest {
protected:
	int flow = -1;
	tarv_flow_desc desc = flow4(6, A, 51000, B, 443);
	kova_label before{};

	void SetUp() override
	{
		// The override replaces the base version, so it has to be called here, before the entry is
		// added.
		TarvTest::SetUp();
		/* Every byte distinct, so a stray write shows. */
		uint8_t bytes[16];
		for (int i = 0; i < 16; i++)
			bytes[i] = static_cast<uint8_t>(0x30 + i);
		// Byte 9 holds the flags. The tests expect 0xf0 combined with the flags they set, so an
		// update that overwrites the byte instead of adding to it is caught.
		bytes[9] = 0xf0;	/* platform bits only */
		std::memcpy(&before, bytes, 16);
		flow = sim::ct_add(tuple_of(desc), std::nullopt, before, device(1, 1, dev_mac));
	}

	// Looks the entry up on each call, so it shows the label as it is now, while before keeps the
	// starting copy.
	const uint8_t *label_bytes() { return reinterpret_cast<const uint8_t *>(&sim::ct(flow).label); }

	/* Label bytes that differ from the starting label. */
	std::vector<int> changed_bytes()
	{
		// A byte rewritten with its old value goes unnoticed, so test values must differ from the
		// start. Application 1000 and group 7 give the bytes e8, 03, 07 and zeros, none of which
		// occur in 0x30 to 0x3f.
		std::vector<int> out;
		const auto *old = reinterpret_cast<const uint8_t *>(&before);
		for (int i = 0; i < 16; i++)
			if (label_bytes()[i] != old[i])
				out.push_back(i);
		return out;
	}

	// Keeps the steps whose order matters once the entry is found. The lookups themselves and log
	// output are left out.
	std::vector<sim::ev> flow_events()
	{
		std::vector<sim::ev> out;
		for (const sim::event &e : sim::events())
			if (e.kind == sim::ev::ct_vrel || e.kind == sim::ev::kova_update ||
			    e.kind == sim::ev::ct_changed || e.kind == sim::ev::ct_put ||
			    e.kind == sim::ev::lock_read || e.kind == sim::ev::unlock_read ||
			    e.kind == sim::ev::ct_label)
				out.push_back(e.kind);
		return out;
	}
};

using sim::ev;

TEST_F(Update, OsStoresTheLowByteOnly)
{
	// The second value is filled with ones to show that this command ignores it.
	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, with_value(desc, 300, 0xffffffff)), 0);
	EXPECT_EQ(label_bytes()[8], 44);
	EXPECT_THAT(changed_bytes(), ::testing::ElementsAre(8));
	// The OS is stored without evaluating the flow, propagating the label or setting ct_changed.
	EXPECT_THAT(flow_events(), ::testing::ElementsAre(ev::ct_label, ev::ct_put));
}

TEST_F(Update, AttrsWriteExactlyBytesTenToFifteen)
{
	tarv_flow_desc d = desc;
	// Eight bytes are given but the label has room for six: 0x11 to 0x66 are stored, lowest first,
	// and 0x77 and 0x88 are dropped.
	d.value.attrs = 0x8877665544332211ull;
	EXPECT_EQ(ioctl(TARV_IOC_MARK_ATTRS, d), 0);
	const uint8_t want[6] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66 };
	EXPECT_EQ(std::memcmp(label_bytes() + 10, want, 6), 0);
	EXPECT_THAT(changed_bytes(), ::testing::ElementsAre(10, 11, 12, 13, 14, 15));
	EXPECT_THAT(flow_events(), ::testing::ElementsAre(ev::ct_label, ev::ct_put));
}

TEST_F(Update, AppGroupWritesThenEvaluatesThenPropagates)
{
	// The set denies application 1000 on the flow's device, so the flow becomes blocked only once
	// the new id is in its label.
	make_set(1, TARV_SET_DENY, { 1000 }, {}, {}, { dev_mac });
	sim::clear_events();
	EXPECT_EQ(ioctl(TARV_IOC_MARK_APP_GRP, with_value(desc, 1000, 7)), 0);

	EXPECT_EQ(sim::ct(flow).label.app, 1000u);
	EXPECT_EQ(sim::ct(flow).label.group, 7u);
	// Bytes 0 to 7 are the application and group ids, and byte 9 changes because of the verdict.
	// The OS byte and the attributes stay.
	EXPECT_THAT(changed_bytes(), ::testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 9));
	EXPECT_EQ(label_bytes()[9], 0xf0 | KOVA_F_BLOCKED);
	// The lock pair is the evaluation reading the sets; ct_changed follows because the verdict
	// changed. The reference is released last, after the final use of the entry.
	EXPECT_THAT(flow_events(), ::testing::ElementsAre(ev::ct_label, ev::ct_vrel, ev::lock_read, ev::unlock_read,
							  ev::ct_changed, ev::kova_update, ev::ct_put));
	/*
	 * The device record comes with the label, before the ids are written;
	 * the evaluation after them saw the new ids (only application 1000
	 * blocks, and the flow had another), and propagation saw the verdict.
	 */
	EXPECT_NE(before.app, 1000u);
	// An event carries the label as it was at that moment, so this checks what was propagated, not
	// the final state.
	EXPECT_TRUE(events_of(ev::kova_update).at(0).label.flags & KOVA_F_BLOCKED);
}

TEST_F(Update, DoneEvaluatesWithTheOldDoneThenSetsItThenPropagates)
{
	// This command writes no ids, so the set has to list the application the flow already has.
	make_set(1, TARV_SET_DENY, { before.app }, {}, {}, { dev_mac });
	sim::clear_events();
	EXPECT_EQ(ioctl(TARV_IOC_MARK_DONE, with_value(desc, 1, 2)), 0);

	EXPECT_EQ(label_bytes()[9], 0xf0 | KOVA_F_DONE | KOVA_F_BLOCKED);
	// The values 1 and 2 in the request are not stored.
	EXPECT_THAT(changed_bytes(), ::testing::ElementsAre(9));
	EXPECT_THAT(flow_events(), ::testing::ElementsAre(ev::ct_label, ev::ct_vrel, ev::lock_read, ev::unlock_read,
							  ev::ct_changed, ev::kova_update, ev::ct_put));
	// The device record is fetched ahead of the evaluation, and at that point the flag is still
	// clear; by propagation it is set.
	EXPECT_FALSE(events_of(ev::ct_vrel).at(0).label.flags & KOVA_F_DONE);
	EXPECT_TRUE(events_of(ev::kova_update).at(0).label.flags & KOVA_F_DONE);
}

TEST_F(Update, ControlPropagatesBeforeStoringCtChanged)
{
	EXPECT_EQ(ioctl(TARV_IOC_MARK_CONTROL, desc), 0);
	EXPECT_EQ(label_bytes()[9], 0xf0 | KOVA_F_CONTROL);
	EXPECT_THAT(changed_bytes(), ::testing::ElementsAre(9));
	EXPECT_EQ(sim::ct(flow).ct_changed, 1);
	// No device lookup and no read lock: this command does not evaluate. The order of the last
	// steps also differs from a changed verdict, where ct_changed comes before the propagation.
	EXPECT_THAT(flow_events(), ::testing::ElementsAre(ev::ct_label, ev::kova_update, ev::ct_changed, ev::ct_put));
	const sim::event upd = events_of(ev::kova_update).at(0);
	EXPECT_TRUE(upd.label.flags & KOVA_F_CONTROL);
	// The snapshot taken during propagation still has the old value, although the entry ends up
	// with 1.
	EXPECT_EQ(upd.ct_changed, 0);
}

TEST_F(Update, FlagsOnceSetStaySet)
{
	EXPECT_EQ(ioctl(TARV_IOC_MARK_DONE, desc), 0);
	EXPECT_EQ(ioctl(TARV_IOC_MARK_CONTROL, desc), 0);
	EXPECT_EQ(ioctl(TARV_IOC_MARK_APP_GRP, with_value(desc, 5, 6)), 0);
	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, with_value(desc, 1)), 0);
	// Repeating a command whose flag is already set succeeds and leaves the byte as it was.
	EXPECT_EQ(ioctl(TARV_IOC_MARK_DONE, desc), 0);
	EXPECT_EQ(label_bytes()[9], 0xf0 | KOVA_F_DONE | KOVA_F_CONTROL);
	EXPECT_EQ(sim::ct(flow).use, 1);
	// One release for each of the five requests, matching the use count of 1 above.
	EXPECT_EQ(count_events(ev::ct_put), 5u);
}

TEST_F(Update, VersionAndValueDoNotChangeTheLookup)
{
	tarv_flow_desc d = with_value(desc, 0xffffffff, 0xffffffff);
	// The reserved byte and the values take no part in the tuple: the first lookup still hits.
	d.reserved = 0xff;
	EXPECT_EQ(ioctl(TARV_IOC_MARK_CONTROL, d), 0);
	EXPECT_EQ(finds().size(), 1u);
}

/* ------------------------------------------------------------------------ */
/* The address-only path                                                     */

class AddressOnly : public TarvTest, public ::testing::WithParamInterface<uint8_t> {
protected:
	struct entry_case {
		const char *name;
		int id;
		// Whether the request should reach this entry; the test derives the expected OS value from
		// it.
		bool updated;
	};
	std::vector<entry_case> entries;

	// Without a reply tuple, the choice is left to ct_add. With labelled false, the entry gets no
	// label at all, which is not the same as an empty one.
	void add(const char *name, const sim::ct_tuple &orig, bool updated, std::optional<sim::ct_tuple> reply = std::nullopt,
		 bool labelled = true)
	{
		std::optional<kova_label> l;
		if (labelled)
			l = label();
		entries.push_back({ name, sim::ct_add(orig, reply, l, device(1, 1, dev_mac)), updated });
	}
};

// The parameter is the protocol of the request, and it does not narrow the match: each run expects
// the same entries to change, whatever their own protocol, except TCP and UDP.
TEST_P(AddressOnly, UpdatesEveryLabelledEntryBetweenTheTwoAddresses)
{
	const uint8_t proto = GetParam();
	add("icmp_ab", sim::tuple4(1, A.data(), 0x1234, B.data(), 0), true);
	add("gre_ba", sim::tuple4(47, B.data(), 0, A.data(), 0), true);
	add("icmpv6_proto_in_ipv4", sim::tuple4(58, A.data(), 9, B.data(), 9), true);
	add("none_proto", sim::tuple4(59, B.data(), 1, A.data(), 2), true);
	// The original tuple joins C to itself and cannot match, so these two entries qualify through
	// their reply tuple alone, in either order of the ends.
	add("reply_pair_ab", sim::tuple4(1, C.data(), 0, C.data(), 0), true, sim::tuple4(1, A.data(), 0, B.data(), 0));
	add("reply_pair_ba", sim::tuple4(47, C.data(), 0, C.data(), 0), true, sim::tuple4(47, B.data(), 0, A.data(), 0));
	// Right addresses, but flows with ports are left to the single-flow path.
	add("tcp_ab", sim::tuple4(6, A.data(), 1, B.data(), 2), false);
	add("udp_ab", sim::tuple4(17, A.data(), 1, B.data(), 2), false);
	add("icmp_ac", sim::tuple4(1, A.data(), 0, C.data(), 0), false);
	// Both ends are one of the two addresses, yet B is missing: the pair has to match as a pair.
	add("icmp_aa", sim::tuple4(1, A.data(), 0, A.data(), 0), false);
	// A is in the original tuple and B in the reply. Both addresses occur in the entry, but no
	// single tuple holds the two.
	add("mixed_pairs", sim::tuple4(1, A.data(), 0, C.data(), 0), false, sim::tuple4(1, C.data(), 0, B.data(), 0));
	// It passes the address test and fails only at the label, so it accounts for the seventh label
	// lookup beside the six updated entries.
	add("unlabelled", sim::tuple4(1, A.data(), 0, B.data(), 0), false, std::nullopt, false);
	ip6 a6{}, b6{};
	// The first four bytes equal the IPv4 addresses, so only the family keeps this entry from
	// matching.
	std::memcpy(a6.data(), A.data(), 4);
	std::memcpy(b6.data(), B.data(), 4);
	add("ipv6_same_bytes", sim::tuple6(58, a6.data(), 0, b6.data(), 0), false);

	// Ports 7 and 8 belong to none of the entries, which shows that ports are ignored here.
	tarv_flow_desc d = with_value(flow4(proto, A, 7, B, 8), 77);
	std::memset(d.src_addr + 4, 0xaa, 12);	/* not read for IPv4 */
	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, d), 0);
	for (const entry_case &e : entries) {
		EXPECT_EQ(sim::ct(e.id).label.os, e.updated ? 77 : 0) << e.name;
		EXPECT_EQ(sim::ct(e.id).use, 1) << e.name;
	}
	EXPECT_TRUE(finds().empty());
	// The entries are reached by walking them, not by a lookup that takes a reference, so there is
	// none to release.
	EXPECT_EQ(count_events(sim::ev::ct_put), 0u);
	EXPECT_TRUE(sim::log().empty());
	/* Label lookups only for entries past the family, protocol and address tests. */
	EXPECT_EQ(count_events(sim::ev::ct_label), 7u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, AddressOnly, ::testing::Values(1, 47, 58, 59));

using AddressOnlyMisc = TarvTest;

TEST_F(AddressOnlyMisc, Ipv6ComparesAllSixteenBytesOfBothAddresses)
{
	ip6 a{}, b{};
	for (int i = 0; i < 16; i++) {
		a[i] = static_cast<uint8_t>(0x20 + i);
		b[i] = static_cast<uint8_t>(0x60 + i);
	}
	ip6 b_last = b;
	// 0x6f becomes 0x6e: a difference in the very last byte.
	b_last[15] ^= 1;
	ip6 a_first = a;
	// Index 4 is the first byte past the length of an IPv4 address, so a comparison of four bytes
	// would accept this entry.
	a_first[4] ^= 0x80;
	const int exact = sim::ct_add(sim::tuple6(58, a.data(), 0, b.data(), 0), std::nullopt, label(), device(1, 1, dev_mac));
	const int reversed = sim::ct_add(sim::tuple6(58, b.data(), 0, a.data(), 0), std::nullopt, label(), device(1, 1, dev_mac));
	const int last = sim::ct_add(sim::tuple6(58, a.data(), 0, b_last.data(), 0), std::nullopt, label(), device(1, 1, dev_mac));
	const int fifth = sim::ct_add(sim::tuple6(58, a_first.data(), 0, b.data(), 0), std::nullopt, label(), device(1, 1, dev_mac));

	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, with_value(flow6(58, a, 0, b, 0), 5)), 0);
	EXPECT_EQ(sim::ct(exact).label.os, 5);
	EXPECT_EQ(sim::ct(reversed).label.os, 5);
	EXPECT_EQ(sim::ct(last).label.os, 0);
	EXPECT_EQ(sim::ct(fifth).label.os, 0);
}

TEST_F(AddressOnlyMisc, UnknownFamilyMatchesNothingAndLogsNothing)
{
	sim::ct_tuple t = sim::tuple4(1, A.data(), 0, B.data(), 0);
	// The entry carries the same unknown family as the request, so equal family numbers alone must
	// not make a match.
	t.l3num = 7;
	const int odd = sim::ct_add(t, std::nullopt, label(), device(1, 1, dev_mac));
	const int v4 = sim::ct_add(sim::tuple4(1, A.data(), 0, B.data(), 0), std::nullopt, label(), device(1, 1, dev_mac));
	tarv_flow_desc d = with_value(flow4(1, A, 0, B, 0), 5);
	d.family = 7;

	// Protocol 1 takes the address-only path, where no match is a success; the same family with
	// TCP gives -ENOENT and two messages.
	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, d), 0);
	EXPECT_EQ(sim::ct(odd).label.os, 0);
	EXPECT_EQ(sim::ct(v4).label.os, 0);
	EXPECT_TRUE(sim::log().empty());
	EXPECT_TRUE(finds().empty());
	EXPECT_EQ(count_events(sim::ev::ct_label), 0u);
}

TEST_F(AddressOnlyMisc, EveryCommandAppliesToEachMatchAndReturnsZeroWithoutOne)
{
	make_set(1, TARV_SET_DENY, { 1000 }, {}, {}, { dev_mac });
	const int m1 = sim::ct_add(sim::tuple4(1, A.data(), 0, B.data(), 0), std::nullopt, label(), device(1, 1, dev_mac));
	const int m2 = sim::ct_add(sim::tuple4(47, B.data(), 0, A.data(), 0), std::nullopt, label(), device(1, 1, dev_mac));
	const int other = sim::ct_add(sim::tuple4(1, A.data(), 0, C.data(), 0), std::nullopt, label(), device(1, 1, dev_mac));
	const tarv_flow_desc d = flow4(47, A, 0, B, 0);
	sim::clear_events();

	EXPECT_EQ(ioctl(TARV_IOC_MARK_APP_GRP, with_value(d, 1000, 7)), 0);
	// One propagation for each of the two matches.
	EXPECT_EQ(count_events(sim::ev::kova_update), 2u);
	EXPECT_EQ(ioctl(TARV_IOC_MARK_DONE, d), 0);
	EXPECT_EQ(ioctl(TARV_IOC_MARK_CONTROL, d), 0);
	for (int id : { m1, m2 }) {
		EXPECT_EQ(sim::ct(id).label.app, 1000u);
		// The exact value: the verdict set by the first command survives the evaluation done by
		// the second, as the application is still 1000.
		EXPECT_EQ(sim::ct(id).label.flags, KOVA_F_BLOCKED | KOVA_F_DONE | KOVA_F_CONTROL);
		EXPECT_EQ(sim::ct(id).ct_changed, 1);
	}
	EXPECT_EQ(sim::ct(other).label.flags, 0);
	// Three commands on two entries each; the third entry, between A and C, adds nothing.
	EXPECT_EQ(count_events(sim::ev::kova_update), 6u);

	// No entry joins C and B, and that is neither an error nor logged.
	EXPECT_EQ(ioctl(TARV_IOC_MARK_APP_GRP, with_value(flow4(1, C, 0, B, 0), 1, 1)), 0);
	EXPECT_TRUE(sim::log().empty());
}

/* ------------------------------------------------------------------------ */
/* Re-evaluation                                                             */

using Reevaluation = TarvTest;

TEST_F(Reevaluation, FollowsChangedSetsForLabelledIpEntriesOnly)
{
	EXPECT_EQ(ioctl(TARV_IOC_UPDATE_FLOWS, flow4(0, {}, 0, {}, 0)), 0);	/* no entries */

	ip6 a6{}, b6{};
	a6[0] = 0xfe;
	b6[0] = 0xfd;
	const int v4 = sim::ct_add(sim::tuple4(6, A.data(), 1, B.data(), 2), std::nullopt, label(1000, 7), device(1, 1, dev_mac));
	const int v6 = sim::ct_add(sim::tuple6(58, a6.data(), 0, b6.data(), 0), std::nullopt, label(1000, 7), device(1, 1, dev_mac));
	sim::ct_tuple t = sim::tuple4(6, A.data(), 3, B.data(), 4);
	t.l3num = 3;
	const int odd = sim::ct_add(t, std::nullopt, label(1000, 7), device(1, 1, dev_mac));
	// Comparing the full 16 bits would pass this entry over; the high byte 0x0a must be ignored.
	t.l3num = 0x0a02;	/* the family is the low byte: this is IPv4 */
	const int wide = sim::ct_add(t, std::nullopt, label(1000, 7), device(1, 1, dev_mac));
	const int bare = sim::ct_add(sim::tuple4(17, A.data(), 5, B.data(), 6), std::nullopt, std::nullopt, device(1, 1, dev_mac));
	// Made after the entries, so their flags are still clear until the flows are re-evaluated.
	make_set(1, TARV_SET_DENY, { 1000 }, {}, {}, { dev_mac });
	sim::clear_events();

	// Names just one of the flows, yet the others are re-evaluated too: the command does not use
	// the descriptor to choose entries.
	const tarv_flow_desc any = flow4(6, A, 1, B, 2);
	EXPECT_EQ(ioctl(TARV_IOC_UPDATE_FLOWS, any), 0);
	EXPECT_EQ(sim::ct(v4).label.flags, KOVA_F_BLOCKED);
	EXPECT_EQ(sim::ct(v6).label.flags, KOVA_F_BLOCKED);
	EXPECT_EQ(sim::ct(wide).label.flags, KOVA_F_BLOCKED);
	EXPECT_EQ(sim::ct(odd).label.flags, 0);
	EXPECT_EQ(sim::ct(odd).ct_changed, 0);
	// Unlike the marking commands, re-evaluation changes the verdict without propagating the
	// label.
	EXPECT_EQ(count_events(sim::ev::kova_update), 0u);
	EXPECT_EQ(count_events(sim::ev::ct_vrel), 3u);	/* the unlabelled and the odd entry are passed over */
	// The read lock is taken for each evaluated entry, not once around the whole walk.
	EXPECT_EQ(count_events(sim::ev::lock_read), 3u);
	EXPECT_TRUE(finds().empty());
	(void)bare;

	ASSERT_EQ(del(1), 0);
	EXPECT_EQ(ioctl(TARV_IOC_UPDATE_FLOWS, any), 0);
	// Evaluation also clears the flag: with the set gone, nothing blocks the flow.
	EXPECT_EQ(sim::ct(v4).label.flags, 0);
	EXPECT_EQ(sim::ct(v4).ct_changed, 1);
	EXPECT_TRUE(sim::log().empty());
}

/* Only an entry with both records is evaluated; the device record is looked up after the label. */
TEST_F(Reevaluation, LabelledEntryWithoutDeviceRecordIsLeftAlone)
{
	// Starts out blocked with no set to justify it, so an evaluation would show by clearing the
	// flag.
	const int no_dev = sim::ct_add(sim::tuple4(6, A.data(), 1, B.data(), 2), std::nullopt,
				       label(1000, 7, KOVA_F_BLOCKED), std::nullopt);
	const int both = sim::ct_add(sim::tuple4(6, A.data(), 3, B.data(), 4), std::nullopt,
				     label(1000, 7, KOVA_F_BLOCKED), device(1, 1, dev_mac));
	sim::clear_events();

	EXPECT_EQ(ioctl(TARV_IOC_UPDATE_FLOWS, flow4(6, A, 1, B, 2)), 0);
	EXPECT_EQ(sim::ct(no_dev).label.flags, KOVA_F_BLOCKED);
	EXPECT_EQ(sim::ct(both).label.flags, 0);	/* no set blocks it any more */
	// Lock events are not tied to an entry and are recorded with -1. The single one, at the end,
	// belongs to the entry that has both records.
	std::vector<std::pair<sim::ev, int>> order;
	for (const sim::event &e : sim::events())
		if (e.kind == sim::ev::ct_label || e.kind == sim::ev::ct_vrel || e.kind == sim::ev::lock_read)
			order.emplace_back(e.kind, e.kind == sim::ev::lock_read ? -1 : e.ct);
	EXPECT_THAT(order, ::testing::ElementsAre(std::make_pair(sim::ev::ct_label, no_dev),
						  std::make_pair(sim::ev::ct_vrel, no_dev),
						  std::make_pair(sim::ev::ct_label, both),
						  std::make_pair(sim::ev::ct_vrel, both),
						  std::make_pair(sim::ev::lock_read, -1)));
}

TEST_F(Reevaluation, DestroyedEntriesAreNotVisited)
{
	const int gone = sim::ct_add(sim::tuple4(6, A.data(), 1, B.data(), 2), std::nullopt, label(1000, 7), device(1, 1, dev_mac));
	make_set(1, TARV_SET_DENY, { 1000 }, {}, {}, { dev_mac });
	// Destroyed after the set exists, so a visit would have led to an evaluation.
	sim::ct_destroy(gone);
	EXPECT_EQ(ioctl(TARV_IOC_UPDATE_FLOWS, flow4(6, A, 1, B, 2)), 0);
	EXPECT_EQ(count_events(sim::ev::ct_vrel), 0u);
	// The entry is gone for direct lookups as well as for the walk.
	EXPECT_EQ(ioctl(TARV_IOC_MARK_OS, flow4(6, A, 1, B, 2)), -ENOENT);
}

} // namespace
