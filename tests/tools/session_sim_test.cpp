// SPDX-License-Identifier: GPL-2.0
// The library's rules (tarv::session) against the module's core on the
// simulated platform: nothing changes policy silently, every refusal names
// what is wrong and the fix, and flags follow every change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "libtarv/error.hpp"
#include "libtarv/session.hpp"
#include "sim_transport.hpp"

namespace {

using simkit::kernel;

// Tests count on this text holding three commands: a full restore reports 3 applied and a dry-run
// sync plans 3. App 1001 and interface 4 are also those of the flow made by flow_of_iface_4().
const char *const policy_p =
	"set create 10 deny active\n"
	"set add 10 apps 1001 1002\n"
	"set add 10 ifaces 4\n";

// The name "p" given to the check is what error messages start with, as in `p:4: set add 2 apps
// 6`. A parse failure is only an EXPECT, since gtest's ASSERT macros cannot be used in a function
// that returns a value.
tarv::policy_file file_of(const std::string &text, tarv::file_use use = tarv::file_use::whole_policy)
{
	tarv::policy_file f;
	const tarv::outcome o = tarv::check_policy_text(text, "p", f, use);
	EXPECT_TRUE(o) << o.message;
	return f;
}

class Session : public ::testing::Test {
protected:
	// The kernel must stay declared before the session: members are built in this order and
	// destroyed in reverse, and both the session's transport and its lock path come from k.
	kernel k;
	tarv::session s{k.transport(), options()};

	tarv::session_options options() const
	{
		tarv::session_options o;
		o.lock = k.lock_path();
		// With no wait, a session built from these options gives up at once when another holds the
		// lock; the lock test raises the value for its first session only.
		o.wait = 0;
		return o;
	}

	// Parses the kernel's listing afresh on each call, so tests compare with what the module holds
	// and not with what the session believes. Sets come in listing order: running()[0] is the set
	// listed first, and there must be one.
	tarv::policy running()
	{
		tarv::policy p;
		EXPECT_FALSE(tarv::parse_listing(k.listing(), p));
		return p;
	}

	// A TCP flow of a device on interface 4, named application 1001 group 5.
	int flow_of_iface_4()
	{
		// The binary tuple and the text given to parse_flow must name the same flow, or the mark
		// would not reach this entry. The mark goes through raw(), below the session's rules, and
		// evaluates the flow against the sets present at that moment.
		const uint8_t a[4] = {192, 0, 2, 10}, b[4] = {198, 51, 100, 7};
		const int id = sim::ct_add(sim::tuple4(6, a, 51000, b, 443), std::nullopt, kova_label{},
					   vrel_entry{1, 4, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}});
		auto f = tarv::parse_flow("tcp", "192.0.2.10:51000", "198.51.100.7:443");
		EXPECT_FALSE(s.raw()->mark_app_group(*f, 1001, 5));
		return id;
	}
	// Reads the flag stored by the last evaluation; it evaluates nothing itself, which is how the
	// tests can see a change that was not re-evaluated.
	static bool blocked(int id) { return sim::ct(id).label.flags & KOVA_F_BLOCKED; }
};

