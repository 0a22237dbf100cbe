// SPDX-License-Identifier: MIT
// Policy sets as data: the listing, the policy file and sync planning.
#include "libtarv/policy.hpp"

#include "libtarv/names.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

namespace tarv {
namespace {

// Moves policy sets between the module's listing text, the words of a command, a policy file and
// vectors in memory. parse_listing and append_listing are two sides of one text format;
// format_command and parse_command do the same for one command. parse_policy_file splits a file
// into words for parse_command, while format_policy_file writes the commands that commands_for
// builds. apply replays one command on a policy, and plan_sync compares two policies and returns
// the commands that lead from one to the other. The three parsers that fill an out parameter build
// a local first, so on an error the caller's object is unchanged.
constexpr std::string_view titles[] = {"Applications", "Groups", "Interfaces", "MACs"};
// Runs parallel to titles: entry i here is the table printed under titles[i], so both must change
// together. plan_sync also needs apps and groups to come before ifaces and macs, because fill_new
// adds a new set's members in this order.
constexpr table listing_order[] = {table::apps, table::groups, table::ifaces, table::macs};

// Decimal as the module prints %u: no sign, no leading zeros, at most 2^32 - 1.
std::optional<uint32_t> parse_u32(std::string_view s)
{
	uint32_t v = 0;
	// "0" passes but "007" does not, so each number has exactly one accepted spelling.
	if (s.empty() || (s.size() > 1 && s.front() == '0'))
		return std::nullopt;
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
	// from_chars stops at the first character it cannot use, so "12x" gives no error code and only
	// the end pointer shows the leftover. 4294967296 is caught by the error code as out of range.
	if (ec != std::errc{} || end != s.data() + s.size())
		return std::nullopt;
	return v;
}

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Packs the address into one integer, first byte highest, so that it can key a hash table. The six
// bytes take 48 of the 64 bits, so different addresses never share a key: 00:00:00:00:01:02
// becomes 0x0102, or 258.
uint64_t mac_key(const mac_address &m)
{
	uint64_t k = 0;
	for (uint8_t b : m)
		k = (k << 8) | b;
	return k;
}

// Splits text into lines that each end with '\n'; a missing final newline
// is reported as a line of its own.
struct line_reader {
	// The lines handed out are views into this text, so it must outlive them.
	std::string_view text;
	size_t pos = 0;
	// Number of the line last returned, counting from 1; it is 0 until next is first called.
	size_t number = 0;

	bool done() const { return pos >= text.size(); }

