// SPDX-License-Identifier: GPL-2.0
// libtarv's parser of the flow listing on the text the module's core writes
// on the simulated platform: every entry read back as the table holds it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "libtarv/client.hpp"
#include "libtarv/flows.hpp"
#include "libtarv/tarv.h"
#include "sim_transport.hpp"

namespace {

// Fills the simulated conntrack table, reads the listing text written for it, and compares what
// libtarv makes of that text with what was put in. One test does this with 3000 pseudo-random
// entries: expected() turns the labelled ones into the flow_entry values the parser should return,
// and the C interface is then held to the same values. The other marks a single flow through the
// client and compares the listing with exact text. Both create a simkit::kernel before they touch
// the table, which the sim:: calls reach without being handed it.
struct table_entry {
	sim::ct_tuple tuple;
	bool labelled;
	kova_label label;
	bool has_dev;
	vrel_entry dev;
};

tarv::flow_entry expected(const table_entry &t)
{
	tarv::flow_entry e;
	e.family = static_cast<uint8_t>(t.tuple.l3num);
	e.protocol = t.tuple.protonum;
	e.src.fam = e.dst.fam = e.family == 10 ? tarv::family::inet6 : tarv::family::inet;
	std::copy(t.tuple.src.b, t.tuple.src.b + 16, e.src.bytes.begin());
	std::copy(t.tuple.dst.b, t.tuple.dst.b + 16, e.dst.bytes.begin());
	// The tuple's port bytes are in the opposite order to flow_entry's. 0xbb01 gives 0xbb0100 |
	// 0xbb, and the cast keeps the low 16 bits, 0x01bb, which is 443.
	e.src_port = static_cast<uint16_t>(t.tuple.src_port << 8 | t.tuple.src_port >> 8);
	e.dst_port = static_cast<uint16_t>(t.tuple.dst_port << 8 | t.tuple.dst_port >> 8);
	e.app = t.label.app;
	e.group = t.label.group;
	e.os = t.label.os;
	e.flags = t.label.flags;
	// attrs[0] is the lowest byte, so the loop starts at the last one: { 0, 1, 0, 0, 0, 0 }
	// becomes 0x100.
	for (int i = 5; i >= 0; i--)
		e.attrs = e.attrs << 8 | t.label.attrs[i];
	if (t.has_dev) {
		tarv::flow_device d;
		d.id = t.dev.id;
		d.iface = t.dev.iface;
		std::copy(t.dev.mac, t.dev.mac + 6, d.mac.begin());
		e.device = d;
	}
	return e;
}

// Random entries of every shape: both families, any label byte, with and without a device record.
TEST(FlowsListingSim, EveryEntryReadsBackAsTheTableHoldsIt)
{
	simkit::kernel k;
	// The fixed seed gives the same table on every run. Adding or moving an rng() call changes the
	// entries drawn after it.
	std::mt19937 rng(4242);
	std::vector<table_entry> table;
	for (int i = 0; i < 3000; i++) {
		table_entry t{};
		const bool v6 = rng() % 3 == 0;
		uint8_t src[16], dst[16];
		for (int b = 0; b < 16; b++) {
			src[b] = rng() % 4 ? 0 : static_cast<uint8_t>(rng());
			dst[b] = static_cast<uint8_t>(rng());
		}
		const uint8_t proto = static_cast<uint8_t>(rng() % 4 ? (rng() & 1 ? 6 : 17) : rng());
		const uint16_t sport = static_cast<uint16_t>(rng()), dport = static_cast<uint16_t>(rng());
		t.tuple = v6 ? sim::tuple6(proto, src, sport, dst, dport) : sim::tuple4(proto, src, sport, dst, dport);
		t.labelled = rng() % 8 != 0;
		t.label.app = rng() % 3 ? rng() % 5000 : static_cast<uint32_t>(rng());
		t.label.group = rng() % 40;
		t.label.os = static_cast<uint8_t>(rng());
		t.label.flags = static_cast<uint8_t>(rng());
		for (auto &b : t.label.attrs)
			b = static_cast<uint8_t>(rng() % 2 ? rng() : 0);
		t.has_dev = rng() % 5 != 0;
		t.dev.id = static_cast<int32_t>(rng());
		// Gives -2 to 13, so zero and negative interfaces go through the listing too.
		t.dev.iface = static_cast<int32_t>(rng() % 16) - 2;
		for (auto &b : t.dev.mac)
			b = static_cast<uint8_t>(rng());
		sim::ct_add(t.tuple, std::nullopt, t.labelled ? std::optional<kova_label>(t.label) : std::nullopt,
			    t.has_dev ? std::optional<vrel_entry>(t.dev) : std::nullopt);
		table.push_back(t);
	}

	const std::string text = sim::proc_read_all("driver/tarv/flows");
	std::vector<tarv::flow_entry> got;
	const auto err = tarv::parse_flows(text, got);
	ASSERT_FALSE(err) << err->line << ": " << err->message;
	std::vector<tarv::flow_entry> want;
	// Unlabelled entries are skipped and the rest keep their insertion order, because the
	// comparison below goes by index.
	for (const table_entry &t : table)
		if (t.labelled)
			want.push_back(expected(t));
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < want.size(); i++)
		ASSERT_EQ(got[i], want[i]) << "line " << i + 2 << ": " << tarv::format_flow_line(got[i]);
	// The library writes what the module writes.
	EXPECT_EQ(tarv::format_flows(got), text);

