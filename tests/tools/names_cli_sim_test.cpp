// SPDX-License-Identifier: GPL-2.0
// tarvctl with names, flows and explain of a live flow, against the
// module's core on the simulated platform: the flow listing is the text the
// core writes, read from a file as tarvctl reads /proc.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "c_api_internal.hpp"
#include "libtarv/flows.hpp"
#include "libtarv/tarv.h"
#include "sim_transport.hpp"

namespace {

using simkit::temp_file;

// Runs tarvctl commands against simulated sets and flows and checks the exit code, the text on
// both streams and the state left behind. NamesCliSim supplies a names catalog, an ethers file and
// run(), which takes a new snapshot of the flow listing before a command. FlowsCliSim adds four
// flows and a deny set on top, so its tests start from one blocked flow and two that pass. Exit
// code 2 goes with arguments or names that cannot be used, and 1 with a negative answer or
// something that is not there. Many outputs are compared in full, so wording and column widths
// matter.
const char *const catalog = "# the household\n"
			    "app 1001 youtube\n"
			    "app 1002 netflix\n"
			    "app 2000 steam\n"
			    "group 1 video\n"
			    "group 7 games\n"
			    "iface 3 wlan0\n"
			    "iface 4 lan1\n";
const char *const ethers = "02:11:22:33:44:55 tablet\n0a:00:00:00:00:01 console\n";

class NamesCliSim : public ::testing::Test {
protected:
	// gtest builds a new fixture for each test, so sets and flows made through k belong to one
	// test only.
	simkit::kernel k;
	// The error messages quote these paths, so the tests build their expected text from
	// names.path() and hosts.path().
	temp_file names{catalog}, hosts{ethers};

	// tarvctl with the catalog, the ethers file and the flow listing as the core writes it now.
	simkit::kernel::cli_result run(std::vector<std::string> args)
	{
		// The snapshot is taken before the command runs: it shows the marks of earlier commands
		// but not those of this one.
		temp_file flows(sim::proc_read_all("driver/tarv/flows"));
		// Global options go in front of the verb, hence the insertion at the beginning.
		args.insert(args.begin(), {"--names", names.path(), "--ethers", hosts.path(), "--flows-listing", flows.path()});
		return k.tarvctl(args);
	}

	// For commands that only prepare a test. ASSERT_EQ returns from this helper alone, so after a
	// failure the calling test is marked failed but still runs on.
	void must(const std::vector<std::string> &args)
	{
		auto r = run(args);
		ASSERT_EQ(r.code, 0) << r.err;
	}

	// Adds an IPv4 flow, TCP unless told otherwise, with a blank label or with none. The result
	// identifies the entry for sim::ct(), which gives direct access to its label.
	int flow(const char *src, uint16_t sport, const char *dst, uint16_t dport, vrel_entry dev, uint8_t proto = 6,
		 bool labelled = true)
	{
		auto a = tarv::parse_address(src), b = tarv::parse_address(dst);
		return sim::ct_add(sim::tuple4(proto, a->bytes.data(), sport, b->bytes.data(), dport), std::nullopt,
				   labelled ? std::optional<kova_label>(kova_label{}) : std::nullopt, dev);
	}

	// Device id, interface and MAC. Interfaces 3 and 4 are wlan0 and lan1 in the catalog, and the
	// two MACs are those in the ethers file.
	static constexpr vrel_entry tablet{1, 3, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
	static constexpr vrel_entry console{2, 4, {0x0a, 0, 0, 0, 0, 1}};
};

TEST_F(NamesCliSim, SetCommandsTakeNamesAndListShowsThem)
{
	must({"set", "create", "3", "deny"});
	// Names and numbers can be mixed in one command: video is stored as 1, next to the 7.
	must({"set", "add", "3", "groups", "video", "7"});
	must({"set", "add", "3", "macs", "tablet"});
	must({"set", "add", "3", "ifaces", "lan1"});
	EXPECT_NE(k.listing().find(" -> Groups\n    1\n    7\n"), std::string::npos) << k.listing();
	EXPECT_NE(k.listing().find("    02:11:22:33:44:55\n"), std::string::npos);

	auto r = run({"list"});
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.out, "Set 3, deny, active\n -> Applications\n\n -> Groups\n    video\n    games\n\n"
			 " -> Interfaces\n    lan1\n\n -> MACs\n    tablet\n\n");
	// With -n the output is the module's own listing, unchanged.
	EXPECT_EQ(run({"list", "-n"}).out, k.listing());

