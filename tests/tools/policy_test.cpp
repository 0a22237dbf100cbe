// SPDX-License-Identifier: GPL-2.0
// The policy file (what save prints, what restore and sync read) and sync
// planning.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "libtarv/policy.hpp"

namespace {

using tarv::policy;
using tarv::set_command;
using tarv::verb;

// Exercises the policy file format, the in-memory model of the module's sets, and the planner that
// turns one policy into another. Text goes through parse_policy_file to numbered commands, which
// apply runs one by one on a policy. plan_sync works the other way and derives commands from a
// running and a wanted policy. The sync tests close the loop: they apply the plan, compare the
// outcome, and ask for a second plan, which must be empty.
tarv::mac_address mac(uint8_t last)
{
	return {0x02, 0, 0, 0, 0, last};
}

tarv::policy_set make(uint32_t id, bool deny, std::vector<uint32_t> apps, std::vector<uint32_t> groups,
		      std::vector<uint32_t> ifaces, std::vector<tarv::mac_address> macs, bool inactive = false)
{
	tarv::policy_set s;
	s.id = id;
	s.mode = {deny, inactive};
	s.apps = std::move(apps);
	s.groups = std::move(groups);
	s.ifaces = std::move(ifaces);
	s.macs = std::move(macs);
	return s;
}

// Starts from an empty policy, so the text has to create a set before adding to it. apply reports
// an error as a true value, hence the EXPECT_FALSE on each command.
policy replay(const std::string &text)
{
	std::vector<tarv::numbered_command> cmds;
	auto e = tarv::parse_policy_file(text, cmds);
	EXPECT_FALSE(e) << e->line << ": " << e->message;
	policy p;
	for (const auto &nc : cmds)
		EXPECT_FALSE(tarv::apply(p, nc.cmd)) << "line " << nc.line;
	return p;
}

TEST(PolicyFile, SaveReplaysToTheSameSets)
{
	// The values count down from 4294967295, so a table sorted on the way through the file would
	// not print the same.
	std::vector<uint32_t> many;
	for (uint32_t i = 0; i < 25; i++)
		many.push_back(4294967295u - i);
	// Ids out of order, interface 4 listed twice and a set with no members: the listings compared
	// below keep order and copies, so all of these have to survive the file.
	const policy p = {make(3, true, {1001, 1002}, {7}, {}, {mac(0x55)}),
			  make(0, false, many, {}, {4, 4}, {}, true), make(9, true, {}, {}, {}, {})};
	const std::string text = tarv::format_policy_file(p);
	EXPECT_EQ(tarv::format_listing(replay(text)), tarv::format_listing(p));
	EXPECT_NE(text.find("set create 0 allow inactive\n"), std::string::npos);
	EXPECT_NE(text.find("set add 3 macs 02:00:00:00:00:55\n"), std::string::npos);
}

TEST(PolicyFile, CommentsBlankLinesAndSpacing)
{
	// Indentation by blanks or a tab, doubled spaces, a trailing comment and a CRLF ending must
	// all be ignored. Group 7 is added and then deleted, which leaves only 8.
	const policy p = replay("# policy\n\n  set create 5 deny  inactive # trailing\n\tset add 5 groups 7 8\r\n"
				"set add 5 apps 1\nset del 5 groups 7\n");
	ASSERT_EQ(p.size(), 1u);
	EXPECT_EQ(p[0].mode, (tarv::set_mode{true, true}));
	EXPECT_EQ(p[0].groups, (std::vector<uint32_t>{8}));
	EXPECT_EQ(p[0].apps, (std::vector<uint32_t>{1}));
}

struct bad_line {
	const char *text;
	size_t line;
	const char *says;
};

class PolicyFileErrors : public ::testing::TestWithParam<bad_line> {};

TEST_P(PolicyFileErrors, NamesLineAndReason)
{
	std::vector<tarv::numbered_command> cmds;
	auto e = tarv::parse_policy_file(GetParam().text, cmds);
	ASSERT_TRUE(e);
	EXPECT_EQ(e->line, GetParam().line);
	EXPECT_NE(e->message.find(GetParam().says), std::string::npos) << e->message;
}

// Line numbers count blank lines too, which is why the ports row expects 3. The file is stricter
// than apply: a second create of the same id is an error here, while apply takes it as a change of
// mode. An unparsable last line without a newline is reported as a cut file.
INSTANTIATE_TEST_SUITE_P(
	Lines, PolicyFileErrors,
	::testing::Values(bad_line{"set create 1\nset add 1 apps\n", 2, "needs a table and at least one value"},
			  bad_line{"set create 1\nset add 1 apps 5\nset create 1 deny\n", 3,
				   "set 1 is already created at line 1"},
			  bad_line{"set create 1\nset mode 1 deny\n", 2, "not a policy file command"},
			  bad_line{"set create 1\nset add 1 apps 5\nset add 1 gro", 3, "the file is cut off"},
			  bad_line{"\n\nset add 1 ports 80\n", 3, "unknown table"},
			  bad_line{"set create 1 deny allow\n", 1, "unexpected allow"},
			  bad_line{"set create 4294967296\n", 1, "not a set id"},
			  bad_line{"set add 1 macs 02:00:00:00:00\n", 1, "not a MAC"},
			  bad_line{"set add 1 apps -1\n", 1, "not a number"},
			  bad_line{"set delete 1 2\n", 1, "unexpected 2"},
			  bad_line{"list\n", 1, "expected a set command"}));

TEST(PolicyModel, FollowsTheModule)
{
	policy p;
	// apply returns an error, which tests true, for a set that does not exist; add does not create
	// one.
	EXPECT_TRUE(tarv::apply(p, set_command{verb::add, 1, {}, tarv::table::apps, {1}, {}}));
	EXPECT_TRUE(tarv::apply(p, set_command{verb::destroy, 1, {}, {}, {}, {}}));
	ASSERT_FALSE(tarv::apply(p, set_command{verb::create, 1, {true, false}, {}, {}, {}}));
	ASSERT_FALSE(tarv::apply(p, set_command{verb::create, 2, {}, {}, {}, {}}));
	ASSERT_FALSE(tarv::apply(p, set_command{verb::add, 1, {}, tarv::table::ifaces, {5, 6, 5}, {}}));
	// Create of an existing id changes only its mode; it keeps its place.
	ASSERT_FALSE(tarv::apply(p, set_command{verb::create, 1, {false, true}, {}, {}, {}}));
	ASSERT_EQ(p[0].id, 1u);
	EXPECT_EQ(p[0].mode, (tarv::set_mode{false, true}));
	EXPECT_EQ(p[0].ifaces, (std::vector<uint32_t>{5, 6, 5}));
	// Del removes every copy.
	ASSERT_FALSE(tarv::apply(p, set_command{verb::del, 1, {}, tarv::table::ifaces, {5}, {}}));
	EXPECT_EQ(p[0].ifaces, (std::vector<uint32_t>{6}));
}

// --- Sync planning -------------------------------------------------------------

policy apply_all(policy p, const std::vector<set_command> &plan)
{
	for (const set_command &c : plan) {
		auto e = tarv::apply(p, c);
		EXPECT_FALSE(e) << tarv::format_command(c) << ": " << *e;
	}
	return p;
}

// Tables compared as sets of values; set order ignored.
bool same_policy(const policy &a, const policy &b)
{
	// std::unique drops only neighbouring repeats, so each table is sorted first. The final text
	// comparison covers the modes as well as the members.
	auto norm = [](policy p) {
		for (auto &s : p) {
			for (auto t : {tarv::table::apps, tarv::table::groups, tarv::table::ifaces}) {
				auto &v = s.ids(t);
				std::sort(v.begin(), v.end());
				v.erase(std::unique(v.begin(), v.end()), v.end());
			}
			std::sort(s.macs.begin(), s.macs.end());
			s.macs.erase(std::unique(s.macs.begin(), s.macs.end()), s.macs.end());
		}
		std::sort(p.begin(), p.end(), [](auto &x, auto &y) { return x.id < y.id; });
		return tarv::format_listing(p);
	};
	return norm(a) == norm(b);
}

TEST(SyncPlan, ReachesTheWantedSetsAndThenHasNothingToDo)
{
	// The seed is fixed, but several draws are arguments of a single make() call, and C++ leaves
	// their order of evaluation open. The same round may hold different sets under another
	// compiler.
	std::mt19937 rng(7);
	// Draws with replacement from a small range, such as up to five values out of 8, so tables
	// often contain duplicates.
	auto some = [&](size_t n, uint32_t range) {
		std::vector<uint32_t> v;
		for (size_t i = 0; i < n; i++)
			v.push_back(rng() % range);
		return v;
	};
	for (int round = 0; round < 200; round++) {
		policy running, wanted;
		for (uint32_t id = 0; id < 6; id++) {
			// Each side lacks an id about one time in three, so the rounds mix sets to create, to
			// delete and to alter.
			if (rng() % 3)
				running.push_back(make(id, rng() % 2, some(rng() % 6, 8), some(rng() % 3, 4),
						       some(rng() % 3, 4), {mac(uint8_t(rng() % 3))}, rng() % 2));
			if (rng() % 3)
				wanted.push_back(make(id, rng() % 2, some(rng() % 6, 8), some(rng() % 3, 4),
						      some(rng() % 3, 4),
						      rng() % 2 ? std::vector<tarv::mac_address>{mac(uint8_t(rng() % 3))}
								: std::vector<tarv::mac_address>{},
						      rng() % 2));
		}
		const auto plan = tarv::plan_sync(running, wanted);
		const policy after = apply_all(running, plan);
		ASSERT_TRUE(same_policy(after, wanted)) << "round " << round;
		// same_policy ignores how often a value is listed, but plan_sync counts copies; this empty
		// second plan is what shows that the counts match too.
		EXPECT_TRUE(tarv::plan_sync(after, wanted).empty()) << "round " << round;
	}
}

TEST(SyncPlan, AddsBeforeModeChangesBeforeRemovalsBeforeDeletes)
{
	// A MAC moves from set 1 to set 2, set 1 turns inactive, set 3 goes, set 4 is new.
	const policy running = {make(1, true, {10}, {}, {}, {mac(1)}), make(2, true, {10}, {}, {}, {}),
				make(3, false, {}, {}, {9}, {})};
	const policy wanted = {make(1, true, {10}, {}, {}, {}, true), make(2, true, {10}, {}, {}, {mac(1)}),
			       make(4, false, {20}, {}, {9}, {})};
	const auto plan = tarv::plan_sync(running, wanted);
	std::vector<std::string> lines;
	for (const auto &c : plan)
		lines.push_back(tarv::format_command(c));
	// With this order the MAC is listed at every step: set 2 has it before set 1 turns inactive
	// and gives it up. A new set is created and filled during the additions, ahead of the changes
	// that take something away.
	EXPECT_EQ(lines, (std::vector<std::string>{
				 "set add 2 macs 02:00:00:00:00:01",
				 "set create 4 allow active",
				 "set add 4 apps 20",
				 "set add 4 ifaces 9",
				 "set create 1 deny inactive",
				 "set del 1 macs 02:00:00:00:00:01",
				 "set delete 3",
			 }));
}

// Tables compare as multisets: a copy too many is deleted with all its
// copies and added back the wanted number of times, after the additions.
TEST(SyncPlan, DuplicatesAreDifferences)
{
	struct row {
		std::vector<uint32_t> running, wanted;
		std::vector<std::string> plan;
	};
	// From 5 5 6 to 6 5, del removes both copies of 5, so one has to be added back. From 5 to 5 5
	// 6 only copies are missing, so no del is needed. 6 5 against 5 6 gives no plan, since order
	// is no difference.
	const row rows[] = {
		{{5, 5, 6}, {6, 5}, {"set del 1 apps 5", "set add 1 apps 5"}},
		{{1001, 1002, 1001, 1001, 1002, 1001}, {1001, 1002}, {"set del 1 apps 1001 1002", "set add 1 apps 1001 1002"}},
		{{}, {7, 7}, {"set add 1 apps 7 7"}},
		{{5}, {5, 5, 6}, {"set add 1 apps 5 6"}},
		{{5, 5, 9}, {8}, {"set add 1 apps 8", "set del 1 apps 5 9"}},
		{{6, 5}, {5, 6}, {}},
	};
	for (const row &r : rows) {
		// Not const: each planned command is applied to it, and the last check plans again from
		// the result.
		policy running = {make(1, false, r.running, {}, {}, {})};
		const policy wanted = {make(1, false, r.wanted, {}, {}, {})};
		const auto plan = tarv::plan_sync(running, wanted);
		std::vector<std::string> text;
		for (const auto &c : plan) {
			text.push_back(tarv::format_command(c));
			ASSERT_FALSE(tarv::apply(running, c));
		}
		EXPECT_EQ(text, r.plan);
		auto a = running[0].apps, b = r.wanted;
		std::sort(a.begin(), a.end());
		std::sort(b.begin(), b.end());
		EXPECT_EQ(a, b) << "the plan leaves the wanted multiset";
		EXPECT_TRUE(tarv::plan_sync(running, wanted).empty());
	}
}

} // namespace
