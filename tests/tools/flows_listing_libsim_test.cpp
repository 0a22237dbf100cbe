// SPDX-License-Identifier: GPL-2.0
// libtarv-sim's flow listing, as a classifier's tests read it.
#include <gtest/gtest.h>

#include <libtarv/libtarv.hpp>
#include <libtarv/sim.hpp>

namespace {

// Labels one simulated IPv6 flow through the client, then checks that parsing the simulated
// kernel's flow listing gives back those marks and the flow's device, while a second flow without
// a label yields no entry.
TEST(LibtarvSimFlows, TheListingParsesToTheMarkedLabels)
{
	tarv::sim::kernel k;
	tarv::client c(k.device());
	const auto f = tarv::parse_flow("udp", "[2001:db8::1]:5353", "[2001:db8::2]:53");
	ASSERT_TRUE(f);
	k.add_flow(*f, { 1, 7, { 0x0a, 0, 0, 0, 0, 1 } });
	k.add_unlabelled_flow(*tarv::parse_flow("tcp", "192.0.2.1:1", "192.0.2.2:2"));
	ASSERT_FALSE(c.mark_app_group(*f, 20, 3));
	ASSERT_FALSE(c.mark_control(*f));

	std::vector<tarv::flow_entry> flows;
	const auto err = tarv::parse_flows(k.flows_listing(), flows);
	ASSERT_FALSE(err) << err->message;
	// Two flows were added, but the one without a label has no line.
	ASSERT_EQ(flows.size(), 1u);
	EXPECT_EQ(tarv::to_string(flows[0].as_flow()), tarv::to_string(*f));
	EXPECT_EQ(flows[0].app, 20u);
	EXPECT_EQ(flows[0].group, 3u);
	EXPECT_TRUE(flows[0].control());
	ASSERT_TRUE(flows[0].device);
	EXPECT_EQ(flows[0].device->iface, 7);
}

} // namespace
