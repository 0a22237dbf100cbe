// Results in the protocol's terms, and list commands split into requests.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "libtarv/client.hpp"

namespace {

TEST(KernelError, MeaningDependsOnTheCommand)
{
	using tarv::command_kind;
	struct row {
		int result;
		command_kind kind;
		bool selects_table;
		const char *message;
	};
	const row rows[] = {
		{-EEXIST, command_kind::set, true, "no set with that id"},
		{-EEXIST, command_kind::items, true, "no set with that id"},
		{-ENOENT, command_kind::flow, true, "flow not found"},
		{-EFAULT, command_kind::flow, true, "flow has no label"},
		{-EFAULT, command_kind::set, true, "request record not readable"},
		{-EINVAL, command_kind::flow, true, "unknown command or version mismatch"},
		{-EINVAL, command_kind::items, true, "unknown command or version mismatch"},
		{-EINVAL, command_kind::items, false, "invalid table type"},
		{-ENOMEM, command_kind::items, true, "out of memory in the kernel"},
		{-EAGAIN, command_kind::set, true, "device not ready"},
	};
	for (const row &r : rows) {
		const std::error_code ec = tarv::kernel_error(r.result, r.kind, r.selects_table);
		EXPECT_EQ(ec.category(), tarv::tarv_category()) << r.message;
		EXPECT_EQ(ec.message(), r.message);
	}
	EXPECT_FALSE(tarv::kernel_error(0, command_kind::flow));
	// Errnos outside the protocol stay system errors.
	EXPECT_EQ(tarv::kernel_error(-EPERM, command_kind::set), std::error_code(EPERM, std::system_category()));
	// And the protocol's codes still compare with the portable ones.
	EXPECT_EQ(tarv::kernel_error(-ENOMEM, command_kind::set), std::errc::not_enough_memory);
}

// Records every request; refuses the nth (1-based) with `answer`.
struct recording_transport : tarv::transport {
	std::vector<tarv_items_req> items;
	std::vector<tarv_macs_req> macs;
	size_t refuse_at = 0;
	int answer = 0;
	size_t calls = 0;

	int ioctl(unsigned long cmd, void *record, size_t size) override
	{
		calls++;
		if (cmd == TARV_IOC_SET_FILL || cmd == TARV_IOC_SET_REMOVE) {
			EXPECT_EQ(size, sizeof(tarv_items_req));
			items.push_back(*static_cast<tarv_items_req *>(record));
		} else if (cmd == TARV_IOC_SET_MATCH_MACS || cmd == TARV_IOC_SET_MATCH_MACS_REMOVE) {
			EXPECT_EQ(size, sizeof(tarv_macs_req));
			macs.push_back(*static_cast<tarv_macs_req *>(record));
		}
		return calls == refuse_at ? answer : 0;
	}
	std::error_code read_listing(std::string &) override { return {}; }
};

TEST(Batches, SplitIntoRequestsOfTen)
{
	recording_transport t;
	tarv::client c(t);
	std::vector<uint32_t> ids;
	for (uint32_t i = 0; i < 25; i++)
		ids.push_back(4294967295u - i);
	const tarv::batch_result r = c.add(9, tarv::table::groups, ids);
	EXPECT_TRUE(r);
	EXPECT_EQ(r.applied, 25u);
	ASSERT_EQ(t.items.size(), 3u);
	EXPECT_EQ(t.items[0].count, 10);
	EXPECT_EQ(t.items[2].count, 5);
	std::vector<uint32_t> sent;
	for (const tarv_items_req &q : t.items) {
		EXPECT_EQ(q.version, TARV_VERSION);
		EXPECT_EQ(q.set_id, 9u);
		EXPECT_EQ(q.type, uint32_t(TARV_ITEMS_GROUPS));
		sent.insert(sent.end(), q.ids, q.ids + q.count);
	}
	EXPECT_EQ(sent, ids);
}

TEST(Batches, StopAtTheFirstRefusalAndCountWhatWasApplied)
{
	recording_transport t;
	t.refuse_at = 2;
	t.answer = -ENOMEM;
	tarv::client c(t);
	std::vector<tarv::mac_address> macs(23);
	for (size_t i = 0; i < macs.size(); i++)
		macs[i] = {0x0a, 0, 0, 0, 0, uint8_t(i)};
	const tarv::batch_result r = c.add_macs(3, macs);
	EXPECT_EQ(r.error, tarv::errc::out_of_memory);
	EXPECT_EQ(r.applied, 10u);
	EXPECT_EQ(r.total, 23u);
	EXPECT_EQ(t.calls, 2u) << "nothing is sent after a refusal";
	ASSERT_EQ(t.macs.size(), 2u);
	EXPECT_EQ(t.macs[1].count, 10u);
	EXPECT_EQ(t.macs[1].mac_addrs[0][5], 10);
}

TEST(Batches, EmptyListSendsNothing)
{
	recording_transport t;
	tarv::client c(t);
	EXPECT_TRUE(c.remove(1, tarv::table::apps, {}));
	EXPECT_EQ(t.calls, 0u);
}

TEST(Batches, InvalidTypeIsNamedAsSuch)
{
	recording_transport t;
	t.refuse_at = 1;
	t.answer = -EINVAL;
	tarv::client c(t);
	const uint32_t v = 1;
	EXPECT_EQ(c.items_request(TARV_IOC_SET_FILL, 1, 16, &v, 1), tarv::errc::invalid_table_type);
}

} // namespace