	r = run({"list", "-o", "json"});
	const auto j = nlohmann::json::parse(r.out);
	// The JSON keeps numbers in the lists and puts the names in a separate object, so a script
	// reading ids is not affected by a catalog.
	EXPECT_EQ(j["sets"][0]["groups"], nlohmann::json({1, 7}));
	EXPECT_EQ(j["sets"][0]["names"]["groups"]["1"], "video");
	EXPECT_EQ(j["sets"][0]["names"]["macs"]["02:11:22:33:44:55"], "tablet");
	EXPECT_FALSE(nlohmann::json::parse(run({"list", "-n", "-o", "json"}).out)["sets"][0].contains("names"));

	EXPECT_EQ(run({"test", "3", "groups", "games"}).code, 0);
	// Code 1 is the answer "not in the set" and not a failure, so these two calls use run() and
	// not must().
	EXPECT_EQ(run({"test", "3", "macs", "console"}).code, 1);
	must({"set", "del", "3", "groups", "games"});
	// Removed by name and looked up by number, which shows that both reach the same entry.
	EXPECT_EQ(run({"test", "3", "groups", "7"}).code, 1);
}

TEST_F(NamesCliSim, SaveRestoresTheSameSetsWhateverTheCatalogSaysLater)
{
	must({"set", "create", "3", "deny"});
	must({"set", "add", "3", "apps", "youtube", "5", "netflix"});
	must({"set", "add", "3", "macs", "tablet"});
	auto saved = run({"save"});
	ASSERT_EQ(saved.code, 0) << saved.err;
	// The ids keep the order they were added in, and 5 stands for itself in the comment because
	// the catalog has no name for it.
	EXPECT_NE(saved.out.find("set add 3 apps 1001 5 1002  # youtube 5 netflix\n"), std::string::npos) << saved.out;
	EXPECT_NE(saved.out.find("set add 3 macs 02:11:22:33:44:55  # tablet\n"), std::string::npos);
	const std::string before = k.listing();
	temp_file file(saved.out);
	must({"set", "delete", "3"});
	// The catalog names other ids now: the saved numbers restore what ran.
	temp_file other("app 5 youtube\n");
	// This catalog calls app 5 youtube. The listing matches the earlier one only if restore takes
	// 1001 from the line and ignores the comment after it.
	auto r = k.tarvctl({"--names", other.path(), "restore", "-f", file.path()});
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(k.listing(), before);
	// Without any names, save is the module's numbers, byte for byte.
	EXPECT_EQ(k.tarvctl({"save"}).out, run({"save", "-n"}).out);
}

TEST_F(NamesCliSim, SyncPrintsItsChangesInNumbersWithTheNamesInComments)
{
	temp_file policy("set create 3 deny\nset add 3 groups video 9\nset add 3 macs tablet\n");
	auto r = run({"sync", "--dry-run", "-f", policy.path()});
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.out, "set create 3 deny active\nset add 3 groups 1 9  # video 9\n"
			 "set add 3 macs 02:11:22:33:44:55  # tablet\n");
	// The dry run is a policy file: restored, it makes what sync would.
	temp_file changes(r.out);
	// The dry run changed nothing, so this restore is what creates set 3. The sync after it then
	// finds the running sets equal to the policy.
	ASSERT_EQ(run({"restore", "-f", changes.path()}).code, 0);
	EXPECT_EQ(run({"sync", "-f", policy.path()}).err, "sync: nothing to change\n");
}