TEST_F(Session, CreateRefusesAnExistingSetAndModeChangesIt)
{
	// A mode is the pair deny, inactive: {true, false} is a deny set that is active.
	ASSERT_TRUE(s.create(3, {true, false}));
	ASSERT_TRUE(s.add(3, tarv::table::apps, {7}));
	struct row {
		tarv::set_mode mode;
		const char *message;
	};
	// The running set is deny and active throughout. The advice names just the parts that differ:
	// {false, true} needs `allow inactive`, {true, true} needs only `inactive`, and an equal mode
	// points to --exist instead.
	const row rows[] = {
		{{false, false}, "set 3 exists (deny, active); use `set mode 3 allow` to change its mode"},
		{{false, true}, "set 3 exists (deny, active); use `set mode 3 allow inactive` to change its mode"},
		{{true, true}, "set 3 exists (deny, active); use `set mode 3 inactive` to change its mode"},
		{{true, false}, "set 3 exists (deny, active), as asked; give --exist to accept an existing set"},
	};
	for (const row &r : rows) {
		const tarv::outcome o = s.create(3, r.mode);
		EXPECT_EQ(o.error, tarv::errc::set_exists);
		EXPECT_EQ(o.message, r.message);
		EXPECT_TRUE(running()[0].mode.deny) << "a refused create sends nothing";
	}
	tarv::change_options exist;
	// With exist_ok, creating a set that is there becomes a mode change: set 3 goes from deny,
	// active to deny, inactive.
	exist.exist_ok = true;
	ASSERT_TRUE(s.create(3, {true, true}, exist));
	EXPECT_EQ(running()[0].mode, (tarv::set_mode{true, true}));

	// An empty optional leaves that half of the mode alone: {true, true} becomes {true, false}
	// here, then {false, false} when only deny is given.
	ASSERT_TRUE(s.set_mode(3, std::nullopt, false));
	EXPECT_EQ(running()[0].mode, (tarv::set_mode{true, false})) << "the part not given stays";
	ASSERT_TRUE(s.set_mode(3, false, std::nullopt));
	EXPECT_EQ(running()[0].mode, (tarv::set_mode{false, false}));
	EXPECT_EQ(running()[0].apps, (std::vector<uint32_t>{7})) << "members stay";

	// Neither an unknown id nor a call that asks for no change may create a set, so the count is
	// still one afterwards.
	tarv::outcome o = s.set_mode(9, true, std::nullopt);
	EXPECT_EQ(o.error, tarv::errc::no_such_set);
	EXPECT_EQ(o.message, "no set with that id (set 9); make it with `set create 9 ...`");
	EXPECT_EQ(s.set_mode(3, std::nullopt, std::nullopt).error, std::errc::invalid_argument);
	EXPECT_EQ(running().size(), 1u);

	// Below the rules, the module's own create-or-update.
	ASSERT_FALSE(s.raw()->set_create_raw(3, {true, true}));
	EXPECT_EQ(running()[0].mode, (tarv::set_mode{true, true}));
}

TEST_F(Session, EveryChangeReevaluatesUnlessAskedNot)
{
	ASSERT_TRUE(s.create(10, {true, false}));
	// The deny set has the flow's interface but not its app yet, so the flow starts unblocked and
	// the first step of the table can flip it.
	ASSERT_TRUE(s.add(10, tarv::table::ifaces, {4}));
	const int id = flow_of_iface_4();
	ASSERT_FALSE(blocked(id));
	tarv::change_options quiet;
	quiet.reevaluate = false;

	struct step {
		const char *what;
		std::function<tarv::outcome()> change;
		bool blocked;
	};
	// The steps build on one another and must run in this order. The quiet add leaves the flag
	// false although set 10 now matches, and the explicit reevaluate then sets it. Later, allow
	// set 11 holds interface 4 but not app 1001, which blocks the flow as soon as creating the
	// empty deny set 12 triggers an evaluation; destroying set 11 clears it again.
	const step steps[] = {
		{"add", [&] { return s.add(10, tarv::table::apps, {1001}); }, true},
		{"remove", [&] { return s.remove(10, tarv::table::apps, {1001}); }, false},
		{"add, not re-evaluated", [&] { return s.add(10, tarv::table::apps, {1001}, quiet); }, false},
		{"reevaluate", [&] { return s.reevaluate(); }, true},
		{"set mode", [&] { return s.set_mode(10, std::nullopt, true); }, false},
		{"set mode back", [&] { return s.set_mode(10, std::nullopt, false); }, true},
		{"destroy", [&] { return s.destroy(10); }, false},
		{"create allow, not re-evaluated", [&] { return s.create(11, {}, quiet); }, false},
		{"add iface, not re-evaluated", [&] { return s.add(11, tarv::table::ifaces, {4}, quiet); }, false},
		{"create deny", [&] { return s.create(12, {true, false}); }, true},
		{"add macs", [&] { return s.add_macs(12, {{0x02, 0, 0, 0, 0, 1}}); }, true},
		{"destroy allow", [&] { return s.destroy(11); }, false},
	};
	for (const step &st : steps) {
		const tarv::outcome o = st.change();
		// Stops at the first refused step, because the expected flags after it assume that it took
		// effect.
		ASSERT_TRUE(o) << st.what << ": " << o.message;
		EXPECT_EQ(blocked(id), st.blocked) << st.what;
	}

	// A list refused part way: what went in takes effect, and is counted.
	std::vector<uint32_t> many(25);
	for (uint32_t i = 0; i < many.size(); i++)
		many[i] = 990 + i;	// 1001 among them
	tarv::batch_result sent;
	// Set 13 alone decides the flag from here: set 12 does not match the flow, and sets 10 and 11
	// are gone.
	ASSERT_TRUE(s.create(13, {true, false}));
	ASSERT_TRUE(s.add(13, tarv::table::ifaces, {4}));
	// Armed right before the add, so that the failure falls inside it. The values run from 990 to
	// 1014 and the first twenty end at 1009; 1001 is the twelfth, so it is in before the refusal
	// and the flow must be blocked.
	sim::fail_alloc(23, sim::counter::cache);
	const tarv::outcome o = s.add(13, tarv::table::apps, many, {}, &sent);
	EXPECT_EQ(o.error, tarv::errc::out_of_memory);
	EXPECT_EQ(o.message, "out of memory in the kernel (set 13); 20 of 25 values applied before the refusal");
	EXPECT_EQ(sent.applied, 20u);
	EXPECT_TRUE(blocked(id)) << "1001 went in with the first twenty and was evaluated";
}

