// SPDX-License-Identifier: GPL-2.0
// libtarv against the module's core on the simulated platform.
#include <gtest/gtest.h>

#include <cstring>

#include "sim_transport.hpp"

namespace {

using simkit::kernel;

// Calls tarv::client directly and checks its error codes, the sets it reads back and the labels of
// simulated flows. The client's requests go through the simulated transport to the module's core,
// so both sides of the protocol are exercised together. FlowSim adds connection entries, because a
// mark reaches only a flow that is already in the table. The last test uses no fixture, since it
// has to send a request while the module is still starting.
class ClientSim : public ::testing::Test {
protected:
	kernel k;
	tarv::client c{k.transport()};
};

TEST_F(ClientSim, SetCommandsAndListingAgree)
{
	// The two kinds of result read in opposite ways: an error code is false on success, while the
	// batch result of add and remove is true.
	ASSERT_FALSE(c.set_create_raw(4294967295u, {true, false}));
	ASSERT_FALSE(c.set_create_raw(0, {}));
	std::vector<uint32_t> apps;
	for (uint32_t i = 0; i < 23; i++)
		apps.push_back(i * 1000);
	apps.push_back(4294967295u);
	std::vector<tarv::mac_address> macs;
	for (uint8_t i = 0; i < 12; i++)
		macs.push_back({0x0a, 0, 0, 0, 0, i});
	ASSERT_TRUE(c.add(4294967295u, tarv::table::apps, apps));
	ASSERT_TRUE(c.add_macs(4294967295u, macs));
	ASSERT_TRUE(c.add(0, tarv::table::ifaces, {3, 3}));
	// Takes out the first value and the last multiple of 1000, leaving the largest 32-bit value
	// after the gap.
	ASSERT_TRUE(c.remove(4294967295u, tarv::table::apps, {0, 22000}));
	ASSERT_TRUE(c.remove_macs(4294967295u, {macs[11]}));
	// Creating set 0 again updates its mode and keeps its interfaces, so the listing still has two
	// sets.
	ASSERT_FALSE(c.set_create_raw(0, {false, true}));

	tarv::policy p;
	ASSERT_FALSE(c.sets(p));
	ASSERT_EQ(p.size(), 2u);
	// Sets come back in order of creation, not of id.
	EXPECT_EQ(p[0].id, 4294967295u);
	// Skips 0 at the front and drops 22000 and 4294967295 at the back; the latter is then put
	// back, as it was not removed.
	std::vector<uint32_t> kept(apps.begin() + 1, apps.end() - 2);
	kept.push_back(4294967295u);
	EXPECT_EQ(p[0].apps, kept);
	EXPECT_EQ(p[0].macs, std::vector<tarv::mac_address>(macs.begin(), macs.end() - 1));
	EXPECT_EQ(p[1].ifaces, (std::vector<uint32_t>{3, 3}));
	EXPECT_TRUE(p[1].mode.inactive);
	// Formatting the parsed sets must give the module's own text character for character.
	EXPECT_EQ(tarv::format_listing(p), k.listing());
}

TEST_F(ClientSim, RefusalsInTheProtocolsTerms)
{
	EXPECT_EQ(c.set_delete(7), tarv::errc::no_such_set);
	const tarv::batch_result r = c.add(7, tarv::table::groups, {1, 2, 3});
	EXPECT_EQ(r.error, tarv::errc::no_such_set);
	EXPECT_EQ(r.applied, 0u);
	EXPECT_EQ(c.remove_macs(7, {{}}).error, tarv::errc::no_such_set);
	ASSERT_FALSE(c.set_create_raw(7, {}));
	const uint32_t v = 1;
	// items_request takes the table as a plain number, so it can send type 16, which tarv::table
	// does not name. With a count of 0 the same type is accepted.
	EXPECT_EQ(c.items_request(TARV_IOC_SET_FILL, 7, 16, &v, 1), tarv::errc::invalid_table_type);
	EXPECT_FALSE(c.items_request(TARV_IOC_SET_FILL, 7, 16, &v, 0));
}

// Stops after `fail_at` allocations of elements: the module keeps what it
// added before, and the library says how much of the list went in.
TEST_F(ClientSim, OutOfMemoryPartWayThroughAList)
{
	ASSERT_FALSE(c.set_create_raw(1, {}));
	std::vector<uint32_t> ids(35);
	for (uint32_t i = 0; i < ids.size(); i++)
		ids[i] = i;
	// The 23rd element allocation fails, so the 22 values 0 to 21 are stored.
	sim::fail_alloc(23, sim::counter::cache);
	const tarv::batch_result r = c.add(1, tarv::table::apps, ids);
	EXPECT_EQ(r.error, tarv::errc::out_of_memory);
	// Less than the 22 stored: the request that failed had already added 20 and 21, and a failed
	// request is not counted.
	EXPECT_EQ(r.applied, 20u);
	tarv::policy p;
	ASSERT_FALSE(c.sets(p));
	EXPECT_EQ(p[0].apps.size(), 22u) << "the module keeps the values before the failing one";
}

class FlowSim : public ClientSim {
protected:
	// An entry for the flow, labelled, with a device record.
	int add_entry(const tarv::flow &f, bool label = true)
	{
		const tarv_flow_desc d = tarv::descriptor(f);
		// Family 10 is AF_INET6 on Linux. The entry is built from the flow's own descriptor, so a
		// later mark of that flow matches it.
		const sim::ct_tuple t = d.family == 10
			? sim::tuple6(d.proto, d.src_addr, d.src_port, d.dst_addr, d.dst_port)
			: sim::tuple4(d.proto, d.src_addr, d.src_port, d.dst_addr, d.dst_port);
		vrel_entry dev{1, 4, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
		// Without a label the entry has no device record either; FlowRefusals uses this form.
		return label ? sim::ct_add(t, std::nullopt, kova_label{}, dev) : sim::ct_add(t);
	}

	static tarv::flow parse(const char *p, const char *s, const char *d)
	{
		auto f = tarv::parse_flow(p, s, d);
		EXPECT_TRUE(f);
		return *f;
	}
};

TEST_F(FlowSim, MarksReachTheLabel)
{
	const tarv::flow f = parse("tcp", "[2001:db8::1]:51000", "[2001:db8::7]:443");
	const int id = add_entry(f);
	// The classifier may name the ends either way round.
	const tarv::flow reversed = parse("tcp", "[2001:db8::7]:443", "[2001:db8::1]:51000");
	// The entry was added in the other direction, and the mark still has to find it.
	ASSERT_FALSE(c.mark_app_group(reversed, 1000, 7));
	ASSERT_FALSE(c.mark_attrs(f, 0xfedcba987654ull));
	ASSERT_FALSE(c.mark_os(f, 0x34));
	ASSERT_FALSE(c.mark_done(f));
	ASSERT_FALSE(c.mark_control(f));
	const kova_label &l = sim::ct(id).label;
	EXPECT_EQ(l.app, 1000u);
	EXPECT_EQ(l.group, 7u);
	EXPECT_EQ(l.os, 0x34);
	// The lowest byte comes first: 0xfedcba987654 is stored starting with 0x54 and ending with
	// 0xfe.
	const uint8_t attrs[6] = {0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
	EXPECT_EQ(std::memcmp(l.attrs, attrs, 6), 0);
	// The done mark came first, and the control mark after it leaves both flags set.
	EXPECT_EQ(l.flags & (KOVA_F_DONE | KOVA_F_CONTROL), KOVA_F_DONE | KOVA_F_CONTROL);
}

TEST_F(FlowSim, PolicyAndReevaluation)
{
	const tarv::flow f = parse("udp", "192.0.2.20:53000", "203.0.113.5:3478");
	const int id = add_entry(f);
	ASSERT_FALSE(c.set_create_raw(3, {true, false}));
	ASSERT_TRUE(c.add(3, tarv::table::groups, {7}));
	ASSERT_TRUE(c.add(3, tarv::table::ifaces, {4}));
	// The entry's device is on interface 4, so set 3 applies and denies group 7 as soon as the
	// flow is marked.
	ASSERT_FALSE(c.mark_app_group(f, 1000, 7));
	EXPECT_TRUE(sim::ct(id).label.flags & KOVA_F_BLOCKED);
	ASSERT_FALSE(c.set_create_raw(3, {true, true}));
	// The raw create only turns the set inactive; the blocked bit is cleared by this
	// re-evaluation.
	ASSERT_FALSE(c.update_flows());
	EXPECT_FALSE(sim::ct(id).label.flags & KOVA_F_BLOCKED);
}

// Values the label cannot hold and descriptors the module would misread are
// refused by the library; nothing reaches the label.
TEST_F(FlowSim, OutOfRangeAndMismatchedFlowsAreRefusedBeforeSending)
{
	const tarv::flow f = parse("tcp", "192.0.2.10:51000", "198.51.100.7:443");
	const int id = add_entry(f);
	// Stores a known value first, so the check below can tell an untouched label from an
	// overwritten one.
	ASSERT_FALSE(c.mark_os(f, 0x34));
	EXPECT_EQ(c.mark_os(f, 300), tarv::errc::value_out_of_range);
	EXPECT_EQ(c.mark_attrs(f, 1ull << 48), tarv::errc::value_out_of_range);
	EXPECT_EQ(sim::ct(id).label.os, 0x34) << "300 would have stored 44";

	tarv::flow icmpv6_on_v4 = parse("icmp", "192.0.2.10", "198.51.100.7");
	// Changed after parsing, because the parser itself would refuse such a flow. No entry matches
	// it, so a request that was sent would return flow_not_found instead.
	icmpv6_on_v4.protocol = tarv::proto::icmpv6;
	EXPECT_EQ(c.mark_app_group(icmpv6_on_v4, 1, 2), tarv::errc::protocol_family_mismatch);
	tarv::flow icmp_on_v6 = parse("icmpv6", "2001:db8::1", "2001:db8::2");
	icmp_on_v6.protocol = tarv::proto::icmp;
	EXPECT_EQ(c.mark_done(icmp_on_v6), tarv::errc::protocol_family_mismatch);
	tarv::flow gre_port = parse("gre", "192.0.2.10", "198.51.100.7");
	gre_port.src_port = 5;
	EXPECT_EQ(c.mark_control(gre_port), tarv::errc::port_not_allowed);
}

TEST_F(FlowSim, FlowRefusals)
{
	const tarv::flow f = parse("tcp", "192.0.2.10:51000", "198.51.100.7:443");
	EXPECT_EQ(c.mark_done(f), tarv::errc::flow_not_found);
	// The entry now exists but has no label, which gives a different error from a missing flow.
	add_entry(f, false);
	EXPECT_EQ(c.mark_app_group(f, 1, 2), tarv::errc::flow_has_no_label);
}

TEST(ClientNotReady, RequestsBeforeStartCompletes)
{
	// Turns a fault in the simulated kernel into a test failure. It is removed at the end so that
	// it does not outlast this test.
	sim::set_fault_handler([](const std::string &f) { ADD_FAILURE() << "kernel fault: " << f; });
	sim::reset();
	std::error_code seen;
	// Runs inside tarv_marking_init, once the device is registered but before the start is
	// complete, so the open succeeds and the request is refused.
	sim::hooks().after_register_chrdev = [&] {
		file *dev = sim::dev_open(TARV_MAJOR, 0);
		ASSERT_NE(dev, nullptr);
		simkit::sim_transport t(dev);
		tarv::client c(t);
		seen = c.set_create_raw(1, {});
		sim::dev_close(dev);
	};
	ASSERT_EQ(tarv_marking_init(), 0);
	// seen starts out as no error, so this also fails if the hook never ran.
	EXPECT_EQ(seen, tarv::errc::not_ready);
	EXPECT_EQ(seen.message(), "device not ready");
	tarv_marking_exit();
	sim::set_fault_handler(nullptr);
}

} // namespace