TEST_F(NamesCliSim, ANameThatNamesNothingIsRefusedWithTheClosest)
{
	must({"set", "create", "3", "deny"});
	struct bad {
		std::vector<std::string> args;
		const char *says;
	} const cases[] = {
		{{"set", "add", "3", "groups", "vidoe"},
		 "tarvctl set add: unknown group name \"vidoe\" in %N; did you mean \"video\" (line 5)?\n"},
		{{"set", "add", "3", "macs", "tablte"},
		 "tarvctl set add: unknown host name in %E: \"tablte\"; did you mean \"tablet\" (line 1)?\n"},
		{{"flow", "app", "tcp", "192.0.2.10:1", "192.0.2.1:2", "youtub", "video"},
		 "tarvctl flow app: unknown app name \"youtub\" in %N; did you mean \"youtube\" (line 2)?\n"},
		{{"explain", "--mac", "tablet", "--iface", "lan2"},
		 "tarvctl explain: --iface: unknown iface name \"lan2\" in %N; did you mean \"lan1\" (line 8)?\n"},
		{{"flows", "--app", "stema"},
		 "tarvctl flows: --app: unknown app name \"stema\" in %N; did you mean \"steam\" (line 4)?\n"},
	};
	for (const bad &c : cases) {
		std::string want = c.says;
		// Every case has exactly one mark, so replacing the two characters from the first % is
		// enough.
		want.replace(want.find('%'), 2, want.find("%N") != std::string::npos ? names.path() : hosts.path());
		auto r = run(c.args);
		EXPECT_EQ(r.code, 2) << c.args[0];
		EXPECT_EQ(r.err, want);
	}
	temp_file policy("set create 4 deny\nset add 4 groups video\nset add 4 apps yuotube\n");
	auto r = run({"sync", "-f", policy.path()});
	EXPECT_EQ(r.code, 2);
	EXPECT_EQ(r.err, "tarvctl sync: " + policy.path() + ":3: set add: unknown app name \"yuotube\" in " +
				 names.path() + "; did you mean \"youtube\" (line 2)?\n");
	EXPECT_EQ(k.listing(), "Set 3, deny, active\n -> Applications\n\n -> Groups\n\n -> Interfaces\n\n -> MACs\n\n");
}

TEST_F(NamesCliSim, ABrokenCatalogLeavesNumbersWorkingAndSaysWhy)
{
	// One name for two ids makes the whole catalog unusable, since "one" could mean either app.
	temp_file broken("app 1 one\napp 2 one\n");
	must({"set", "create", "3", "deny"});
	auto r = k.tarvctl({"--names", broken.path(), "set", "add", "3", "apps", "7"});
	// A plain number needs no lookup, so the broken catalog does not get in its way.
	EXPECT_EQ(r.code, 0) << r.err;
	r = k.tarvctl({"--names", broken.path(), "set", "add", "3", "apps", "one"});
	EXPECT_EQ(r.code, 2);
	EXPECT_EQ(r.err, "tarvctl set add: \"one\" is not an app id, and names cannot be read: " + broken.path() +
				 ":2: app name \"one\" names app 1 already (line 1); a name names one app\n");
	// save still writes the policy, in numbers; the names' trouble is told.
	r = k.tarvctl({"--names", broken.path(), "save"});
	// Names only decorate the output of save and list, so trouble with them is a warning and the
	// command still succeeds. A name used as an argument is different and fails with code 2.
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.out, k.tarvctl({"save"}).out);
	EXPECT_NE(r.err.find("tarvctl: warning: names not shown: " + broken.path() + ":2:"), std::string::npos) << r.err;
	r = k.tarvctl({"--names", "/nonexistent/names", "list"});
	EXPECT_EQ(r.code, 0);
	EXPECT_NE(r.err.find("cannot read /nonexistent/names: No such file or directory"), std::string::npos);
}

