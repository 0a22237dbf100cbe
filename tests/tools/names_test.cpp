// SPDX-License-Identifier: GPL-2.0
// The names catalog and the ethers file: good and bad files, lookups both
// ways, the messages of a word that names nothing, and the C calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "libtarv/evaluation.hpp"
#include "libtarv/names.hpp"
#include "libtarv/tarv.h"

namespace {

using tarv::name_kind;

// Passed as the file name, so the expected messages below quote it ("in test-names"); a change
// here must be made in them too.
constexpr const char *catalog_name = "test-names";

// Loads both texts straight from memory, with no file on disk. A catalog error fails the test
// without stopping it, and e is dereferenced only then, since the streamed text is evaluated only
// on failure. The ethers text has no such check: lines it cannot use are skipped.
tarv::names catalog(const std::string &text, const std::string &ethers = "")
{
	tarv::names n;
	auto e = n.load_catalog(text, catalog_name);
	EXPECT_FALSE(e) << e->line << ": " << e->message;
	n.load_ethers(ethers, "test-ethers");
	return n;
}

// One catalog text and one kind and id to look up in it, since a text may name several things.
struct good_file {
	const char *what;
	const char *text;
	name_kind kind;
	uint32_t id;
	const char *name;	// null: the id has no name
};

class CatalogGood : public ::testing::TestWithParam<good_file> {};

// Goes from id to name and back again, so a catalog that reads well in one direction only still
// fails.
TEST_P(CatalogGood, NamesBothWays)
{
	const good_file &g = GetParam();
	const tarv::names n = catalog(g.text);
	const std::string *name = n.name_of(g.kind, g.id);
	if (!g.name) {
		EXPECT_EQ(name, nullptr);
		// An id without a name is shown as its decimal digits, so show has something to print
		// either way.
		EXPECT_EQ(n.show(g.kind, g.id), std::to_string(g.id));
		return;
	}
	// Stops here on null, because the next line dereferences the pointer.
	ASSERT_NE(name, nullptr);
	EXPECT_EQ(*name, g.name);
	EXPECT_EQ(n.resolve(g.kind, g.name), g.id);
	EXPECT_EQ(n.show(g.kind, g.id), g.name);
}

// Names need to be unique only within their kind: app 7 and group 7 may both be video. 4294967295
// is the last value a uint32_t holds. The cases are named by index because a test name may not
// hold spaces or punctuation, so a row put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
	Files, CatalogGood,
	::testing::Values(
		good_file{"plain", "app 1001 youtube\ngroup 1 video\niface 4 wlan0\n", name_kind::iface, 4, "wlan0"},
		good_file{"comments, blanks, tabs, CRLF and no last newline",
			  "# tarv names\n\n\tapp  1001\tyoutube   # the site\r\n  \ngroup 1 video", name_kind::app,
			  1001, "youtube"},
		good_file{"one name in two kinds", "app 7 video\ngroup 7 video\n", name_kind::group, 7, "video"},
		good_file{"the largest id and the name's characters", "app 4294967295 a.b_c-d+e\n", name_kind::app,
			  4294967295u, "a.b_c-d+e"},
		good_file{"an id of another kind is not named", "app 4 wlan0\n", name_kind::iface, 4, nullptr},
		good_file{"empty", "", name_kind::app, 1, nullptr}),
	[](const auto &info) { return "Case" + std::to_string(info.index); });

// The line is counted from 1, and says is a part of the message rather than the whole, so a row
// holds only the words it is about.
struct bad_file {
	const char *text;
	size_t line;
	const char *says;
};

class CatalogBad : public ::testing::TestWithParam<bad_file> {};

