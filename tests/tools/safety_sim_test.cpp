// SPDX-License-Identifier: GPL-2.0
// tarvctl's guards against routine mistakes, against the module's core on
// the simulated platform: nothing changes policy silently, and every error
// names what is wrong and the fix.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sim_transport.hpp"

namespace {

using simkit::kernel;
using simkit::temp_file;

// Runs tarvctl command lines against a simulated kernel and compares the exit code, the exact
// output and the state they leave. Each test gets a fixture with its own kernel, but inside a test
// that state carries over from one command to the next, so the order of rows and calls matters. In
// these tests a mistake on the command line, or a policy file that cannot be read, exits with 2,
// while a command refused or failed because of the state it meets exits with 1. Blocking is read
// from the simulated connection itself, not from what the tool prints.
const char *const policy_p =
	"set create 10 deny active\n"
	"set add 10 apps 1001 1002\n"
	"set add 10 ifaces 4\n";

class Safety : public ::testing::Test {
protected:
	kernel k;

	kernel::cli_result run(const std::vector<std::string> &args) { return k.tarvctl(args); }

	tarv::policy running()
	{
		tarv::policy p;
		EXPECT_FALSE(tarv::parse_listing(k.listing(), p));
		return p;
	}

	// A TCP flow of a device on interface 4, named application 1001 group 5.
	int blocked_candidate()
	{
		// The flow must fit `policy_p`, which denies application 1001 on interface 4. Its
		// addresses and ports are repeated as text in the `flow app` command below, and the two
		// must agree for the command to find it.
		const uint8_t a[4] = {192, 0, 2, 10}, b[4] = {198, 51, 100, 7};
		const int id = sim::ct_add(sim::tuple4(6, a, 51000, b, 443), std::nullopt, kova_label{},
					   vrel_entry{1, 4, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}});
		// Names the flow through the tool, as a user would. No set exists yet when the test calls
		// this, so the flow starts out unblocked.
		EXPECT_EQ(run({"flow", "app", "tcp", "192.0.2.10:51000", "198.51.100.7:443", "1001", "5"}).code, 0);
		return id;
	}
	// Reads the flag as it stands now; after a change made with `--no-reeval` it still shows the
	// earlier verdict.
	static bool blocked(int id) { return sim::ct(id).label.flags & KOVA_F_BLOCKED; }
};

