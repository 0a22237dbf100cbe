// SPDX-License-Identifier: MIT
// The names catalog, the ethers file's host names, and the closest names of
// a word that names nothing.
#include "libtarv/names.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>


#include "libtarv/error.hpp"
#include "policy_file_internal.hpp"

namespace tarv {
namespace {

// The message for a bad name in load_catalog spells out 63 too, so the two must change together.
constexpr size_t max_name = 63;
constexpr size_t max_listed = 8;	// candidates named in full when none is close

// Counting '\r' as blank keeps it off the last word of a line that ends in CRLF.
bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

// The words of a line up to its comment.
std::vector<std::string_view> words_of(std::string_view line)
{
	std::vector<std::string_view> out;
	// Without a '#', find returns npos and the whole line stays. A '#' inside a word cuts it as
	// well: "app 5 a#b" gives app, 5 and a. The words are views into the caller's text.
	line = line.substr(0, line.find('#'));
	size_t i = 0;
	while (i < line.size()) {
		while (i < line.size() && is_space(line[i]))
			i++;
		const size_t start = i;
		while (i < line.size() && !is_space(line[i]))
			i++;
		// Blanks at the end of a line leave i at start, and no empty word is added.
		if (i > start)
			out.push_back(line.substr(start, i - start));
	}
	return out;
}

// Calls each with the line number, from 1, and the line without its newline, until each returns
// false. "a\nb\n" gives two lines, not an empty third, and a last line without a newline is still
// given.
template <typename Each>
void each_line(std::string_view text, Each each)
{
	size_t number = 0, pos = 0;
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		if (end == std::string_view::npos)
			end = text.size();
		if (!each(++number, text.substr(pos, end - pos)))
			return;
		pos = end + 1;
	}
}

// Says nothing about range: 99999999999 passes although it is too large for an id. An empty word
// does not pass.
bool all_digits(std::string_view w)
{
	return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string_view w)
{
	std::string out(w);
	for (char &c : out)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return out;
}

// "an app", "a group", "an iface".
std::string a_kind(name_kind k)
{
	return (k == name_kind::group ? "a " : "an ") + std::string(kind_name(k));
}

std::string quoted(std::string_view w)
{
	return "\"" + std::string(w) + "\"";
}

// Three words give "a, b and c", two give "a and b", one stands alone and none gives an empty
// string.
std::string joined(const std::vector<std::string> &words, const char *last = " and ")
{
	std::string out;
	for (size_t i = 0; i < words.size(); i++)
		out += (i == 0 ? "" : i + 1 == words.size() ? last : ", ") + words[i];
	return out;
}

// The returned string is an error message, and nullopt means success. A missing file that was not
// given explicitly is a success too, and leaves text untouched.
std::optional<std::string> read_file(const std::string &path, bool given, std::string &text)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		// Saved at once, before a later call can change errno.
		const int err = errno;
		if (!given && err == ENOENT)
			return std::nullopt;
		return "cannot read " + path + ": " + std::strerror(err);
	}
	std::ostringstream all;
	all << in.rdbuf();
	// For an empty file the << sets failbit on all, not on in. Testing in.bad() therefore accepts
	// it as empty text.
	if (in.bad())
		return "cannot read " + path + ": " + std::strerror(errno);
	text = all.str();
	return std::nullopt;
}

} // namespace

// These words are also the keywords of the catalog, since parse_kind compares against them;
// changing one changes the file format.
std::string_view kind_name(name_kind k)
{
	switch (k) {
	case name_kind::app:
		return "app";
	case name_kind::group:
		return "group";
	case name_kind::iface:
		return "iface";
	}
	return "?";
}

std::optional<name_kind> parse_kind(std::string_view word)
{
	for (name_kind k : {name_kind::app, name_kind::group, name_kind::iface})
		if (word == kind_name(k))
			return k;
	return std::nullopt;
}

// The macs table has no kind. Callers that dereference the result must handle macs first, as
// resolve_values and append_names do.
std::optional<name_kind> kind_of(table t)
{
	switch (t) {
	case table::apps:
		return name_kind::app;
	case table::groups:
		return name_kind::group;
	case table::ifaces:
		return name_kind::iface;
	case table::macs:
		break;
	}
	return std::nullopt;
}

