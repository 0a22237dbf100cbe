// SPDX-License-Identifier: GPL-2.0
/* The /proc/driver/tarv/flows listing. */
#include "tarv_test.h"

#include <arpa/inet.h>

#include <atomic>
#include <random>
#include <sstream>
#include <thread>

namespace {

using namespace tt;

constexpr const char *flows_path = "driver/tarv/flows";
const std::string header =
	"# tarv-flows 1 family proto src sport dst dport app group os flags attrs dev iface mac\n";
/* The open's room for an entry: the longest IPv4 line. */
constexpr size_t v4_line_max = 162;

using FlowsListing = TarvTest;

std::string flows_text()
{
	return sim::proc_read_all(flows_path);
}

kova_label full_label(uint32_t app, uint32_t group, uint8_t os, uint8_t flags, uint64_t attrs)
{
	// label() fills app, group and flags; the os and the attributes are added here.
	kova_label l = label(app, group, flags);
	l.os = os;
	// Stores the lowest byte first: 0x010203040506 puts 6 in attrs[0] and 1 in attrs[5], and the
	// listing prints the number back in its usual order. Bits above the 48th are dropped.
	for (int i = 0; i < 6; i++)
		l.attrs[i] = static_cast<uint8_t>(attrs >> (8 * i));
	return l;
}

// Taking the arrays by value lets the tables below write addresses as brace lists.
sim::ct_tuple t4(uint8_t proto, ip4 src, uint16_t sport, ip4 dst, uint16_t dport)
{
	return sim::tuple4(proto, src.data(), sport, dst.data(), dport);
}

sim::ct_tuple t6(uint8_t proto, ip6 src, uint16_t sport, ip6 dst, uint16_t dport)
{
	return sim::tuple6(proto, src.data(), sport, dst.data(), dport);
}

ip6 addr6(const char *text)
{
	ip6 a{};
	// inet_pton returns 1 only for a well-formed address, so a mistyped one fails the test with
	// its text.
	EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
	return a;
}

// One entry and the line it must print, without the header. The name becomes part of the test's
// name, so it must be unique and made of letters, digits and underscores. Without a device record,
// the last three columns are dashes.
struct line_case {
	const char *name;
	sim::ct_tuple tuple;
	kova_label label;
	std::optional<vrel_entry> dev;
	std::string line;
};

class FlowsLine : public TarvTest, public ::testing::WithParamInterface<line_case> {};

TEST_P(FlowsLine, PrintsTheEntryAsDocumented)
{
	const line_case &c = GetParam();

	sim::ct_add(c.tuple, std::nullopt, c.label, c.dev);
	EXPECT_EQ(flows_text(), header + c.line);
}

// Flag bits with a name print as words and the rest as one hex number: 0xff gives
// done,control,blocked,0xf8, while 0x48 has no named bit and prints alone. No flags at all print
// as a dash. The lowest int is written as -2147483647 - 1 because 2147483648 does not fit an int.
INSTANTIATE_TEST_SUITE_P(
	Entries, FlowsLine,
	::testing::Values(
		line_case{ "tcp_blocked_with_device", t4(6, { 192, 0, 2, 10 }, 51000, { 198, 51, 100, 7 }, 443),
			   full_label(1000, 7, 3, KOVA_F_DONE | KOVA_F_BLOCKED, 0xff),
			   device(5, 2, { 2, 0x11, 0x22, 0x33, 0x44, 0x55 }),
			   "ipv4 6 192.0.2.10 51000 198.51.100.7 443 1000 7 3 done,blocked 0x0000000000ff 5 2 "
			   "02:11:22:33:44:55\n" },
		line_case{ "empty_label_without_device",
			   t6(17, addr6("2001:db8::1"), 5353, addr6("2001:db8::2"), 53), label(), std::nullopt,
			   "ipv6 17 2001:db8::1 5353 2001:db8::2 53 0 0 0 - 0x000000000000 - - -\n" },
		line_case{ "extremes", t4(255, { 255, 255, 255, 255 }, 65535, { 0, 0, 0, 0 }, 0),
			   full_label(4294967295u, 4294967295u, 255, 0xff, 0xffffffffffffull),
			   device(-2147483647 - 1, -1, { 0xab, 0xcd, 0xef, 0x09, 0xf0, 0xff }),
			   "ipv4 255 255.255.255.255 65535 0.0.0.0 0 4294967295 4294967295 255 "
			   "done,control,blocked,0xf8 0xffffffffffff -2147483648 -1 ab:cd:ef:09:f0:ff\n" },
		line_case{ "platform_bits_alone", t4(17, { 10, 0, 0, 1 }, 1, { 10, 0, 0, 2 }, 2),
			   full_label(1, 2, 0, 0x48, 0x010203040506ull), device(1, 3, { 0, 0, 0, 0, 0, 1 }),
			   "ipv4 17 10.0.0.1 1 10.0.0.2 2 1 2 0 0x48 0x010203040506 1 3 00:00:00:00:00:01\n" },
		line_case{ "control_and_a_platform_bit", t4(47, { 10, 0, 0, 1 }, 0, { 10, 0, 0, 2 }, 0),
			   full_label(0, 0, 0, KOVA_F_CONTROL | 0x80, 0), std::nullopt,
			   "ipv4 47 10.0.0.1 0 10.0.0.2 0 0 0 0 control,0x80 0x000000000000 - - -\n" },
		/* ICMP echo: the id in the source port, type 8 code 0 as 8 * 256. */
		line_case{ "icmp_id_and_type", t4(1, { 10, 0, 0, 1 }, 4660, { 10, 0, 0, 2 }, 2048),
			   full_label(5, 6, 0, KOVA_F_DONE, 0), device(2, 1, { 2, 0, 0, 0, 0, 2 }),
			   "ipv4 1 10.0.0.1 4660 10.0.0.2 2048 5 6 0 done 0x000000000000 2 1 02:00:00:00:00:02\n" },
		line_case{ "ipv6_longest", t6(6, addr6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 65535,
						 addr6("fe80:1:22:333:4444:5:6:7"), 1),
			   full_label(1, 1, 1, 0, 0), device(1, 1, { 1, 1, 1, 1, 1, 1 }),
			   "ipv6 6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 fe80:1:22:333:4444:5:6:7 1 1 1 1 - "
			   "0x000000000000 1 1 01:01:01:01:01:01\n" }),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(FlowsListing, HeaderAloneWithoutLabelledEntriesAndUnlabelledEntriesAreLeftOut)
{
	EXPECT_EQ(flows_text(), header);

	// Of the four entries, two have no label, one of them despite its device record, and one is
	// destroyed before the read. Only the UDP entry may be listed.
	sim::ct_add(t4(6, { 10, 0, 0, 1 }, 1, { 10, 0, 0, 2 }, 2));
	sim::ct_add(t4(6, { 10, 0, 0, 1 }, 3, { 10, 0, 0, 2 }, 4), std::nullopt, std::nullopt,
		    device(1, 1, { 2, 0, 0, 0, 0, 1 }));
	const int gone = sim::ct_add(t4(6, { 10, 0, 0, 9 }, 9, { 10, 0, 0, 2 }, 9), std::nullopt, label(1, 2));
	sim::ct_add(t4(17, { 10, 0, 0, 3 }, 5, { 10, 0, 0, 4 }, 6), std::nullopt, label(3, 4));
	sim::ct_destroy(gone);

	EXPECT_EQ(flows_text(), header + "ipv4 17 10.0.0.3 5 10.0.0.4 6 3 4 0 - 0x000000000000 - - -\n");
}

TEST_F(FlowsListing, EntryOfAnotherFamilyHasNoAddresses)
{
	sim::ct_tuple t = t4(6, { 10, 0, 0, 1 }, 80, { 10, 0, 0, 2 }, 8080);
	// A family that is neither IPv4 nor IPv6 prints as its number with dashes for the addresses,
	// while the ports stay.
	t.l3num = 7;
	sim::ct_add(t, std::nullopt, label(9, 8));
	EXPECT_EQ(flows_text(), header + "7 6 - 80 - 8080 9 8 0 - 0x000000000000 - - -\n");
}

/* Shortest IPv6 forms against the C library's, which writes RFC 5952's but for IPv4 tails. */
TEST_F(FlowsListing, Ipv6AddressesInTheirShortestForm)
{
	const std::vector<std::string> fixed = { "::", "::1", "1::", "2001:db8::1", "2001:db8::1:0:0:1",
						 "2001:0:0:1::1", "2001:db8:0:1:1:1:1:1", "1:0:1:0:1:0:1:0",
						 "::ffff:c000:20a" };
	std::vector<ip6> addrs;
	for (const std::string &text : fixed)
		addrs.push_back(addr6(text.c_str()));
	/* Random addresses, each group zero half the time; none with an IPv4 tail for inet_ntop. */
	std::mt19937 rng(19);
	// The fixed seed gives the same addresses on every run. An address whose first ten bytes are
	// zero is thrown away, since inet_ntop may print its end as dotted IPv4; the loop therefore
	// counts kept addresses, not attempts.
	while (addrs.size() < 300) {
		ip6 a{};
		for (int g = 0; g < 8; g++)
			if (rng() & 1) {
				a[2 * g] = static_cast<uint8_t>(rng() >> 3);
				a[2 * g + 1] = static_cast<uint8_t>(rng() >> 5);
			}
		if (a[0] | a[1] | a[2] | a[3] | a[4] | a[5] | a[6] | a[7] | a[8] | a[9])
			addrs.push_back(a);
	}
	// The source port carries the index, which makes it possible to check below that line i
	// belongs to address i.
	for (size_t i = 0; i < addrs.size(); i++)
		sim::ct_add(t6(6, addrs[i], static_cast<uint16_t>(i), addrs[i], 0), std::nullopt, label());

	std::istringstream in(flows_text());
	std::string line;
	std::getline(in, line);
	for (size_t i = 0; i < addrs.size(); i++) {
		ASSERT_TRUE(std::getline(in, line));
		std::istringstream words(line);
		std::string family, proto, src, sport, dst;
		words >> family >> proto >> src >> sport >> dst;
		EXPECT_EQ(sport, std::to_string(i));
		EXPECT_EQ(src, dst);
		if (i < fixed.size()) {
			EXPECT_EQ(src, fixed[i]);
		} else {
			char want[INET6_ADDRSTRLEN];
			ASSERT_NE(inet_ntop(AF_INET6, addrs[i].data(), want, sizeof(want)), nullptr);
			EXPECT_EQ(src, want);
		}
		// Parsing the printed text back must give the same bytes, which also covers the fixed
		// addresses that are not compared with inet_ntop.
		ip6 back{};
		EXPECT_EQ(inet_pton(AF_INET6, src.c_str(), back.data()), 1) << src;
		EXPECT_EQ(back, addrs[i]) << src;
	}
}

TEST_F(FlowsListing, IsRootsAlone)
{
	for (const sim::proc_entry_info &e : sim::proc_entries())
		if (e.path == flows_path) {
			// Readable by the owner only, with no write bit. Leaving the loop without having
			// returned means that the entry is missing.
			EXPECT_EQ(e.mode, 0400);
			return;
		}
	ADD_FAILURE() << "no /proc/" << flows_path;
}

/* The open sizes the buffer for the table's entries: IPv4 lines fit in one pass. */
TEST_F(FlowsListing, OnePassIntoABufferSizedFromTheEntryCount)
{
	struct sizing {
		size_t labelled, unlabelled;
	};
	sim::dev_close(dev);	/* the test boots its own kernels */
	dev = nullptr;
	// With no entries or only ten, the page size is the larger bound. With 500, the 87 characters
	// of the header, one spare byte and 500 * 162 make 81088. The mixed case shows that unlabelled
	// entries are given room as well, although they print nothing.
	for (const sizing c : { sizing{ 0, 0 }, sizing{ 10, 0 }, sizing{ 500, 0 }, sizing{ 300, 300 },
				sizing{ 5000, 10 } }) {
		SCOPED_TRACE(std::to_string(c.labelled) + " labelled, " + std::to_string(c.unlabelled) + " not");
		sim::reset();
		ASSERT_EQ(tarv_marking_init(), 0);
		for (size_t i = 0; i < c.labelled + c.unlabelled; i++) {
			/* The longest IPv4 line but for the protocol: the open's room is the bound. */
			const ip4 a = { 255, 255, static_cast<uint8_t>(200 + i / 100), static_cast<uint8_t>(100 + i % 100) };
			std::optional<kova_label> l;
			if (i < c.labelled)
				l = full_label(4294967295u, 4294967295u, 255, 0xff, 0);
			sim::ct_add(t4(17, a, 65535, a, 65535), std::nullopt, l,
				    device(-2147483647 - 1, -2147483647 - 1, { 1, 2, 3, 4, 5, 6 }));
		}
		const size_t total = c.labelled + c.unlabelled;
		const size_t bound = std::max<size_t>(TARV_PL_PAGE_SIZE, header.size() + 1 + total * v4_line_max);

		file *f = sim::proc_open(flows_path);
		ASSERT_NE(f, nullptr);
		// A size of 0 leaves the buffer as the open sized it, which fill.size then shows.
		const sim::seq_fill fill = sim::proc_fill(f, 0);
		ASSERT_NE(fill.text, nullptr);
		EXPECT_EQ(fill.runs, 1u);
		EXPECT_EQ(fill.size, bound);
		const std::string text(fill.text, fill.count);
		// The longest line has 162 characters with its newline, for a three-digit protocol.
		// Protocol 17 is one digit shorter, so each line here takes 161.
		EXPECT_EQ(text.size(), header.size() + c.labelled * (v4_line_max - 1));
		EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.labelled + 1);
		sim::proc_close(f);
		tarv_marking_exit();
		expect_nothing_left();
	}
	// The last round unloaded its module; this loads one again, so that the test ends with a
	// module in place as it began.
	sim::reset();
	ASSERT_EQ(tarv_marking_init(), 0);
}

/* Lines longer than the open allowed for, or entries added after it: the text is built again, whole. */
TEST_F(FlowsListing, OverflowRunsAgainIntoTwiceTheBuffer)
{
	std::string want = header;
	for (unsigned i = 0; i < 200; i++) {
		ip6 a = addr6("fe80:1111:2222:3333:4444:5555:6666:0");
		// The last group runs from 1 to c8 and is never zero, so no address here can be shortened.
		a[15] = static_cast<uint8_t>(i + 1);
		// The app number counts down from the largest value, so lines differ while keeping all ten
		// digits.
		sim::ct_add(t6(6, a, 40000, a, 443), std::nullopt, full_label(4294967295u - i, 4294967295u, 255, 0xff, 0),
			    device(-2147483647 - 1, -2147483647 - 1, { 2, 0, 0, 0, 0, 1 }));
		char text[INET6_ADDRSTRLEN];
		inet_ntop(AF_INET6, a.data(), text, sizeof(text));
		want += std::string("ipv6 6 ") + text + " 40000 " + text + " 443 " + std::to_string(4294967295u - i) +
			" 4294967295 255 done,control,blocked,0xf8 0x000000000000 -2147483648 -2147483648 02:00:00:00:00:01\n";
	}
	file *f = sim::proc_open(flows_path);
	ASSERT_NE(f, nullptr);
	// The open allows 162 characters an entry whatever its family: 87 + 1 + 200 * 162 = 32488. The
	// first pass overflows that and is discarded, and the second runs in a buffer twice as large.
	const size_t opened = header.size() + 1 + 200 * v4_line_max;
	ASSERT_GT(want.size(), opened);	/* the IPv6 lines are longer than the open's room */
	const sim::seq_fill fill = sim::proc_fill(f, 0);
	EXPECT_EQ(fill.runs, 2u);
	EXPECT_EQ(fill.size, 2 * opened);
	EXPECT_EQ(std::string(fill.text, fill.count), want);
	sim::proc_close(f);

	/* Entries that came after the open. */
	f = sim::proc_open(flows_path);
	// This open sizes its buffer for the 200 entries present now. The 300 added next must still
	// appear, after the earlier ones, because the text is built at the first read.
	ASSERT_NE(f, nullptr);
	for (unsigned i = 0; i < 300; i++) {
		// The index is spread over two octets, as 300 does not fit one: entry 299 is 10.1.1.43.
		const ip4 a = { 10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i) };
		sim::ct_add(t4(6, a, 1, a, 2), std::nullopt, label(7, 7));
		want += "ipv4 6 10.1." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + " 1 10.1." +
			std::to_string(i >> 8) + "." + std::to_string(i & 255) + " 2 7 7 0 - 0x000000000000 - - -\n";
	}
	std::string text;
	// Reads in pieces of 1000 bytes until an empty one; joined, they must lose or repeat nothing
	// at the seams.
	for (std::string part; !(part = sim::proc_read(f, 1000)).empty();)
		text += part;
	EXPECT_EQ(text, want);
	EXPECT_GE(sim::proc_show_runs(f), 2u);
	sim::proc_close(f);
}