TEST_F(Session, RestoreRefusesRunningSetsUnlessReplacedOrMerged)
{
	const tarv::policy_file p = file_of(policy_p, tarv::file_use::commands);
	tarv::restore_report r;
	ASSERT_TRUE(s.restore(p, tarv::restore_mode::fresh, &r));
	EXPECT_EQ(r.applied, 3u);
	const std::string once = k.listing();

	// The clash is found before anything is sent, which the unchanged listing proves.
	tarv::outcome o = s.restore(p, tarv::restore_mode::fresh, &r);
	EXPECT_EQ(o.error, tarv::errc::set_exists);
	EXPECT_EQ(o.message, "set 10 exists (deny, active): restoring would add every member a second time; nothing "
			     "sent. Use --replace to delete and restore it whole, --merge to add to the running sets, or "
			     "sync -f to make them the file's");
	EXPECT_EQ(k.listing(), once);
	ASSERT_TRUE(s.create(11, {}));
	// The file names 10, 11 and 12, but only the two running ones belong in the message.
	const tarv::policy_file two = file_of(std::string(policy_p) + "set create 11\nset create 12\n");
	o = s.restore(two, tarv::restore_mode::fresh);
	EXPECT_EQ(o.message.substr(0, 24), "sets 10, 11 exist: resto");

	// Replacing deletes set 10 and creates it again, which moves it behind set 11. That is why set
	// 10 is running()[1] from here on.
	ASSERT_TRUE(s.restore(p, tarv::restore_mode::replace, &r));
	EXPECT_EQ(r.replaced, (std::vector<uint32_t>{10}));
	EXPECT_EQ(tarv::format_listing(running()[1]), tarv::format_listing(tarv::policy{running()[1]}))
		<< "the replaced set comes back whole, at the end of the list";
	ASSERT_TRUE(s.restore(p, tarv::restore_mode::merge));
	EXPECT_EQ(running()[1].apps, (std::vector<uint32_t>{1001, 1002, 1001, 1002})) << "merge adds again";

	// A file that deletes a set before creating it again is no clash.
	ASSERT_TRUE(s.restore(file_of(std::string("set delete 10\n") + policy_p, tarv::file_use::commands),
			      tarv::restore_mode::fresh));

	// A refused command stops the batch; the ones before it stay applied.
	const tarv::policy_file bad =
		file_of("set create 1 deny\nset add 1 apps 5\n\nset add 2 apps 6\nset create 3\n", tarv::file_use::commands);
	// The blank third line counts, so the refused command is reported at p:4. Two commands were
	// applied, creating set 1 and adding app 5 to it; `set create 3` was not sent.
	o = s.restore(bad, tarv::restore_mode::fresh, &r);
	EXPECT_EQ(o.error, tarv::errc::no_such_set);
	EXPECT_EQ(o.message, "p:4: set add 2 apps 6: no set with that id");
	EXPECT_EQ(r.applied, 2u);
	EXPECT_NE(tarv::find_set(running(), 1), nullptr);
	EXPECT_EQ(tarv::find_set(running(), 3), nullptr);
}