	libtarv_flows *f = nullptr;
	ASSERT_EQ(libtarv_flows_parse(text.data(), text.size(), &f), LIBTARV_OK);
	ASSERT_EQ(libtarv_flows_count(f), want.size());
	for (size_t i = 0; i < want.size(); i++) {
		const libtarv_flow_entry *c = libtarv_flows_get(f, i);
		EXPECT_EQ(c->app, want[i].app);
		EXPECT_EQ(c->flags, want[i].flags);
		EXPECT_EQ(c->attrs, want[i].attrs);
		EXPECT_EQ(c->has_device, want[i].device ? 1 : 0);
		EXPECT_EQ(0, std::memcmp(c->src, want[i].src.bytes.data(), 16));
	}
	libtarv_flows_free(f);
}

// What the classifier wrote through libtarv is what the listing shows.
TEST(FlowsListingSim, MarksAndVerdictsShowInTheListing)
{
	simkit::kernel k;
	tarv::client c(k.transport());
	const auto f = tarv::parse_flow("tcp", "192.0.2.10:51000", "198.51.100.7:443");
	ASSERT_TRUE(f);
	const uint8_t a[4] = { 192, 0, 2, 10 }, b[4] = { 198, 51, 100, 7 };
	sim::ct_add(sim::tuple4(6, a, 51000, b, 443), std::nullopt, kova_label{},
		    vrel_entry{ 5, 2, { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 } });
	ASSERT_FALSE(c.set_create_raw(3, { true, false }));
	ASSERT_TRUE(c.add(3, tarv::table::groups, { 7 }));
	ASSERT_TRUE(c.add(3, tarv::table::ifaces, { 2 }));
	// Nothing calls update_flows() before the listing is read: marking the flow with group 7 is
	// what gets it evaluated against set 3, so the set must be filled first.
	ASSERT_FALSE(c.mark_app_group(*f, 1000, 7));
	ASSERT_FALSE(c.mark_os(*f, 3));
	ASSERT_FALSE(c.mark_attrs(*f, 0xff));
	ASSERT_FALSE(c.mark_done(*f));
	EXPECT_EQ(sim::proc_read_all("driver/tarv/flows"),
		  std::string(tarv::flows_header) + "\n" +
			  "ipv4 6 192.0.2.10 51000 198.51.100.7 443 1000 7 3 done,blocked 0x0000000000ff 5 2 "
			  "02:11:22:33:44:55\n");

	ASSERT_FALSE(c.set_delete(3));
	// Evaluates the flow again without set 3, which clears blocked. The done mark is not a verdict
	// and stays.
	ASSERT_FALSE(c.update_flows());
	std::vector<tarv::flow_entry> got;
	ASSERT_FALSE(tarv::parse_flows(sim::proc_read_all("driver/tarv/flows"), got));
	ASSERT_EQ(got.size(), 1u);
	EXPECT_FALSE(got[0].blocked());
	EXPECT_TRUE(got[0].done());
}

} // namespace
