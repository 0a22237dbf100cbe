// SPDX-License-Identifier: MIT
// libtarv: a policy file read and checked whole, before anything is sent.
#ifndef LIBTARV_POLICY_FILE_HPP
#define LIBTARV_POLICY_FILE_HPP

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "libtarv/policy.hpp"

namespace tarv {

// What an operation of the library came to: on a refusal its code and a
// message that says what is wrong and how to fix it, the words tarvctl
// prints after its "tarvctl VERB: ".  True on success.
struct outcome {
	std::error_code error;
	std::string message;

	outcome() = default;
	outcome(std::error_code ec, std::string msg) : error(ec), message(std::move(msg)) {}
	explicit operator bool() const { return !error; }
};

// What a policy file is read for.
enum class file_use {
	// The whole policy (sync, check, explain): it makes every set it names.
	whole_policy,
	// Commands to run on top of the running sets (restore): a file may add
	// to a set it does not create, as a `sync --dry-run` file does.
	commands,
};

// A policy file, checked: its commands with their line numbers and, read as
// a whole policy, the sets running it on a module without sets leaves.
struct policy_file {
	std::string name;	// as messages name it: the path, or "-"
	std::vector<numbered_command> commands;
	policy sets;
};

// Checks the text of a policy file completely: every line parses and, for a
// whole policy, every command is valid where it stands (the file adds only to
// the sets it has created).  A refusal is errc::bad_policy_file, its message
// "NAME:LINE: what is wrong".  Nothing is sent anywhere.
outcome check_policy_text(std::string_view text, const std::string &name, policy_file &out,
			  file_use use = file_use::whole_policy);

// Reads the file at path ("-": standard input) and checks it as
// check_policy_text.  A file that cannot be read is its errno, the message
// naming the path and the fix.
outcome read_policy_file(const std::string &path, policy_file &out, file_use use = file_use::whole_policy);

// A whole policy that names no set deletes every running set when synced,
// and an empty or cut file (what a failed `tarvctl save > FILE` leaves) most
// often means that by mistake.  Refused as errc::empty_policy unless
// allow_empty says it is meant: sync asks it when sets run (running: how
// many), check always (running: running_unknown).
inline constexpr size_t running_unknown = static_cast<size_t>(-1);
outcome refuse_empty_policy(const policy_file &f, size_t running, bool allow_empty);

} // namespace tarv

#endif
