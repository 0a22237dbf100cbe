/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Shared fixtures and record builders of the unit tests.
 *
 * SimTest gives a fresh simulated kernel whose faults fail the test;
 * TarvTest also loads the module and opens the device, and on tear-down
 * unloads it and checks that nothing is left allocated or registered.
 */
#ifndef TARV_UNIT_TEST_H
#define TARV_UNIT_TEST_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sim.h"
#include "tarv.h"
#include "tarv_platform.h"
#include "tarv_uthash.h"
#include "testkit.h"

/* Entry points of the core that tests call directly. */
void tarv_set_check(nf_conn *ct, kova_label *label);

namespace tt {

/* The hash the member tables give a key, with the module's uthash settings. */
inline unsigned int key_hash(const void *key, unsigned int len)
{
	unsigned int h;

	HASH_VALUE(key, len, h);
	return h;
}

using mac = tk::mac_addr;
using ip4 = std::array<uint8_t, 4>;
using ip6 = std::array<uint8_t, 16>;

using tk::items_req;
using tk::macs_req;
using tk::set_req;
using tk::with_value;

constexpr const char *sets_path = "driver/tarv/sets";

inline tarv_flow_desc flow4(uint8_t proto, ip4 src, uint16_t sport, ip4 dst, uint16_t dport)
{
	return tk::flow_desc(2, proto, src.data(), sport, dst.data(), dport);
}

inline tarv_flow_desc flow6(uint8_t proto, ip6 src, uint16_t sport, ip6 dst, uint16_t dport)
{
	return tk::flow_desc(10, proto, src.data(), sport, dst.data(), dport);
}

inline sim::ct_tuple tuple_of(const tarv_flow_desc &d)
{
	return d.family == 10 ? sim::tuple6(d.proto, d.src_addr, d.src_port, d.dst_addr, d.dst_port)
			      : sim::tuple4(d.proto, d.src_addr, d.src_port, d.dst_addr, d.dst_port);
}

inline vrel_entry device(int32_t id, int32_t iface, mac m)
{
	vrel_entry v{};
	v.id = id;
	v.iface = iface;
	std::memcpy(v.mac, m.data(), 6);
	return v;
}

inline kova_label label(uint32_t app = 0, uint32_t group = 0, uint8_t flags = 0)
{
	kova_label l{};
	l.app = app;
	l.group = group;
	l.flags = flags;
	return l;
}

/* The listing text of one set, as the module prints it. */
inline std::string set_text(uint32_t id, bool deny, bool inactive, const std::vector<uint32_t> &apps,
			    const std::vector<uint32_t> &groups, const std::vector<uint32_t> &ifaces,
			    const std::vector<std::string> &macs)
{
	tk::set_desc s{ id, (deny ? TARV_SET_DENY : 0u) | (inactive ? TARV_SET_INACTIVE : 0u), apps, groups, ifaces, {} };
	for (const std::string &text : macs) {
		mac m{};
		EXPECT_TRUE(tk::parse_mac(text.c_str(), &m)) << text;
		s.macs.push_back(m);
	}
	return tk::listing_text(s);
}

inline std::vector<sim::event> events_of(sim::ev kind)
{
	std::vector<sim::event> out;
	for (const sim::event &e : sim::events())
		if (e.kind == kind)
			out.push_back(e);
	return out;
}

inline size_t count_events(sim::ev kind)
{
	return events_of(kind).size();
}

inline bool has_log(int level, const std::string &text)
{
	for (const sim::log_record &r : sim::log())
		if (r.level == level && r.text == text)
			return true;
	return false;
}

class SimTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::set_fault_handler([](const std::string &f) { ADD_FAILURE() << "kernel fault: " << f; });
		sim::reset();
	}

	void TearDown() override
	{
		sim::set_fault_handler(nullptr);
	}

	/* Nothing of the module may remain after a failed start or an unload. */
	static void expect_nothing_left()
	{
		EXPECT_TRUE(sim::chrdevs().empty());
		EXPECT_TRUE(sim::proc_entries().empty());
		EXPECT_FALSE(sim::cache_exists("tarv_items"));
		EXPECT_FALSE(sim::cache_exists("tarv_macs"));
		EXPECT_EQ(sim::live_cache_objects("tarv_items"), 0u);
		EXPECT_EQ(sim::live_cache_objects("tarv_macs"), 0u);
		for (const char *cache : { "tarv_index_keys", "tarv_index_chunks" }) {
			EXPECT_FALSE(sim::cache_exists(cache)) << cache;
			EXPECT_EQ(sim::live_cache_objects(cache), 0u) << cache;
		}
		EXPECT_EQ(sim::live_kzalloc_blocks(), 0u);
	}
};