// The tablet watches video and plays; the console plays.  Set 3 denies video to the tablet.
class FlowsCliSim : public NamesCliSim {
protected:
	void SetUp() override
	{
		yt = flow("192.0.2.10", 51000, "198.51.100.7", 443, tablet);
		game = flow("192.0.2.10", 51001, "198.51.100.9", 443, tablet);
		other = flow("192.0.2.20", 52000, "198.51.100.8", 80, console);
		flow("192.0.2.30", 53000, "198.51.100.1", 53, console, 17, false);	// no label: not listed
		// The set is filled before the flows are marked. Marking the first flow as video gets it
		// evaluated, which sets its blocked flag without a reeval. With the order reversed, that
		// would rest on the set commands.
		must({"set", "create", "3", "deny"});
		must({"set", "add", "3", "groups", "video"});
		must({"set", "add", "3", "macs", "tablet"});
		must({"flow", "app", "tcp", "192.0.2.10:51000", "198.51.100.7:443", "youtube", "video"});
		must({"flow", "app", "tcp", "192.0.2.10:51001", "198.51.100.9:443", "steam", "games"});
		must({"flow", "app", "tcp", "192.0.2.20:52000", "198.51.100.8:80", "steam", "games"});
		must({"flow", "done", "tcp", "192.0.2.20:52000", "198.51.100.8:80"});
	}
	int yt = 0, game = 0, other = 0;
};

TEST_F(FlowsCliSim, ListsEveryLabelledFlowByName)
{
	// Checks the starting point in the table itself, so a wrong flag is not mistaken for a fault
	// in the output.
	ASSERT_TRUE(sim::ct(yt).label.flags & KOVA_F_BLOCKED);
	auto r = run({"flows"});
	ASSERT_EQ(r.code, 0) << r.err;
	// The conntrack table's order.
	EXPECT_EQ(r.out, "PROTO  SOURCE            DESTINATION       APP      GROUP  FLAGS    DEVICE   IFACE  SET\n"
			 "tcp    192.0.2.10:51000  198.51.100.7:443  youtube  video  blocked  tablet   wlan0  3\n"
			 "tcp    192.0.2.10:51001  198.51.100.9:443  steam    games  -        tablet   wlan0  -\n"
			 "tcp    192.0.2.20:52000  198.51.100.8:80   steam    games  done     console  lan1   -\n");
	EXPECT_EQ(r.err, "");
	r = run({"flows", "-n", "--blocked"});
	EXPECT_EQ(r.out, "PROTO  SOURCE            DESTINATION       APP   GROUP  FLAGS    DEVICE             IFACE  SET\n"
			 "tcp    192.0.2.10:51000  198.51.100.7:443  1001  1      blocked  02:11:22:33:44:55  3      3\n");
}

TEST_F(FlowsCliSim, FiltersAndJson)
{
	struct selection {
		std::vector<std::string> args;
		// How many flows should remain. A known app that no flow uses gives an empty list and code
		// 0, whereas a set id that does not exist is refused further down.
		size_t flows;
	} const cases[] = {
		{{}, 3},
		{{"--blocked"}, 1},
		{{"--mac", "tablet"}, 2},
		{{"--mac", "0a:00:00:00:00:01"}, 1},
		{{"--iface", "wlan0"}, 2},
		{{"--iface", "4"}, 1},
		{{"--app", "steam"}, 2},
		{{"--group", "video"}, 1},
		{{"--set", "3"}, 1},
		{{"--app", "steam", "--mac", "console"}, 1},
		{{"--app", "netflix"}, 0},
	};
	for (const selection &c : cases) {
		std::vector<std::string> args{"flows", "-o", "json"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		auto r = run(args);
		ASSERT_EQ(r.code, 0) << r.err;
		const auto j = nlohmann::json::parse(r.out);
		EXPECT_EQ(j["flows"].size(), c.flows) << r.out;
	}
	// auto copies the element. A reference would dangle, because the parsed document is a
	// temporary that ends with this statement.
	const auto j = nlohmann::json::parse(run({"flows", "-o", "json", "--blocked"}).out)["flows"][0];
	EXPECT_EQ(j["src"], "192.0.2.10");
	EXPECT_EQ(j["sport"], 51000);
	EXPECT_EQ(j["app"], 1001);
	EXPECT_EQ(j["app_name"], "youtube");
	EXPECT_EQ(j["device"]["host"], "tablet");
	EXPECT_EQ(j["device"]["iface_name"], "wlan0");
	EXPECT_EQ(j["set"], 3);
	EXPECT_EQ(j["agrees"], true);
	auto r = run({"flows", "--set", "9"});
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "tarvctl flows: --set: no set with id 9 (tarvctl list shows the sets)\n");
}