/* Every buffer size around the text's length: the text whole, or an overflow and a larger buffer. */
TEST_F(FlowsListing, BuffersAtAndAroundTheTextsLength)
{
	for (unsigned i = 0; i < 80; i++) {
		const ip4 a = { 10, 2, 0, static_cast<uint8_t>(i) };
		// Ports and labels of different lengths vary the line lengths. The port wraps from entry
		// 66 on, 66000 becoming 464, but the addresses already keep the entries apart.
		sim::ct_add(t4(6, a, static_cast<uint16_t>(i * 1000), a, 2), std::nullopt, label(i * 77, i),
			    device(1, 1, { 2, 0, 0, 0, 0, 1 }));
	}
	const std::string want = flows_text();
	ASSERT_GT(want.size(), TARV_PL_PAGE_SIZE);
	// Tries seven first sizes, from three bytes short to three bytes over, with a new open each
	// time so that no larger buffer is carried over.
	for (size_t first = want.size() - 3; first <= want.size() + 3; first++) {
		SCOPED_TRACE(first);
		file *f = sim::proc_open(flows_path);
		ASSERT_NE(f, nullptr);
		const sim::seq_fill fill = sim::proc_fill(f, first);
		EXPECT_EQ(std::string(fill.text, fill.count), want);
		// A buffer exactly as long as the text counts as overflowed, because a full buffer cannot
		// be told from a cut one. One byte more is enough, which is what the extra 1 in the open's
		// size is for.
		EXPECT_EQ(fill.runs, first > want.size() ? 1u : 2u);
		sim::proc_close(f);
	}
}