class TarvTest : public SimTest {
protected:
	file *dev = nullptr;
	bool loaded = false;

	void SetUp() override
	{
		SimTest::SetUp();
		ASSERT_EQ(tarv_marking_init(), 0);
		loaded = true;
		dev = sim::dev_open(TARV_MAJOR, 0);
		ASSERT_NE(dev, nullptr);
		sim::clear_log();
		sim::clear_events();
	}

	void TearDown() override
	{
		if (loaded)
			unload();
		SimTest::TearDown();
	}

	void unload()
	{
		if (dev)
			sim::dev_close(dev);
		dev = nullptr;
		tarv_marking_exit();
		loaded = false;
		expect_nothing_left();
	}

	template <typename R>
	long ioctl(unsigned int cmd, const R &rec)
	{
		return sim::dev_ioctl(dev, cmd, sim::user_map(&rec, sizeof(rec)));
	}

	long create(uint32_t id, uint32_t flags = 0) { return ioctl(TARV_IOC_SET_CREATE, set_req(id, flags)); }
	long del(uint32_t id) { return ioctl(TARV_IOC_SET_DELETE, set_req(id)); }
	long fill(uint32_t id, uint32_t type, const std::vector<uint32_t> &ids)
	{
		return ioctl(TARV_IOC_SET_FILL, items_req(id, type, ids));
	}
	long remove(uint32_t id, uint32_t type, const std::vector<uint32_t> &ids)
	{
		return ioctl(TARV_IOC_SET_REMOVE, items_req(id, type, ids));
	}
	long add_macs(uint32_t id, const std::vector<mac> &macs)
	{
		return ioctl(TARV_IOC_SET_MATCH_MACS, macs_req(id, macs));
	}
	long remove_macs(uint32_t id, const std::vector<mac> &macs)
	{
		return ioctl(TARV_IOC_SET_MATCH_MACS_REMOVE, macs_req(id, macs));
	}

	/* A set with members in the given tables; every step must succeed. */
	void make_set(uint32_t id, uint32_t flags, const std::vector<uint32_t> &apps,
		      const std::vector<uint32_t> &groups, const std::vector<uint32_t> &ifaces,
		      const std::vector<mac> &macs)
	{
		ASSERT_EQ(create(id, flags), 0);
		if (!apps.empty()) {
			ASSERT_EQ(fill(id, TARV_ITEMS_APPS, apps), 0);
		}
		if (!groups.empty()) {
			ASSERT_EQ(fill(id, TARV_ITEMS_GROUPS, groups), 0);
		}
		if (!ifaces.empty()) {
			ASSERT_EQ(fill(id, TARV_ITEMS_IFACES, ifaces), 0);
		}
		if (!macs.empty()) {
			ASSERT_EQ(add_macs(id, macs), 0);
		}
	}

	std::string listing() { return sim::proc_read_all(sets_path); }

	/* A refused request returns err and leaves the listing byte-identical. */
	template <typename R>
	void expect_refused(unsigned int cmd, const R &rec, long err)
	{
		const std::string before = listing();
		EXPECT_EQ(ioctl(cmd, rec), err);
		EXPECT_EQ(listing(), before);
	}
};

} // namespace tt

#endif /* TARV_UNIT_TEST_H */