TEST_F(FlowsCliSim, ASetChangedWithoutReevaluationShowsAsDisagreeing)
{
	// Games denied to the tablet too, but the flows are not evaluated again.
	must({"set", "add", "3", "groups", "games", "--no-reeval"});
	// The set now denies games, but the flag is still the one from the earlier evaluation, which
	// is the mismatch the rest of the test looks for.
	ASSERT_FALSE(sim::ct(game).label.flags & KOVA_F_BLOCKED);
	auto r = run({"flows", "--mac", "tablet"});
	ASSERT_EQ(r.code, 0) << r.err;
	// The flags column shows what the module stored and the set column what the sets decide now.
	// The star marks a row where the two differ.
	EXPECT_NE(r.out.find("steam    games  -        tablet  wlan0  3*\n"), std::string::npos) << r.out;
	EXPECT_EQ(r.err, "tarvctl flows: 1 flow has a blocked flag the running sets do not give now (marked *): the "
			 "sets changed without re-evaluating the flows (--no-reeval); `tarvctl reeval` evaluates every "
			 "flow again\n");
	r = run({"explain", "tcp", "192.0.2.10:51001", "198.51.100.9:443"});
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.out, "tcp 192.0.2.10:51001 198.51.100.9:443: application steam, group games, no flags; device 1, "
			 "interface wlan0, MAC tablet (02:11:22:33:44:55)\n"
			 "  blocked by set 3 (deny, active): applies (it lists MAC tablet); denies group games\n"
			 "    set 3 (deny, active): applies (it lists MAC tablet); denies group games: blocks\n"
			 "  its blocked flag is clear, but the running sets block it: the sets changed since the flow "
			 "was last evaluated (a set command with --no-reeval); `tarvctl reeval` evaluates every flow "
			 "again\n");
	must({"reeval"});
	// The ends are given the other way round here, and the same flow is found.
	EXPECT_NE(run({"explain", "tcp", "198.51.100.9:443", "192.0.2.10:51001"}).out.find(
			  "  its blocked flag is set, as the running sets decide\n"),
		  std::string::npos);
	// Once the flags match the sets again, the warning on the error stream is gone.
	EXPECT_EQ(run({"flows"}).err, "");
}

TEST_F(FlowsCliSim, JsonStaysJsonWhateverTheHostNames)
{
	// The file holds the raw name we"ird\host. Both the quote and the backslash must be escaped in
	// JSON, or the parse below would fail.
	temp_file odd("02:11:22:33:44:55 we\"ird\\host\n");
	temp_file flows(sim::proc_read_all("driver/tarv/flows"));
	// The empty string stands for the plain listing and adds no argument.
	for (const char *summary : {"", "--summary"}) {
		std::vector<std::string> args{"--ethers", odd.path(), "--flows-listing", flows.path(), "flows", "-o", "json"};
		if (*summary)
			args.push_back(summary);
		auto r = k.tarvctl(args);
		ASSERT_EQ(r.code, 0) << r.err;
		const auto j = nlohmann::json::parse(r.out);
		// The summary keeps the host under its devices, the plain listing under each flow's
		// device.
		const auto &host = *summary ? j["devices"][0]["host"] : j["flows"][0]["device"]["host"];
		EXPECT_EQ(host, "we\"ird\\host");
	}
}

