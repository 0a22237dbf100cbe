// SPDX-License-Identifier: GPL-2.0
/* The control device: command numbers, record copy, version byte, dispatch. */
#include "tarv_test.h"

namespace {

using namespace tt;

// Checks how the control device turns a command number and a user record into one operation. The
// table gives each command's encoding, record size, version offset and result on an empty module,
// and the parameterized tests run every row through the same steps: number, address range, copy,
// version byte, operation. A request refused at one step must show no sign of a later one, which
// the tests read from the simulator's event log and its counters of user memory access. The
// remaining tests cover numbers outside the table, raw example records and the opening of minors.
struct command_case {
	const char *name;
	unsigned int cmd;
	unsigned int expected_value;	/* the target's _IOW encoding */
	size_t size;
	size_t version_at;
	long result_on_empty;		/* what the operation returns with no sets and no flows */
};

// The expected value packs direction, size, type and number. 0x80306d81 is direction 4 shifted
// left by 29, size 0x30 (48), type 0x6d ('m') and number 0x81. Flow records carry their version at
// byte 37, set records at byte 0. -EEXIST is also the answer for a set that does not exist.
const command_case commands[] = {
	{ "mark_app_grp", TARV_IOC_MARK_APP_GRP, 0x80306d81, 48, 37, -ENOENT },
	{ "mark_attrs", TARV_IOC_MARK_ATTRS, 0x80306d82, 48, 37, -ENOENT },
	{ "mark_os", TARV_IOC_MARK_OS, 0x80306d83, 48, 37, -ENOENT },
	{ "mark_done", TARV_IOC_MARK_DONE, 0x80306d84, 48, 37, -ENOENT },
	{ "mark_control", TARV_IOC_MARK_CONTROL, 0x80306d85, 48, 37, -ENOENT },
	{ "update_flows", TARV_IOC_UPDATE_FLOWS, 0x80306d86, 48, 37, 0 },
	{ "set_create", TARV_IOC_SET_CREATE, 0x800c6d87, 12, 0, 0 },
	{ "set_delete", TARV_IOC_SET_DELETE, 0x800c6d88, 12, 0, -EEXIST },
	{ "set_fill", TARV_IOC_SET_FILL, 0x80386d89, 56, 0, -EEXIST },
	{ "set_remove", TARV_IOC_SET_REMOVE, 0x80386d8a, 56, 0, -EEXIST },
	{ "set_match_macs", TARV_IOC_SET_MATCH_MACS, 0x80486d8b, 72, 0, -EEXIST },
	{ "set_match_macs_remove", TARV_IOC_SET_MATCH_MACS_REMOVE, 0x80486d8c, 72, 0, -EEXIST },
};

/* A valid record for the command: a TCP flow descriptor or a set record for set 9. */
std::vector<uint8_t> good_record(const command_case &c)
{
	std::vector<uint8_t> rec(c.size, 0);

	if (c.size == 48) {
		tarv_flow_desc d = flow4(6, { 10, 0, 0, 1 }, 1000, { 10, 0, 0, 2 }, 80);
		std::memcpy(rec.data(), &d, sizeof(d));
	} else {
		// The rest stays zero, so the set number at byte 4 reads as 9 and a create makes an
		// inactive set without the deny flag.
		rec[0] = TARV_VERSION;
		rec[4] = 9;
	}
	return rec;
}

class Dispatch : public TarvTest, public ::testing::WithParamInterface<command_case> {
protected:
	long call(const std::vector<uint8_t> &rec)
	{
		return sim::dev_ioctl(dev, GetParam().cmd, sim::user_map(rec.data(), rec.size()));
	}

