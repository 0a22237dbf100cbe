// SPDX-License-Identifier: GPL-2.0
// The C API against the module's core on the simulated platform.
#include <gtest/gtest.h>

#include "c_api_internal.hpp"
#include "libtarv/tarv.h"
#include "sim_transport.hpp"

namespace {

class CApiSim : public ::testing::Test {
protected:
	simkit::kernel k;
	libtarv_handle *h = tarv::detail::wrap_transport(std::make_unique<simkit::sim_transport>(k.device()));

	~CApiSim() override { libtarv_close(h); }
};

TEST_F(CApiSim, SetsAndFlowsWithProtocolErrors)
{
	ASSERT_EQ(libtarv_set_create(h, 3, 1, 0), LIBTARV_OK);
	const uint32_t apps[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	size_t applied = 0;
	ASSERT_EQ(libtarv_set_add(h, 3, LIBTARV_APPS, apps, 12, &applied), LIBTARV_OK);
	EXPECT_EQ(applied, 12u);
	const uint8_t macs[1][6] = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
	ASSERT_EQ(libtarv_set_add_macs(h, 3, macs, 1, nullptr), LIBTARV_OK);
	ASSERT_EQ(libtarv_set_remove(h, 3, LIBTARV_APPS, apps, 11, nullptr), LIBTARV_OK);
	EXPECT_EQ(k.listing(), "Set 3, deny, active\n -> Applications\n    12\n\n -> Groups\n\n -> Interfaces\n\n"
			       " -> MACs\n    02:11:22:33:44:55\n\n");

	EXPECT_EQ(libtarv_set_delete(h, 9), LIBTARV_E_NO_SUCH_SET);
	EXPECT_EQ(libtarv_set_add(h, 9, LIBTARV_GROUPS, apps, 3, &applied), LIBTARV_E_NO_SUCH_SET);
	EXPECT_EQ(applied, 0u);
	EXPECT_EQ(libtarv_set_add(h, 3, static_cast<libtarv_table>(7), apps, 1, nullptr), LIBTARV_E_INVALID_ARGUMENT);
	EXPECT_STREQ(libtarv_strerror(LIBTARV_E_NO_SUCH_SET), "no set with that id");

	libtarv_flow f;
	ASSERT_EQ(libtarv_flow_parse("tcp", "192.0.2.10:51000", "198.51.100.7:443", &f), LIBTARV_OK);
	EXPECT_EQ(libtarv_mark_done(h, &f), LIBTARV_E_FLOW_NOT_FOUND);
	const uint8_t a[4] = {192, 0, 2, 10}, b[4] = {198, 51, 100, 7};
	const int id = sim::ct_add(sim::tuple4(6, a, 51000, b, 443), std::nullopt, kova_label{},
				   vrel_entry{1, 4, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}});
	ASSERT_EQ(libtarv_mark_app_group(h, &f, 12, 5), LIBTARV_OK);
	EXPECT_TRUE(sim::ct(id).label.flags & KOVA_F_BLOCKED);
	EXPECT_EQ(libtarv_mark_os(h, &f, 300), LIBTARV_E_VALUE_OUT_OF_RANGE);
	EXPECT_EQ(libtarv_mark_attrs(h, &f, 1ull << 48), LIBTARV_E_VALUE_OUT_OF_RANGE);
	ASSERT_EQ(libtarv_mark_os(h, &f, 44), LIBTARV_OK);
	EXPECT_EQ(sim::ct(id).label.os, 44);
	// The module's own create-or-update changes the mode and evaluates nothing.
	ASSERT_EQ(libtarv_set_create_or_update_raw(h, 3, 1, 1), LIBTARV_OK);
	EXPECT_TRUE(sim::ct(id).label.flags & KOVA_F_BLOCKED);
	ASSERT_EQ(libtarv_reevaluate(h), LIBTARV_OK);
	EXPECT_FALSE(sim::ct(id).label.flags & KOVA_F_BLOCKED);

	EXPECT_EQ(libtarv_flow_parse("icmpv6", "192.0.2.30", "198.51.100.9", &f), LIBTARV_E_PROTOCOL_FAMILY_MISMATCH);
	EXPECT_EQ(libtarv_flow_parse("gre", "192.0.2.30:1", "198.51.100.9", &f), LIBTARV_E_PORT_NOT_ALLOWED);
	EXPECT_EQ(libtarv_flow_parse("tcp", "nowhere", "198.51.100.9:1", &f), LIBTARV_E_INVALID_ARGUMENT);
}

} // namespace