TEST_F(Session, SyncRefusesAnEmptyFileAndSeesDuplicates)
{
	const tarv::policy_file p = file_of(policy_p);
	ASSERT_TRUE(s.sync(p));
	const std::string once = k.listing();
	// Text with only a comment parses to a policy without sets, just as no text does, and both
	// must be refused with the listing untouched.
	for (const char *text : {"", "# nothing here\n\n"}) {
		const tarv::outcome o = s.sync(file_of(text));
		EXPECT_EQ(o.error, tarv::errc::empty_policy);
		EXPECT_EQ(o.message, "the file names no set: it would delete all 1 set; use --allow-empty to mean that");
		EXPECT_EQ(k.listing(), once);
	}

	// The merge stores the members a second time, giving sync duplicates to find.
	ASSERT_TRUE(s.restore(p, tarv::restore_mode::merge));
	tarv::sync_report r;
	ASSERT_TRUE(s.sync(p, {}, &r));
	// Two commands for the apps and two for the interface. The del takes out both copies and the
	// add puts one back, so the listing ends exactly as it was; a second sync then finds nothing
	// to do.
	ASSERT_EQ(r.plan.size(), 4u);
	EXPECT_EQ(tarv::format_command(r.plan[0]), "set del 10 apps 1001 1002");
	EXPECT_EQ(tarv::format_command(r.plan[1]), "set add 10 apps 1001 1002");
	EXPECT_EQ(r.applied, 4u);
	EXPECT_EQ(k.listing(), once);
	ASSERT_TRUE(s.sync(p, {}, &r));
	EXPECT_TRUE(r.plan.empty());

	tarv::sync_options all;
	// This is the consent the refusal above asks for; the same empty file now deletes the
	// remaining set.
	all.allow_empty = true;
	ASSERT_TRUE(s.sync(file_of(""), all));
	EXPECT_EQ(k.listing(), "");
}

TEST_F(Session, SyncDryRunSendsNothingAndAFailureStillReevaluates)
{
	// The flow is marked with app 1001 while no set exists, so it is not blocked until the sync
	// below brings in set 10.
	const int id = flow_of_iface_4();
	tarv::sync_options dry;
	dry.dry_run = true;
	tarv::sync_report r;
	ASSERT_TRUE(s.sync(file_of(policy_p), dry, &r));
	EXPECT_EQ(r.plan.size(), 3u);
	EXPECT_EQ(r.applied, 0u);
	EXPECT_EQ(k.listing(), "");

	// The last change fails: set 10 is in whole before it, and evaluated.
	sim::fail_alloc(4, sim::counter::cache);
	const tarv::outcome o = s.sync(file_of("set create 10 deny\nset add 10 ifaces 4\nset add 10 apps 1001\n"
					       "set create 11\nset add 11 apps 1\n"),
				       {}, &r);
	EXPECT_EQ(o.error, tarv::errc::out_of_memory);
	EXPECT_EQ(o.message, "set add 11 apps 1: out of memory in the kernel; 4 of 5 changes applied");
	EXPECT_EQ(r.applied, 4u);
	EXPECT_TRUE(blocked(id)) << "set 10 with app 1001 went in first and was evaluated";
}