TEST_P(CatalogBad, NamesLineAndReasonAndKeepsNothing)
{
	const bad_file &b = GetParam();
	tarv::names n = catalog("app 1 kept\n");
	auto e = n.load_catalog(b.text, catalog_name);
	ASSERT_TRUE(e) << b.text;
	EXPECT_EQ(e->line, b.line) << b.text;
	EXPECT_NE(e->message.find(b.says), std::string::npos) << e->message;
	ASSERT_NE(n.name_of(name_kind::app, 1), nullptr);
	EXPECT_EQ(*n.name_of(name_kind::app, 1), "kept");
	EXPECT_EQ(n.name_of(name_kind::app, 2), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
	Files, CatalogBad,
	::testing::Values(
		bad_file{"app 2 two\nap 3 three\n", 2, "unknown kind \"ap\"; did you mean \"app\"?"},
		bad_file{"host 3 three\n", 1, "a line is app, group or iface, an id and a name"},
		bad_file{"app 2\n", 1, "app needs an id and a name (app ID NAME)"},
		bad_file{"group 2 video streaming\n", 1, "not \"streaming\" after them"},
		bad_file{"app youtube 2\n", 1, "not an app id (0 to 4294967295): \"youtube\""},
		bad_file{"app 01 youtube\n", 1, "not an app id"},
		bad_file{"app 4294967296 youtube\n", 1, "not an app id"},
		bad_file{"app 2 1001\n", 1, "a number would read as an id"},
		bad_file{"iface 2 -wan\n", 1, "not a name: \"-wan\""},
		bad_file{"iface 2 w\"an\n", 1, "not a name"},
		bad_file{"app 2 a234567890123456789012345678901234567890123456789012345678901234\n", 1, "up to 63"},
		bad_file{"app 2 two\n\napp 3 two\n", 3, "app name \"two\" names app 2 already (line 1)"},
		bad_file{"group 5 video\ngroup 5 films\n", 2, "group 5 is named \"video\" already (line 1)"},
		bad_file{"app 2 two\napp 3 three\napp 2 zwei # again\n", 3, "app 2 is named \"two\" already"}),
	[](const auto &info) { return "Case" + std::to_string(info.index); });

// A null says marks a word that must resolve to id. Otherwise says, and also when it is set, must
// each be found in the message, which lets a row check two parts of it that are not adjacent.
struct lookup {
	name_kind kind;
	const char *word;
	uint32_t id;		// when says is null
	const char *says;	// the error's words, or null
	const char *also = nullptr;
};

// The expected messages quote these line numbers (youtube 1, youku 2, video 4, games 5), so a name
// put in between shifts them. The names youtube and youku are alike on purpose, to give one slip
// two suggestions.
const char *const lookup_catalog = "app 1001 youtube\n"
				   "app 1002 youku\n"
				   "app 1003 netflix\n"
				   "group 1 video\n"
				   "group 2 games\n";

class CatalogLookup : public ::testing::TestWithParam<lookup> {};

// Takes the error text through the optional last argument of resolve, which is filled when the
// word names nothing.
TEST_P(CatalogLookup, WordToId)
{
	const lookup &l = GetParam();
	const tarv::names n = catalog(lookup_catalog);
	std::string why;
	auto id = n.resolve(l.kind, l.word, &why);
	if (!l.says) {
		ASSERT_TRUE(id) << why;
		EXPECT_EQ(*id, l.id);
		return;
	}
	ASSERT_FALSE(id) << *id;
	EXPECT_NE(why.find(l.says), std::string::npos) << why;
	if (l.also) {
		EXPECT_NE(why.find(l.also), std::string::npos) << why;
	}
}

INSTANTIATE_TEST_SUITE_P(
	Words, CatalogLookup,
	::testing::Values(
		lookup{name_kind::app, "youku", 1002, nullptr},
		lookup{name_kind::app, "77", 77, nullptr},	// a number needs no name
		lookup{name_kind::app, "youtbe", 0, "unknown app name \"youtbe\" in test-names",
		       "did you mean \"youtube\" (line 1)?"},
		lookup{name_kind::app, "youtu", 0, "did you mean \"youku\" (line 2) or \"youtube\" (line 1)?"},
		lookup{name_kind::app, "YouTube", 0, "did you mean \"youtube\" (line 1)?"},
		lookup{name_kind::group, "sports", 0, "its group names are \"video\" (line 4) and \"games\" (line 5)"},
		lookup{name_kind::app, "video", 0, "unknown app name \"video\""},	// a group's name
		lookup{name_kind::iface, "wlan0", 0, "test-names names no iface; write the number, or name it there",
		       "(iface ID wlan0)"},
		lookup{name_kind::app, "007", 0, "not an app id (0 to 4294967295): \"007\""}),
	[](const auto &info) { return "Case" + std::to_string(info.index); });

// With a few names the message lists them, as for "sports" above; with 20 it gives their number
// instead.
TEST(CatalogLookup, ManyNamesNoneCloseIsSaidSo)
{
	std::string text;
	for (int i = 0; i < 20; i++)
		text += "app " + std::to_string(i) + " name" + std::to_string(i) + "\n";
	std::string why;
	EXPECT_FALSE(catalog(text).resolve(name_kind::app, "zzzzzzzz", &why));
	EXPECT_NE(why.find("which has 20 app names, none close to \"zzzzzzzz\""), std::string::npos) << why;
}

const char *const ethers_text = "# hosts\n"
				"02:11:22:33:44:55 tablet\n"
				"not-a-mac laptop\n"
				"2:0:0:0:0:a tv   # one-digit bytes, as ether_line(3) reads them\n"
				"02:11:22:33:44:55 tablet-old\n"
				"02:00:00:00:00:0b Phone\n"
				"02:00:00:00:00:0c\n"
				"02:00:00:00:00:0d console\n"
				"02:00:00:00:00:0d console\n"
				"02:00:00:00:00:0f phone\n";

TEST(Ethers, HostOfMacIsItsFirstLine)
{
	const tarv::names n = catalog("", ethers_text);
	const tarv::mac_address tablet{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, tv{2, 0, 0, 0, 0, 0x0a};
	ASSERT_NE(n.host_of(tablet), nullptr);
	EXPECT_EQ(*n.host_of(tablet), "tablet");
	EXPECT_EQ(n.show(tv), "tv");
	EXPECT_EQ(n.show(tarv::mac_address{2, 0, 0, 0, 0, 0x0c}), "02:00:00:00:00:0c");
	// Ten lines less the comment, the bad MAC and the missing name leave seven; the repeated
	// console line is kept and counted twice.
	EXPECT_EQ(n.hosts().size(), 7u);	// the lines without a MAC and a name are skipped
}

// A null says marks a word that must resolve, and mac is then the expected address in the form
// to_string writes.
struct mac_word {
	const char *word;
	const char *mac;	// when says is null
	const char *says;
};

class EthersLookup : public ::testing::TestWithParam<mac_word> {};

// Looks from word to MAC, where every line of a host counts, not just the first line of a MAC:
// tablet-old resolves though its MAC is shown as tablet.
TEST_P(EthersLookup, WordToMac)
{
	const mac_word &m = GetParam();
	const tarv::names n = catalog("", ethers_text);
	std::string why;
	auto mac = n.resolve_mac(m.word, &why);
	if (!m.says) {
		ASSERT_TRUE(mac) << why;
		EXPECT_EQ(tarv::to_string(*mac), m.mac);
		return;
	}
	ASSERT_FALSE(mac) << tarv::to_string(*mac);
	EXPECT_NE(why.find(m.says), std::string::npos) << why;
}

// A name is ambiguous only if its lines give different MACs: console has two lines with one MAC
// and resolves, while Phone and phone are one name without case, with two MACs, and the user must
// write the address. A MAC in capitals comes back in small letters. The name laptop is unknown
// because its line was skipped.
INSTANTIATE_TEST_SUITE_P(
	Words, EthersLookup,
	::testing::Values(
		mac_word{"tablet", "02:11:22:33:44:55", nullptr},
		mac_word{"TABLET", "02:11:22:33:44:55", nullptr},	// host names without case
		mac_word{"tablet-old", "02:11:22:33:44:55", nullptr},
		mac_word{"console", "02:00:00:00:00:0d", nullptr},	// two lines, one MAC
		mac_word{"02:AA:00:00:00:01", "02:aa:00:00:00:01", nullptr},
		mac_word{"phone", nullptr,
			 "host name \"phone\" is ambiguous in test-ethers: line 6 gives 02:00:00:00:00:0b, line 10 "
			 "02:00:00:00:00:0f; write the MAC"},
		mac_word{"tablte", nullptr, "unknown host name in test-ethers: \"tablte\"; did you mean \"tablet\" (line 2)?"},
		mac_word{"laptop", nullptr, "its host names are \"tablet\" (line 2), \"tv\" (line 4)"},
		mac_word{"02:11:22:33:44", nullptr, "not a MAC address, nor a host name in test-ethers"}),
	[](const auto &info) { return "Case" + std::to_string(info.index); });

// With no hosts loaded the message still depends on the word: tablet may be meant as a host name,
// so it tells that the file names none, while 02:11 is reported only as a bad MAC.
TEST(Ethers, NoFileNamesNoHost)
{
	std::string why;
	EXPECT_FALSE(catalog("").resolve_mac("tablet", &why));
	EXPECT_NE(why.find("\"tablet\" is not a MAC address, and test-ethers names no host"), std::string::npos)
		<< why;
	EXPECT_FALSE(catalog("").resolve_mac("02:11", &why));
	EXPECT_EQ(why, "not a MAC address: \"02:11\"");
}

// Swapping two neighbouring letters counts as one edit, so rmeove is one from remove. From reneve
// both remove and rename are two replaced letters away, and they come back in the order of the
// list.
TEST(ClosestWords, SlipsOnlyClosestFirst)
{
	const std::vector<std::string> words = {"restore", "reeval", "remove", "rename", "list"};
	EXPECT_EQ(tarv::closest_words("rmeove", words), (std::vector<std::string>{"remove"}));	// a swap is one edit
	EXPECT_EQ(tarv::closest_words("reneve", words, 2), (std::vector<std::string>{"remove", "rename"}));
	EXPECT_EQ(tarv::closest_words("lsit", words), (std::vector<std::string>{"list"}));
	// Both words are one added letter away, so it is the 0 that leaves the result empty.
	EXPECT_TRUE(tarv::closest_words("lst", {"lost", "last"}, 0).empty());
	EXPECT_TRUE(tarv::closest_words("x", {"y"}).empty());	// one letter replaced is no slip of one letter
	EXPECT_TRUE(tarv::closest_words("sync", {"save"}).empty());
}

// Policy files and set commands with names.
const char *const policy_catalog = "app 1001 youtube\napp 1002 netflix\ngroup 1 video\niface 4 wlan0\n";
// The tests below also write this MAC in digits and expect it to be the same device as tablet.
const char *const policy_ethers = "02:11:22:33:44:55 tablet\n";

// Runs a policy file in two steps, as parsing only collects numbered commands and apply then
// changes an empty policy one command at a time. A failure in either is recorded against the test,
// and the policy built so far is still returned.
tarv::policy replay(const std::string &text, const tarv::names &n)
{
	std::vector<tarv::numbered_command> cmds;
	auto e = tarv::parse_policy_file(text, n, cmds);
	EXPECT_FALSE(e) << e->line << ": " << e->message;
	tarv::policy p;
	for (const auto &nc : cmds)
		EXPECT_FALSE(tarv::apply(p, nc.cmd)) << "line " << nc.line;
	return p;
}

// The same policy is written once with names and once with numbers. The named file adds netflix
// (1002) and deletes it by name, leaving 1001 and 7, so it matches only if del resolves names as
// add does.
TEST(PolicyNames, NamesReadAsTheirNumbers)
{
	const tarv::names n = catalog(policy_catalog, policy_ethers);
	const tarv::policy named = replay("set create 3 deny\n"
					  "set add 3 apps youtube 7 netflix   # named and not\n"
					  "set add 3 groups video\n"
					  "set add 3 ifaces wlan0 5\n"
					  "set add 3 macs tablet 02:00:00:00:00:01\n"
					  "set del 3 apps netflix\n",
					  n);
	const tarv::policy numbered = replay("set create 3 deny\nset add 3 apps 1001 7\nset add 3 groups 1\n"
					     "set add 3 ifaces 4 5\nset add 3 macs 02:11:22:33:44:55 02:00:00:00:00:01\n",
					     tarv::names());
	// Compared through the listing without names, so that ids are compared and not the words they
	// came from.
	EXPECT_EQ(tarv::format_listing(named), tarv::format_listing(numbered));

	tarv::set_command c;
	// A single command split into words takes names too, not only a whole policy file: video
	// becomes id 1.
	ASSERT_FALSE(tarv::parse_command({"set", "del", "3", "groups", "video"}, n, c));
	EXPECT_EQ(c.ids, (std::vector<uint32_t>{1}));
}

struct named_error {
	const char *text;
	size_t line;
	const char *says;
};

class PolicyNameErrors : public ::testing::TestWithParam<named_error> {};

// Name errors come from parsing, before any command is applied, and carry the line of the policy
// file, blank lines included. The line quoted inside the message is that of the catalog or ethers
// file.
TEST_P(PolicyNameErrors, NameTheLineAndTheClosestNames)
{
	const tarv::names n = catalog(policy_catalog, policy_ethers);
	std::vector<tarv::numbered_command> cmds;
	auto e = tarv::parse_policy_file(GetParam().text, n, cmds);
	ASSERT_TRUE(e);
	EXPECT_EQ(e->line, GetParam().line);
	EXPECT_NE(e->message.find(GetParam().says), std::string::npos) << e->message;
}

INSTANTIATE_TEST_SUITE_P(
	Files, PolicyNameErrors,
	::testing::Values(
		named_error{"set create 3\n\nset add 3 apps youtube netflx\n", 3,
			    "set add: unknown app name \"netflx\" in test-names; did you mean \"netflix\" (line 2)?"},
		named_error{"set create 3\nset del 3 groups vidoe\n", 2, "set del: unknown group name \"vidoe\""},
		named_error{"set create 3\nset add 3 macs tablett\n", 2, "did you mean \"tablet\" (line 1)?"},
		named_error{"set create 3\nset add 3 macs 02:11\n", 2, "set add: not a MAC address: 02:11"},
		named_error{"set create 3\nset add 3 apps 4294967296\n", 2, "not a number from 0 to 4294967295"},
		named_error{"set create 3\nset add 3 apps yout", 2,
			    "the file is cut off: its last line has no newline and does not parse (set add: unknown app"},
		named_error{"set create 3\nset create 3\n", 2, "already created at line 1"}),
	[](const auto &info) { return "Case" + std::to_string(info.index); });

// Contradicts policy_catalog on purpose: youtube is now app 1, and 1001 has another name.
tarv::names renamed_names()
{
	tarv::names n;
	EXPECT_FALSE(n.load_catalog("app 1 youtube\napp 1001 other\n", "renamed"));
	return n;
}

// Ids go into the commands and names only into comments after them, so a saved file means the same
// whatever the catalog says later. The header counts four commands: the create and one add each
// for apps, groups and MACs; the empty interface list gets no line.
TEST(PolicyNames, SaveWritesNumbersAndNamesInComments)
{
	tarv::policy_set s;
	s.id = 3;
	// The first value is deny and the second inactive, which is saved as "deny active".
	s.mode = {true, false};
	// Deliberately out of order, with 7 unnamed: the saved line keeps the order, and its comment
	// repeats 7 so that words and ids still match up one to one.
	s.apps = {1001, 7, 1002};
	// Group 2 has no name in the catalog, so its line gets no comment at all.
	s.groups = {2};
	s.macs = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
	const tarv::policy p = {s};
	const tarv::names n = catalog(policy_catalog, policy_ethers);
	const std::string saved = tarv::format_policy_file(p, n);
	EXPECT_EQ(saved, "# tarv policy: 1 set, 4 commands\n\n"
			 "set create 3 deny active\n"
			 "set add 3 apps 1001 7 1002  # youtube 7 netflix\n"
			 "set add 3 groups 2\n"
			 "set add 3 macs 02:11:22:33:44:55  # tablet\n\n"
			 "# end of tarv policy\n");
	// The names are comments: the file checks as save's own.
	tarv::policy_file checked;
	EXPECT_TRUE(tarv::check_policy_text(saved, "saved", checked)) << tarv::check_policy_text(saved, "saved", checked).message;
	// Checked with a catalog that no longer agrees with the names in the comments, which must not
	// make the file fail.
	EXPECT_TRUE(tarv::check_policy_text(saved, "saved", renamed_names(), checked));
	// Whatever the catalog says later, the file restores the same sets.
	const tarv::names renamed = catalog("app 1 youtube\napp 1001 other\n");
	// Had save written names into the commands, youtube would come back here as app 1 instead of
	// 1001.
	EXPECT_EQ(tarv::format_listing(replay(saved, renamed)), tarv::format_listing(p));
	// Without names, save is the plain policy file, byte for byte.
	EXPECT_EQ(tarv::format_policy_file(p, tarv::names()), tarv::format_policy_file(p));
	// Saving, replaying and saving again must give the same bytes.
	EXPECT_EQ(tarv::format_policy_file(replay(tarv::format_policy_file(p), tarv::names())), tarv::format_policy_file(p));
}

// Items without a name are listed by number or MAC beside the named ones, and an empty set still
// prints all four headings.
TEST(PolicyNames, ListingShowsNames)
{
	tarv::policy_set s;
	s.id = 3;
	s.apps = {1001, 7};
	s.ifaces = {4};
	s.macs = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x02, 0, 0, 0, 0, 1}};
	tarv::policy_set t;
	t.id = 4;
	t.mode.inactive = true;
	const tarv::names n = catalog(policy_catalog, policy_ethers);
	EXPECT_EQ(tarv::format_listing({s, t}, n),
		  "Set 3, allow, active\n -> Applications\n    youtube\n    7\n\n -> Groups\n\n"
		  " -> Interfaces\n    wlan0\n\n -> MACs\n    tablet\n    02:00:00:00:00:01\n\n"
		  "Set 4, allow, inactive\n -> Applications\n\n -> Groups\n\n -> Interfaces\n\n -> MACs\n\n");
	// An empty catalog must give exactly what the call without names gives.
	EXPECT_EQ(tarv::format_listing({s, t}, tarv::names()), tarv::format_listing({s, t}));
}