	// false when the line does not end with a newline.
	bool next(std::string_view &line)
	{
		const size_t nl = text.find('\n', pos);
		number++;
		if (nl == std::string_view::npos) {
			line = text.substr(pos);
			// Moving to the end makes done() true, so a caller that accepts the unfinished line
			// still leaves its loop.
			pos = text.size();
			return false;
		}
		line = text.substr(pos, nl - pos);
		pos = nl + 1;
		return true;
	}
};

parse_error error_at(size_t line, std::string msg)
{
	return parse_error{line, std::move(msg)};
}

std::string quoted(std::string_view s)
{
	return "\"" + std::string(s) + "\"";
}

// Writes to s only after every field has passed. For "Set 7, deny, active" rest is "7, deny,
// active", c1 is 1 and c2 is 7, so kind is the 4 characters from 3 and state starts at 9. The
// match is exact: extra spaces or words are refused.
std::optional<parse_error> parse_set_line(std::string_view line, size_t n, policy_set &s)
{
	constexpr std::string_view prefix = "Set ";
	if (line.substr(0, prefix.size()) != prefix)
		return error_at(n, "expected \"Set ID, deny|allow, active|inactive\", got " + quoted(line));
	std::string_view rest = line.substr(prefix.size());
	const size_t c1 = rest.find(", ");
	// A missing first comma is carried into c2, so the one test below covers both. Searching from
	// npos + 2 would wrap round to position 1.
	const size_t c2 = c1 == std::string_view::npos ? c1 : rest.find(", ", c1 + 2);
	if (c2 == std::string_view::npos)
		return error_at(n, "malformed set line " + quoted(line));
	auto id = parse_u32(rest.substr(0, c1));
	if (!id)
		return error_at(n, "bad set id in " + quoted(line));
	const std::string_view kind = rest.substr(c1 + 2, c2 - c1 - 2);
	const std::string_view state = rest.substr(c2 + 2);
	if (kind != "deny" && kind != "allow")
		return error_at(n, "expected deny or allow, got " + quoted(kind));
	if (state != "active" && state != "inactive")
		return error_at(n, "expected active or inactive, got " + quoted(state));
	s.id = *id;
	s.mode.deny = kind == "deny";
	s.mode.inactive = state == "inactive";
	return std::nullopt;
}

void append_values(std::string &out, const policy_set &s, table t)
{
	// A uint32_t has at most 10 digits, so to_chars cannot run out of room and its error code can
	// be ignored.
	char buf[32];
	if (t == table::macs) {
		for (const mac_address &m : s.macs) {
			out += "    ";
			out += to_string(m);
			out += '\n';
		}
		return;
	}
	for (uint32_t v : s.ids(t)) {
		auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
		(void)ec;
		out += "    ";
		out.append(buf, end);
		out += '\n';
	}
}

// Every title is printed even when its table is empty, and each section closes with an empty line.
// parse_listing demands both, so a change here needs the same change there.
void append_listing(std::string &out, const policy_set &s)
{
	out += "Set " + std::to_string(s.id) + ", " + (s.mode.deny ? "deny" : "allow") + ", " +
	       (s.mode.inactive ? "inactive" : "active") + "\n";
	for (size_t i = 0; i < 4; i++) {
		out += " -> ";
		out += titles[i];
		out += '\n';
		append_values(out, s, listing_order[i]);
		out += '\n';
	}
}

// Values of a command, parsed from words; the error names the bad word.
std::optional<std::string> parse_values(table t, const std::vector<std::string_view> &words,
					size_t first, set_command &c)
{
	// On an error c may already hold the values before the bad word. parse_command passes its
	// local command and drops it in that case.
	if (first >= words.size())
		return std::string("no values given");
	for (size_t i = first; i < words.size(); i++) {
		if (t == table::macs) {
			auto m = parse_mac(words[i]);
			if (!m)
				return "not a MAC address: " + std::string(words[i]);
			c.macs.push_back(*m);
		} else {
			auto v = parse_u32(words[i]);
			if (!v)
				return "not a number from 0 to 4294967295: " + std::string(words[i]);
			c.ids.push_back(*v);
		}
	}
	return std::nullopt;
}

// A table's values as a multiset: the count of each, and the values in the
// order they first appear.
template <typename T, typename Key>
struct counted {
	// Keyed by what key returns, so two values count as the same exactly when their keys match.
	std::unordered_map<uint64_t, size_t> count;
	std::vector<T> order;