	/* No operation ran: no lock, no allocation, no conntrack call. */
	static void expect_no_operation()
	{
		// One recorded event is enough to fail, so a test must call this before it sends a request
		// that is meant to succeed.
		for (const sim::event &e : sim::events())
			ADD_FAILURE() << "operation ran: event " << static_cast<int>(e.kind);
	}
};

TEST_P(Dispatch, NumberIsWriteOfTypeMWithTheRecordSize)
{
	const command_case &c = GetParam();

	EXPECT_EQ(_IOC_DIR(c.cmd), unsigned(_IOC_WRITE));
	EXPECT_EQ(_IOC_TYPE(c.cmd), unsigned('m'));
	EXPECT_EQ(_IOC_NR(c.cmd), (c.expected_value & 0xff));
	EXPECT_EQ(_IOC_SIZE(c.cmd), c.size);
	/* Where the encoding is the target's, the value is the protocol's. */
	if (_IOC_WRITE == 4 && _IOC_SIZEBITS == 13) {
		// Hosts with a two-bit direction and a 14-bit size encode the same command as another
		// number, so there only the separate fields are compared.
		EXPECT_EQ(c.cmd, c.expected_value);
	}
}

TEST_P(Dispatch, GoodRecordReachesItsOperation)
{
	const std::string before = listing();
	// Cleared after the listing is read, so that only the request's own events are counted below.
	sim::clear_events();

	EXPECT_EQ(call(good_record(GetParam())), GetParam().result_on_empty);
	/* Flow commands reach conntrack, set commands take set_lock for writing. */
	if (GetParam().size == 48 && GetParam().cmd != TARV_IOC_UPDATE_FLOWS)
		EXPECT_EQ(count_events(sim::ev::ct_find), 4u);
	else if (GetParam().cmd == TARV_IOC_UPDATE_FLOWS)
		EXPECT_EQ(count_events(sim::ev::iterate_begin), 1u);
	else
		EXPECT_EQ(count_events(sim::ev::lock_write), 1u);
	// Create is the one command here that alters the listing: the other set commands name set 9,
	// which does not exist, and flow commands leave the sets alone.
	if (GetParam().cmd == TARV_IOC_SET_CREATE)
		EXPECT_EQ(listing(), set_text(9, false, false, {}, {}, {}, {}));
	else
		EXPECT_EQ(listing(), before);
}

TEST_P(Dispatch, BadAddressesFaultWithoutCallingTheOperation)
{
	const command_case &c = GetParam();
	const std::vector<uint8_t> rec = good_record(c);

	/* Null, unmapped, and a record whose last byte lies on an unmapped page. */
	EXPECT_EQ(sim::dev_ioctl(dev, c.cmd, 0), -EFAULT);
	EXPECT_EQ(sim::dev_ioctl(dev, c.cmd, 0x10000000UL), -EFAULT);
	EXPECT_EQ(sim::dev_ioctl(dev, c.cmd, sim::user_map(rec.data(), c.size - 1)), -EFAULT);
	EXPECT_EQ(sim::dev_ioctl(dev, c.cmd, sim::user_map(rec.data(), 1)), -EFAULT);
	expect_no_operation();
}

TEST_P(Dispatch, RangeBeyondTheTaskSizeFailsTheAddressCheck)
{
	const command_case &c = GetParam();
	const std::vector<uint8_t> rec = good_record(c);
	/* Mapped bytes that run past the limit: the check refuses before any copy. */
	const unsigned long at = sim::task_size - c.size + 1;

	// A 48-byte record starts 47 bytes below the limit, so just its last byte lies beyond. All of
	// it is mapped, so a copy would succeed and only the range check can refuse it.
	sim::user_map_at(at, rec.data(), c.size);
	sim::clear_user_accesses();
	EXPECT_EQ(sim::dev_ioctl(dev, c.cmd, at), -EFAULT);
	EXPECT_EQ(sim::user_checks(), 1u);
	EXPECT_EQ(sim::user_copies(), 0u);
	// Eight bytes remain below the top of the address space and the smallest record has 12, so
	// address plus size wraps round to a small number. A check that merely compared that sum with
	// the limit would let it pass.
	EXPECT_EQ(sim::dev_ioctl(dev, c.cmd, ~0UL - 7), -EFAULT);
	expect_no_operation();

	/* The same bytes ending exactly at the limit are fine. */
	sim::user_map_at(sim::task_size - c.size, rec.data(), c.size);
	sim::clear_user_accesses();
	EXPECT_EQ(sim::dev_ioctl(dev, c.cmd, sim::task_size - c.size), c.result_on_empty);
	EXPECT_EQ(sim::user_checks(), 1u);
	EXPECT_EQ(sim::user_copies(), 1u);
}

TEST_P(Dispatch, OnlyTheVersionByteIsChecked)
{
	const command_case &c = GetParam();

	// The accepted version is 5. 4 and 6 are its neighbours, and 0x85 is 5 with the top bit set,
	// which a masked comparison would accept.
	for (uint8_t bad : { 0, 4, 6, 0x85, 0xff }) {
		std::vector<uint8_t> rec = good_record(c);
		rec[c.version_at] = bad;
		EXPECT_EQ(call(rec), -EINVAL) << "version " << int(bad);
	}
	if (c.size == 48) {
		/* Byte 0 of a descriptor is an address byte, not the version. */
		std::vector<uint8_t> rec = good_record(c);
		// The right version in the wrong place: code that read byte 0 for every record would
		// accept this one.
		rec[0] = TARV_VERSION;
		rec[37] = 4;
		EXPECT_EQ(call(rec), -EINVAL);
	}
	expect_no_operation();

	if (c.size != 48) {
		/* The three bytes after a set record's version may hold anything. */
		std::vector<uint8_t> rec = good_record(c);
		// Reading the version as a 32-bit word would refuse this record. It comes after the check
		// for no operation because it does run one.
		rec[1] = 0xff;
		rec[2] = 0x05;
		rec[3] = 0x80;
		EXPECT_EQ(call(rec), c.result_on_empty);
	}
}

TEST_P(Dispatch, NeighbouringNumbersAreRefusedWithoutTouchingUserMemory)
{
	const unsigned int cmd = GetParam().cmd;
	const unsigned int nr = _IOC_NR(cmd);
	const unsigned int size = _IOC_SIZE(cmd);
	// Each variant spoils one part of the number. The numbers are twelve in a row, so adding 12
	// always lands past the last. Bit 29 belongs to the direction in one layout and to the size in
	// the other.
	const unsigned int variants[] = {
		_IOC(_IOC_READ, 'm', nr, size),
		_IOC(_IOC_READ | _IOC_WRITE, 'm', nr, size),
		_IOC(_IOC_NONE, 'm', nr, size),
		_IOC(_IOC_WRITE, 'm', nr, size + 1),
		_IOC(_IOC_WRITE, 'm', nr, size - 1),
		_IOC(_IOC_WRITE, 'm', nr, size == 48 ? 12 : 48),	/* another record's size */
		_IOC(_IOC_WRITE, 'n', nr, size),
		_IOC(_IOC_WRITE, 'm', nr + 12, size),
		cmd ^ (1u << 29),
	};
	const std::vector<uint8_t> rec = good_record(GetParam());
	const unsigned long good = sim::user_map(rec.data(), rec.size());

	sim::clear_user_accesses();
	for (unsigned int v : variants) {
		ASSERT_NE(v, cmd);
		EXPECT_EQ(sim::dev_ioctl(dev, v, good), -EINVAL) << std::hex << v;
		// A null address would give -EFAULT, so -EINVAL shows that the number is judged before the
		// address.
		EXPECT_EQ(sim::dev_ioctl(dev, v, 0), -EINVAL) << std::hex << v;
	}
	EXPECT_EQ(sim::user_accesses(), 0u);
	expect_no_operation();
}

INSTANTIATE_TEST_SUITE_P(AllCommands, Dispatch, ::testing::ValuesIn(commands),
			 [](const auto &info) { return std::string(info.param.name); });

using DispatchMisc = TarvTest;

TEST_F(DispatchMisc, NumbersOutsideTheTableAreInvalidEvenWithBadAddresses)
{
	// 128 and 141 lie just outside the valid numbers 129 to 140. Others pair a valid number with
	// another command's size or direction.
	const unsigned int numbers[] = {
		0, 1, 0xffffffff, 0x5401 /* TCGETS */,
		_IOC(_IOC_WRITE, 'm', 128, 48), _IOC(_IOC_WRITE, 'm', 141, 72),
		_IOC(_IOC_WRITE, 'm', 135, 48),	/* set create with the descriptor's size */
		_IOC(_IOC_READ, 'm', 135, 12),	/* set create, read direction */
		_IOC(_IOC_WRITE, 'm', 129, 72), _IOC(_IOC_NONE, 'm', 129, 0),
	};

	for (unsigned int n : numbers) {
		EXPECT_EQ(sim::dev_ioctl(dev, n, 0), -EINVAL) << std::hex << n;
		EXPECT_EQ(sim::dev_ioctl(dev, n, 0xdeadbeefUL), -EINVAL) << std::hex << n;
	}
	EXPECT_EQ(sim::user_accesses(), 0u);
	EXPECT_TRUE(sim::events().empty());
}

TEST_F(DispatchMisc, RefusedRequestsChangeNothing)
{
	make_set(3, TARV_SET_DENY, { 1001, 1002 }, { 7 }, {}, { { 2, 0x11, 0x22, 0x33, 0x44, 0x55 } });
	tarv_items_req bad_version = items_req(3, TARV_ITEMS_APPS, { 5 });
	bad_version.version = 4;

	expect_refused(TARV_IOC_SET_FILL, bad_version, -EINVAL);
	// The number of set create with the 56-byte size of a fill record: number and size must match
	// together.
	expect_refused(0x80386d87u, items_req(3, TARV_ITEMS_APPS, { 5 }), -EINVAL);
	expect_refused(TARV_IOC_SET_DELETE, set_req(4), -EEXIST);
	const std::string before = listing();
	// A null address leaves no record to pass to the helper, so the listing is compared by hand.
	EXPECT_EQ(sim::dev_ioctl(dev, TARV_IOC_SET_DELETE, 0), -EFAULT);
	EXPECT_EQ(listing(), before);
}

TEST_F(DispatchMisc, UpdateFlowsReadsOnlyTheVersionByte)
{
	// Family and protocol 255 would be refused by a lookup, but this command looks nothing up. The
	// whole record must still be readable, hence the failure with 47 bytes.
	std::vector<uint8_t> rec(48, 0xff);
	rec[37] = TARV_VERSION;

	EXPECT_EQ(sim::dev_ioctl(dev, TARV_IOC_UPDATE_FLOWS, sim::user_map(rec.data(), 48)), 0);
	EXPECT_EQ(count_events(sim::ev::iterate_begin), 1u);
	EXPECT_EQ(sim::dev_ioctl(dev, TARV_IOC_UPDATE_FLOWS, sim::user_map(rec.data(), 47)), -EFAULT);
}

/* The worked examples of the protocol, byte for byte. */
TEST_F(DispatchMisc, ExampleRecordsAsRawBytes)
{
	const uint8_t a[4] = { 192, 0, 2, 10 }, b[4] = { 198, 51, 100, 7 };
	const int id = sim::ct_add(sim::tuple4(6, a, 51000, b, 443), std::nullopt, label(),
				   device(1, 1, { 2, 0, 0, 0, 0, 1 }));
	uint8_t flow[48] = { 0xc0, 0x00, 0x02, 0x0a };
	// Numbers are little-endian: 51000 is 0xc738, stored as 38 c7, and 443 is bb 01. Then come
	// protocol 6, version 5 at byte 37, family 2, a reserved byte, app 1000 (e8 03) and group 7.
	const uint8_t tail[16] = { 0x38, 0xc7, 0xbb, 0x01, 0x06, 0x05, 0x02, 0x00,
				   0xe8, 0x03, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00 };
	flow[16] = 0xc6;
	flow[17] = 0x33;
	flow[18] = 0x64;
	flow[19] = 0x07;
	std::memcpy(flow + 32, tail, 16);

	EXPECT_EQ(sim::dev_ioctl(dev, TARV_IOC_MARK_APP_GRP, sim::user_map(flow, 48)), 0);
	EXPECT_EQ(sim::ct(id).label.app, 1000u);
	EXPECT_EQ(sim::ct(id).label.group, 7u);

	ASSERT_EQ(create(3), 0);
	// Version 5, set 3 at byte 4, a count of 1 at byte 8 and the one MAC at bytes 12 to 17. The
	// filler after it would show up in the listing if the count were ignored.
	uint8_t macs[72] = { 0x05, 0, 0, 0, 0x03, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };
	std::memset(macs + 18, 0xee, sizeof(macs) - 18);	/* not read */
	EXPECT_EQ(sim::dev_ioctl(dev, TARV_IOC_SET_MATCH_MACS, sim::user_map(macs, 72)), 0);
	EXPECT_EQ(listing(), set_text(3, false, false, {}, {}, {}, { "00:11:22:33:44:55" }));
}

TEST_F(DispatchMisc, AnyMinorOpensAndClosesAnyNumberOfTimes)
{
	std::vector<file *> files;

	for (unsigned int minor : { 0u, 1u, 128u, 255u, 255u }) {
		// Preset to a non-zero value, so the check below proves that opening wrote a 0.
		int err = 1;
		file *f = sim::dev_open(TARV_MAJOR, minor, &err);
		ASSERT_NE(f, nullptr) << minor;
		EXPECT_EQ(err, 0);
		files.push_back(f);
	}
	/* Every open file serves requests alike. */
	const tarv_set_req req = set_req(1);
	// Created through one file and deleted through another: sets belong to the module, not to the
	// file that made them.
	EXPECT_EQ(sim::dev_ioctl(files[3], TARV_IOC_SET_CREATE, sim::user_map(&req, 12)), 0);
	EXPECT_EQ(sim::dev_ioctl(files[1], TARV_IOC_SET_DELETE, sim::user_map(&req, 12)), 0);
	for (file *f : files)
		EXPECT_EQ(sim::dev_close(f), 0);
	// Minors end at 255, and no other major is answered.
	EXPECT_EQ(sim::dev_open(TARV_MAJOR, 256), nullptr);
	EXPECT_EQ(sim::dev_open(TARV_MAJOR + 1, 0), nullptr);
}

} // namespace