// Names may change only the wording of the reasons, never the decision, so the same device is
// evaluated with and without them.
TEST(PolicyNames, ReasonsNameWhatTheCatalogNames)
{
	const tarv::names n = catalog(policy_catalog, policy_ethers);
	const tarv::policy p = replay("set create 3 deny\nset add 3 groups video\nset add 3 macs tablet\n"
				      "set create 4 deny\nset add 4 apps netflix\nset add 4 ifaces wlan0\n",
				      n);
	// On interface 4 with the tablet's MAC, so set 3 applies through the MAC and set 4 through
	// wlan0.
	const tarv::device_record tablet{1, 4, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
	const tarv::evaluation e = tarv::evaluate(p, tablet, 1001, 1, n);
	ASSERT_TRUE(e.by);
	// An index into the policy, not a set id: 0 is set 3, which denies group 1.
	EXPECT_EQ(*e.by, 0u);
	EXPECT_EQ(e.sets[0].reason, "applies (it lists MAC tablet); denies group video");
	EXPECT_EQ(e.sets[1].reason, "applies (it lists interface wlan0); lists neither application youtube nor group video");
	// The same decision as without names, and as the decision alone.
	const tarv::evaluation bare = tarv::evaluate(p, tablet, 1001, 1);
	EXPECT_EQ(bare.sets[0].reason, "applies (it lists MAC 02:11:22:33:44:55); denies group 1");
	EXPECT_EQ(tarv::blocking_set(p, tablet, 1001, 1), e.by);
	// Group 9 is not in set 3, so that set lets the flow pass, and set 4 at index 1 blocks app
	// 1002.
	EXPECT_EQ(tarv::blocking_set(p, tablet, 1002, 9), std::optional<size_t>(1));
	EXPECT_EQ(tarv::blocking_set(p, tablet, 1003, 9), std::nullopt);
	// Same MAC, interface, app and group as the blocked case above; only the first field differs,
	// and with 0 there no set blocks.
	EXPECT_EQ(tarv::blocking_set(p, {0, 4, tablet.mac}, 1001, 1), std::nullopt);	// not evaluated
}

// Files on disk: the defaults, TARV_NAMES and TARV_ETHERS, and the C calls.
class NamesFiles : public ::testing::Test {
protected:
	// Clears both variables so that values from the shell running the tests cannot reach them. The
	// path is a local array because mkdtemp writes the chosen name over the X's.
	void SetUp() override
	{
		char tmpl[] = "/tmp/tarv-names-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		unsetenv(tarv::names_env);
		unsetenv(tarv::ethers_env);
	}
	// The environment belongs to the whole process, so variables left set would point later tests
	// at files deleted here.
	void TearDown() override
	{
		unsetenv(tarv::names_env);
		unsetenv(tarv::ethers_env);
		EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
	}
	// The stream is a temporary that closes at the end of its statement, so the text is on disk
	// before the path is returned.
	std::string write(const char *name, const std::string &text)
	{
		const std::string path = dir + "/" + name;
		std::ofstream(path) << text;
		return path;
	}
	std::string dir;
};

// The same missing path is fine as a default and an error once marked as given, so a system
// without these files works while a mistyped path is reported. An empty result from load_names
// means success.
TEST_F(NamesFiles, MissingDefaultsNameNothingMissingGivenFilesAreErrors)
{
	tarv::names n;
	tarv::names_files f;
	f.catalog = dir + "/none";
	f.ethers = dir + "/none-ethers";
	EXPECT_FALSE(tarv::load_names(f, n));
	EXPECT_TRUE(n.empty());
	f.catalog_given = true;
	auto e = tarv::load_names(f, n);
	ASSERT_TRUE(e);
	EXPECT_EQ(*e, "cannot read " + dir + "/none: No such file or directory");
	// Taken back so that the next error can come only from the ethers file.
	f.catalog_given = false;
	f.ethers_given = true;
	ASSERT_TRUE(tarv::load_names(f, n));
}

// Messages carry the real path here, as the files are found through the environment.
TEST_F(NamesFiles, EnvironmentMovesTheFilesAndErrorsNameFileAndLine)
{
	// The temporary string may go after this statement, since setenv copies the value.
	setenv(tarv::names_env, write("names", "app 1001 youtube\n").c_str(), 1);
	setenv(tarv::ethers_env, write("ethers", "02:11:22:33:44:55 tablet\n").c_str(), 1);
	tarv::names n;
	ASSERT_FALSE(tarv::load_names(tarv::names_files_from_env(), n));
	EXPECT_EQ(n.show(name_kind::app, 1001), "youtube");
	EXPECT_EQ(n.show(tarv::mac_address{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}), "tablet");
	std::string why;
	EXPECT_FALSE(n.resolve(name_kind::app, "youtub", &why));
	EXPECT_NE(why.find(dir + "/names; did you mean \"youtube\" (line 1)?"), std::string::npos) << why;

	const std::string bad = write("bad", "app 1 one\napp 2 one\n");
	setenv(tarv::names_env, bad.c_str(), 1);
	// Loads into the same n, which already holds good names, to show that a failed load does not
	// replace them.
	auto e = tarv::load_names(tarv::names_files_from_env(), n);
	ASSERT_TRUE(e);
	EXPECT_EQ(*e, bad + ":2: app name \"one\" names app 1 already (line 1); a name names one app");
	EXPECT_EQ(n.show(name_kind::app, 1001), "youtube");	// the names read before stay
}

// The C calls return a status and keep the wording of a failure in the handle, so
// libtarv_names_why is read right after the call it explains.
TEST_F(NamesFiles, FromC)
{
	const std::string names = write("names", "app 1001 youtube\ngroup 1 video\n");
	// The two names are the same without case but have different MACs, which makes tablet
	// ambiguous from name to MAC. From MAC to name there is no doubt, so libtarv_names_host still
	// answers.
	const std::string ethers = write("ethers", "02:11:22:33:44:55 tablet\n02:11:22:33:44:66 Tablet\n");
	libtarv_names *n = nullptr;
	ASSERT_EQ(libtarv_names_load(names.c_str(), ethers.c_str(), &n), LIBTARV_OK);
	EXPECT_STREQ(libtarv_names_name(n, LIBTARV_NAME_GROUP, 1), "video");
	EXPECT_EQ(libtarv_names_name(n, LIBTARV_NAME_APP, 1), nullptr);
	// A kind outside the enum gives null, as an id without a name does.
	EXPECT_EQ(libtarv_names_name(n, static_cast<libtarv_name_kind>(7), 1), nullptr);
	const uint8_t tablet[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	EXPECT_STREQ(libtarv_names_host(n, tablet), "tablet");

	uint32_t id = 0;
	EXPECT_EQ(libtarv_names_id(n, LIBTARV_NAME_APP, "youtube", &id), LIBTARV_OK);
	EXPECT_EQ(id, 1001u);
	EXPECT_EQ(libtarv_names_id(n, LIBTARV_NAME_APP, "yuotube", &id), LIBTARV_E_UNKNOWN_NAME);
	EXPECT_NE(std::string(libtarv_names_why(n)).find("did you mean \"youtube\""), std::string::npos);
	uint8_t mac[6];
	EXPECT_EQ(libtarv_names_mac(n, "tablet", mac), LIBTARV_E_AMBIGUOUS_NAME);
	EXPECT_NE(std::string(libtarv_names_why(n)).find("line 1 gives 02:11:22:33:44:55, line 2"), std::string::npos);
	EXPECT_EQ(libtarv_names_mac(n, "02:11:22:33:44:77", mac), LIBTARV_OK);
	EXPECT_EQ(mac[5], 0x77);
	EXPECT_EQ(libtarv_names_id(n, LIBTARV_NAME_APP, nullptr, &id), LIBTARV_E_INVALID_ARGUMENT);
	// Freed before n is used for the next load, which would otherwise overwrite the only pointer
	// to it.
	libtarv_names_free(n);

	const std::string bad = write("bad", "app 1001 youtube\napp x y\n");
	// A failed load still sets n, because the handle carries the message. It holds no names, not
	// even app 1001 from the good first line, and must be freed like any other.
	ASSERT_EQ(libtarv_names_load(bad.c_str(), nullptr, &n), LIBTARV_E_BAD_NAMES_FILE);
	EXPECT_EQ(std::string(libtarv_names_why(n)), bad + ":2: not an app id (0 to 4294967295): \"x\"");
	EXPECT_EQ(libtarv_names_name(n, LIBTARV_NAME_APP, 1001), nullptr);
	libtarv_names_free(n);
	EXPECT_STREQ(libtarv_strerror(LIBTARV_E_UNKNOWN_NAME), "no such name (see libtarv_names_why)");
}

} // namespace