	counted(const std::vector<T> &values, Key key)
	{
		// The increment yields the old count, so a value enters order only at its first sight. The
		// values 5, 3, 5 give counts of 2 and 1, and the order 5, 3.
		for (const T &v : values)
			if (count[key(v)]++ == 0)
				order.push_back(v);
	}
	// Looks up with find because operator[] would insert the missing key and could not be used in
	// a const method.
	size_t of(uint64_t k) const
	{
		auto it = count.find(k);
		return it == count.end() ? 0 : it->second;
	}
};

// How one table of a set changes from `have` to `want`: values to add (the
// missing copies), values to delete (every copy) and values to add back
// after that delete (a value held too often, re-added the wanted times).
template <typename T, typename Key>
void diff_multiset(const std::vector<T> &have, const std::vector<T> &want, Key key, std::vector<T> &add,
		   std::vector<T> &del, std::vector<T> &readd)
{
	// Only the counts are compared, so a mere change of order yields no work. With have 1, 1, 2
	// and want 1, 2, 2, 3, add becomes 2, 3, del becomes 1 and readd becomes 1.
	const counted<T, Key> h(have, key), w(want, key);
	for (const T &v : w.order) {
		const size_t n = w.of(key(v)), m = h.of(key(v));
		if (n > m)
			add.insert(add.end(), n - m, v);
	}
	// A delete takes every copy, so lowering a count means deleting the value once and adding it
	// back n times. When n is 0 nothing is added back. No value lands in both add and del, since
	// one needs n > m and the other m > n.
	for (const T &v : h.order) {
		const size_t n = w.of(key(v)), m = h.of(key(v));
		if (m > n) {
			del.push_back(v);
			readd.insert(readd.end(), n, v);
		}
	}
}

// The command comes back without values; the caller fills macs when t is table::macs and ids
// otherwise.
set_command members(verb v, uint32_t id, table t)
{
	set_command c;
	c.what = v;
	c.set_id = id;
	c.tbl = t;
	return c;
}

// A create (with the set's mode) or a destroy.
set_command whole_set(verb v, uint32_t id, set_mode mode = {})
{
	set_command c;
	c.what = v;
	c.set_id = id;
	c.mode = mode;
	return c;
}

uint64_t id_key(uint32_t v)
{
	return v;
}

// The commands that change running's tables into wanted's: additions to
// adds, deletions and the copies added back after them to removes.
void diff_tables(const policy_set &running, const policy_set &wanted, std::vector<set_command> &adds,
		 std::vector<set_command> &removes)
{
	std::vector<set_command> readds;
	for (table t : listing_order) {
		// All three carry the wanted set's id, which is also the running set's id because
		// plan_sync pairs the two by it.
		set_command add = members(verb::add, wanted.id, t), del = members(verb::del, wanted.id, t),
			    readd = members(verb::add, wanted.id, t);
		if (t == table::macs)
			diff_multiset(running.macs, wanted.macs, mac_key, add.macs, del.macs, readd.macs);
		else
			diff_multiset(running.ids(t), wanted.ids(t), id_key, add.ids, del.ids, readd.ids);
		// The order matters: del and readd both go to removes, and readd must come second or the
		// delete would take the restored copies too.
		for (set_command *c : {&add, &del, &readd}) {
			// Commands without values are dropped, as parse_command would refuse an add or del
			// that names none.
			if (!c->count())
				continue;
			(c == &add ? adds : removes).push_back(std::move(*c));
		}
	}
}

// A new set's members, in its own order.
void fill_new(const policy_set &s, std::vector<set_command> &out)
{
	// Keeps duplicates and the order within each table, since the vectors are copied whole rather
	// than compared.
	for (table t : listing_order) {
		set_command c = members(verb::add, s.id, t);
		if (t == table::macs)
			c.macs = s.macs;
		else
			c.ids = s.ids(t);
		if (c.count())
			out.push_back(std::move(c));
	}
}

} // namespace

std::optional<uint32_t> parse_id(std::string_view text)
{
	return parse_u32(text);
}

std::optional<mac_address> parse_mac(std::string_view text)
{
	// Takes one or two hex digits a byte, in either case, so "0:1:2:a:B:0c" is accepted.
	// parse_listing adds its own stricter check on top.
	mac_address m{};
	size_t pos = 0;
	for (size_t i = 0; i < m.size(); i++) {
		// Every byte but the first must follow a colon; the increment inside the test steps over
		// it.
		if (i && (pos >= text.size() || text[pos++] != ':'))
			return std::nullopt;
		int v = 0, digits = 0;
		// Reads up to three digits so that a third one is seen and refused below, while v stays
		// small however long the run of digits is.
		while (pos < text.size() && digits < 3 && hex_digit(text[pos]) >= 0) {
			v = v * 16 + hex_digit(text[pos++]);
			digits++;
		}
		if (digits < 1 || digits > 2)
			return std::nullopt;
		m[i] = static_cast<uint8_t>(v);
	}
	// Anything after the last byte, such as a further ":07", makes the whole text invalid.
	if (pos != text.size())
		return std::nullopt;
	return m;
}

std::string to_string(const mac_address &mac)
{
	// Six pairs of digits, five colons and the terminating zero make exactly 18.
	char buf[18];
	std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
		      mac[3], mac[4], mac[5]);
	return buf;
}