// A name of digits alone is refused because resolve would read it as an id: "7zip" is a name, "42"
// is not. Blanks and '#' are excluded, so a name survives words_of as one word.
bool valid_name(std::string_view w)
{
	if (w.empty() || w.size() > max_name || all_digits(w))
		return false;
	auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
	if (!alnum(w[0]) && w[0] != '_')
		return false;
	return std::all_of(w.begin(), w.end(),
			   [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-' || c == '+'; });
}

// d[i][j] is the cost of turning the first i characters of a into the first j of b. Inserting,
// deleting, replacing or swapping two neighbours costs 1 each. Row 0 and column 0 are pure
// insertions and deletions.
size_t edit_distance(std::string_view a, std::string_view b)
{
	std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
	for (size_t i = 0; i <= a.size(); i++)
		d[i][0] = i;
	for (size_t j = 0; j <= b.size(); j++)
		d[0][j] = j;
	for (size_t i = 1; i <= a.size(); i++) {
		for (size_t j = 1; j <= b.size(); j++) {
			const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
			d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
			// Two neighbours in swapped order cost 1 in place of two replacements, so "gruop" is 1
			// away from "group".
			if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
				d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
		}
	}
	return d[a.size()][b.size()];
}

// Words of up to 4 characters may differ by 1, longer ones by 2. Returns at most max candidates,
// the nearest first.
std::vector<std::string> closest_words(std::string_view word, const std::vector<std::string> &candidates, size_t max)
{
	const size_t allowed = word.size() <= 4 ? 1 : 2;
	std::vector<std::pair<size_t, size_t>> near;	// distance, index
	for (size_t i = 0; i < candidates.size(); i++) {
		const size_t d = edit_distance(word, candidates[i]);
		// The second test drops candidates that share nothing with a very short word: "x" and "y"
		// are 1 apart, but 1 is not less than the length 1.
		if (d <= allowed && d < word.size())
			near.emplace_back(d, i);
	}
	// The stable sort keeps candidates of equal distance in the order they were given.
	std::stable_sort(near.begin(), near.end(),
			 [](const auto &a, const auto &b) { return a.first < b.first; });
	std::vector<std::string> out;
	for (size_t i = 0; i < near.size() && out.size() < max; i++)
		out.push_back(candidates[near[i].second]);
	return out;
}

// Packs the bytes with the first one highest, so different MACs get different keys:
// 00:00:00:00:01:02 becomes 1 * 256 + 2 = 258.
uint64_t names::key(const mac_address &mac)
{
	uint64_t k = 0;
	for (uint8_t b : mac)
		k = k << 8 | b;
	return k;
}

// Builds the new catalog in next and replaces *this only when every line was good, so an error
// leaves the old names in use. The hosts are copied, not moved, for the same reason. unusable_ is
// not carried over.
std::optional<parse_error> names::load_catalog(std::string_view text, std::string_view file)
{
	names next;
	next.hosts_ = hosts_;
	next.by_mac_ = by_mac_;
	next.ethers_file_ = ethers_file_;
	next.catalog_file_ = std::string(file);
	std::optional<parse_error> error;
	each_line(text, [&](size_t number, std::string_view line) {
		// Returning false stops each_line, so the first bad line is the one reported.
		auto fail = [&](std::string message) {
			error = parse_error{number, std::move(message)};
			return false;
		};
		const std::vector<std::string_view> w = words_of(line);
		if (w.empty())
			return true;
		const auto k = parse_kind(w[0]);
		if (!k) {
			std::string msg = "unknown kind " + quoted(w[0]);
			const auto near = closest_words(w[0], {"app", "group", "iface"}, 1);
			return fail(msg + (near.empty() ? "; a line is app, group or iface, an id and a name"
							: "; did you mean " + quoted(near[0]) + "?"));
		}
		const std::string kind(kind_name(*k));
		if (w.size() != 3)
			return fail(kind + " needs an id and a name (" + kind + " ID NAME)" +
				    (w.size() > 3 ? ", not " + quoted(w[3]) + " after them" : ""));
		const auto id = parse_id(w[1]);
		if (!id)
			return fail("not " + a_kind(*k) + " id (0 to 4294967295): " + quoted(w[1]));
		if (!valid_name(w[2]))
			return fail("not a name: " + quoted(w[2]) +
				    (all_digits(w[2]) ? " (a number would read as an id)"
						      : " (up to 63 letters, digits and . _ - +, starting with a "
							"letter, digit or _)"));
		const std::string name(w[2]);
		auto &names_of_kind = next.by_name_[static_cast<int>(*k)];
		// Both duplicate checks come before anything is stored. A name may be reused for another
		// kind, since by_name_ is split by kind, but repeating a line exactly is an error.
		if (auto it = names_of_kind.find(name); it != names_of_kind.end()) {
			const named_id &was = next.ids_[it->second];
			return fail(kind + " name " + quoted(name) + " names " + kind + " " + std::to_string(was.id) +
				    " already (line " + std::to_string(was.line) + "); a name names one " + kind);
		}
		if (auto it = next.by_id_.find(key(*k, *id)); it != next.by_id_.end()) {
			const named_id &was = next.ids_[it->second];
			return fail(kind + " " + std::to_string(*id) + " is named " + quoted(was.name) + " already (line " +
				    std::to_string(was.line) + "); an id has one name");
		}
		// ids_.size() is the index the new entry is about to get, so both maps must be filled
		// before the push_back.
		names_of_kind.emplace(name, next.ids_.size());
		next.by_id_.emplace(key(*k, *id), next.ids_.size());
		next.ids_.push_back({*k, *id, name, number});
		return true;
	});
	if (error)
		return error;
	*this = std::move(next);
	return std::nullopt;
}

// Replaces the earlier hosts and reports no errors: lines with fewer than two words or without a
// valid MAC are skipped, and words after the second are ignored.
void names::load_ethers(std::string_view text, std::string_view file)
{
	hosts_.clear();
	by_mac_.clear();
	ethers_file_ = std::string(file);
	each_line(text, [&](size_t number, std::string_view line) {
		const std::vector<std::string_view> w = words_of(line);
		if (w.size() < 2)
			return true;
		const auto mac = parse_mac(w[0]);
		if (!mac)
			return true;
		// emplace keeps the first entry for a MAC, so host_of shows its first name. hosts_ takes
		// every line, which lets resolve_mac find the later names too.
		by_mac_.emplace(key(*mac), hosts_.size());
		hosts_.push_back({*mac, std::string(w[1]), number});
		return true;
	});
}

// Drops all names, so show falls back to numbers and MACs, while resolving a name fails with why.
// An empty why would not count as unusable, because resolve and resolve_mac test for emptiness.
void names::set_unusable(std::string why)
{
	*this = names();
	unusable_ = std::move(why);
}

// The pointer leads into ids_ and must not be kept across a later load.
const std::string *names::name_of(name_kind k, uint32_t id) const
{
	auto it = by_id_.find(key(k, id));
	return it == by_id_.end() ? nullptr : &ids_[it->second].name;
}

const std::string *names::host_of(const mac_address &mac) const
{
	auto it = by_mac_.find(key(mac));
	return it == by_mac_.end() ? nullptr : &hosts_[it->second].name;
}

std::string names::show(name_kind k, uint32_t id) const
{
	const std::string *n = name_of(k, id);
	return n ? *n : std::to_string(id);
}

std::string names::show(table t, uint32_t id) const
{
	const auto k = kind_of(t);
	return k ? show(*k, id) : std::to_string(id);
}

std::string names::show(const mac_address &mac) const
{
	const std::string *n = host_of(mac);
	return n ? *n : to_string(mac);
}

std::string names::catalog_where(const named_id &n) const
{
	return quoted(n.name) + " (line " + std::to_string(n.line) + ")";
}

// A valid number is taken as an id before anything else, even when the names are unusable and even
// if the catalog lacks it. Names must match exactly, including case. The reason for a failure goes
// to why, which may be null.
std::optional<uint32_t> names::resolve(name_kind k, std::string_view word, std::string *why) const
{
	if (auto id = parse_id(word))
		return id;
	auto fail = [&](std::string message) -> std::optional<uint32_t> {
		if (why)
			*why = std::move(message);
		return std::nullopt;
	};
	const std::string kind(kind_name(k));
	// Digits that parse_id refused are out of range; they get their own message rather than a
	// search for similar names.
	if (all_digits(word))
		return fail("not " + a_kind(k) + " id (0 to 4294967295): " + quoted(word));
	if (!unusable_.empty())
		return fail(quoted(word) + " is not " + a_kind(k) + " id, and names cannot be read: " + unusable_);
	const auto &of_kind = by_name_[static_cast<int>(k)];
	if (auto it = of_kind.find(std::string(word)); it != of_kind.end())
		return ids_[it->second].id;

	const std::string file = catalog_file_.empty() ? default_names_file : catalog_file_;
	std::vector<std::string> candidates;
	std::vector<const named_id *> entries;
	for (const named_id &n : ids_)
		if (n.kind == k) {
			candidates.push_back(n.name);
			entries.push_back(&n);
		}
	if (candidates.empty())
		return fail(quoted(word) + " is not " + a_kind(k) + " id, and " + file + " names no " + kind +
			    "; write the number, or name it there (" + kind + " ID " + std::string(word) + ")");
	std::string msg = "unknown " + kind + " name " + quoted(word) + " in " + file;
	const std::vector<std::string> near = closest_words(word, candidates);
	std::vector<std::string> shown;
	if (!near.empty()) {
		// at() finds each of them: the candidates are names from ids_ of this kind, and
		// load_catalog enters each of those in by_name_ too.
		for (const std::string &n : near)
			shown.push_back(catalog_where(ids_[of_kind.at(n)]));
		return fail(msg + "; did you mean " + joined(shown, " or ") + "?");
	}
	if (candidates.size() <= max_listed) {
		for (const named_id *n : entries)
			shown.push_back(catalog_where(*n));
		return fail(msg + "; its " + kind + " names are " + joined(shown));
	}
	return fail(msg + ", which has " + std::to_string(candidates.size()) + " " + kind + " names, none close to " +
		    quoted(word));
}

// Unlike resolve, this ignores case in names. A name may stand on several lines as long as they
// give the same MAC.
std::optional<mac_address> names::resolve_mac(std::string_view word, std::string *why) const
{
	if (auto mac = parse_mac(word))
		return mac;
	auto fail = [&](std::string message) -> std::optional<mac_address> {
		if (why)
			*why = std::move(message);
		return std::nullopt;
	};
	if (!unusable_.empty())
		return fail(quoted(word) + " is not a MAC address, and names cannot be read: " + unusable_);
	const std::string file = ethers_file_.empty() ? default_ethers_file : ethers_file_;
	const std::string want = lower(word);
	const named_host *found = nullptr;
	for (const named_host &h : hosts_) {
		if (lower(h.name) != want)
			continue;
		// Guessing between two MACs could hit the wrong device, so the message quotes both lines
		// instead. The scan has to run to the end of hosts_ to notice this.
		if (found && found->mac != h.mac)
			return fail("host name " + quoted(word) + " is ambiguous in " + file + ": line " +
				    std::to_string(found->line) + " gives " + to_string(found->mac) + ", line " +
				    std::to_string(h.line) + " " + to_string(h.mac) +
				    "; write the MAC, or give each its own name there");
		if (!found)
			found = &h;
	}
	if (found)
		return found->mac;
	// The two lists run in parallel: candidates has the spelling of the file, lowered the form to
	// compare with. A name repeated in the same spelling is listed once.
	std::vector<std::string> candidates, lowered;
	for (const named_host &h : hosts_)
		if (std::find(candidates.begin(), candidates.end(), h.name) == candidates.end()) {
			candidates.push_back(h.name);
			lowered.push_back(lower(h.name));
		}
	// A colon suggests that a MAC was meant, which only changes the wording of the message.
	const bool looks_like_mac = word.find(':') != std::string_view::npos;
	if (candidates.empty())
		return fail(looks_like_mac ? "not a MAC address: " + quoted(word)
					   : quoted(word) + " is not a MAC address, and " + file +
						     " names no host; write the MAC, or name it there (MAC " +
						     std::string(word) + ")");
	std::string msg = (looks_like_mac ? "not a MAC address, nor a host name in " : "unknown host name in ") + file +
			  ": " + quoted(word);
	std::vector<std::string> near;
	// The comparison uses lower case, and the position in lowered leads back to the spelling to
	// show.
	for (const std::string &n : closest_words(want, lowered))
		near.push_back(candidates[std::find(lowered.begin(), lowered.end(), n) - lowered.begin()]);
	std::vector<std::string> shown;
	// Gives the first line that carries the name.
	auto where = [&](const std::string &name) {
		for (const named_host &h : hosts_)
			if (h.name == name)
				return quoted(name) + " (line " + std::to_string(h.line) + ")";
		return quoted(name);
	};
	if (!near.empty()) {
		for (const std::string &n : near)
			shown.push_back(where(n));
		return fail(msg + "; did you mean " + joined(shown, " or ") + "?");
	}
	if (candidates.size() <= max_listed) {
		for (const std::string &n : candidates)
			shown.push_back(where(n));
		return fail(msg + "; its host names are " + joined(shown));
	}
	return fail(msg + "; none of its " + std::to_string(candidates.size()) + " host names is close");
}

namespace {

// A set add or del's values as numbers: the words, with each name replaced.
std::optional<command_error> resolve_values(const std::vector<std::string_view> &words, const names &n,
					    std::vector<std::string> &out)
{
	// Starting from a plain copy means that every early return hands the words on unchanged, and
	// the parser can judge them.
	out.assign(words.begin(), words.end());
	// Values begin at the fifth word, after set, add or del, a third word and the table. Shorter
	// or different commands have nothing to resolve.
	if (words.size() < 5 || words[0] != "set" || (words[1] != "add" && words[1] != "del"))
		return std::nullopt;
	const auto t = parse_table(words[3]);
	if (!t)
		return std::nullopt;
	for (size_t i = 4; i < words.size(); i++) {
		const std::string_view w = words[i];
		std::string why;
		if (*t == table::macs) {
			// A word that is no host name and looks like a MAC is the parser's to name.
			if (auto mac = n.resolve_mac(w, &why))
				out[i] = to_string(*mac);
			else if (w.find(':') == std::string_view::npos)
				return command_error{words[1] == "add" ? "add" : "del", why};
		} else if (!all_digits(w)) {
			// kind_of has a value here because macs took the branch above. Words of digits alone
			// never get here, so the parser deals with a number out of range.
			auto id = n.resolve(*kind_of(*t), w, &why);
			if (!id)
				return command_error{words[1] == "add" ? "add" : "del", why};
			out[i] = std::to_string(*id);
		}
	}
	return std::nullopt;
}

// The views point into words, which must stay alive and unchanged while they are used.
std::vector<std::string_view> views(const std::vector<std::string> &words)
{
	return {words.begin(), words.end()};
}

// Appends the words shown for c's values when any has a name.
void append_names(std::string &out, const set_command &c, const names &n)
{
	if (c.what != verb::add && c.what != verb::del)
		return;
	std::string shown;
	bool any = false;
	// Values without a name are shown as they are, so the list stays in step with the command: if
	// 5 is named ssh and 6 has no name, the result is "  # ssh 6".
	for (size_t i = 0; i < c.count(); i++) {
		const std::string *name = c.tbl == table::macs ? n.host_of(c.macs[i]) : n.name_of(*kind_of(c.tbl), c.ids[i]);
		any = any || name;
		shown += (i ? " " : "") + (name ? *name : c.tbl == table::macs ? to_string(c.macs[i]) : std::to_string(c.ids[i]));
	}
	// The '#' makes this a comment that words_of drops, so the text still reads back as the same
	// numbers.
	if (any)
		out += "  # " + shown;
}

} // namespace

// Names become numbers first, then the overload without names does the parsing. If a name cannot
// be resolved, out is not touched.
std::optional<command_error> parse_command(const std::vector<std::string_view> &words, const names &n,
					   set_command &out, command_source from)
{
	std::vector<std::string> resolved;
	if (auto e = resolve_values(words, n, resolved))
		return e;
	return parse_command(views(resolved), out, from);
}

std::optional<parse_error> number_names(std::string_view text, const names &n, std::string &out)
{
	// Line for line, so that the parser's line numbers and its cut-off
	// rule stay the file's.
	std::string numbered;
	numbered.reserve(text.size());
	std::optional<parse_error> error;
	each_line(text, [&](size_t number, std::string_view line) {
		// True when a newline follows the line. In "a\nb" the line b ends where the text ends, so
		// it is not whole.
		const bool whole = line.data() + line.size() < text.data() + text.size();
		const std::vector<std::string_view> words = words_of(line);
		std::vector<std::string> resolved;
		if (auto e = resolve_values(words, n, resolved)) {
			error = parse_error{number, whole ? e->text()
							  : "the file is cut off: its last line has no newline and does "
							    "not parse (" + e->text() + ")"};
			return false;
		}
		// A line whose values did not change is copied with its spacing and comment. Otherwise it
		// is rebuilt with single spaces and without the comment, as when a name is replaced or a
		// MAC is written differently from to_string's form.
		if (std::equal(words.begin(), words.end(), resolved.begin(), resolved.end())) {
			numbered += line;
		} else {
			for (size_t i = 0; i < resolved.size(); i++)
				numbered += (i ? " " : "") + resolved[i];
		}
		if (whole)
			numbered += '\n';
		return true;
	});
	if (error)
		return error;
	// Assigned only on success; after an error out keeps its old content.
	out = std::move(numbered);
	return std::nullopt;
}

std::optional<parse_error> parse_policy_file(std::string_view text, const names &n,
					     std::vector<numbered_command> &out)
{
	std::string numbered;
	if (auto e = number_names(text, n, numbered))
		return e;
	return parse_policy_file(numbered, out);
}

// Line numbers from number_names fit the original text, so the message can point at name and line
// directly.
outcome check_policy_text(std::string_view text, const std::string &name, const names &n, policy_file &out,
			  file_use use)
{
	std::string numbered;
	if (auto e = number_names(text, n, numbered))
		return {errc::bad_policy_file, name + ":" + std::to_string(e->line) + ": " + e->message};
	return check_policy_text(numbered, name, out, use);
}

outcome read_policy_file(const std::string &path, const names &n, policy_file &out, file_use use)
{
	std::string text;
	if (outcome o = detail::read_policy_text(path, text); !o)
		return o;
	return check_policy_text(text, path, n, out, use);
}

std::string format_policy_file(const policy &p, const names &n)
{
	const std::string plain = format_policy_file(p);
	if (n.empty())
		return plain;
	// The commands are the file's "set" lines, in order.
	const std::vector<set_command> cmds = commands_for(p);
	std::string out;
	size_t next = 0;
	each_line(plain, [&](size_t, std::string_view line) {
		out += line;
		// Pairs the nth "set " line with the nth command, which holds only while commands_for and
		// the plain format agree on the order. The bound keeps next inside cmds.
		if (line.substr(0, 4) == "set " && next < cmds.size())
			append_names(out, cmds[next++], n);
		out += '\n';
		return true;
	});
	return out;
}

std::string format_command(const set_command &c, const names &n)
{
	std::string out = format_command(c);
	append_names(out, c, n);
	return out;
}

// Takes the layout from the plain listing of an empty set with the same id and mode, then puts the
// shown values below each section title. It relies on each title containing " -> " and on the
// sections coming in the order of the loop.
std::string format_listing(const policy &p, const names &n)
{
	if (n.empty())
		return format_listing(p);
	// Only its id and mode are ever set, so its sections stay empty for every set in p.
	policy_set none;
	std::string out;
	for (const policy_set &s : p) {
		none.id = s.id;
		none.mode = s.mode;
		const std::string bare = format_listing(none);	// the set's line and empty sections
		size_t pos = 0;
		for (table t : {table::apps, table::groups, table::ifaces, table::macs}) {
			// The search starts where the last title ended, so it finds the next one; + 1 takes
			// its newline along.
			const size_t title_end = bare.find('\n', bare.find(" -> ", pos)) + 1;
			out.append(bare, pos, title_end - pos);
			pos = title_end;
			for (size_t i = 0; i < s.size(t); i++)
				out += "    " + (t == table::macs ? n.show(s.macs[i]) : n.show(t, s.ids(t)[i])) + "\n";
		}
		// Whatever follows the last title is copied too.
		out.append(bare, pos, std::string::npos);
	}
	return out;
}

// A variable that is set but empty counts as not set. The given flags make read_file treat a
// missing file as an error, whereas missing default files are accepted.
names_files names_files_from_env()
{
	names_files f;
	if (const char *c = std::getenv(names_env); c && *c) {
		f.catalog = c;
		f.catalog_given = true;
	}
	if (const char *e = std::getenv(ethers_env); e && *e) {
		f.ethers = e;
		f.ethers_given = true;
	}
	return f;
}

// Fills out only after both files went through, so a failure leaves the caller's names as they
// were. The result is an error message, or nullopt on success.
std::optional<std::string> load_names(const names_files &files, names &out)
{
	names next;
	std::string text;
	if (auto e = read_file(files.catalog, files.catalog_given, text))
		return e;
	if (auto e = next.load_catalog(text, files.catalog))
		return files.catalog + ":" + std::to_string(e->line) + ": " + e->message;
	// read_file leaves text alone when the default ethers file is missing; without this the
	// catalog's text would be read as ethers lines.
	text.clear();
	if (auto e = read_file(files.ethers, files.ethers_given, text))
		return e;
	next.load_ethers(text, files.ethers);
	out = std::move(next);
	return std::nullopt;
}

} // namespace tarv
