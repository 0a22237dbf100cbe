// SPDX-License-Identifier: GPL-2.0
// Policy files read and checked whole: what sync, restore and check accept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "libtarv/error.hpp"
#include "libtarv/policy_file.hpp"
#include "libtarv/tarv.h"

namespace {

// Feeds policy text to libtarv and compares the error code and the message it gives back, nearly
// everywhere word for word, so a change of wording in the library has to be made here too. Two
// tables of texts go through `check_policy_text`, one for hand-written files and one for edits of
// a saved file. Between them, a policy built in memory goes through `format_policy_file` and back,
// whole and cut short. The later tests take single commands through `parse_command`, and real
// files through `read_policy_file` and the C API.
struct file_case {
	const char *name;
	const char *text;
	tarv::file_use use;
	const char *message;	// nullptr: accepted
};

class PolicyFileCheck : public ::testing::TestWithParam<file_case> {};

// Passes "p" as the file's name, which is why expected messages begin with `p:` and a line number.
// An outcome converts to true on success, so a row without a message needs only that.
TEST_P(PolicyFileCheck, AcceptsOrNamesTheLine)
{
	const file_case &c = GetParam();
	tarv::policy_file f;
	const tarv::outcome o = tarv::check_policy_text(c.text, "p", f, c.use);
	if (!c.message) {
		EXPECT_TRUE(o) << o.message;
		return;
	}
	EXPECT_EQ(o.error, tarv::errc::bad_policy_file);
	EXPECT_EQ(o.message, c.message);
}

// The two uses differ in what an add may refer to. As a whole policy, a file may add only to a set
// it has created earlier and not deleted since; as commands, it may change sets it never creates.
// Syntax is checked in both.
constexpr auto whole = tarv::file_use::whole_policy;
constexpr auto commands = tarv::file_use::commands;

INSTANTIATE_TEST_SUITE_P(
	Cases, PolicyFileCheck,
	::testing::Values(
		file_case{"sound", "set create 3 deny\nset add 3 apps 1 2\n", whole, nullptr},
		file_case{"empty", "", whole, nullptr},
		file_case{"add_before_create", "set create 3\nset add 4 apps 1\n", whole,
			  "p:2: no set with id 4; a file adds only to sets it creates: put `set create 4` before this line"},
		file_case{"add_after_delete", "set create 3\nset delete 3\nset add 3 apps 1\n", whole,
			  "p:3: no set with id 3; a file adds only to sets it creates: put `set create 3` before this line"},
		file_case{"changes_on_top_of_running_sets", "set add 4 apps 1\nset del 9 macs 02:00:00:00:00:01\n", commands,
			  nullptr},
		file_case{"syntax_in_a_changes_file", "set add 4 apps x\n", commands,
			  "p:1: set add: not a number from 0 to 4294967295: x"},
		file_case{"misspelt_table", "set create 3\nset add 3 app 1\n", whole,
			  "p:2: set add: unknown table: app (apps, groups, ifaces or macs)"}),
	[](const auto &info) { return std::string(info.param.name); });

// --- save's self-checking form ----------------------------------------------------

tarv::policy saved_policy()
{
	// Built to show up a parser that drops, sorts or clips: a repeated app, ids in the order 3,
	// 20, 0, and groups at the top of the 32-bit range. Three creates and four filled tables make
	// 7 commands, yet the header expected below says 8, so one table is spread over two add lines.
	tarv::policy p(3);
	p[0].id = 3;
	// Written out as `deny active`, as the header check in the next test shows.
	p[0].mode = {true, false};
	p[0].apps = {1001, 1002, 1001};
	// Twelve values, from 4294967295 down to 4294967284.
	for (uint32_t i = 0; i < 12; i++)
		p[0].groups.push_back(4294967295u - i);
	p[0].macs = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
	p[1].id = 20;
	p[1].mode = {false, true};
	p[1].ifaces = {4};
	p[2].id = 0;
	return p;
}

TEST(SavedPolicy, RoundTripsByteForByte)
{
	const std::string text = tarv::format_policy_file(saved_policy());
	// Searching backwards from position 0 can match only at the very start, so this is a
	// starts-with test.
	EXPECT_EQ(text.rfind("# tarv policy: 3 sets, 8 commands\n\nset create 3 deny active\n", 0), 0u) << text;
	// The end line has 20 characters; with the newline before and after it that makes 22.
	EXPECT_EQ(text.substr(text.size() - 22), "\n# end of tarv policy\n");
	// A saved file creates every set it adds to, so it must pass under the stricter use as well as
	// under the looser one.
	for (auto use : {whole, commands}) {
		tarv::policy_file f;
		const tarv::outcome o = tarv::check_policy_text(text, "p", f, use);
		ASSERT_TRUE(o) << o.message;
	}
	tarv::policy_file f;
	ASSERT_TRUE(tarv::check_policy_text(text, "p", f));
	// Compares text with text: whatever the parser lost or reordered would show when its sets are
	// written out again.
	EXPECT_EQ(tarv::format_policy_file(f.sets), text);
	EXPECT_EQ(tarv::format_policy_file({}), "# tarv policy: 0 sets, 0 commands\n\n# end of tarv policy\n");
	// A policy without sets is valid to the parser. Refusing it is a separate step,
	// `refuse_empty_policy`, tested at the end.
	ASSERT_TRUE(tarv::check_policy_text(tarv::format_policy_file({}), "p", f));
}

// A copy that stopped anywhere, after a line or inside any word, is refused,
// read as a whole policy or as commands.
TEST(SavedPolicy, EveryCutIsRefused)
{
	const std::string text = tarv::format_policy_file(saved_policy());
	// Starts at 1 because a cut at 0 leaves an empty text, which is accepted, and stops one short
	// of the full size, which is accepted too. The last cut lacks nothing but the final newline
	// and must still be refused.
	for (size_t cut = 1; cut < text.size(); cut++) {
		for (auto use : {whole, commands}) {
			tarv::policy_file f;
			const tarv::outcome o = tarv::check_policy_text(text.substr(0, cut), "p", f, use);
			EXPECT_EQ(o.error, tarv::errc::bad_policy_file)
				<< "cut after " << cut << " bytes: \"" << text.substr(0, cut) << "\"";
			EXPECT_NE(o.message.find("cut"), std::string::npos) << cut << ": " << o.message;
		}
	}
}

// Holds its text as a `std::string`, unlike `file_case`, so that a row can be put together from
// `one_set` and more lines.
struct edit_case {
	const char *name;
	std::string text;
	const char *message;	// nullptr: accepted
};

class SavedPolicyEdits : public ::testing::TestWithParam<edit_case> {};

TEST_P(SavedPolicyEdits, HeaderMustMatch)
{
	const edit_case &c = GetParam();
	tarv::policy_file f;
	const tarv::outcome o = tarv::check_policy_text(c.text, "p", f);
	if (!c.message) {
		EXPECT_TRUE(o) << o.message;
		return;
	}
	EXPECT_EQ(o.error, tarv::errc::bad_policy_file);
	EXPECT_EQ(o.message, c.message);
}

const std::string one_set = "# tarv policy: 1 set, 2 commands\n\nset create 3 deny active\nset add 3 apps 1001\n\n"
			    "# end of tarv policy\n";

// Counts are compared only when the header gives both. `a_command_more` has one create and two
// adds, 3 commands against 2 in the header. `old_header` says 2 sets but creates 3, 4 and 5, and
// passes because it has no command count. `no_header` also shows that a last line without a
// newline is accepted.
INSTANTIATE_TEST_SUITE_P(
	Cases, SavedPolicyEdits,
	::testing::Values(
		edit_case{"as_saved", one_set, nullptr},
		edit_case{"a_command_more",
			  "# tarv policy: 1 set, 2 commands\n\nset create 3 deny active\nset add 3 apps 1001\nset add 3 apps 7\n\n"
			  "# end of tarv policy\n",
			  "p:1: the header says 1 set, 2 commands, the file has 1 set, 3 commands: it was cut or edited; "
			  "after an edit, correct the header's counts, or delete the header and end lines to take the file "
			  "as written by hand"},
		edit_case{"a_line_lost_inside",
			  "# tarv policy: 1 set, 2 commands\n\nset create 3 deny active\n\n# end of tarv policy\n",
			  "p:1: the header says 1 set, 2 commands, the file has 1 set, 1 command: it was cut or edited; "
			  "after an edit, correct the header's counts, or delete the header and end lines to take the file "
			  "as written by hand"},
		edit_case{"counts_corrected_after_an_edit",
			  "# tarv policy: 2 sets, 3 commands\n\nset create 3 deny active\nset add 3 apps 1001\nset create 4\n\n"
			  "# end of tarv policy\n",
			  nullptr},
		edit_case{"appended_after_the_end", one_set + "set create 4 deny\n",
			  "p:7: lines after the end line \"# end of tarv policy\" of a saved file; put new commands before it "
			  "and count them in the header, or delete the header and end lines to take the file as written by "
			  "hand"},
		edit_case{"header_unreadable", "# tarv policy: many sets\nset create 3\n",
			  "p:1: a header that does not read \"# tarv policy: 2 sets, 7 commands\": write it as save does, "
			  "or begin the file with another comment"},
		// What save wrote before it counted commands, and hand-written files: as they are.
		edit_case{"old_header", "# tarv policy: 2 sets\n\nset create 3 deny active\nset add 3 apps 1001\n"
					"set create 4 deny active\nset create 5\n",
			  nullptr},
		edit_case{"no_header", "# guests\nset create 3 deny\nset add 3 apps 10", nullptr}),
	[](const auto &info) { return std::string(info.param.name); });

// A command that stops short says so by its kind, not by its words.
TEST(CommandWords, TooFewWordsIsAKindOfItsOwn)
{
	struct row {
		std::vector<std::string_view> words;
		tarv::command_error::kind_t kind;
		const char *message;
	};
	// `set create 3 needs` puts the word that the short-command messages begin with into a
	// wrong-word message, so a caller that told the kinds apart by text would get this row wrong.
	const row rows[] = {
		{{"set", "add", "3", "apps"}, tarv::command_error::too_few_words,
		 "needs a table and at least one value (set add ID apps|groups|ifaces|macs VALUE...)"},
		{{"set", "delete"}, tarv::command_error::too_few_words, "needs a set id (set delete ID)"},
		{{"set", "mode", "3"}, tarv::command_error::too_few_words,
		 "needs the new mode: deny|allow, active|inactive or both"},
		{{"set", "add", "3", "apps", "x"}, tarv::command_error::wrong_word, "not a number from 0 to 4294967295: x"},
		{{"set", "create", "3", "needs"}, tarv::command_error::wrong_word,
		 "unexpected needs (expected [deny|allow] [active|inactive])"},
		{{"set", "craete", "3"}, tarv::command_error::wrong_word, "unknown set command: craete; did you mean \"create\"?"},
	};
	for (const row &r : rows) {
		tarv::set_command c;
		auto e = tarv::parse_command(r.words, c);
		// The result is true when there is an error, the reverse of an outcome. The assertion has
		// to stop the test here, since the next lines dereference it.
		ASSERT_TRUE(e) << r.message;
		EXPECT_EQ(e->kind, r.kind) << r.message;
		EXPECT_EQ(e->message, r.message);
	}
}

TEST(PolicyFileRead, UnreadableFileSaysWhyAndWhatToGive)
{
	tarv::policy_file f;
	tarv::outcome o = tarv::read_policy_file("/nonexistent/p", f);
	EXPECT_EQ(o.error, std::errc::no_such_file_or_directory);
	EXPECT_EQ(o.message, "cannot read /nonexistent/p: No such file or directory; give the path of a policy file "
			     "(as `tarvctl save` writes it), or - for standard input");
	// A directory can be opened for reading on Linux and fails only when read, so this covers an
	// error that comes after a successful open.
	o = tarv::read_policy_file("/", f);
	EXPECT_EQ(o.error, std::errc::is_a_directory);
}

TEST(PolicyFileRead, FromTheCApi)
{
	// `mkstemp` writes the real name over the X's, so this must be a writable array and not a
	// pointer to a literal.
	char name[] = "/tmp/tarv-check-XXXXXX";
	const int fd = mkstemp(name);
	ASSERT_GE(fd, 0);
	close(fd);
	// The temporary stream is destroyed at the end of the statement, which flushes and closes the
	// file before the check reads it.
	std::ofstream(name) << "set create 1\nset add 2 apps 5\n";
	EXPECT_EQ(libtarv_policy_check(name, 0), LIBTARV_E_BAD_POLICY_FILE);
	EXPECT_EQ(std::string(libtarv_message()), std::string(name) + ":2: no set with id 2; a file adds only to sets it "
								 "creates: put `set create 2` before this line");
	std::ofstream(name) << "set create 2\nset add 2 apps 5\n";
	EXPECT_EQ(libtarv_policy_check(name, 0), LIBTARV_OK);
	// A success clears the message that the failure before it left.
	EXPECT_STREQ(libtarv_message(), "");
	std::remove(name);
	EXPECT_EQ(libtarv_policy_check(name, 0), LIBTARV_E_SYSTEM);
	// Reads `errno` as the failed call left it, so a call put in between could change it.
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(libtarv_policy_check(nullptr, 0), LIBTARV_E_INVALID_ARGUMENT);
	EXPECT_STREQ(libtarv_strerror(LIBTARV_E_BAD_POLICY_FILE), "policy file not valid");
}

// What a failed `tarvctl save > FILE` leaves, or a file cut before its first
// set: it parses, yet synced it deletes every set, so check refuses it
// unless the caller says an empty policy is meant.
TEST(PolicyFileRead, NamingNoSetIsRefusedUnlessMeant)
{
	// Here a null text stands for what `format_policy_file` writes for no sets, not for "accepted"
	// as in the tables above.
	struct {
		const char *name, *text;
	} const cases[] = {
		{"zero bytes", ""},
		{"comments only", "# tarv policy\n\n"},
		{"saved with no sets", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		char name[] = "/tmp/tarv-check-XXXXXX";
		const int fd = mkstemp(name);
		ASSERT_GE(fd, 0);
		close(fd);
		std::ofstream(name) << (c.text ? std::string(c.text) : tarv::format_policy_file({}));
		EXPECT_EQ(libtarv_policy_check(name, 0), LIBTARV_E_EMPTY_POLICY);
		EXPECT_EQ(std::string(libtarv_message()), std::string(name) + ": the file names no set: it would delete "
									     "every running set; use --allow-empty to mean that");
		EXPECT_EQ(libtarv_policy_check(name, LIBTARV_SYNC_ALLOW_EMPTY), LIBTARV_OK);
		std::remove(name);
	}

	tarv::policy_file f;
	ASSERT_TRUE(tarv::check_policy_text("", "p", f));
	EXPECT_EQ(tarv::refuse_empty_policy(f, 0, false).error, std::error_code()) << "nothing runs: nothing to lose";
	// With a known count the message gives the number; the check of a file above, without one,
	// says "every running set".
	EXPECT_EQ(tarv::refuse_empty_policy(f, 2, false).message,
		  "the file names no set: it would delete all 2 sets; use --allow-empty to mean that");
	EXPECT_EQ(tarv::refuse_empty_policy(f, 2, true).error, std::error_code());
	// A file that creates even one set passes, also when the number of running sets is unknown.
	ASSERT_TRUE(tarv::check_policy_text("set create 1\n", "p", f));
	EXPECT_EQ(tarv::refuse_empty_policy(f, tarv::running_unknown, false).error, std::error_code());
}

} // namespace