std::string_view table_name(table t)
{
	switch (t) {
	case table::apps:
		return "apps";
	case table::groups:
		return "groups";
	case table::ifaces:
		return "ifaces";
	case table::macs:
		return "macs";
	}
	// Reached only by a value outside the enumerators.
	return "?";
}

std::optional<table> parse_table(std::string_view name)
{
	// Compares against table_name, so the spelling of each table lives in one place. The match is
	// exact, including case.
	for (table t : listing_order)
		if (table_name(t) == name)
			return t;
	return std::nullopt;
}

uint32_t items_type(table t)
{
	switch (t) {
	case table::apps:
		return TARV_ITEMS_APPS;
	case table::groups:
		return TARV_ITEMS_GROUPS;
	case table::ifaces:
		return TARV_ITEMS_IFACES;
	case table::macs:
		break;
	}
	// Address tables have no item type, so a caller must handle macs before using the result.
	return 0;
}

std::vector<uint32_t> &policy_set::ids(table t)
{
	// Must not be asked for macs: that would fall through to apps. Callers here test for
	// table::macs first and use the macs member.
	return t == table::groups ? groups : t == table::ifaces ? ifaces : apps;
}

const std::vector<uint32_t> &policy_set::ids(table t) const
{
	return t == table::groups ? groups : t == table::ifaces ? ifaces : apps;
}

size_t policy_set::size(table t) const
{
	return t == table::macs ? macs.size() : ids(t).size();
}

const policy_set *find_set(const policy &p, uint32_t id)
{
	// Returns the first match. The pointer leads into the policy's own storage, so adding or
	// erasing sets can leave it dangling.
	for (const policy_set &s : p)
		if (s.id == id)
			return &s;
	return nullptr;
}

policy_set *find_set(policy &p, uint32_t id)
{
	for (policy_set &s : p)
		if (s.id == id)
			return &s;
	return nullptr;
}

// --- Listing -----------------------------------------------------------------

std::optional<parse_error> parse_listing(std::string_view text, policy &out)
{
	line_reader r{text};
	std::string_view line;
	policy result;

	// Each round reads one whole set: its "Set" line, then the four sections in fixed order. Empty
	// text never enters the loop and gives an empty policy.
	while (!r.done()) {
		policy_set s;
		if (!r.next(line))
			return error_at(r.number, "line does not end with a newline");
		if (auto e = parse_set_line(line, r.number, s))
			return e;
		for (size_t i = 0; i < 4; i++) {
			const std::string title = " -> " + std::string(titles[i]);
			// done() is tested first so that a listing that stops here is reported rather than
			// read past its end. A title without its newline is refused as well.
			if (r.done() || !r.next(line) || line != title)
				return error_at(r.number, "expected " + quoted(title) + " of set " +
								  std::to_string(s.id));
			for (;;) {
				// No line was read, so the error points one past the last line, where the empty
				// line should have been.
				if (r.done())
					return error_at(r.number + 1, "section " + std::string(titles[i]) +
									      " of set " + std::to_string(s.id) +
									      " does not end with an empty line");
				if (!r.next(line))
					return error_at(r.number, "line does not end with a newline");
				if (line.empty())
					break;
				if (line.substr(0, 4) != "    ")
					return error_at(r.number, "expected a value indented by four spaces, got " +
									  quoted(line));
				const std::string_view v = line.substr(4);
				if (listing_order[i] == table::macs) {
					auto m = parse_mac(v);
					// Formatting the address again and comparing refuses spellings that parse_mac
					// takes but the listing never prints: "1:2:3:4:5:6" would come back as
					// "01:02:03:04:05:06".
					if (!m || to_string(*m) != v)
						return error_at(r.number, "not a MAC address: " + quoted(v));
					s.macs.push_back(*m);
				} else {
					auto n = parse_u32(v);
					if (!n)
						return error_at(r.number, "not a number from 0 to 4294967295: " +
										  quoted(v));
					s.ids(listing_order[i]).push_back(*n);
				}
			}
		}
		result.push_back(std::move(s));
	}
	out = std::move(result);
	return std::nullopt;
}

