// SPDX-License-Identifier: GPL-2.0
/* Module start and stop: registration, caches, /proc, and their unwinding. */
#include "tarv_test.h"

namespace {

using namespace tt;

using Lifecycle = SimTest;

TEST_F(Lifecycle, StartRegistersEverything)
{
	ASSERT_EQ(tarv_marking_init(), 0);

	const std::vector<sim::chrdev_reg> devs = sim::chrdevs();
	ASSERT_EQ(devs.size(), 1u);
	EXPECT_EQ(devs[0].major, 239u);
	EXPECT_EQ(devs[0].first, 0u);
	EXPECT_EQ(devs[0].count, 256u);
	EXPECT_EQ(devs[0].name, "tarv");
	EXPECT_TRUE(sim::cache_exists("tarv_items"));
	EXPECT_TRUE(sim::cache_exists("tarv_macs"));

	const std::vector<sim::proc_entry_info> proc = sim::proc_entries();
	ASSERT_EQ(proc.size(), 3u);
	EXPECT_EQ(proc[0].path, "driver/tarv");
	EXPECT_TRUE(proc[0].dir);
	EXPECT_EQ(proc[1].path, "driver/tarv/sets");
	EXPECT_FALSE(proc[1].dir);
	EXPECT_EQ(proc[1].mode, 0444);
	EXPECT_EQ(proc[2].path, "driver/tarv/flows");
	EXPECT_FALSE(proc[2].dir);
	EXPECT_EQ(proc[2].mode, 0400);

	ASSERT_EQ(sim::log().size(), 1u);
	EXPECT_EQ(sim::log()[0].level, 6);
	EXPECT_EQ(sim::log()[0].text, "KOVA flow marker loaded\n");

	tarv_marking_exit();
	expect_nothing_left();
}

// One way for start to fail: arrange breaks a single step, and the remaining fields are what start
// must then return and log.
struct start_failure {
	// Becomes the test's name suffix, so gtest needs it unique and made of letters, digits and
	// underscores.
	const char *name;
	std::function<void()> arrange;
	// Registration errors come back unchanged, such as -EBUSY or -ENOMEM; a failed cache or /proc
	// step gives -1.
	int result;
	int level;
	// Compared whole, so a trailing newline counts: the slab messages end in one, the others do
	// not.
	std::string message;
};

class StartFailure : public SimTest, public ::testing::WithParamInterface<start_failure> {};

TEST_P(StartFailure, UnwindsAndLogsOnlyItsMessage)
{
	const start_failure &c = GetParam();

	c.arrange();
	EXPECT_EQ(tarv_marking_init(), c.result);
	// Exactly one line: neither the "loaded" message nor anything from the unwinding may join the
	// failure's own.
	ASSERT_EQ(sim::log().size(), 1u);
	EXPECT_EQ(sim::log()[0].level, c.level);
	EXPECT_EQ(sim::log()[0].text, c.message);
	expect_nothing_left();
	EXPECT_EQ(sim::dev_open(TARV_MAJOR, 0), nullptr);

	/* Nothing stale blocks a later start (a leftover entry would make it warn). */
	sim::reset();
	EXPECT_EQ(tarv_marking_init(), 0);
	tarv_marking_exit();
	expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
	Steps, StartFailure,
	::testing::Values(
		start_failure{ "chrdev_busy", [] { sim::occupy_chrdev(239, 0, 1, "other"); }, -EBUSY, 3,
			       "unable to register tarv" },
		start_failure{ "chrdev_error", [] { sim::fail_register_chrdev(-ENOMEM); }, -ENOMEM, 3,
			       "unable to register tarv" },
		start_failure{ "items_cache", [] { sim::fail_cache_create("tarv_items"); }, -1, 0,
			       "oom: items slab failed\n" },
		start_failure{ "macs_cache", [] { sim::fail_cache_create("tarv_macs"); }, -1, 0,
			       "oom: macs slab failed\n" },
		start_failure{ "index_keys_cache", [] { sim::fail_cache_create("tarv_index_keys"); }, -1, 0,
			       "oom: index slab failed\n" },
		start_failure{ "index_chunks_cache", [] { sim::fail_cache_create("tarv_index_chunks"); }, -1, 0,
			       "oom: index slab failed\n" },
		start_failure{ "proc_dir", [] { sim::fail_proc_mkdir(); }, -1, 0, "unable to create /proc/driver/tarv" },
		start_failure{ "proc_file", [] { sim::fail_proc_create(); }, -1, 0,
			       "unable to create /proc/driver/tarv/sets" }),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Lifecycle, BusyMajorStartsNothingElse)
{
	// Only minor 200 is taken, yet start asks for 0 to 255, so the ranges overlap and the whole
	// registration fails.
	sim::occupy_chrdev(239, 200, 1, "other");
	EXPECT_EQ(tarv_marking_init(), -EBUSY);
	EXPECT_TRUE(sim::kzallocs().empty());
	for (const sim::event &e : sim::events())	/* no lock, no allocation */
		EXPECT_EQ(e.kind, sim::ev::printk);
	expect_nothing_left();
}

// Two sets holding members of each kind are left in place, so stop itself has to free them.
TEST_F(Lifecycle, StopFreesRemainingSetsThenUnregistersInOrder)
{
	ASSERT_EQ(tarv_marking_init(), 0);
	file *f = sim::dev_open(TARV_MAJOR, 7);
	ASSERT_NE(f, nullptr);
	// A request built in the call's argument lives until the full expression ends, so the mapped
	// address stays valid throughout the ioctl.
	auto send = [f](unsigned int cmd, const auto &rec) {
		return sim::dev_ioctl(f, cmd, sim::user_map(&rec, sizeof(rec)));
	};
	for (uint32_t id : { 1u, 2u }) {
		ASSERT_EQ(send(TARV_IOC_SET_CREATE, set_req(id)), 0);
		ASSERT_EQ(send(TARV_IOC_SET_FILL, items_req(id, TARV_ITEMS_APPS, { 1, 2 })), 0);
		ASSERT_EQ(send(TARV_IOC_SET_FILL, items_req(id, TARV_ITEMS_GROUPS, { 3 })), 0);
		ASSERT_EQ(send(TARV_IOC_SET_FILL, items_req(id, TARV_ITEMS_IFACES, { 4 })), 0);
		ASSERT_EQ(send(TARV_IOC_SET_MATCH_MACS, macs_req(id, { { 1, 2, 3, 4, 5, 6 } })), 0);
	}
	sim::dev_close(f);
	// Emptied here so that the hook below can require silence until the device goes, and the end
	// exactly one line.
	sim::clear_log();

	// Set by the hooks, since a hook that never ran would leave its expectations unchecked and the
	// test passing.
	bool proc_checked = false, dev_checked = false;
	sim::hooks().before_remove_proc = [&] {
		// The hook runs for each /proc removal; only the first has to find the cache still there.
		if (!proc_checked) {
			EXPECT_TRUE(sim::cache_exists("tarv_items"));
		}
		proc_checked = true;
	};
	sim::hooks().before_unregister_chrdev = [&] {
		/* The set subsystem is gone before the device goes. */
		EXPECT_FALSE(sim::proc_exists("driver/tarv"));
		EXPECT_FALSE(sim::cache_exists("tarv_items"));
		EXPECT_FALSE(sim::cache_exists("tarv_macs"));
		EXPECT_EQ(sim::live_cache_objects("tarv_items"), 0u);
		EXPECT_TRUE(sim::log().empty());
		dev_checked = true;
	};
	tarv_marking_exit();
	EXPECT_TRUE(proc_checked);
	EXPECT_TRUE(dev_checked);
	ASSERT_EQ(sim::log().size(), 1u);
	EXPECT_EQ(sim::log()[0].level, 6);
	EXPECT_EQ(sim::log()[0].text, "KOVA flow marker unloaded\n");
	expect_nothing_left();
}

TEST_F(Lifecycle, ReloadStartsWithNoSets)
{
	ASSERT_EQ(tarv_marking_init(), 0);
	file *f = sim::dev_open(TARV_MAJOR, 0);
	const tarv_set_req req = set_req(1);
	ASSERT_EQ(sim::dev_ioctl(f, TARV_IOC_SET_CREATE, sim::user_map(&req, sizeof(req))), 0);
	sim::dev_close(f);
	tarv_marking_exit();

	ASSERT_EQ(tarv_marking_init(), 0);
	// Even an empty set prints its header lines, so empty text proves that no set outlived the
	// stop.
	EXPECT_EQ(sim::proc_read_all(sets_path), "");
	tarv_marking_exit();
	expect_nothing_left();
}

/* Requests between registration and the end of start, or once stop began. */
TEST_F(Lifecycle, RequestsOutsideTheRunningWindowAreRefused)
{
	std::vector<long> results;
	auto try_requests = [&results] {
		file *f = sim::dev_open(TARV_MAJOR, 3);
		ASSERT_NE(f, nullptr);
		const tarv_set_req create = set_req(1);
		const tarv_flow_desc flow = flow4(6, { 1, 1, 1, 1 }, 1, { 2, 2, 2, 2 }, 2);
		tarv_set_req bad = set_req(1);
		bad.version = 0;
		results.push_back(sim::dev_ioctl(f, TARV_IOC_SET_CREATE, sim::user_map(&create, sizeof(create))));
		results.push_back(sim::dev_ioctl(f, TARV_IOC_MARK_OS, sim::user_map(&flow, sizeof(flow))));
		results.push_back(sim::dev_ioctl(f, TARV_IOC_UPDATE_FLOWS, sim::user_map(&flow, sizeof(flow))));
		results.push_back(sim::dev_ioctl(f, TARV_IOC_SET_CREATE, sim::user_map(&bad, sizeof(bad))));
		sim::dev_close(f);
	};
	sim::hooks().after_register_chrdev = try_requests;
	sim::hooks().after_cache_create = try_requests;
	ASSERT_EQ(tarv_marking_init(), 0);
	sim::hooks() = {};
	sim::hooks().before_remove_proc = try_requests;
	tarv_marking_exit();

	const std::vector<long> once = { -EAGAIN, -EAGAIN, -EAGAIN, -EINVAL };
	std::vector<long> expected;
	for (int i = 0; i < 5 + 3; i++)	/* registration, four caches, three proc removals */
		expected.insert(expected.end(), once.begin(), once.end());
	EXPECT_EQ(results, expected);
	EXPECT_EQ(count_events(sim::ev::iterate_begin), 0u);
	expect_nothing_left();
}

} // namespace