TEST_F(FlowsCliSim, SummaryCountsPerAppGroupDeviceAndDecidingSet)
{
	auto r = run({"flows", "--summary"});
	ASSERT_EQ(r.code, 0) << r.err;
	// The '-' row of the last table counts the flows that no set blocks, so the set rows add up to
	// all three flows.
	EXPECT_EQ(r.out, "3 flows, 1 blocked\n\n"
			 "APP      FLOWS  BLOCKED\nyoutube  1      1\nsteam    2      0\n\n"
			 "GROUP  FLOWS  BLOCKED\nvideo  1      1\ngames  2      0\n\n"
			 "DEVICE   FLOWS  BLOCKED\ntablet   2      1\nconsole  1      0\n\n"
			 "SET  FLOWS  BLOCKED\n3    1      1\n-    2      0\n")
		<< r.out;
	// The filter applies before the counting, which leaves the tablet's two flows: one blocked by
	// set 3 and one under the null set.
	const auto j = nlohmann::json::parse(run({"flows", "--summary", "-o", "json", "--mac", "tablet"}).out);
	EXPECT_EQ(j["flows"], 2);
	EXPECT_EQ(j["apps"][0]["name"], "youtube");
	EXPECT_EQ(j["sets"][0]["set"], 3);
	EXPECT_EQ(j["sets"][1]["set"], nullptr);
	EXPECT_EQ(j["devices"][0]["host"], "tablet");
}

TEST_F(FlowsCliSim, ExplainOfAFlowThatIsNotThereAndTheFormsApart)
{
	// This flow is in the conntrack table, but it has no label and so no line in the listing. The
	// message therefore speaks of a labelled flow.
	auto r = run({"explain", "tcp", "192.0.2.30:53000", "198.51.100.1:53"});
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.err.find("no labelled flow tcp 192.0.2.30:53000 198.51.100.1:53 in "), std::string::npos) << r.err;
	r = run({"explain", "tcp", "192.0.2.10:51000"});
	EXPECT_EQ(r.code, 2);
	EXPECT_EQ(r.err, "tarvctl explain: explain needs a protocol and the flow's two ends (explain PROTO SRC DST)\n");
	// Naming a flow and giving --app mixes the two forms of the command, which is refused.
	r = run({"explain", "tcp", "192.0.2.10:51000", "198.51.100.7:443", "--app", "1"});
	EXPECT_EQ(r.code, 2);
	r = run({"explain"});
	EXPECT_EQ(r.code, 2);
	EXPECT_NE(r.err.find("explain needs a flow: PROTO SRC DST of a live flow, or --mac MAC --iface N"), std::string::npos);
	// The form without a flow, by name.
	r = run({"explain", "--mac", "tablet", "--iface", "wlan0", "--app", "youtube", "--group", "video"});
	ASSERT_EQ(r.code, 0) << r.err;
	// Only the first line, the verdict, is compared.
	EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
		  "a flow of MAC tablet on interface wlan0 with application youtube and group video: blocked by set 3 "
		  "(deny, active): applies (it lists MAC tablet); denies group video");
	EXPECT_NE(run({"explain", "-n", "--mac", "tablet", "--iface", "3", "--app", "1001", "--group", "1"})
			  .out.find("a flow of MAC 02:11:22:33:44:55 on interface 3 with application 1001 and group 1"),
		  std::string::npos);
}

