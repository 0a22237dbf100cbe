// SPDX-License-Identifier: GPL-3.0-or-later
#include "options.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

namespace classify {

namespace {

// Parses the whole of s as an unsigned number no greater than max. out is written on success
// alone, so a caller's value survives a refusal. Base 0 lets strtoull choose the base from the
// prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
bool number(const std::string &s, uint64_t max, uint64_t &out)
{
	// strtoull takes a sign and wraps a negative number into a huge unsigned one, and it reads an
	// empty string as 0 without an error, so both are refused before the call.
	if (s.empty() || s[0] == '-' || s[0] == '+')
		return false;
	errno = 0;
	char *end = nullptr;
	const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
	// errno reports a number beyond 64 bits; it is cleared above because strtoull does not reset
	// it on success. A nonzero *end is a trailing character, as in "12k".
	if (errno || *end || v > max)
		return false;
	out = v;
	return true;
}

std::string trim(const std::string &s)
{
	size_t a = 0, b = s.size();
	while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
		a++;
	while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
		b--;
	return s.substr(a, b - a);
}

// Checks one value and stores it in o; on a refusal o keeps what it had. The error returns use the
// comma operator: why is assigned first, and the false after it is what the function returns.
bool set_one(const std::string &key, const std::string &value, options &o, std::string &why)
{
	uint64_t v = 0;
	if (key == "queue") {
		if (!number(value, 65535, v))
			return why = "queue wants a queue number 0 to 65535, not '" + value + "'", false;
		o.queue = static_cast<unsigned>(v);
	} else if (key == "bypass-mark") {
		// v & (v - 1) clears the lowest set bit, so anything left means more than one bit.
		// 0x00800000 & 0x007fffff is 0 and passes; 0x00c00000 & 0x00bfffff is 0x00800000 and is
		// refused.
		if (!number(value, 0xffffffffu, v) || v == 0 || (v & (v - 1)))
			return why = "bypass-mark wants one bit, e.g. 0x00800000, not '" + value + "'", false;
		o.bypass_mark = static_cast<uint32_t>(v);
	} else if (key == "fail-closed") {
		if (value == "yes" || value == "1")
			o.fail_closed = true;
		else if (value == "no" || value == "0")
			o.fail_closed = false;
		else
			return why = "fail-closed wants yes or no, not '" + value + "'", false;
	} else if (key == "device") {
		if (value.empty())
			return why = "device wants the path of the tarv device node", false;
		o.device = value;
	} else if (key == "stats") {
		if (value.empty())
			return why = "stats wants a file to write the counters to", false;
		o.stats_file = value;
	} else if (key == "events-buffer") {
		if (!number(value, 64u << 20, v) || v < 4096)
			return why = "events-buffer wants 4096 to 67108864 bytes, not '" + value + "'", false;
		o.events_buffer = v;
	} else if (key == "max-flows") {
		if (!number(value, 1u << 24, v) || v == 0)
			return why = "max-flows wants 1 to 16777216 flows, not '" + value + "'", false;
		o.limits.max_flows = v;
	} else if (key == "giveup-packets") {
		if (!number(value, 1000, v) || v == 0)
			return why = "giveup-packets wants 1 to 1000 packets, not '" + value + "'", false;
		o.limits.giveup_packets = static_cast<unsigned>(v);
	} else {
		return why = "unknown setting '" + key +
			     "' (queue, bypass-mark, fail-closed, device, stats, events-buffer, max-flows, giveup-packets)",
		       false;
	}
	return true;
}

} // namespace

bool apply_config(const std::string &text, options &o, std::string &why)
{
	options next = o;
	std::istringstream in(text);
	std::string line;
	for (unsigned n = 1; std::getline(in, line); n++) {
		const size_t hash = line.find('#');
		if (hash != std::string::npos)
			line.erase(hash);
		line = trim(line);
		if (line.empty())
			continue;
		// Handles both spellings. "queue = 5" splits at the first blank, leaving "= 5", from which
		// one '=' is dropped and the rest trimmed to "5"; "queue=5" splits at the '=' itself.
		// Without a separator the value is empty, which set_one refuses for each setting.
		size_t sep = line.find_first_of(" \t=");
		std::string key = trim(line.substr(0, sep));
		std::string value = sep == std::string::npos ? "" : trim(line.substr(sep));
		if (!value.empty() && value[0] == '=')
			value = trim(value.substr(1));
		std::string what;
		if (!set_one(key, value, next, what)) {
			why = "line " + std::to_string(n) + ": " + what;
			return false;
		}
	}
	o = next;
	return true;
}

// stats, max-flows and giveup-packets are not compared, so a change in one of them gives no note.
std::vector<std::string> restart_needed(const options &running, const options &wanted)
{
	std::vector<std::string> out;
	if (running.queue != wanted.queue)
		out.push_back("queue");
	if (running.bypass_mark != wanted.bypass_mark)
		out.push_back("bypass-mark");
	if (running.fail_closed != wanted.fail_closed)
		out.push_back("fail-closed");
	if (running.device != wanted.device)
		out.push_back("device");
	if (running.events_buffer != wanted.events_buffer)
		out.push_back("events-buffer");
	return out;
}

std::string nft_rules(const options &o)
{
	char mark[16];
	std::snprintf(mark, sizeof(mark), "0x%08x", o.bypass_mark);
	std::string m(mark);
	std::string r;
	r += "# tarv-classify: undecided flows through NFQUEUE " + std::to_string(o.queue) + "\n";
	r += "table inet tarv_classify {\n";
	r += "\tchain undecided {\n";
	r += "\t\ttype filter hook forward priority 0; policy accept;\n";
	r += "\t\t# A decided flow carries the bypass bit in its connmark and is never queued again.\n";
	// With "bypass" nftables lets packets through while no program listens on the queue; without
	// it they are dropped, which is how fail_closed takes effect.
	r += "\t\tct mark & " + m + " == 0 queue num " + std::to_string(o.queue) +
	     (o.fail_closed ? "" : " bypass") + "\n";
	r += "\t}\n";
	r += "\tchain decided {\n";
	r += "\t\ttype filter hook forward priority 10; policy accept;\n";
	r += "\t\t# The verdict of a flow's deciding packet sets the bit in the packet's mark.\n";
	r += "\t\tmeta mark & " + m + " == " + m + " ct mark set ct mark | " + m + "\n";
	r += "\t}\n";
	r += "}\n";
	return r;
}

// Each run of other characters becomes one underscore, and only between kept characters: "
// Foo--Bar!" gives "foo_bar". Text without a letter or digit gives an empty string, which
// catalog_text replaces.
std::string word_name(const std::string &text)
{
	std::string out;
	bool gap = false;
	for (unsigned char ch : text) {
		if (std::isalnum(ch)) {
			if (gap && !out.empty())
				out += '_';
			gap = false;
			out += static_cast<char>(std::tolower(ch));
		} else {
			gap = true;
		}
	}
	return out;
}

std::string catalog_text(const std::vector<engine::name> &apps, const std::vector<engine::name> &groups,
			 const std::string &origin)
{
	std::string out = "# Applications and groups of " + origin + ", from tarv-classify --catalog\n";
	auto kind = [&out](const char *what, const std::vector<engine::name> &names) {
		std::set<std::string> used;
		for (const engine::name &n : names) {
			std::string w = word_name(n.text);
			// A name of digits only would read as an id.
			if (w.empty() || w.find_first_not_of("0123456789_") == std::string::npos)
				w = std::string(what) + "_" + std::to_string(n.id);
			// A second "web" with id 7 becomes "web_7"; the id is appended again while the result
			// is also taken.
			while (used.count(w))
				w += "_" + std::to_string(n.id);
			used.insert(w);
			out += std::string(what) + " " + std::to_string(n.id) + " " + w + "\n";
		}
	};
	kind("app", apps);
	kind("group", groups);
	return out;
}

} // namespace classify
