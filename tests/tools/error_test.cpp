// SPDX-License-Identifier: GPL-2.0
// Results in the protocol's terms, and list commands split into requests.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "libtarv/client.hpp"

namespace {

// Each (command, errno) pair the module can answer, and its meaning.
TEST(KernelError, EachCommandAndErrnoHasItsMeaning)
{
	using tarv::errc;
	// 16 serves as a number that is not a table type, TARV_ITEMS_APPS as a valid one. Both are
	// needed because -EINVAL on fill and remove has a different meaning for each.
	constexpr uint32_t apps = TARV_ITEMS_APPS, none = 16;
	struct row {
		unsigned long cmd;
		int result;
		uint32_t type;
		errc meaning;
		const char *message;
	};
	// One errno has several meanings, and the command decides: -EFAULT from a mark command is a
	// flow without a label, from create an unreadable record. For fill, -EINVAL with type apps is
	// a version mismatch, with type 16 an invalid table type.
	const row rows[] = {
		{TARV_IOC_SET_DELETE, -EEXIST, 0, errc::no_such_set, "no set with that id"},
		{TARV_IOC_SET_FILL, -EEXIST, apps, errc::no_such_set, "no set with that id"},
		{TARV_IOC_SET_REMOVE, -EEXIST, apps, errc::no_such_set, "no set with that id"},
		{TARV_IOC_SET_MATCH_MACS, -EEXIST, 0, errc::no_such_set, "no set with that id"},
		{TARV_IOC_SET_MATCH_MACS_REMOVE, -EEXIST, 0, errc::no_such_set, "no set with that id"},
		{TARV_IOC_MARK_APP_GRP, -ENOENT, 0, errc::flow_not_found, "flow not found"},
		{TARV_IOC_MARK_DONE, -ENOENT, 0, errc::flow_not_found, "flow not found"},
		{TARV_IOC_MARK_OS, -EFAULT, 0, errc::flow_has_no_label, "flow has no label"},
		{TARV_IOC_SET_CREATE, -EFAULT, 0, errc::bad_address, "request record not readable"},
		{TARV_IOC_UPDATE_FLOWS, -EFAULT, 0, errc::bad_address, "request record not readable"},
		{TARV_IOC_MARK_ATTRS, -EINVAL, 0, errc::bad_version_or_command, "unknown command or version mismatch"},
		{TARV_IOC_SET_CREATE, -EINVAL, 0, errc::bad_version_or_command, "unknown command or version mismatch"},
		{TARV_IOC_SET_FILL, -EINVAL, apps, errc::bad_version_or_command, "unknown command or version mismatch"},
		{TARV_IOC_SET_FILL, -EINVAL, none, errc::invalid_table_type, "invalid table type"},
		{TARV_IOC_SET_REMOVE, -EINVAL, none, errc::invalid_table_type, "invalid table type"},
		{0x80306d87, -EINVAL, 0, errc::bad_version_or_command, "unknown command or version mismatch"},
		{TARV_IOC_SET_FILL, -ENOMEM, apps, errc::out_of_memory, "out of memory in the kernel"},
		{TARV_IOC_SET_CREATE, -ENOMEM, 0, errc::out_of_memory, "out of memory in the kernel"},
		{TARV_IOC_SET_MATCH_MACS, -ENOMEM, 0, errc::out_of_memory, "out of memory in the kernel"},
		{TARV_IOC_SET_CREATE, -EAGAIN, 0, errc::not_ready, "device not ready"},
	};
	for (const row &r : rows) {
		const std::error_code ec = tarv::kernel_error(r.result, r.cmd, r.type);
		EXPECT_EQ(ec, r.meaning) << r.message << " from " << std::hex << r.cmd;
		EXPECT_EQ(ec.message(), r.message);
	}
	// Zero is success and converts to an empty error code.
	EXPECT_FALSE(tarv::kernel_error(0, TARV_IOC_MARK_DONE));
}

// An errno the command cannot answer is not given a protocol meaning.
TEST(KernelError, ErrnosOutsideTheCommandStaySystemErrors)
{
	const std::pair<unsigned long, int> rows[] = {
		{TARV_IOC_SET_CREATE, -EEXIST},	  // create makes the missing set
		{TARV_IOC_SET_DELETE, -ENOENT},	  // a missing set is EEXIST
		{TARV_IOC_UPDATE_FLOWS, -ENOENT}, // re-evaluation finds no flow by its descriptor
		{TARV_IOC_SET_REMOVE, -ENOMEM},	  // removing allocates nothing
		{TARV_IOC_SET_DELETE, -EPERM},
	};
	// The sign is turned because a system error code holds the positive errno: -EPERM becomes
	// EPERM in the system category.
	for (auto [cmd, result] : rows)
		EXPECT_EQ(tarv::kernel_error(result, cmd), std::error_code(-result, std::system_category()))
			<< std::hex << cmd << std::dec << " " << result;
}

// The portable conditions: a missing set is a thing not found, never
// "file exists", and a missing label is no bad address.
TEST(KernelError, PortableConditions)
{
	// A plain system error made from EEXIST would equal file_exists here. The library's code
	// compares through its portable condition instead, so callers can test for a missing set
	// without knowing tarv::errc.
	const std::error_code no_set = tarv::kernel_error(-EEXIST, TARV_IOC_SET_DELETE);
	EXPECT_NE(no_set, std::errc::file_exists);
	EXPECT_EQ(no_set, std::errc::no_such_file_or_directory);
	EXPECT_NE(tarv::kernel_error(-EFAULT, TARV_IOC_MARK_DONE), std::errc::bad_address);
	EXPECT_EQ(tarv::kernel_error(-ENOMEM, TARV_IOC_SET_FILL, TARV_ITEMS_APPS), std::errc::not_enough_memory);
	EXPECT_EQ(tarv::make_error_code(tarv::errc::value_out_of_range), std::errc::result_out_of_range);
}

// Records every request; refuses the nth (1-based) with `answer`.
struct recording_transport : tarv::transport {
	std::vector<tarv_items_req> items;
	std::vector<tarv_macs_req> macs;
	// Calls are counted from 1, so the default 0 refuses none.
	size_t refuse_at = 0;
	int answer = 0;
	size_t calls = 0;