// The library call under explain, from C: the sets and the flows through their handles.
TEST_F(FlowsCliSim, ExplainFromC)
{
	must({"set", "add", "3", "groups", "games", "--no-reeval"});
	// The C handle gets a transport of its own on the same simulated device, so it reads set 3 as
	// the tarvctl commands left it.
	libtarv_handle *h = tarv::detail::wrap_transport(std::make_unique<simkit::sim_transport>(k.device()));
	libtarv_sets *sets = nullptr;
	ASSERT_EQ(libtarv_sets_running(h, &sets), LIBTARV_OK);
	const std::string text = sim::proc_read_all("driver/tarv/flows");
	libtarv_flows *flows = nullptr;
	ASSERT_EQ(libtarv_flows_parse(text.data(), text.size(), &flows), LIBTARV_OK);
	libtarv_names *n = nullptr;
	ASSERT_EQ(libtarv_names_load(names.path().c_str(), hosts.path().c_str(), &n), LIBTARV_OK);

	libtarv_flow f;
	// The ends are swapped on purpose. The report below prints them in the order the listing has.
	ASSERT_EQ(libtarv_flow_parse("tcp", "198.51.100.9:443", "192.0.2.10:51001", &f), LIBTARV_OK);
	char *report = nullptr;
	// Neither 0 nor 1, so a call that failed to write these would not pass the checks.
	int blocked = -1, agrees = -1;
	ASSERT_EQ(libtarv_explain_flow(sets, flows, &f, n, &report, &blocked, &agrees), LIBTARV_OK);
	EXPECT_EQ(blocked, 1);
	EXPECT_EQ(agrees, 0);	// set 3 took games without re-evaluation
	EXPECT_EQ(std::string(report).substr(0, std::string(report).find('\n')),
		  "tcp 192.0.2.10:51001 198.51.100.9:443: application steam, group games, no flags; device 1, interface "
		  "wlan0, MAC tablet (02:11:22:33:44:55)");
	libtarv_free(report);
	// The names and both result pointers may be null: the report then shows numbers, and the two
	// answers are not returned. Each report is freed before the variable is used again.
	ASSERT_EQ(libtarv_explain_flow(sets, flows, &f, nullptr, &report, nullptr, nullptr), LIBTARV_OK);
	EXPECT_NE(std::string(report).find("application 2000, group 7"), std::string::npos) << report;
	libtarv_free(report);

	// Port 1 makes this a well-formed flow that no entry matches, so the failure comes from the
	// lookup and not from parsing.
	ASSERT_EQ(libtarv_flow_parse("tcp", "192.0.2.10:1", "198.51.100.9:443", &f), LIBTARV_OK);
	EXPECT_EQ(libtarv_explain_flow(sets, flows, &f, n, &report, &blocked, &agrees), LIBTARV_E_FLOW_NOT_FOUND);
	// The variable still held the pointer freed above, so null here shows that the failed call
	// reset it and left nothing to free.
	EXPECT_EQ(report, nullptr);
	EXPECT_EQ(libtarv_explain_flow(nullptr, flows, &f, n, &report, nullptr, nullptr), LIBTARV_E_INVALID_ARGUMENT);
	libtarv_names_free(n);
	libtarv_flows_free(flows);
	libtarv_sets_free(sets);
	libtarv_close(h);
}

TEST(FlowsCliErrors, TheListingThatCannotBeReadSaysWhy)
{
	// Works without the fixture, so that the listing's path is the test's own choice.
	simkit::kernel k;
	for (const char *verb : {"flows", "explain"}) {
		// The help text is printed without a listing being given.
		auto r = k.tarvctl({verb, "--help"});
		EXPECT_EQ(r.code, 0) << verb;
		EXPECT_NE(r.out.find("Usage: tarvctl " + std::string(verb)), std::string::npos) << r.out;
	}
	auto r = k.tarvctl({"--flows-listing", "/nonexistent/flows", "flows"});
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "tarvctl flows: cannot read /nonexistent/flows: No such file or directory; the loaded module has "
			 "no flow listing: load the module of this tarvctl's release (tarvctl --version)\n");
	temp_file bad("# tarv-flows 2 whatever\n");
	r = k.tarvctl({"--flows-listing", bad.path(), "flows"});
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.err.find("tarvctl flows: " + bad.path() + ": line 1: "), std::string::npos) << r.err;
}

} // namespace
