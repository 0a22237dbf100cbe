// SPDX-License-Identifier: GPL-2.0
// tarvctl against the module's core on the simulated platform.
#include <gtest/gtest.h>

#include "sim_transport.hpp"

namespace {

using simkit::kernel;
using simkit::temp_file;

// Runs tarvctl command lines against a simulated module and checks the exit code, both output
// streams and the module's listing afterwards. Policy text goes through temporary files, as a user
// would pass it. Exit code 1 stands for a refusal by the module, a "no" from test or a faulty file
// found by check; 2 stands for arguments, or files given to sync and restore, that do not parse.
// The last part marks a real flow for each case and requires explain to reach the same verdict as
// the flow's label.
const char *const policy_a =
	"# guests\n"
	"set create 3 deny active\n"
	"set add 3 apps 1001 1002\n"
	"set add 3 groups 7\n"
	"set add 3 macs 02:11:22:33:44:55\n"
	"set create 8 allow inactive\n"
	"set add 8 ifaces 4\n"
	"set add 8 groups 9\n";

class CliSim : public ::testing::Test {
protected:
	// gtest builds a new fixture for each test, so each one starts with its own kernel and no
	// sets.
	kernel k;

	kernel::cli_result run(const std::vector<std::string> &args) { return k.tarvctl(args); }
};

TEST_F(CliSim, SyncAppliesThenHasNothingToChange)
{
	temp_file f(policy_a);
	auto r = run({"sync", "-f", f.path()});
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_NE(r.out.find("set add 3 apps 1001 1002\n"), std::string::npos);
	const std::string after = k.listing();
	// The first 20 characters are exactly the heading line of set 3, newline included.
	EXPECT_EQ(after.substr(0, 20), "Set 3, deny, active\n");

	// The same file again finds no difference. The notice goes to the error stream, so the output
	// stream, which carries commands, stays empty.
	r = run({"sync", "-f", f.path()});
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "sync: nothing to change\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(k.listing(), after);
}

TEST_F(CliSim, SyncMovesAMacWithoutAGapAndReevaluates)
{
	temp_file first(policy_a);
	ASSERT_EQ(run({"sync", "-q", "-f", first.path()}).code, 0);
	// A flow of the MAC, blocked by set 3's group 7.
	const uint8_t a[4] = {192, 0, 2, 10}, b[4] = {198, 51, 100, 7};
	// Interface 5 is in no set, so set 3 applies to this flow only through the MAC.
	const int id = sim::ct_add(sim::tuple4(6, a, 51000, b, 443), std::nullopt, kova_label{},
				   vrel_entry{1, 5, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}});
	// App 1000 is not among set 3's apps 1001 and 1002, so it is group 7 that blocks.
	ASSERT_EQ(run({"flow", "app", "tcp", "192.0.2.10:51000", "198.51.100.7:443", "1000", "7"}).code, 0);
	ASSERT_TRUE(sim::ct(id).label.flags & KOVA_F_BLOCKED);

	// The MAC moves to a new deny set 9 with the same group; set 3 loses it.
	temp_file second("set create 3 deny\nset add 3 apps 1001 1002\nset add 3 groups 7\n"
			 "set create 9 deny\nset add 9 groups 7\nset add 9 macs 02:11:22:33:44:55\n"
			 "set create 8 allow inactive\nset add 8 ifaces 4\nset add 8 groups 9\n");
	sim::clear_events();
	auto r = run({"sync", "-f", second.path()});
	ASSERT_EQ(r.code, 0) << r.err;
	// Additions come before removals, so the MAC is briefly in both deny sets and never in
	// neither. Set 3 gets no mode command, because plain "deny" already means deny and active.
	EXPECT_EQ(r.out, "set create 9 deny active\n"
			 "set add 9 groups 7\n"
			 "set add 9 macs 02:11:22:33:44:55\n"
			 "set del 3 macs 02:11:22:33:44:55\n");
	// The four are one create, two adds and one del.
	EXPECT_EQ(r.err, "sync: 4 changes applied; flows re-evaluated\n");
	EXPECT_TRUE(sim::ct(id).label.flags & KOVA_F_BLOCKED);

	// Without set 9 the flow passes, once re-evaluated by sync itself.
	temp_file third("set create 3 deny\nset add 3 apps 1001 1002\nset add 3 groups 7\n");
	// The file leaves out sets 8 and 9, and set 3 no longer lists the MAC, so nothing applies to
	// the flow any more.
	ASSERT_EQ(run({"sync", "-q", "-f", third.path()}).code, 0);
	EXPECT_FALSE(sim::ct(id).label.flags & KOVA_F_BLOCKED);
}