	int ioctl(unsigned long cmd, void *record, size_t size) override
	{
		calls++;
		if (cmd == TARV_IOC_SET_FILL || cmd == TARV_IOC_SET_REMOVE) {
			EXPECT_EQ(size, sizeof(tarv_items_req));
			// Stored by value, since the record belongs to the caller and need not outlive the
			// call.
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
	// The ids run down from 4294967295 and differ from one another, so a lost, repeated or
	// reordered value would show when the sent list is compared.
	for (uint32_t i = 0; i < 25; i++)
		ids.push_back(4294967295u - i);
	const tarv::batch_result r = c.add(9, tarv::table::groups, ids);
	EXPECT_TRUE(r);
	EXPECT_EQ(r.applied, 25u);
	ASSERT_EQ(t.items.size(), 3u);
	EXPECT_EQ(t.items[0].count, 10);
	EXPECT_EQ(t.items[2].count, 5);
	std::vector<uint32_t> sent;
	// The list is rebuilt from the first count ids of each request, 10, 10 and 5, leaving out
	// unused slots at the end of the last one.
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
	// Of 23 addresses the first ten are accepted, the second ten are refused and the last three
	// are not sent. applied is therefore 10, and the refused request adds nothing to it.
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
	// The second request starts with element 10 of the list, whose last byte is its index.
	EXPECT_EQ(t.macs[1].mac_addrs[0][5], 10);
}

TEST(Batches, EmptyListSendsNothing)
{
	recording_transport t;
	tarv::client c(t);
	// An empty list succeeds without a request, so the result says nothing about whether set 1
	// exists.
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
	// The raw call takes the type as a number, so 16 gets through to the transport. The library
	// names the error from that type; with a valid one the same -EINVAL would be a version
	// mismatch.
	EXPECT_EQ(c.items_request(TARV_IOC_SET_FILL, 1, 16, &v, 1), tarv::errc::invalid_table_type);
}

} // namespace
