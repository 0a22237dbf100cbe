// SPDX-License-Identifier: MIT
// libtarv: names for the numbers of the policy.  The names catalog
// (/etc/tarv/names) names applications, groups and interfaces; host names
// of MAC addresses come from /etc/ethers, read as ether_ntohost(3) reads it.
// Wherever an operator may write an id or a MAC, a name does as well, and
// what is printed for the operator shows the names it knows.
#ifndef LIBTARV_NAMES_HPP
#define LIBTARV_NAMES_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libtarv/policy.hpp"
#include "libtarv/policy_file.hpp"

namespace tarv {

enum class name_kind { app, group, iface };

// "app", "group", "iface", as the catalog's lines begin.
std::string_view kind_name(name_kind k);
std::optional<name_kind> parse_kind(std::string_view word);
// The kind whose ids a table holds; none for macs.
std::optional<name_kind> kind_of(table t);

// The default files, and the environment variables that move them.
constexpr const char *default_names_file = "/etc/tarv/names";
constexpr const char *default_ethers_file = "/etc/ethers";
constexpr const char *names_env = "TARV_NAMES";
constexpr const char *ethers_env = "TARV_ETHERS";

// One name of the catalog, or a host of the ethers file.
struct named_id {
	name_kind kind = name_kind::app;
	uint32_t id = 0;
	std::string name;
	size_t line = 0;	// 1-based, in its file
};

struct named_host {
	mac_address mac{};
	std::string name;
	size_t line = 0;
};

// Whether word may be a name in the catalog: one to 63 characters of
// letters, digits and `._-+`, starting with a letter, a digit or `_`, and
// not a number (a number is an id).
bool valid_name(std::string_view word);

class names {
public:
	// Reads a catalog's text, file naming it in messages; one line each
	//   app|group|iface ID NAME
	// '#' starts a comment.  Within a kind, a name names one id and an id
	// has one name.  On error nothing of the text is kept.
	std::optional<parse_error> load_catalog(std::string_view text, std::string_view file);
	// Reads an ethers file's text: "MAC HOSTNAME" lines, '#' comments.
	// Lines that are not of that form are skipped, as ether_ntohost(3)
	// skips them; of a MAC listed twice the first line counts.
	void load_ethers(std::string_view text, std::string_view file);

	// The name of an id or MAC, or null.
	const std::string *name_of(name_kind k, uint32_t id) const;
	const std::string *host_of(const mac_address &mac) const;

	// "youtube" where the catalog names the id, else the number.
	std::string show(name_kind k, uint32_t id) const;
	std::string show(table t, uint32_t id) const;
	std::string show(const mac_address &mac) const;

	// What the operator wrote for an id: a decimal number, or a name of
	// the catalog.  Empty, with why set, when the word is neither; why then
	// names the catalog, its closest names and their lines.
	std::optional<uint32_t> resolve(name_kind k, std::string_view word, std::string *why = nullptr) const;
	// A MAC address, or a host name of the ethers file (compared without
	// case, as ether_hostton(3) does).  A host name on two lines with
	// different MACs is ambiguous: an error that names both lines.
	std::optional<mac_address> resolve_mac(std::string_view word, std::string *why = nullptr) const;

	const std::vector<named_id> &catalog() const { return ids_; }
	const std::vector<named_host> &hosts() const { return hosts_; }
	const std::string &catalog_file() const { return catalog_file_; }
	const std::string &ethers_file() const { return ethers_file_; }
	bool empty() const { return ids_.empty() && hosts_.empty(); }

	// Names that could not be read (a catalog that does not parse): why,
	// which every lookup of a name then gives as its error.  Numbers and
	// MACs still read; nothing is named.
	void set_unusable(std::string why);
	const std::string &unusable() const { return unusable_; }

private:
	static uint64_t key(name_kind k, uint32_t id) { return static_cast<uint64_t>(k) << 32 | id; }
	static uint64_t key(const mac_address &mac);
	std::string catalog_where(const named_id &n) const;

	std::vector<named_id> ids_;
	std::vector<named_host> hosts_;
	std::unordered_map<uint64_t, size_t> by_id_;	// kind and id to ids_ index
	std::unordered_map<std::string, size_t> by_name_[3];	// per kind, name to ids_ index
	std::unordered_map<uint64_t, size_t> by_mac_;	// to hosts_ index, first line
	std::string catalog_file_, ethers_file_;
	std::string unusable_;
};

// Where the names come from: a catalog and an ethers file, each either
// given (it must be readable) or the default (a missing one names nothing).
struct names_files {
	std::string catalog = default_names_file;
	bool catalog_given = false;
	std::string ethers = default_ethers_file;
	bool ethers_given = false;
};

// The defaults, moved by TARV_NAMES and TARV_ETHERS where they are set.
names_files names_files_from_env();

// Reads both files into out.  The error is the whole message, e.g.
// "/etc/tarv/names:4: group name "video" names group 1 already (line 2)".
std::optional<std::string> load_names(const names_files &files, names &out);

// --- Policy with names -------------------------------------------------------

// parse_command and parse_policy_file where the values of set add and set
// del may be names: each is replaced by its number before the words are
// parsed, and a name that names nothing is the command's error.
std::optional<command_error> parse_command(const std::vector<std::string_view> &words, const names &n,
					   set_command &out, command_source from = command_source::command_line);
std::optional<parse_error> parse_policy_file(std::string_view text, const names &n,
					     std::vector<numbered_command> &out);
// The text with the names among the values of set add and set del lines
// replaced by their numbers; the lines without names are left as they are,
// byte for byte.
std::optional<parse_error> number_names(std::string_view text, const names &n, std::string &out);
// check_policy_text and read_policy_file with names.
outcome check_policy_text(std::string_view text, const std::string &name, const names &n, policy_file &out,
			  file_use use = file_use::whole_policy);
outcome read_policy_file(const std::string &path, const names &n, policy_file &out,
			 file_use use = file_use::whole_policy);

// What save prints, with numbers, and the names of a command's values in a
// comment after it ("set add 3 groups 1 2  # video 2"): the file restores
// the same sets whatever the catalog says later.  Without names it is
// format_policy_file(p), byte for byte.
std::string format_policy_file(const policy &p, const names &n);
// A command as format_command writes it, and the names of its values in a
// comment after it, as save writes them.
std::string format_command(const set_command &c, const names &n);
// The listing's text with the names in place of the values they name.
std::string format_listing(const policy &p, const names &n);

// --- Closest words -----------------------------------------------------------

// Optimal string alignment distance: an edit of one letter, or a swap of two
// neighbours, counts one.
size_t edit_distance(std::string_view a, std::string_view b);

// The candidates close enough to word to be a slip of it (one edit for
// words of up to four letters, else two), closest first, at most max.
std::vector<std::string> closest_words(std::string_view word, const std::vector<std::string> &candidates,
				       size_t max = 3);

} // namespace tarv

#endif