TEST_F(CliSim, QuietSyncPrintsNothing)
{
	temp_file f(policy_a);
	auto r = run({"sync", "-q", "-f", f.path()});
	ASSERT_EQ(r.code, 0) << r.err;
	// Joining both streams checks in one step that neither got any text.
	EXPECT_EQ(r.out + r.err, "");
	r = run({"sync", "-q", "-f", f.path()});
	EXPECT_EQ(r.out + r.err, "") << "nothing to change, quietly";
	// Quiet affects only the output; the policy was still applied.
	EXPECT_NE(k.listing(), "");
}

TEST_F(CliSim, MisspeltVerbInAFileNamesTheClosest)
{
	temp_file f("set create 3 deny\nset delte 3\n");
	auto r = run({"sync", "-f", f.path()});
	EXPECT_EQ(r.code, 2);
	EXPECT_EQ(r.err, "tarvctl sync: " + f.path() + ":2: unknown set command: delte; did you mean \"delete\"?\n");
	temp_file mode("set create 3 deny\nset mode 3 allow\n");
	// set mode is a known command, yet it is refused inside a file, so its message differs from
	// the one for a misspelling.
	r = run({"restore", "-f", mode.path()});
	EXPECT_EQ(r.err, "tarvctl restore: " + mode.path() +
				 ":2: set mode: not a policy file command: a file gives a set's mode in its set create\n");
	// Both files begin with a valid create, and neither create took effect: a file is parsed whole
	// before its first command runs.
	EXPECT_EQ(k.listing(), "");
}

TEST_F(CliSim, DryRunChangesNothing)
{
	temp_file f(policy_a);
	auto r = run({"sync", "--dry-run", "-f", f.path()});
	ASSERT_EQ(r.code, 0) << r.err;
	// Two creates and five adds make seven; the comment line is not counted.
	EXPECT_EQ(r.err, "sync: 7 changes to apply (dry run)\n");
	EXPECT_EQ(k.listing(), "");
}

TEST_F(CliSim, RestoreNamesTheRefusedLine)
{
	temp_file f("set create 1 deny\nset add 1 apps 5\n\nset add 2 apps 6\nset create 3\n");
	auto r = run({"restore", "-f", f.path()});
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "tarvctl restore: " + f.path() + ":4: set add 2 apps 6: no set with that id\n");
	tarv::policy p;
	// An error code is false on success, so ASSERT_FALSE means that the listing was parsed.
	ASSERT_FALSE(tarv::parse_listing(k.listing(), p));
	ASSERT_EQ(p.size(), 1u) << "the lines before stay applied, those after are not run";

	temp_file bad("set create 1\nset add 1 apps x\n");
	r = run({"restore", "-f", bad.path()});
	// "x" is not a number, so this is a parse error with code 2, unlike the module's refusal
	// above.
	EXPECT_EQ(r.code, 2);
	EXPECT_NE(r.err.find(bad.path() + ":2: "), std::string::npos) << r.err;
}

TEST_F(CliSim, CheckNeedsNoModuleAndNamesTheLine)
{
	k.module_state(false);
	// With no module loaded and the device failing to open, a check that tried to reach the kernel
	// would fail here.
	k.open_errno(ENOENT);
	temp_file good(policy_a), bad("set create 3\nset add 3 apps 1\nset ad 3 apps 2\n");
	auto r = run({"check", "-f", good.path()});
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.err, "check: " + good.path() + ": 7 commands, 2 sets; nothing wrong\n");
	r = run({"check", "-q", "-f", good.path()});
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	r = run({"check", "-f", bad.path()});
	// A faulty file is a result that check reports with code 1; sync returns 2 for the same kind
	// of mistake.
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "tarvctl check: " + bad.path() + ":3: unknown set command: ad; did you mean \"add\"?\n");
	// Leaving out the file and giving an extra argument are both usage errors.
	EXPECT_EQ(run({"check"}).code, 2);
	EXPECT_EQ(run({"check", "-f", good.path(), "extra"}).code, 2);
	EXPECT_EQ(k.listing(), "");
}