// Each option of a change reaches the library's rule it names, and what the
// rule says is printed with the verb; the rules themselves are libtarv's
// (session_sim_test.cpp).
TEST_F(Safety, OptionsReachTheRulesAndTheirWordsArePrinted)
{
	temp_file p(policy_p);
	temp_file empty("");
	// Has to come before the rows, whose restores and syncs re-evaluate flows that already exist.
	const int id = blocked_candidate();
	struct row {
		std::vector<std::string> args;
		int code;
		std::string err;
		// Whether the flow is blocked after the command, which tells a change that re-evaluated
		// flows from one that only altered the sets.
		bool blocked;
	};
	// Each row starts from what the rows before it left. `--exist` with `inactive` switches set 10
	// off and frees the flow; `--no-reeval` then activates the set without touching the flow,
	// until `reeval` blocks it. Under `allow` the flow passes while 1001 is listed, so deleting
	// 1001 blocks it, and adding it back with `--no-reeval` leaves it blocked. The refused empty
	// sync changes nothing; the allowed one deletes the set and frees the flow.
	const row rows[] = {
		{{"restore", "-f", p.path()}, 0, "restore: 3 commands applied; flows re-evaluated\n", true},
		{{"restore", "-f", p.path()}, 1,
		 "tarvctl restore: set 10 exists (deny, active): restoring would add every member a second time; nothing "
		 "sent. Use --replace to delete and restore it whole, --merge to add to the running sets, or sync -f to "
		 "make them the file's\n",
		 true},
		{{"restore", "--replace", "-f", p.path()}, 0,
		 "restore: 3 commands applied; replaced set 10; flows re-evaluated\n", true},
		{{"restore", "--merge", "-f", p.path()}, 0, "restore: 3 commands applied; flows re-evaluated\n", true},
		{{"restore", "--merge", "--replace", "-f", p.path()}, 2,
		 "tarvctl restore: --replace excludes --merge; see tarvctl restore --help\n", true},
		{{"sync", "-f", p.path()}, 0, "sync: 4 changes applied; flows re-evaluated\n", true},
		{{"set", "create", "10", "deny"}, 1,
		 "tarvctl set create: set 10 exists (deny, active), as asked; give --exist to accept an existing set\n", true},
		{{"set", "create", "10", "deny", "inactive", "--exist"}, 0, "", false},
		{{"set", "mode", "10", "active", "--no-reeval"}, 0, "", false},
		{{"reeval"}, 0, "", true},
		{{"set", "mode", "10", "allow"}, 0, "", false},
		{{"set", "mode", "11", "allow"}, 1,
		 "tarvctl set mode: no set with that id (set 11); make it with `set create 11 ...`\n", false},
		{{"set", "del", "10", "apps", "1001"}, 0, "", true},
		{{"set", "add", "10", "apps", "1001", "--no-reeval"}, 0, "", true},
		{{"sync", "-f", empty.path()}, 1,
		 "tarvctl sync: the file names no set: it would delete all 1 set; use --allow-empty to mean that\n", true},
		{{"sync", "--allow-empty", "-f", empty.path()}, 0, "sync: 1 change applied; flows re-evaluated\n", false},
	};
	for (const row &r : rows) {
		auto res = run(r.args);
		// Rebuilds the command line so that a failure shows which row it came from.
		std::string line;
		for (const std::string &a : r.args)
			line += a + " ";
		EXPECT_EQ(res.code, r.code) << line << res.err;
		EXPECT_EQ(res.err, r.err) << line;
		EXPECT_EQ(blocked(id), r.blocked) << line;
	}
	// The last sync deleted the only set, so nothing may be left to list.
	EXPECT_EQ(k.listing(), "");
}

// The dry run's standard output is a policy file: run on top of the same
// starting state it leaves exactly what sync leaves.
TEST_F(Safety, DryRunOutputRestoresToWhatSyncMakes)
{
	// Holds application 5 twice, so the sync has to deal with the number of copies and not just
	// with which values are present.
	temp_file start("set create 1 deny\nset add 1 apps 5 5 6\nset add 1 macs 02:00:00:00:00:01\n"
			"set create 2 allow inactive\nset add 2 groups 9\n"
			"set create 3 deny\nset add 3 ifaces 7\n");
	// Differs from the start in each way a sync must handle: set 1 changes mode, loses one 5 and
	// its MAC and gains 8, set 2 gets a second 9 and an interface, set 3 is gone and set 4 is new.
	temp_file wanted("set create 1 deny inactive\nset add 1 apps 6 5 8\n"
			 "set create 2 allow\nset add 2 groups 9 9\nset add 2 ifaces 4\n"
			 "set create 4 deny\nset add 4 apps 1\nset add 4 macs 02:00:00:00:00:01\n");
	ASSERT_EQ(run({"restore", "-f", start.path()}).code, 0);
	// Kept as a policy file, so that syncing to it later brings the starting state back.
	const std::string state = run({"save"}).out;

	auto dry = run({"sync", "-n", "-f", wanted.path()});
	ASSERT_EQ(dry.code, 0) << dry.err;
	EXPECT_EQ(dry.out.find("sync:"), std::string::npos) << "the summary goes to standard error";
	// The real sync runs after the dry run, so the dry run's output was worked out against the
	// starting state.
	ASSERT_EQ(run({"sync", "-q", "-f", wanted.path()}).code, 0);
	const std::string synced = k.listing();

	// Back to the starting state, then the dry run's output as a file.
	temp_file saved(state);
	temp_file changes(dry.out);
	ASSERT_EQ(run({"sync", "-q", "-f", saved.path()}).code, 0);
	// Needs `--merge`, because the output changes sets that are already running and a plain
	// restore refuses a set that exists.
	ASSERT_EQ(run({"restore", "--merge", "-f", changes.path()}).code, 0);
	// Compared as text, so everything the listing shows has to agree, including the order it shows
	// it in.
	EXPECT_EQ(k.listing(), synced);
}