std::string format_listing(const policy_set &s)
{
	std::string out;
	append_listing(out, s);
	return out;
}

std::string format_listing(const policy &p)
{
	std::string out;
	for (const policy_set &s : p)
		append_listing(out, s);
	return out;
}

// --- Commands ----------------------------------------------------------------

std::string format_command(const set_command &c)
{
	std::string out = "set ";
	switch (c.what) {
	case verb::create:
		// Both mode words are always written, so the text does not lean on the defaults of create.
		return out + "create " + std::to_string(c.set_id) + (c.mode.deny ? " deny" : " allow") +
		       (c.mode.inactive ? " inactive" : " active");
	case verb::mode: {
		out += "mode " + std::to_string(c.set_id);
		// Only the parts that were given are written, so reading the line back leaves the other
		// part of the set's mode alone.
		if (c.kind_given)
			out += c.mode.deny ? " deny" : " allow";
		if (c.state_given)
			out += c.mode.inactive ? " inactive" : " active";
		return out;
	}
	case verb::destroy:
		return out + "delete " + std::to_string(c.set_id);
	case verb::add:
		out += "add ";
		break;
	case verb::del:
		out += "del ";
		break;
	}
	out += std::to_string(c.set_id);
	out += ' ';
	out += table_name(c.tbl);
	if (c.tbl == table::macs)
		for (const mac_address &m : c.macs)
			out += " " + to_string(m);
	else
		for (uint32_t v : c.ids)
			out += " " + std::to_string(v);
	return out;
}

// The entries must stay in the order of the verbs array in parse_command, which pairs them by
// index. The flag at the end says whether a policy file may use the command.
const command_syntax set_commands[5] = {
	{"create", "ID [deny|allow] [active|inactive]",
	 "create a set, an allow list and active unless told otherwise; an existing id is refused (see --exist)", true},
	{"mode", "ID [deny|allow] [active|inactive]",
	 "change the mode of an existing set; members and order stay (command line only)", false},
	{"delete", "ID", "delete a set and its members", true},
	{"add", "ID apps|groups|ifaces|macs VALUE...", "add values to a table of a set", true},
	{"del", "ID apps|groups|ifaces|macs VALUE...", "remove values (every copy) from a table of a set", true},
};

std::string command_error::text() const
{
	// command is empty when the error arose before a known command word was found; then the
	// message stands alone.
	return command.empty() ? message : "set " + std::string(command) + ": " + message;
}