TEST_F(CliSim, SaveThenRestoreRebuildsTheSameListing)
{
	tarv::client c(k.transport());
	// Set 5 is created before set 0, and its apps include a repeated 3 and the largest 32-bit
	// value, so a restore that sorted or dropped duplicates would change the listing.
	ASSERT_FALSE(c.set_create_raw(5, {false, true}));
	ASSERT_TRUE(c.add(5, tarv::table::apps, {3, 1, 3, 4294967295u}));
	ASSERT_FALSE(c.set_create_raw(0, {true, false}));
	std::vector<tarv::mac_address> macs(14);
	for (size_t i = 0; i < macs.size(); i++)
		macs[i] = {0, 0, 0, 0, 1, uint8_t(i)};
	ASSERT_TRUE(c.add_macs(0, macs));
	const std::string before = k.listing();
	auto saved = run({"save"});
	ASSERT_EQ(saved.code, 0);
	EXPECT_EQ(saved.out, run({"list", "-o", "save"}).out);

	// Both sets have to go first, so that the restored listing comes from the file alone.
	ASSERT_EQ(run({"set", "delete", "5"}).code, 0);
	ASSERT_EQ(run({"set", "delete", "0"}).code, 0);
	ASSERT_EQ(k.listing(), "");
	temp_file f(saved.out);
	auto r = run({"restore", "-f", f.path()});
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(k.listing(), before) << "order, duplicates and modes come back";
}

TEST_F(CliSim, ListAndTest)
{
	temp_file f(policy_a);
	ASSERT_EQ(run({"sync", "-q", "-f", f.path()}).code, 0);
	auto r = run({"list", "8"});
	// All four headings appear even when their lists are empty.
	EXPECT_EQ(r.out, "Set 8, allow, inactive\n -> Applications\n\n -> Groups\n    9\n\n"
			 " -> Interfaces\n    4\n\n -> MACs\n\n");
	r = run({"list", "3", "-o", "json"});
	EXPECT_NE(r.out.find("\"macs\": [\n        \"02:11:22:33:44:55\"\n      ]"), std::string::npos) << r.out;
	EXPECT_EQ(run({"list", "4"}).code, 1);
	// The exit code is the answer: 0 when the set lists the value, 1 when it does not, and 2 when
	// the table name is unknown.
	EXPECT_EQ(run({"test", "3", "macs", "02:11:22:33:44:55"}).code, 0);
	EXPECT_EQ(run({"test", "3", "apps", "1003"}).code, 1);
	EXPECT_EQ(run({"test", "3", "ports", "1"}).code, 2);
}

TEST_F(CliSim, ExitCodesAndMessages)
{
	struct row {
		std::vector<std::string> args;
		int code;
		// Null means that only the exit code is checked; an empty string requires that nothing is
		// printed.
		const char *err;
	};
	// The numbers sit one past their limits: 4294967296 is 2^32, 256 needs nine bits, and
	// 0x1000000000000 is bit 48 of a 48-bit field.
	const row rows[] = {
		{{"set", "add", "9", "apps", "1"}, 1, "tarvctl set add: no set with that id (set 9)\n"},
		{{"set", "delete", "9"}, 1, "tarvctl set delete: no set with that id (set 9)\n"},
		{{"set", "create", "9", "allow", "deny"}, 2, nullptr},
		{{"set", "add", "9", "apps", "4294967296"}, 2,
		 "tarvctl set add: not a number from 0 to 4294967295: 4294967296\n"},
		{{"flow", "done", "tcp", "192.0.2.1:1", "192.0.2.2:2"}, 1,
		 "tarvctl flow done: flow not found (tcp 192.0.2.1:1 192.0.2.2:2)\n"},
		{{"flow", "os", "icmp", "192.0.2.1", "192.0.2.2", "256"}, 2, "tarvctl flow os: the OS id has 8 bits: 256\n"},
		{{"flow", "attrs", "icmp", "192.0.2.1", "192.0.2.2", "0x1000000000000"}, 2, nullptr},
		{{"frobnicate"}, 2, nullptr},
		{{"set"}, 2, nullptr},
		{{"reeval"}, 0, ""},
	};
	for (const row &r : rows) {
		auto res = run(r.args);
		EXPECT_EQ(res.code, r.code) << r.args[0] << " " << res.err;
		if (r.err) {
			EXPECT_EQ(res.err, r.err);
		}
	}
}

TEST_F(CliSim, HelpOnEveryVerb)
{
	const std::vector<std::vector<std::string>> verbs = {
		{}, {"set"}, {"set", "create"}, {"check"}, {"set", "delete"}, {"set", "add"}, {"set", "del"}, {"list"}, {"save"},
		{"restore"}, {"sync"}, {"test"}, {"flow"}, {"flow", "app"}, {"flow", "attrs"}, {"flow", "os"},
		{"flow", "done"}, {"flow", "control"}, {"reeval"}, {"explain"}};
	// Each list is copied because --help is appended to it. That also makes v[0] valid for the
	// empty first entry.
	for (std::vector<std::string> v : verbs) {
		v.push_back("--help");
		auto r = run(v);
		EXPECT_EQ(r.code, 0) << v[0];
		EXPECT_NE(r.out.find("Usage: tarvctl"), std::string::npos) << v[0];
	}
}