// Every message a routine mistake or a missing module gives, with its fix.
TEST_F(Safety, MessagesNameTheProblemAndTheFix)
{
	struct row {
		std::vector<std::string> args;
		int code;
		const char *err;
		// Defaults for the rows about the command line: the module is loaded and opening the node
		// gives no error. Only the rows about the module's state set these two.
		bool loaded = true;
		int open_errno = 0;
	};
	// A word close to a known one gets a suggestion (`lsit` gives `list`), one close to nothing
	// gets the whole list (`frobnicate`). For the module, the load state and the open error
	// together choose the fix: `ENOENT` means `modprobe` when the module is not loaded but `mknod`
	// when it is, and `ENXIO` without the module means a stale node.
	const row rows[] = {
		{{"lsit"}, 2, "tarvctl: unknown command \"lsit\"; did you mean \"list\"?\n"},
		{{"sycn", "-f", "p"}, 2, "tarvctl: unknown command \"sycn\"; did you mean \"sync\"?\n"},
		{{"frobnicate"}, 2,
		 "tarvctl: unknown command \"frobnicate\"; the commands are set, list, save, test, restore, sync, check, "
		 "flow, reeval, flows and explain\n"},
		{{}, 2,
		 "tarvctl: no command given; the commands are set, list, save, test, restore, sync, check, flow, "
		 "reeval, flows and explain (tarvctl --help)\n"},
		{{"set", "craete", "11", "deny"}, 2, "tarvctl set: unknown command \"craete\"; did you mean \"create\"?\n"},
		{{"set"}, 2, "tarvctl set: which set command? create, mode, delete, add and del (tarvctl set --help)\n"},
		{{"flow", "block", "tcp", "192.0.2.1:1", "192.0.2.2:2"}, 2,
		 "tarvctl flow: unknown command \"block\"; the flow commands are app, attrs, os, done and control\n"},
		{{"flow"}, 2, "tarvctl flow: which flow command? app, attrs, os, done and control (tarvctl flow --help)\n"},
		{{"set", "create", "3", "--exsit"}, 2, "tarvctl set: unknown option \"--exsit\"; did you mean \"--exist\"?\n"},
		{{"--devcie", "/dev/x", "list"}, 2,
		 "tarvctl: unknown option \"--devcie\"; did you mean \"--device\"? (tarvctl --help)\n"},
		{{"list", "--wait"}, 2, "tarvctl list: --wait needs a value\n"},
		{{"--wait", "abc", "reeval"}, 2,
		 "tarvctl reeval: --wait: takes a number of seconds from 0 up (e.g. --wait 30), not \"abc\"; see tarvctl "
		 "reeval --help\n"},
		{{"--wait=-1", "reeval"}, 2,
		 "tarvctl reeval: --wait: takes a number of seconds from 0 up (e.g. --wait 30), not \"-1\"; see tarvctl "
		 "reeval --help\n"},
		{{"-V"}, 2, "tarvctl: unknown option \"-V\"; did you mean \"--version\"? (tarvctl --help)\n"},
		{{"-v", "list"}, 2, "tarvctl: unknown option \"-v\"; did you mean \"--version\"? (tarvctl --help)\n"},
		{{"sync", "--file", "/nonexistent/p"}, 2,
		 "tarvctl sync: cannot read /nonexistent/p: No such file or directory; give the path of a policy file (as "
		 "`tarvctl save` writes it), or - for standard input\n"},
		{{"list", "-ojsno"}, 2, "tarvctl list: unknown output format \"jsno\"; did you mean \"json\"?\n"},
		{{"sync", "-nx", "-f", "p"}, 2, "tarvctl sync: unknown option \"-nx\"; did you mean \"-n\"?\n"},
		{{"set", "add", "3", "apps"}, 2,
		 "tarvctl: set add needs a table and at least one value (set add ID apps|groups|ifaces|macs VALUE...)\n"},
		{{"set", "add", "3"}, 2,
		 "tarvctl: set add needs a table and at least one value (set add ID apps|groups|ifaces|macs VALUE...)\n"},
		{{"set", "delete"}, 2, "tarvctl: set delete needs a set id (set delete ID)\n"},
		{{"set", "mode", "3"}, 2, "tarvctl: set mode needs the new mode: deny|allow, active|inactive or both\n"},
		{{"flow", "app", "tcp", "192.0.2.1:1", "192.0.2.2:2", "5"}, 2,
		 "tarvctl: flow app needs a protocol, two ends, an application and a group (flow app PROTO SRC DST APP "
		 "GROUP)\n"},
		{{"flow", "done", "tcp", "192.0.2.1:1", "192.0.2.2:2", "5"}, 2,
		 "tarvctl flow done: unexpected \"5\": flow done takes a protocol and two ends (flow done PROTO SRC DST)\n"},
		{{"test", "3", "apps"}, 2, "tarvctl: test needs a set id, a table and a value (test ID apps|groups|ifaces|macs VALUE)\n"},
		{{"list", "1", "2"}, 2, "tarvctl list: unexpected \"2\": list takes at most one set id (list [ID] [-o plain|json|save] [-n])\n"},
		{{"restore", "policy"}, 2,
		 "tarvctl restore: unexpected \"policy\": restore takes its file with -f (restore -f FILE [--replace|--merge])\n"},
		{{"reeval", "now"}, 2, "tarvctl reeval: unexpected \"now\": reeval takes no arguments (reeval)\n"},
		{{"flow", "app", "icmpv6", "192.0.2.30", "198.51.100.9", "1", "2"}, 2,
		 "tarvctl flow app: icmpv6 (58) is IPv6; for IPv4 addresses use icmp\n"},
		{{"flow", "done", "gre", "192.0.2.30:5", "198.51.100.9"}, 2,
		 "tarvctl flow done: gre flows have no ports: every gre flow between the two addresses is marked\n"},
		{{"flow", "os", "tcp", "192.0.2.1:1", "192.0.2.2:2", "300"}, 2, "tarvctl flow os: the OS id has 8 bits: 300\n"},
		// The module's three states, each with its fix.
		{{"list"}, 1, "tarvctl list: tarv is not loaded: modprobe tarv\n", false},
		{{"reeval"}, 1, "tarvctl reeval: tarv is not loaded: modprobe tarv\n", false, ENOENT},
		{{"reeval"}, 1, "tarvctl reeval: no device node: mknod -m 0600 /dev/tarv c 239 0\n", true, ENOENT},
		{{"-d", "/dev/tarv0", "reeval"}, 1, "tarvctl reeval: no device node: mknod -m 0600 /dev/tarv0 c 239 0\n", true,
		 ENOENT},
		{{"set", "create", "1"}, 1,
		 "tarvctl set create: the node is stale: the module was unloaded; load it again: modprobe tarv\n", false,
		 ENXIO},
		{{"reeval"}, 1,
		 "tarvctl reeval: cannot open /dev/tarv: Permission denied; the node is root-only: run tarvctl as root\n", true,
		 EACCES},
	};
	for (const row &r : rows) {
		// Both are set again for every row, so that a simulated failure does not carry over into
		// the next one.
		k.module_state(r.loaded);
		k.open_errno(r.open_errno);
		auto res = run(r.args);
		std::string line;
		for (const std::string &a : r.args)
			line += a + " ";
		EXPECT_EQ(res.code, r.code) << line << res.err;
		EXPECT_EQ(res.err, r.err) << line;
	}
}