TEST_F(FlowsListing, TakesNoModuleLock)
{
	ASSERT_EQ(create(1, TARV_SET_DENY), 0);
	for (unsigned i = 0; i < 50; i++) {
		const ip4 a = { 10, 3, 0, static_cast<uint8_t>(i) };
		sim::ct_add(t4(6, a, 1, a, 2), std::nullopt, label(i, i), device(1, 1, { 2, 0, 0, 0, 0, 1 }));
	}
	// Drops the events of the setup, whose set command may take the lock, so that the checks see
	// the listing alone.
	sim::clear_events();
	const std::string text = flows_text();
	EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), 51u);
	size_t walks = 0;
	for (const sim::event &e : sim::events()) {
		EXPECT_NE(e.kind, sim::ev::lock_read);
		EXPECT_NE(e.kind, sim::ev::lock_write);
		EXPECT_EQ(e.lock, sim::hold::none);
		// Adds one for each start of a table walk. A single walk means that the text was built in
		// one pass.
		walks += e.kind == sim::ev::iterate_begin;
	}
	EXPECT_EQ(walks, 1u);
}

/* A set command waits for nothing while a listing walks; each line is one of the states its entry had. */
TEST_F(FlowsListing, ConcurrentMarkingAndSetCommands)
{
	// Must be on before the first thread starts, and is turned off only after both have been
	// joined.
	sim::set_concurrent_callers(true);
	std::vector<tarv_flow_desc> flows;
	for (unsigned i = 0; i < 64; i++) {
		const tarv_flow_desc d = flow4(6, { 10, 4, 0, static_cast<uint8_t>(i) }, 1000, { 10, 5, 0, 1 }, 80);
		// Flows alternate between interfaces 1 and 2 while the deny set holds only 1, so marking
		// meets both matching and non-matching flows.
		sim::ct_add(tuple_of(d), std::nullopt, label(), device(1, 1 + (i & 1), { 2, 0, 0, 0, 0, 1 }));
		flows.push_back(d);
	}
	ASSERT_EQ(create(1, TARV_SET_DENY), 0);
	ASSERT_EQ(fill(1, TARV_ITEMS_IFACES, { 1 }), 0);

	std::atomic<bool> stop{ false };
	std::thread marker([&] {
		for (uint32_t round = 1; !stop; round++)
			for (const tarv_flow_desc &d : flows) {
				/* app = 100 + round, group = round: a line shows app - 100 == group, or a torn pair of neighbours */
				EXPECT_EQ(ioctl(TARV_IOC_MARK_APP_GRP, with_value(d, 100 + (round % 50), round % 50)), 0);
			}
	});
	std::thread setter([&] {
		for (uint32_t n = 0; !stop; n++)
			EXPECT_EQ(n & 1 ? remove(1, TARV_ITEMS_GROUPS, { n % 50 }) : fill(1, TARV_ITEMS_GROUPS, { n % 50 }), 0);
	});
	for (int read = 0; read < 200; read++) {
		std::istringstream in(flows_text());
		std::string line;
		ASSERT_TRUE(std::getline(in, line));
		ASSERT_EQ(line + "\n", header);
		size_t n = 0;
		while (std::getline(in, line)) {
			n++;
			std::istringstream w(line);
			std::string family, proto, src, sport, dst, dport, flags, attrs, dev, iface, mac;
			uint32_t app, group, os;
			w >> family >> proto >> src >> sport >> dst >> dport >> app >> group >> os >> flags >> attrs >> dev >>
				iface >> mac;
			ASSERT_FALSE(w.fail()) << line;
			EXPECT_EQ(family, "ipv4");
			EXPECT_TRUE(app == 0 || (app >= 100 && app < 150)) << line;
			EXPECT_LT(group, 50u) << line;
			EXPECT_TRUE(flags == "-" || flags == "blocked") << line;
			EXPECT_EQ(mac, "02:00:00:00:00:01");
		}
		// Marks and set commands change labels but neither add nor remove entries, so each read
		// must list all 64 flows.
		EXPECT_EQ(n, flows.size());
	}
	stop = true;
	marker.join();
	setter.join();
	sim::set_concurrent_callers(false);
}

TEST_F(FlowsListing, ModuleLoadsWithoutTheListingWhenItCannotBeCreated)
{
	unload();
	sim::reset();
	// Armed before the init, which is where the listing gets created. The init must still return
	// 0.
	sim::fail_proc_create_flows();
	ASSERT_EQ(tarv_marking_init(), 0);
	// The module was loaded here directly and not through the fixture, so the fixture's own fields
	// are brought up to date by hand.
	loaded = true;
	dev = sim::dev_open(TARV_MAJOR, 0);
	ASSERT_NE(dev, nullptr);
	EXPECT_TRUE(has_log(3, "unable to create /proc/driver/tarv/flows, going on without it\n"));
	EXPECT_FALSE(sim::proc_exists(flows_path));
	EXPECT_TRUE(sim::proc_exists(sets_path));
	// The sets and their listing must work as usual without the flows listing.
	ASSERT_EQ(create(3), 0);
	EXPECT_EQ(listing(), set_text(3, false, false, {}, {}, {}, {}));
}

} // namespace