// explain's verdict must be the module's: each case is evaluated both by a
// real flow marked through the device and by explain, and the two compared.
struct explain_case {
	// Becomes the last part of the test's name, so it has to be unique and hold only letters,
	// digits and underscores.
	const char *name;
	const char *policy;
	int32_t iface;
	// The last byte of the MAC 02:00:00:00:00:xx.
	uint8_t mac_last;
	uint32_t app, group;
	// Searched for anywhere in explain's output, so it need not be the whole line.
	const char *says;	// "blocked by set N" or "passes"
};

// TEST_P needs both a test fixture and a parameter interface; CliSim brings the first.
class ExplainSim : public CliSim, public ::testing::WithParamInterface<explain_case> {};

TEST_P(ExplainSim, AgreesWithTheModule)
{
	const explain_case &c = GetParam();
	temp_file f(c.policy);
	ASSERT_EQ(run({"sync", "-q", "-f", f.path()}).code, 0);
	const uint8_t a[4] = {192, 0, 2, 10}, b[4] = {198, 51, 100, 7};
	// The device id is 1, the id explain assumes, since it has no option for one.
	const vrel_entry dev{1, c.iface, {0x02, 0, 0, 0, 0, c.mac_last}};
	const int id = sim::ct_add(sim::tuple4(17, a, 5000, b, 53), std::nullopt, kova_label{}, dev);
	ASSERT_EQ(run({"flow", "app", "udp", "192.0.2.10:5000", "198.51.100.7:53", std::to_string(c.app),
		       std::to_string(c.group)})
			  .code,
		  0);
	const bool blocked = sim::ct(id).label.flags & KOVA_F_BLOCKED;

	const std::string mac = tarv::to_string(tarv::mac_address{0x02, 0, 0, 0, 0, c.mac_last});
	auto r = run({"explain", "--mac", mac, "--iface", std::to_string(c.iface), "--app", std::to_string(c.app),
		      "--group", std::to_string(c.group)});
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
	// The table's text was checked above; this compares explain with the module's bit, so a wrong
	// expectation in the table cannot hide a disagreement.
	EXPECT_EQ(r.out.find(": blocked by") != std::string::npos, blocked) << r.out;
}

// Set 1 applies to the MAC ending in 01 and blocks group 7 or app 0. Set 2 applies to interface 4
// and blocks whatever it does not list, except when the group is 0.
const char *const two_sets =
	"set create 1 deny\nset add 1 groups 7\nset add 1 apps 0\nset add 1 macs 02:00:00:00:00:01\n"
	"set create 2 allow\nset add 2 apps 50\nset add 2 groups 9\nset add 2 ifaces 4\n";

// Both sets block in first_blocking_set_named: set 1 lists group 7, while set 2 lists neither app
// 10 nor group 7. The earlier one is named. In iface_zero_not_evaluated the set lists interface 0
// and would deny group 7, yet a flow on that interface is not evaluated.
INSTANTIATE_TEST_SUITE_P(
	Cases, ExplainSim,
	::testing::Values(
		explain_case{"deny_group_by_mac", two_sets, 3, 1, 10, 7, "blocked by set 1"},
		explain_case{"deny_app_zero", two_sets, 3, 1, 0, 8, "blocked by set 1"},
		explain_case{"deny_lists_nothing_of_it", two_sets, 3, 1, 10, 8, "passes"},
		explain_case{"allow_by_iface_blocks_unlisted", two_sets, 4, 2, 10, 8, "blocked by set 2"},
		explain_case{"allow_lists_app", two_sets, 4, 2, 50, 8, "passes"},
		explain_case{"allow_lists_group", two_sets, 4, 2, 10, 9, "passes"},
		explain_case{"allow_unknown_group", two_sets, 4, 2, 10, 0, "passes"},
		explain_case{"first_blocking_set_named", two_sets, 4, 1, 10, 7, "blocked by set 1"},
		explain_case{"no_set_applies", two_sets, 5, 3, 10, 7, "passes"},
		explain_case{"inactive_set", "set create 1 deny inactive\nset add 1 groups 7\nset add 1 ifaces 4\n", 4, 1,
			     10, 7, "passes"},
		explain_case{"iface_zero_not_evaluated", "set create 1 deny\nset add 1 groups 7\nset add 1 ifaces 0\n", 0,
			     1, 10, 7, "not evaluated"}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