std::optional<command_error> parse_command(const std::vector<std::string_view> &w, set_command &out,
					   command_source from)
{
	constexpr verb verbs[] = {verb::create, verb::mode, verb::destroy, verb::add, verb::del};
	// Guards only the number of entries; their order has to be kept by hand.
	static_assert(std::size(verbs) == std::size(set_commands));
	set_command c;
	if (w.empty() || w[0] != "set")
		return command_error{{}, "expected a set command (set create|delete|add|del ...)"};
	const bool file = from == command_source::policy_file;
	if (w.size() < 2)
		return command_error{{}, file ? "expected create, delete, add or del after \"set\""
					      : "expected create, mode, delete, add or del after \"set\""};
	std::string_view name;
	for (size_t i = 0; i < std::size(verbs); i++) {
		// A command that files may not use does not match here, so mode in a file leaves name
		// empty and gets its own message below.
		if (set_commands[i].name == w[1] && (set_commands[i].in_files || !file)) {
			// Taken from the table and not from w, so an error that carries the name does not
			// depend on the caller's words.
			name = set_commands[i].name;
			c.what = verbs[i];
		}
	}
	if (name.empty() && file && w[1] == "mode")
		return command_error{"mode", "not a policy file command: a file gives a set's mode in its set create"};
	if (name.empty()) {
		std::vector<std::string> known;
		for (const command_syntax &cs : set_commands)
			if (cs.in_files || !file)
				known.emplace_back(cs.name);
		const std::string near = closest_word(w[1], known);
		return command_error{{}, "unknown set command: " + std::string(w[1]) +
						 (near.empty() ? std::string() : "; did you mean \"" + near + "\"?")};
	}
	auto fail = [name](std::string msg) { return command_error{name, std::move(msg)}; };
	// Marks the error as too_few_words, which lets a caller tell an unfinished command from a
	// wrong one.
	auto short_of = [name](std::string msg) {
		return command_error{name, "needs " + std::move(msg), command_error::too_few_words};
	};
	if (w.size() < 3) {
		for (const command_syntax &cs : set_commands)
			if (cs.name == name)
				return short_of(std::string(c.what == verb::add || c.what == verb::del
								    ? "a set id, a table and at least one value"
								    : "a set id") +
						" (set " + std::string(name) + " " + std::string(cs.arguments) + ")");
		return short_of("a set id");
	}
	auto id = parse_u32(w[2]);
	if (!id)
		return fail("not a set id (0 to 4294967295): " + std::string(w[2]));
	c.set_id = *id;

	switch (c.what) {
	case verb::create:
	case verb::mode: {
		bool &kind = c.kind_given, &state = c.state_given;
		for (size_t i = 3; i < w.size(); i++) {
			const bool is_kind = w[i] == "deny" || w[i] == "allow";
			const bool is_state = w[i] == "active" || w[i] == "inactive";
			// The two words may come in either order, but each kind only once: "inactive deny"
			// passes, while "deny allow" and "deny deny" fail at the second word.
			if ((!is_kind && !is_state) || (is_kind && kind) || (is_state && state))
				return fail("unexpected " + std::string(w[i]) + " (expected [deny|allow] [active|inactive])");
			if (is_kind) {
				kind = true;
				c.mode.deny = w[i] == "deny";
			} else {
				state = true;
				c.mode.inactive = w[i] == "inactive";
			}
		}
		// create may leave out both words and keep the defaults; mode without either would change
		// nothing.
		if (c.what == verb::mode && !kind && !state)
			return short_of("the new mode: deny|allow, active|inactive or both");
		break;
	}
	case verb::destroy:
		if (w.size() > 3)
			return fail("unexpected " + std::string(w[3]));
		break;
	case verb::add:
	case verb::del: {
		// With four words and a bad table this is false, so the error below names the table
		// instead of asking for values. The size test comes first because w[3] does not exist with
		// three words; past this point it does.
		if (w.size() < 5 && (w.size() < 4 || parse_table(w[3])))
			return short_of("a table and at least one value (set " + std::string(name) +
					" ID apps|groups|ifaces|macs VALUE...)");
		auto t = parse_table(w[3]);
		if (!t)
			return fail("unknown table: " + std::string(w[3]) + " (apps, groups, ifaces or macs)");
		c.tbl = *t;
		if (auto e = parse_values(*t, w, 4, c))
			return fail(*e);
		break;
	}
	}
	out = std::move(c);
	return std::nullopt;
}

std::string closest_word(std::string_view word, const std::vector<std::string> &candidates)
{
	const std::vector<std::string> near = closest_words(word, candidates, 1);
	return near.empty() ? std::string() : near[0];
}

