// SPDX-License-Identifier: MIT
// libtarv: policy sets as data: the module's /proc listing, the policy file
// (what `tarvctl save` prints and `restore` and `sync` read) and the plan
// that brings the running sets to a wanted state.
#ifndef LIBTARV_POLICY_HPP
#define LIBTARV_POLICY_HPP

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tarv.h>

namespace tarv {

using mac_address = std::array<uint8_t, TARV_MAC_LEN>;

// A set id or table value: decimal as the listing prints it, 0 to 4294967295.
std::optional<uint32_t> parse_id(std::string_view text);

std::optional<mac_address> parse_mac(std::string_view text);
// Lowercase, two digits per byte, as the listing prints it.
std::string to_string(const mac_address &mac);

enum class table { apps, groups, ifaces, macs };

// "apps", "groups", "ifaces", "macs".
std::string_view table_name(table t);
std::optional<table> parse_table(std::string_view name);
// The item request's type for an id table (not for macs).
uint32_t items_type(table t);

struct set_mode {
	bool deny = false;
	bool inactive = false;

	uint32_t flags() const
	{
		return (deny ? TARV_SET_DENY : 0u) | (inactive ? TARV_SET_INACTIVE : 0u);
	}
	friend bool operator==(set_mode a, set_mode b)
	{
		return a.deny == b.deny && a.inactive == b.inactive;
	}
	friend bool operator!=(set_mode a, set_mode b) { return !(a == b); }
};

// One set as the module holds it: tables in insertion order, duplicates kept.
struct policy_set {
	uint32_t id = 0;
	set_mode mode;
	std::vector<uint32_t> apps, groups, ifaces;
	std::vector<mac_address> macs;

	std::vector<uint32_t> &ids(table t);
	const std::vector<uint32_t> &ids(table t) const;
	size_t size(table t) const;
};

// The sets in the module's list order (creation order).
using policy = std::vector<policy_set>;

const policy_set *find_set(const policy &p, uint32_t id);
policy_set *find_set(policy &p, uint32_t id);

struct parse_error {
	size_t line = 0;	// 1-based
	std::string message;
};

// --- The listing, /proc/driver/tarv/sets ------------------------------------

// Reads the exact text the module prints; anything else is an error.
std::optional<parse_error> parse_listing(std::string_view text, policy &out);
std::string format_listing(const policy &p);
std::string format_listing(const policy_set &s);

// --- Set commands: policy file lines and sync steps -------------------------

// mode is the command line's change of an existing set's mode; to the module
// it is a create.  Policy files do not have it: a file creates each set once.
enum class verb { create, destroy, add, del, mode };

// One set command.  create and mode carry mode (with the parts the words
// gave); add and del carry a table and its values (ids for id tables, macs
// for macs).
struct set_command {
	verb what = verb::create;
	uint32_t set_id = 0;
	set_mode mode;
	table tbl = table::apps;
	std::vector<uint32_t> ids;
	std::vector<mac_address> macs;
	bool kind_given = false, state_given = false;	// deny|allow, active|inactive written

	size_t count() const { return tbl == table::macs ? macs.size() : ids.size(); }
};

// The command as a policy file line, e.g. "set add 3 apps 1001 1002".
std::string format_command(const set_command &c);

struct numbered_command {
	size_t line;
	set_command cmd;
};

// The set commands, as policy files and the command line after "set" write
// them: one grammar, so the two cannot disagree.
struct command_syntax {
	std::string_view name;		// "create"
	std::string_view arguments;	// "ID [deny|allow] [active|inactive]"
	std::string_view help;
	bool in_files;			// a policy file may use it
};
extern const command_syntax set_commands[5];

// Why the words of a set command do not parse: the command they name (empty
// before one is known) and what is wrong, apart from where the words were
// (a command line, a file's line), which the caller adds.
struct command_error {
	enum kind_t {
		wrong_word,	// a word that does not fit where it stands
		too_few_words,	// the command stops short: message is "needs ..."
	};
	std::string_view command;	// "add", as in set_commands
	std::string message;		// "not a MAC address: 02:00"
	kind_t kind = wrong_word;

	// "set add: not a MAC address: 02:00", or the message alone.
	std::string text() const;
};

// Parses a policy file: one command a line, '#' starts a comment.
//   set create ID [deny|allow] [active|inactive]
//   set delete ID
//   set add ID apps|groups|ifaces|macs VALUE...
//   set del ID apps|groups|ifaces|macs VALUE...
// A file creates a set once (again only after deleting it).  A bad line's
// error is its number and the command_error's text; a last line that does
// not parse and has no newline is named as cut off.
std::optional<parse_error> parse_policy_file(std::string_view text,
					     std::vector<numbered_command> &out);

enum class command_source { command_line, policy_file };
// Parses the words of one command, "set" first.  set mode is a command of
// the command line only.
std::optional<command_error> parse_command(const std::vector<std::string_view> &words,
					   set_command &out,
					   command_source from = command_source::command_line);

// What save prints: commands that rebuild p in an empty module, in order,
// at most values_per_line values a line.
std::vector<set_command> commands_for(const policy &p, size_t values_per_line = 10);
// The file save writes, self-checking: its first line counts the sets and
// commands ("# tarv policy: 2 sets, 7 commands"), its last line is
// policy_end_line, so that a copy cut anywhere is refused (read_policy_file).
std::string format_policy_file(const policy &p);
std::string policy_header(size_t sets, size_t commands);
constexpr std::string_view policy_end_line = "# end of tarv policy";

// Applies a command to a model with the module's semantics: create updates
// the mode of an existing set, add appends (duplicates too), del removes
// every equal value; a missing set is an error, also for mode, which changes
// only the parts of the mode its words gave.
std::optional<std::string> apply(policy &p, const set_command &c);

// The candidate closest to word when it is close enough to be a slip (a
// letter wrong, missing, extra, or two neighbours swapped); else empty.
std::string closest_word(std::string_view word, const std::vector<std::string> &candidates);

// --- Sync --------------------------------------------------------------------

// The fewest commands that give running the members and modes of wanted,
// comparing tables as multisets: a value held twice where wanted holds it
// once is a difference.  Order keeps policy in force throughout: new sets
// are created with their final mode and get their applications and groups
// before their interfaces and MACs, so no device meets them half filled; all
// additions come before mode changes, which come before removals; a value
// held too often is deleted (every copy) and added back the wanted number of
// times, among the removals; sets that wanted lacks are deleted last.
std::vector<set_command> plan_sync(const policy &running, const policy &wanted);

} // namespace tarv

#endif