TEST_F(Safety, AnUnsafeNodeIsNamedOnce)
{
	// The text follows the node's path in the warning, so it is worded to continue that sentence.
	k.node_warning("has mode 0666: users other than root can open it");
	// The warning does not stop the command: it still succeeds, and the warning names the node
	// given with `-d`.
	auto r = run({"-d", "/dev/tarv7", "set", "create", "1"});
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "tarvctl: warning: /dev/tarv7 has mode 0666: users other than root can open it; the module "
			 "obeys whoever can open it (make it root-only: chmod 0600)\n");
	r = run({"flow", "done", "tcp", "192.0.2.1:1", "192.0.2.2:2"});
	// The 1 comes from the flow that was not found. Comparing the whole of standard error also
	// shows that the warning is printed once, and before the error.
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "tarvctl: warning: /dev/tarv has mode 0666: users other than root can open it; the module "
			 "obeys whoever can open it (make it root-only: chmod 0600)\n"
			 "tarvctl flow done: flow not found (tcp 192.0.2.1:1 192.0.2.2:2)\n");
}

TEST_F(Safety, VersionNamesToolAndModule)
{
	const std::string tool = "tarvctl " + std::string(TARVCTL_TEST_VERSION) + "\n";
	// Gives the module the same version as the tool, so the line must come without the "differs"
	// note.
	k.module_state(true, TARVCTL_TEST_VERSION);
	auto r = run({"--version"});
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.out, tool + "tarv module " + TARVCTL_TEST_VERSION + "\n");
	// Must not equal the version the test is built with, or the note about the difference would
	// not be printed.
	k.module_state(true, "0.0.9");
	EXPECT_EQ(run({"--version"}).out, tool + "tarv module 0.0.9 (differs from tarvctl's)\n");
	k.module_state(true, "");
	EXPECT_EQ(run({"--version"}).out, tool + "tarv module: loaded, without a version (built without MODULE_VERSION)\n");
	k.module_state(false);
	EXPECT_EQ(run({"--version"}).out, tool + "tarv module: not loaded (modprobe tarv)\n");
	// `--version` wins over the command beside it: `list` alone would fail here, as the module is
	// not loaded.
	EXPECT_EQ(run({"list", "--version"}).out, tool + "tarv module: not loaded (modprobe tarv)\n");
}