std::optional<parse_error> parse_policy_file(std::string_view text, std::vector<numbered_command> &out)
{
	line_reader r{text};
	std::string_view line;
	std::vector<numbered_command> result;
	std::unordered_map<uint32_t, size_t> created;	// set id: the line that created it

	while (!r.done()) {
		// A last line without a newline is still accepted if it parses. The flag only changes the
		// error when it does not, since the likely cause is then a cut file.
		const bool whole = r.next(line);
		// A '#' starts a comment anywhere in the line, even inside a word.
		const size_t hash = line.find('#');
		if (hash != std::string_view::npos)
			line = line.substr(0, hash);
		std::vector<std::string_view> words;
		size_t pos = 0;
		while (pos < line.size()) {
			// The carriage return counts as a blank, so files with CRLF line ends parse too.
			const size_t start = line.find_first_not_of(" \t\r", pos);
			if (start == std::string_view::npos)
				break;
			const size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
			words.push_back(line.substr(start, end - start));
			pos = end;
		}
		if (words.empty())
			continue;
		numbered_command nc{r.number, {}};
		if (auto e = parse_command(words, nc.cmd, command_source::policy_file)) {
			if (!whole)
				return error_at(r.number, "the file is cut off: its last line has no newline and does not "
							  "parse (" + e->text() + ")");
			return error_at(r.number, e->text());
		}
		if (nc.cmd.what == verb::create) {
			// emplace keeps an existing entry, so on a repeat it->second is still the line of the
			// first create.
			auto [it, fresh] = created.emplace(nc.cmd.set_id, r.number);
			if (!fresh)
				return error_at(r.number, "set create: set " + std::to_string(nc.cmd.set_id) +
								  " is already created at line " + std::to_string(it->second) +
								  "; a file creates a set once and gives its mode there");
		} else if (nc.cmd.what == verb::destroy) {
			// Forgetting the id lets a file create, delete and create the same set again.
			created.erase(nc.cmd.set_id);
		}
		result.push_back(std::move(nc));
	}
	out = std::move(result);
	return std::nullopt;
}

std::vector<set_command> commands_for(const policy &p, size_t per_line)
{
	std::vector<set_command> out;
	// A step of 0 would never advance the loop over the values.
	if (per_line == 0)
		per_line = 1;
	for (const policy_set &s : p) {
		out.push_back(whole_set(verb::create, s.id, s.mode));
		for (table t : listing_order) {
			// Splits a table into runs of per_line values: five values at two a line give commands
			// of 2, 2 and 1. An empty table gives none.
			for (size_t i = 0; i < s.size(t); i += per_line) {
				set_command c = members(verb::add, s.id, t);
				const size_t n = std::min(per_line, s.size(t) - i);
				if (t == table::macs)
					c.macs.assign(s.macs.begin() + i, s.macs.begin() + i + n);
				else
					c.ids.assign(s.ids(t).begin() + i, s.ids(t).begin() + i + n);
				out.push_back(std::move(c));
			}
		}
	}
	return out;
}

std::string policy_header(size_t sets, size_t commands)
{
	return "# tarv policy: " + std::to_string(sets) + (sets == 1 ? " set, " : " sets, ") +
	       std::to_string(commands) + (commands == 1 ? " command" : " commands");
}

std::string format_policy_file(const policy &p)
{
	const std::vector<set_command> cmds = commands_for(p);
	// The header's counts and the end line are what check_policy_text compares when the file is
	// read back, so they must come from the very commands written below.
	std::string out = policy_header(p.size(), cmds.size()) + "\n";
	for (const set_command &c : cmds) {
		if (c.what == verb::create)
			out += '\n';
		out += format_command(c);
		out += '\n';
	}
	return out + "\n" + std::string(policy_end_line) + "\n";
}

