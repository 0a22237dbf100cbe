// SPDX-License-Identifier: GPL-2.0
/*
 * The simulated kernel's own contracts, which every other test relies on:
 * its vsnprintf prints what the C library prints for each conversion it
 * accepts, it reaches a driver only through the operations the driver
 * handed it, and its lean mode runs the core while recording nothing.
 */
#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "format.h"
#include "tarv_test.h"

namespace {

using tt::SimTest;

/* ------------------------------------------------------------------------ */
/* vsnprintf                                                                */

struct format_case {
	const char *what;
	size_t (*ours)(char *buf, size_t size);
	int (*libc)(char *buf, size_t size);
};

// Builds a case from one argument list: its source text as the name and two functions that pass
// the same arguments to the two formatters. The lambdas capture nothing, which lets them convert
// to plain function pointers, so the arguments cannot be local variables of a test.
#define FORMAT_CASE(...)                                                              \
	format_case                                                                   \
	{                                                                             \
		#__VA_ARGS__, [](char *b, size_t n) { return sim::ksnprintf(b, n, __VA_ARGS__); }, \
			[](char *b, size_t n) { return std::snprintf(b, n, __VA_ARGS__); } \
	}

// The C library is the reference, so no expected text is written down. Edge values matter: %hhu of
// 300 keeps the low byte and prints 44, %.0d of 0 prints nothing, a * width of -4 means
// left-aligned in 4, and a * precision of -1 counts as none given.
const format_case format_cases[] = {
	FORMAT_CASE("Set %u, %s, %s\n", 4294967295u, "deny", "inactive"),
	FORMAT_CASE("%d %d %d %i", 0, -5, INT_MIN, INT_MAX),
	FORMAT_CASE("[%5d|%-5d|%05d|%+d|% d|%+d]", 42, 42, -42, 3, 3, -3),
	FORMAT_CASE("[%.3d|%.0d|%.0u|%8.3d|%-8.3u]", 7, 0, 0u, -7, 7u),
	FORMAT_CASE("[%x|%X|%#x|%#X|%#x|%o|%#o|%#o|%08x]", 0xbeefu, 0xbeefu, 0xbeefu, 0xbeefu, 0u, 8u, 8u, 0u,
		    0xabcu),
	FORMAT_CASE("[%lu|%ld|%llu|%lld|%zu|%zd|%td]", ULONG_MAX, LONG_MIN, ULLONG_MAX, LLONG_MIN, SIZE_MAX,
		    static_cast<ssize_t>(-1), static_cast<ptrdiff_t>(-9)),
	FORMAT_CASE("[%hhu|%hhd|%hu|%hd]", 300, 200, 70000, 40000),
	FORMAT_CASE("[%c|%3c|%-3c]", 'a', 'b', 'c'),
	FORMAT_CASE("[%s|%.2s|%6s|%-6s|%.0s]", "tarv", "tarv", "tarv", "tarv", "tarv"),
	FORMAT_CASE("[%*d|%-*d|%*d|%.*s|%.*d]", 4, 1, 4, 2, -4, 3, 2, "tarv", -1, 5),
	FORMAT_CASE("100%% %s", "done"),
};

TEST_F(SimTest, FormatterPrintsWhatTheCLibraryPrints)
{
	for (const format_case &c : format_cases) {
		char ours[256], libc[256];

		const size_t n = c.ours(ours, sizeof(ours));
		const int m = c.libc(libc, sizeof(libc));
		EXPECT_EQ(n, static_cast<size_t>(m)) << c.what;
		EXPECT_STREQ(ours, libc) << c.what;

		/* Cut short: the same length returned, the same prefix kept, NUL-terminated. */
		for (size_t size : { 0, 1, 5 }) {
			// Both buffers start as all x, so bytes that neither formatter writes compare equal
			// and a stray write shows.
			std::memset(ours, 'x', sizeof(ours));
			std::memset(libc, 'x', sizeof(libc));
			EXPECT_EQ(c.ours(ours, size), static_cast<size_t>(c.libc(libc, size))) << c.what;
			// One byte more than the size is compared. At size 5 that is four characters, the NUL
			// and one x that must be untouched; at size 0 it is the first byte, where nothing may
			// be written.
			EXPECT_EQ(std::memcmp(ours, libc, size + 1), 0) << c.what << " into " << size << " bytes";
		}
	}
}

TEST_F(SimTest, FormatterPrintsMacAddressesAsTheKernelDoes)
{
	const uint8_t mac[6] = { 0x02, 0xab, 0x00, 0x3c, 0xff, 0x10 };
	char buf[64];

	// 4 spaces, 17 characters of address and a newline make 22; without colons, below, it is 12
	// digits and the bar, 13.
	EXPECT_EQ(sim::ksnprintf(buf, sizeof(buf), "    %pM\n", mac), 22u);
	EXPECT_STREQ(buf, "    02:ab:00:3c:ff:10\n");
	EXPECT_EQ(sim::ksnprintf(buf, sizeof(buf), "%pm|", mac), 13u);
	EXPECT_STREQ(buf, "02ab003cff10|");
}

TEST_F(SimTest, FormatterReportsAConversionItDoesNotKnow)
{
	std::vector<std::string> seen;
	char buf[32];
	int written = 0;

	sim::set_fault_handler([&seen](const std::string &f) { seen.push_back(f); });
	sim::ksnprintf(buf, sizeof(buf), "a %n b", &written);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_THAT(seen[0], ::testing::HasSubstr("unsupported conversion"));
	// Output stops at the unknown conversion: the text before it is kept and terminated, and the
	// rest of the format is not printed.
	EXPECT_STREQ(buf, "a ");
}

/* ------------------------------------------------------------------------ */
/* Calls into a driver                                                      */

struct fake_driver {
	// Static because the operations are plain function pointers with no place for a context; the
	// test sets the counters to 0 first.
	static inline unsigned opens, releases, ioctls, list_opens;
	static inline unsigned long last_arg;