// --wait reaches the lock; its holder is named.
TEST_F(Safety, WaitIsTheLocksAndItsHolderIsNamed)
{
	// An flock belongs to the open file, so this descriptor conflicts with the tool's own even if
	// both are in one process. It is opened for writing too, because the holder's pid goes into
	// the file.
	const int fd = ::open(k.lock_path().c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	// `LOCK_NB` makes the test fail at once, instead of hanging, if something already holds the
	// lock.
	ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
	// The pid in the message is read from the lock file, so a made-up number is enough; it need
	// not be a running process.
	ASSERT_EQ(::write(fd, "4242\n", 5), 5);
	// The positions matter to the expected text: `args[1]` is the time, `args[2]` the command and
	// `args[3]` its subcommand. The first row waits a fraction of a second, the others not at all.
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"--wait", "0.2", "set", "create", "1"}, {"--wait", "0", "reeval"},
	      {"--wait", "0", "flow", "done", "tcp", "192.0.2.1:1", "192.0.2.2:2"}}) {
		auto r = run(args);
		EXPECT_EQ(r.code, 1) << args[2];
		// `reeval` has no subcommand, so nothing follows it; the first row gives `tarvctl set
		// create: ... waited 0.2 s`.
		EXPECT_EQ(r.err, "tarvctl " + args[2] + (args[2] == "reeval" ? "" : " " + args[3]) +
					 ": another tarvctl (pid 4242) holds " + k.lock_path() + "; waited " + args[1] +
					 " s for it: try again, or give --wait SECONDS\n");
	}
	EXPECT_EQ(run({"list"}).code, 0) << "a listing does not wait";
	::close(fd);
	// Closing the descriptor released the lock, so the same command now succeeds without waiting:
	// it is the lock that holds others back, not the file being there.
	EXPECT_EQ(run({"--wait", "0", "set", "create", "1"}).code, 0);
}

} // namespace
