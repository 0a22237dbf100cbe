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

struct file_case {
	const char *name;
	const char *text;
	tarv::file_use use;
	const char *message;	// nullptr: accepted
};

class PolicyFileCheck : public ::testing::TestWithParam<file_case> {};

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

TEST(PolicyFileRead, UnreadableFileSaysWhyAndWhatToGive)
{
	tarv::policy_file f;
	tarv::outcome o = tarv::read_policy_file("/nonexistent/p", f);
	EXPECT_EQ(o.error, std::errc::no_such_file_or_directory);
	EXPECT_EQ(o.message, "cannot read /nonexistent/p: No such file or directory; give the path of a policy file "
			     "(as `tarvctl save` writes it), or - for standard input");
	o = tarv::read_policy_file("/", f);
	EXPECT_EQ(o.error, std::errc::is_a_directory);
}

TEST(PolicyFileRead, FromTheCApi)
{
	char name[] = "/tmp/tarv-check-XXXXXX";
	const int fd = mkstemp(name);
	ASSERT_GE(fd, 0);
	close(fd);
	std::ofstream(name) << "set create 1\nset add 2 apps 5\n";
	EXPECT_EQ(libtarv_policy_check(name), LIBTARV_E_BAD_POLICY_FILE);
	EXPECT_EQ(std::string(libtarv_message()), std::string(name) + ":2: no set with id 2; a file adds only to sets it "
								 "creates: put `set create 2` before this line");
	std::ofstream(name) << "set create 2\nset add 2 apps 5\n";
	EXPECT_EQ(libtarv_policy_check(name), LIBTARV_OK);
	EXPECT_STREQ(libtarv_message(), "");
	std::remove(name);
	EXPECT_EQ(libtarv_policy_check(name), LIBTARV_E_SYSTEM);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(libtarv_policy_check(nullptr), LIBTARV_E_INVALID_ARGUMENT);
	EXPECT_STREQ(libtarv_strerror(LIBTARV_E_BAD_POLICY_FILE), "policy file not valid");
}

} // namespace