	static int open(inode *, file *) { return ++opens, 0; }
	static int release(inode *, file *) { return ++releases, 0; }
	static long ioctl(file *, unsigned int cmd, unsigned long arg)
	{
		ioctls++;
		last_arg = arg;
		// Returns the negated command so that the test can see both the command and the return
		// value pass through: 77 gives -77.
		return -static_cast<long>(cmd);
	}
	static int show(seq_file *m, void *)
	{
		char line[32];
		const size_t len = sim::ksnprintf(line, sizeof(line), "shown %u\n", list_opens);

		tarv_pl_seq_write(m, line, len);
		return 0;
	}
	static int open_list(inode *, file *f)
	{
		// Reading the entry opens the listing anew, so list_opens, and with it the printed number,
		// goes up by one per read.
		list_opens++;
		return tarv_pl_single_open(f, show, nullptr);
	}
};

TEST_F(SimTest, DeviceAndListingReachOnlyTheOperationsTheyWereGiven)
{
	static const tarv_pl_chrdev_ops ops = { fake_driver::open, fake_driver::release, fake_driver::ioctl };
	fake_driver::opens = fake_driver::releases = fake_driver::ioctls = fake_driver::list_opens = 0;

	// Minors 4 and 5 are registered: 6 is one past the end and is refused with -ENXIO, 5 is the
	// last one that works.
	ASSERT_EQ(tarv_pl_register_chrdev(200, 4, 2, "fake", &ops), 0);
	int err = 0;
	EXPECT_EQ(sim::dev_open(200, 6, &err), nullptr);
	EXPECT_EQ(err, -ENXIO);
	file *f = sim::dev_open(200, 5);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(sim::dev_ioctl(f, 77, 0x1234), -77);
	EXPECT_EQ(fake_driver::last_arg, 0x1234u);
	EXPECT_EQ(sim::dev_close(f), 0);
	EXPECT_EQ(fake_driver::opens, 1u);
	EXPECT_EQ(fake_driver::ioctls, 1u);
	EXPECT_EQ(fake_driver::releases, 1u);
	tarv_pl_unregister_chrdev(200, 4, 2, "fake");

	proc_dir_entry *dir = tarv_pl_proc_mkdir("driver/fake");
	ASSERT_NE(dir, nullptr);
	ASSERT_NE(tarv_pl_proc_create_sets("list", 0, dir, fake_driver::open_list), nullptr);
	EXPECT_EQ(sim::proc_read_all("driver/fake/list"), "shown 1\n");
	EXPECT_EQ(sim::proc_read_all("driver/fake/list"), "shown 2\n");
	tarv_pl_remove_proc_entry("list", dir);
	tarv_pl_remove_proc_entry("driver/fake", nullptr);
	EXPECT_TRUE(sim::proc_entries().empty());
}

/*
 * seq_get_buf and seq_commit as the kernel's: the free part of the buffer,
 * and a commit that keeps the text only when a byte is left to spare; a
 * negative one, or none to spare, is an overflow that seq_read answers with
 * a run into twice the buffer; more than is free is a BUG.
 */
struct commit_driver {
	static inline int (*commit)(size_t free);	/* what a run commits, from the free bytes */
	static inline std::vector<size_t> frees;

