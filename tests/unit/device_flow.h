/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The fixture of the tests that ask the sets about one device's flow:
 * a TCP flow whose conntrack entry carries the device record (id 1,
 * interface dev_iface, dev_mac), evaluated through MARK_APP_GRP.
 */
#ifndef TARV_UNIT_DEVICE_FLOW_H
#define TARV_UNIT_DEVICE_FLOW_H

#include "tarv_test.h"

namespace tt {

inline constexpr mac dev_mac = { 2, 0x11, 0x22, 0x33, 0x44, 0x55 };
/* Differs from dev_mac in the last byte. */
inline constexpr mac other_mac = { 2, 0x11, 0x22, 0x33, 0x44, 0x56 };
inline constexpr uint32_t dev_iface = 3, other_iface = 4;

class DeviceFlowTest : public TarvTest {
protected:
	int flow = -1;
	tarv_flow_desc desc = flow4(6, { 192, 168, 1, 10 }, 40000, { 93, 184, 216, 34 }, 443);

	void SetUp() override
	{
		TarvTest::SetUp();
		flow = sim::ct_add(tuple_of(desc), std::nullopt, label(), device(1, dev_iface, dev_mac));
	}

	nf_conn &entry() { return sim::ct(flow); }

	/* MARK_APP_GRP with app and group, which must succeed: whether the flow is blocked after it. */
	bool evaluate(uint32_t app, uint32_t group)
	{
		EXPECT_EQ(ioctl(TARV_IOC_MARK_APP_GRP, with_value(desc, app, group)), 0);
		return entry().label.flags & KOVA_F_BLOCKED;
	}
};

} // namespace tt

#endif /* TARV_UNIT_DEVICE_FLOW_H */