// Another holder of the lock: a change waits for it, then names its pid;
// what only reads does not wait; a held lock spans calls.
TEST_F(Session, ChangesWaitForTheLockAndNameItsHolder)
{
	// A flock belongs to the open file, not to the process, so this separate descriptor competes
	// with the session like another program would. The pid in the message is the text written into
	// the file.
	const int fd = ::open(k.lock_path().c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
	ASSERT_EQ(::write(fd, "4242\n", 5), 5);
	// Changes the options of s alone; the second session made further down uses the fixture's
	// options again and does not wait.
	s.options().wait = 0.2;
	for (const auto &change : std::vector<std::function<tarv::outcome()>>{
		     [&] { return s.create(1, {}); }, [&] { return s.reevaluate(); },
		     [&] { return s.sync(file_of(policy_p)); }, [&] { return s.hold_lock(); }}) {
		const tarv::outcome o = change();
		EXPECT_EQ(o.error, tarv::errc::lock_held);
		EXPECT_EQ(o.message, "another tarvctl (pid 4242) holds " + k.lock_path() +
					     "; waited 0.2 s for it: try again, or give --wait SECONDS");
	}
	// The descriptor still holds the lock here, so this read succeeding shows that it needs none.
	tarv::policy p;
	EXPECT_TRUE(s.running(p));
	EXPECT_EQ(k.listing(), "") << "nothing was sent";
	::close(fd);

	// Closing the descriptor has dropped its lock, so the session can take it and keep it across
	// calls. The other session shares the transport but not the lock, and is refused until
	// release_lock().
	ASSERT_TRUE(s.hold_lock());
	tarv::session other(k.transport(), options());
	EXPECT_EQ(other.create(2, {}).error, tarv::errc::lock_held);
	EXPECT_TRUE(s.create(1, {})) << "the holder's own changes go on";
	s.release_lock();
	EXPECT_TRUE(other.create(2, {}));
}

// What a failed open means, from the module's state, with the fix.
TEST(SessionOpen, NamesTheModulesState)
{
	struct row {
		bool loaded;
		int open_errno;
		tarv::errc code;	// {}: the errno itself
		const char *message;
	};
	// The errno alone is not enough: ENOENT means a missing module in the first row and a missing
	// node in the second, so each row pairs it with the loaded state.
	const row rows[] = {
		{false, ENOENT, tarv::errc::module_not_loaded, "tarv is not loaded: modprobe tarv"},
		{true, ENOENT, tarv::errc::no_device_node, "no device node: mknod -m 0600 /dev/tarv9 c 239 0"},
		{false, ENXIO, tarv::errc::stale_device_node,
		 "the node is stale: the module was unloaded; load it again: modprobe tarv"},
		{true, ENODEV, tarv::errc::not_a_tarv_node,
		 "/dev/tarv9 reaches no tarv device (No such device): make it with mknod -m 0600 /dev/tarv9 c 239 0"},
		{true, EACCES, {}, "cannot open /dev/tarv9: Permission denied; the node is root-only: run tarvctl as root"},
		{true, EIO, {}, "cannot open /dev/tarv9: Input/output error"},
	};
	for (const row &r : rows) {
		// Both hooks are replaced, so neither this machine's modules nor its device nodes affect
		// the result.
		tarv::system_access a;
		a.module = [&] { return tarv::module_info{r.loaded, ""}; };
		a.open_device = [&](const std::string &, const std::string &, std::string &, std::error_code &ec) {
			ec = {r.open_errno, std::system_category()};
			return std::unique_ptr<tarv::transport>();
		};
		tarv::session_options o;
		o.device = "/dev/tarv9";
		o.lock.clear();
		tarv::session s(o, a);
		const tarv::outcome got = s.open();
		// Rows without a library code expect the errno to come through unchanged in the system
		// category.
		if (r.code != tarv::errc{})
			EXPECT_EQ(got.error, r.code) << r.message;
		else
			EXPECT_EQ(got.error, std::error_code(r.open_errno, std::system_category()));
		EXPECT_EQ(got.message, r.message);
		EXPECT_EQ(s.create(1, {}).message, r.message) << "a change opens the device itself";
	}
}

} // namespace