	static int show(seq_file *m, void *)
	{
		char *buf;
		const size_t free = tarv_pl_seq_get_buf(m, &buf);

		frees.push_back(free);
		EXPECT_NE(buf, nullptr);
		const int n = commit(free);
		// The fill is capped at the free bytes while the commit below passes n uncapped, so a
		// commit of 4097 into 4096 is reported without a write past the buffer. A negative n
		// writes no text.
		if (n > 0)
			std::memset(buf, 'x', std::min(static_cast<size_t>(n), free));
		tarv_pl_seq_commit(m, n);
		return 0;
	}
	static int open_list(inode *, file *f) { return tarv_pl_single_open(f, show, nullptr); }
};

TEST_F(SimTest, SeqCommitKeepsTheTextOnlyWithAByteToSpare)
{
	struct commit_case {
		const char *name;
		int (*commit)(size_t free);
		std::vector<size_t> frees;	/* the runs' free bytes */
		size_t kept;
		bool fault;
	};
	// The first run has 4096 bytes. A commit of 4096 leaves none to spare, so the text is dropped
	// and a second run gets 8192, where 4196 fits and is kept. In the last case 4097 is reported
	// as a fault, and the second run commits 1.
	const commit_case cases[] = {
		{ "a byte to spare", [](size_t f) { return static_cast<int>(f) - 1; }, { 4096 }, 4095, false },
		{ "nothing", [](size_t) { return 0; }, { 4096 }, 0, false },
		{ "no byte to spare until a run has 100 more",
		  [](size_t f) { return static_cast<int>(f < 8192 ? f : 4196); }, { 4096, 8192 }, 4196, false },
		{ "overflow, then 5000", [](size_t f) { return f < 8192 ? -1 : 5000; }, { 4096, 8192 }, 5000, false },
		{ "more than is free", [](size_t f) { return f < 8192 ? static_cast<int>(f) + 1 : 1; }, { 4096, 8192 }, 1,
		  true },
	};
	std::vector<std::string> seen;
	sim::set_fault_handler([&seen](const std::string &f) { seen.push_back(f); });
	proc_dir_entry *dir = tarv_pl_proc_mkdir("driver/fake");
	ASSERT_NE(dir, nullptr);
	ASSERT_NE(tarv_pl_proc_create_sets("list", 0, dir, commit_driver::open_list), nullptr);
	for (const commit_case &c : cases) {
		SCOPED_TRACE(c.name);
		seen.clear();
		commit_driver::commit = c.commit;
		commit_driver::frees.clear();
		EXPECT_EQ(sim::proc_read_all("driver/fake/list"), std::string(c.kept, 'x'));
		EXPECT_EQ(commit_driver::frees, c.frees);
		EXPECT_EQ(!seen.empty(), c.fault);
	}
	tarv_pl_remove_proc_entry("list", dir);
	tarv_pl_remove_proc_entry("driver/fake", nullptr);
}

/* ------------------------------------------------------------------------ */
/* Lean mode                                                                */

TEST_F(SimTest, LeanModeRunsTheCoreAndRecordsNothing)
{
	// Lean mode is on before init, so the core's start-up runs in it too.
	sim::set_lean(true);
	ASSERT_EQ(tarv_marking_init(), 0);
	file *dev = sim::dev_open(TARV_MAJOR, 0);
	ASSERT_NE(dev, nullptr);
	sim::clear_events();

	/* User addresses are the caller's own pointers. */
	const tarv_set_req create = tt::set_req(9, TARV_SET_DENY);
	const tarv_items_req apps = tt::items_req(9, TARV_ITEMS_APPS, { 1001, 1002 });
	EXPECT_EQ(sim::dev_ioctl(dev, TARV_IOC_SET_CREATE, reinterpret_cast<unsigned long>(&create)), 0);
	EXPECT_EQ(sim::dev_ioctl(dev, TARV_IOC_SET_FILL, reinterpret_cast<unsigned long>(&apps)), 0);
	EXPECT_EQ(sim::live_cache_objects("tarv_items"), 2u);
	// Live counts and byte totals are still kept in lean mode, unlike the events, user accesses
	// and allocation records checked below. The bounds are loose lower limits and do not fix the
	// object size.
	EXPECT_GE(sim::slab_bytes(), 2 * sizeof(void *));
	EXPECT_GT(sim::kmalloc_bytes(), 0u);
	EXPECT_GT(sim::live_kzalloc_blocks(), 0u);
	EXPECT_THAT(sim::proc_read_all(tt::sets_path), ::testing::HasSubstr("Set 9, deny, active\n"));

	EXPECT_TRUE(sim::events().empty());
	EXPECT_EQ(sim::user_accesses(), 0u);
	EXPECT_TRUE(sim::kzallocs().empty());

	// The device is closed before the core exits, and exit has to free set 9 with its members for
	// nothing to be left.
	EXPECT_EQ(sim::dev_close(dev), 0);
	tarv_marking_exit();
	expect_nothing_left();

	/* reset() ends it. */
	sim::reset();
	void *p = tarv_pl_kzalloc(8, TARV_PL_GFP_ATOMIC);
	EXPECT_EQ(sim::kzallocs().size(), 1u);
	tarv_pl_kfree(p);
}

} // namespace
