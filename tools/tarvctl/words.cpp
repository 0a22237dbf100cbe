// SPDX-License-Identifier: GPL-2.0
#include "words.hpp"

#include "libtarv/policy.hpp"

#include <algorithm>
#include <sstream>

namespace tarvctl {
namespace {

// Checks a command line in one pass from left to right: global options, the verb, a group's second
// word, then the verb's own options and positional words. The position i is shared with the option
// lambda, which moves it past whatever it accepts. The first mistake fills r.error and ends the
// pass, while a request for help ends it with no error. The small helpers above the check split
// the space-separated lists and word the messages.
std::vector<std::string> split(std::string_view list)
{
	std::vector<std::string> out;
	std::istringstream in{std::string(list)};
	for (std::string w; in >> w;)
		out.push_back(w);
	return out;
}

bool listed(std::string_view list, std::string_view word)
{
	const std::vector<std::string> words = split(list);
	return std::find(words.begin(), words.end(), word) != words.end();
}

// One word stands alone; three come out as "a, b and c".
std::string joined(const std::vector<std::string> &words)
{
	std::string out;
	for (size_t i = 0; i < words.size(); i++)
		out += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
	return out;
}

// A lone "-" and negative numbers such as "-1" count as positional words, not options.
bool is_option(const std::string &w)
{
	return w.size() > 1 && w[0] == '-' && !(w[1] >= '0' && w[1] <= '9');
}

std::string option_name(const std::string &w)
{
	return w.substr(0, w.find('='));
}

} // namespace

std::string closest(std::string_view word, const std::vector<std::string> &candidates)
{
	return tarv::closest_word(word, candidates);
}

std::string unknown(std::string_view what, std::string_view word, const std::vector<std::string> &candidates,
		    std::string_view list_name)
{
	std::string msg = "unknown " + std::string(what) + " \"" + std::string(word) + "\"";
	const std::string near = closest(word, candidates);
	if (!near.empty())
		return msg + "; did you mean \"" + near + "\"?";
	return msg + "; the " + std::string(list_name) + " are " + joined(candidates);
}

word_check check_words(const std::vector<std::string> &args, const word_shape &global,
		       const std::vector<word_verb> &verbs)
{
	word_check r;
	std::vector<std::string> top;
	// Names with a space, such as "flow app", belong to a group and are left out of the top-level
	// suggestions.
	for (const word_verb &v : verbs)
		if (v.name.find(' ') == std::string_view::npos)
			top.emplace_back(v.name);

	// Options that take a value, and where the option words end.
	auto options_of = [&](const word_shape &s) {
		std::vector<std::string> all = split(s.flags), more = split(s.valued), g = split(global.flags),
					 gv = split(global.valued);
		for (auto *extra : {&more, &g, &gv})
			all.insert(all.end(), extra->begin(), extra->end());
		return all;
	};
	size_t i = 0;
	// An option word; false when it is unknown or lacks its value (r.error set).
	auto option = [&](const word_shape &s, bool &help) {
		const std::string name = option_name(args[i]);
		if (name == "-h" || name == "--help") {
			help = true;
			i++;
			return true;
		}
		if (listed(s.flags, name) || listed(global.flags, name)) {
			if (name == "--version")
				r.version = true;
			i++;
			return true;
		}
		// Short options run together: a value after a short option (-ojson),
		// or several short flags (-nq).
		if (name.size() > 2 && name[0] == '-' && name[1] != '-') {
			// With "-o" in a valued list, "-ojson" carries its own value, so only one word is
			// consumed. Otherwise "-nq" passes only if both "-n" and "-q" are flags of s.
			const std::string first = name.substr(0, 2);
			if (listed(s.valued, first) || listed(global.valued, first)) {
				i++;
				return true;
			}
			bool all_flags = true;
			for (size_t k = 1; k < name.size(); k++)
				all_flags = all_flags && listed(s.flags, std::string("-") + name[k]);
			if (all_flags) {
				i++;
				return true;
			}
		}
		if (listed(s.valued, name) || listed(global.valued, name)) {
			if (args[i].find('=') == std::string::npos && i + 1 >= args.size()) {
				r.error = name + " needs a value";
				return false;
			}
			// "--opt=5" is one word and "--opt 5" is two; the check above ensures that the second
			// exists. The value itself is not examined, so it may start with a dash.
			i += args[i].find('=') == std::string::npos ? 2 : 1;
			return true;
		}
		const std::vector<std::string> options = options_of(s);
		// Other tools' ways of asking for the version.
		const bool version_spelling = name == "-V" || name == "-v" || name == "-version";
		if (version_spelling && std::find(options.begin(), options.end(), "--version") != options.end())
			r.error = "unknown option \"" + name + "\"; did you mean \"--version\"?";
		else
			r.error = unknown("option", name, options, "options");
		// Until a verb has been read, the message points to the general help.
		if (r.verb.empty() && !r.error.empty())
			r.error += " (tarvctl --help)";
		return false;
	};

	bool help = false;
	while (i < args.size() && is_option(args[i]) && args[i] != "--")
		if (!option(global, help))
			return r;
	// Must come before the missing-command test, as help and version need no verb.
	if (help || r.version)
		return r;
	if (i >= args.size()) {
		r.error = "no command given; the commands are " + joined(top) + " (tarvctl --help)";
		return r;
	}
	const word_verb *verb = nullptr;
	for (const word_verb &v : verbs)
		if (v.name == args[i])
			verb = &v;
	if (!verb) {
		r.error = unknown("command", args[i], top, "commands");
		return r;
	}
	r.verb = std::string(verb->name);
	i++;

	if (!verb->runnable) {
		std::vector<std::string> subs;
		// The trailing space keeps the match to whole words: for "flow", the prefix "flow "
		// selects "flow app" and leaves "app" as the subcommand.
		const std::string prefix = r.verb + " ";
		for (const word_verb &v : verbs)
			if (v.name.substr(0, prefix.size()) == prefix)
				subs.emplace_back(v.name.substr(prefix.size()));
		while (i < args.size() && is_option(args[i]))
			if (!option(global, help))
				return r;
		if (help)
			return r;
		if (i >= args.size()) {
			r.error = "which " + r.verb + " command? " + joined(subs) + " (tarvctl " + r.verb + " --help)";
			return r;
		}
		const word_verb *sub = nullptr;
		for (const word_verb &v : verbs)
			if (v.name == prefix + args[i])
				sub = &v;
		if (!sub) {
			r.error = unknown("command", args[i], subs, r.verb + " commands");
			return r;
		}
		verb = sub;
		r.verb = std::string(verb->name);
		i++;
	}

	const word_shape &s = verb->shape;
	std::vector<std::string> words;
	bool rest = false;
	while (i < args.size()) {
		// After the first "--" every word is positional, even one that starts with a dash or a
		// second "--".
		if (!rest && args[i] == "--") {
			rest = true;
			i++;
		} else if (!rest && is_option(args[i])) {
			if (!option(s, help))
				return r;
		} else {
			words.push_back(args[i++]);
		}
	}
	// Help is honoured before the words are counted, so asking for it with no arguments is not
	// reported as too few.
	if (help)
		return r;
	if (*s.first_words && !words.empty() && !listed(s.first_words, words[0])) {
		r.error = unknown("command", words[0], split(s.first_words), r.verb + " commands");
		return r;
	}
	if (*s.first_words && words.empty()) {
		r.error = "which " + r.verb + " command? " + joined(split(s.first_words)) + " (tarvctl " + r.verb +
			  " --help)";
		return r;
	}
	// A negative min_words turns off both limits, whatever max_words says.
	if (s.min_words < 0)
		return r;
	const int n = static_cast<int>(words.size());
	if (n < s.min_words) {
		// needs and usage default to null, and appending a null pointer to a string is undefined,
		// so a verb whose count can fail must set both.
		r.error = r.verb + " needs " + s.needs + " (" + s.usage + ")";
		// This message already opens with the verb, so the prefix is dropped.
		r.verb.clear();
	} else if (s.max_words >= 0 && n > s.max_words) {
		// Indexing by the limit gives the first surplus word: with max_words 2 and three words, it
		// is words[2].
		r.error = "unexpected \"" + words[s.max_words] + "\": " + r.verb + " takes " + s.needs + " (" + s.usage + ")";
	}
	return r;
}

} // namespace tarvctl