std::optional<std::string> apply(policy &p, const set_command &c)
{
	policy_set *s = find_set(p, c.set_id);
	if (c.what == verb::create) {
		if (s) {
			// Creating an id that exists replaces its mode and keeps its members. plan_sync relies
			// on this to express a mode change as a create.
			s->mode = c.mode;
		} else {
			policy_set n;
			n.id = c.set_id;
			n.mode = c.mode;
			p.push_back(std::move(n));
		}
		return std::nullopt;
	}
	if (!s)
		return "no set with id " + std::to_string(c.set_id);
	switch (c.what) {
	case verb::create:
		break;
	case verb::mode:
		if (c.kind_given)
			s->mode.deny = c.mode.deny;
		if (c.state_given)
			s->mode.inactive = c.mode.inactive;
		break;
	case verb::destroy:
		// erase needs an iterator, so the pointer is turned into an index first. s must not be
		// used after this.
		p.erase(p.begin() + (s - p.data()));
		break;
	case verb::add:
		// Values are appended without looking for equal ones, so duplicates add up, as
		// diff_multiset expects.
		if (c.tbl == table::macs)
			s->macs.insert(s->macs.end(), c.macs.begin(), c.macs.end());
		else
			s->ids(c.tbl).insert(s->ids(c.tbl).end(), c.ids.begin(), c.ids.end());
		break;
	case verb::del:
		if (c.tbl == table::macs) {
			// Removes every copy of each named value and keeps the order of the rest. Values that
			// are not in the table are ignored.
			std::unordered_set<uint64_t> gone;
			for (const mac_address &m : c.macs)
				gone.insert(mac_key(m));
			auto &v = s->macs;
			v.erase(std::remove_if(v.begin(), v.end(),
					       [&](const mac_address &m) { return gone.count(mac_key(m)) > 0; }),
				v.end());
		} else {
			std::unordered_set<uint32_t> gone(c.ids.begin(), c.ids.end());
			auto &v = s->ids(c.tbl);
			v.erase(std::remove_if(v.begin(), v.end(), [&](uint32_t x) { return gone.count(x) > 0; }),
				v.end());
		}
		break;
	}
	return std::nullopt;
}

// --- Sync --------------------------------------------------------------------

std::vector<set_command> plan_sync(const policy &running, const policy &wanted)
{
	// Joined at the end in this order. A set going from value 1 to value 2 thus gets 2 before it
	// loses 1, and sets that are no longer wanted go last.
	std::vector<set_command> adds, modes, removes, deletes;
	std::unordered_map<uint32_t, const policy_set *> by_id;
	std::unordered_set<uint32_t> wanted_ids;

	// The map points into running, which stays unchanged throughout. Should an id occur twice,
	// emplace keeps the first.
	for (const policy_set &r : running)
		by_id.emplace(r.id, &r);
	for (const policy_set &w : wanted) {
		auto it = by_id.find(w.id);
		const policy_set *r = it == by_id.end() ? nullptr : it->second;
		wanted_ids.insert(w.id);
		if (!r) {
			// Created with its final mode: it applies to no device until its
			// first interface or MAC, which come after its applications and
			// groups, so no flow meets it half filled.
			adds.push_back(whole_set(verb::create, w.id, w.mode));
			fill_new(w, adds);
			continue;
		}
		diff_tables(*r, w, adds, removes);
		// Sent as a create with the full mode, which apply treats as a mode change when the set
		// exists.
		if (w.mode != r->mode)
			modes.push_back(whole_set(verb::create, w.id, w.mode));
	}
	for (const policy_set &r : running) {
		if (!wanted_ids.count(r.id))
			deletes.push_back(whole_set(verb::destroy, r.id));
	}

	std::vector<set_command> plan = std::move(adds);
	for (auto *part : {&modes, &removes, &deletes})
		plan.insert(plan.end(), std::make_move_iterator(part->begin()),
			    std::make_move_iterator(part->end()));
	return plan;
}

} // namespace tarv
