// SPDX-License-Identifier: GPL-2.0
// The shape of a command line, checked before CLI11 parses it, so that an
// unknown verb or option is named with the closest valid one and a wrong
// number of words is told in the user's terms.
#ifndef TARVCTL_WORDS_HPP
#define TARVCTL_WORDS_HPP

#include <string>
#include <string_view>
#include <vector>

namespace tarvctl {

// What a verb accepts.  Lists are space-separated words.
struct word_shape {
	const char *flags = "";		// options without a value
	const char *valued = "";	// options that take the next word (or =VALUE)
	int min_words = -1, max_words = -1;	// positional words; -1: not checked here
	const char *needs = nullptr;	// "a set id, a table and a value"
	const char *usage = nullptr;	// "test ID apps|groups|ifaces|macs VALUE"
	const char *first_words = "";	// the first positional must be one of these (set's commands)
};

struct word_verb {
	std::string_view name;	// "flow app"
	word_shape shape;
	bool runnable;		// false: a group ("flow") whose verbs follow
};

struct word_check {
	std::string verb;	// the verb read, for the message's prefix
	std::string error;	// empty: the words have the right shape
	bool version = false;	// --version before any verb
};

word_check check_words(const std::vector<std::string> &args, const word_shape &global,
		       const std::vector<word_verb> &verbs);

// The candidate closest to word, when it is close enough to be a slip
// (a letter wrong, missing, extra or two swapped); else empty.
std::string closest(std::string_view word, const std::vector<std::string> &candidates);

// `unknown WHAT "word"; did you mean "x"?`, or the list of the valid ones.
std::string unknown(std::string_view what, std::string_view word, const std::vector<std::string> &candidates,
		    std::string_view list_name);

} // namespace tarvctl

#endif
