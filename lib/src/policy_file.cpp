// SPDX-License-Identifier: MIT
// Policy files read and checked whole.
#include "libtarv/policy_file.hpp"
#include "policy_file_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <optional>

#include "libtarv/error.hpp"

namespace tarv {
namespace {

// Reads a policy file, checks it as a whole and returns its commands, with the sets they build if
// asked. read_policy_file gets the text from detail::read_policy_text and hands it to
// check_policy_text, which looks at the header, the end line, the commands, the counts and the
// resulting sets, in that order. The header decides how strict this is: one with counts obliges
// the file to match them and to close with the end line. A failed check names the file and line,
// and the caller's policy_file is replaced only when all checks pass.
outcome bad_file(const std::string &name, size_t line, const std::string &msg)
{
	return {errc::bad_policy_file, name + ":" + std::to_string(line) + ": " + msg};
}

constexpr std::string_view header_start = "# tarv policy:";

// "N set" or "N sets", as the header writes a count; the count, or nothing.
std::optional<size_t> count_of(std::string_view text, std::string_view noun)
{
	const size_t space = text.find(' ');
	if (space == std::string_view::npos)
		return std::nullopt;
	auto n = parse_id(text.substr(0, space));
	if (!n)
		return std::nullopt;
	// The noun must agree with the number: "1 set" and "0 sets" pass, "1 sets" does not.
	const std::string word = std::string(noun) + (*n == 1 ? "" : "s");
	if (text.substr(space + 1) != word)
		return std::nullopt;
	return *n;
}

// What a file's first line claims.
struct header {
	// Only counted makes check_policy_text demand the end line and compare the two counts; the
	// other forms leave them at 0.
	enum { none, old_form, counted } form = none;
	size_t sets = 0, commands = 0;
};

// Reads the first line: no header, the one save wrote before it counted
// commands (checked as written by hand), or the self-checking one.
std::optional<outcome> read_header(std::string_view text, const std::string &name, header &h)
{
	const size_t nl = text.find('\n');
	const std::string_view first = text.substr(0, nl);
	if (first.substr(0, header_start.size()) != header_start) {
		// A copy cut inside the header's first words.
		if (nl == std::string_view::npos && !first.empty() && header_start.substr(0, first.size()) == first)
			return bad_file(name, 1, "the file is cut off inside its first line (\"" + std::string(first) +
							 "\"); use the whole file");
		return std::nullopt;
	}
	const std::string_view rest = first.substr(header_start.size());
	// Without a space after the colon claims stays empty, so count_of finds nothing and the header
	// is refused.
	const std::string_view claims = rest.substr(0, 1) == " " ? rest.substr(1) : std::string_view();
	// For "# tarv policy: 2 sets, 7 commands" claims is "2 sets, 7 commands" and comma is 6, which
	// gives 2 sets and 7 commands. Without a comma the substr below takes all of claims.
	const size_t comma = claims.find(", ");
	auto sets = count_of(claims.substr(0, comma), "set");
	// The newline is required because a counted header cut after "2 sets" would otherwise pass for
	// the old form and escape the checks.
	if (nl != std::string_view::npos && comma == std::string_view::npos && sets) {
		h.form = header::old_form;
		return std::nullopt;
	}
	auto commands = comma == std::string_view::npos ? std::nullopt : count_of(claims.substr(comma + 2), "command");
	if (nl == std::string_view::npos || !sets || !commands)
		return bad_file(name, 1,
				nl == std::string_view::npos
					? "the file is cut off inside its first line; use the whole file"
					: "a header that does not read \"" + policy_header(2, 7) +
						  "\": write it as save does, or begin the file with another comment");
	h.form = header::counted;
	h.sets = *sets;
	h.commands = *commands;
	return std::nullopt;
}

// A file with save's header ends with its end line, whole, and nothing after it.
std::optional<outcome> check_end(std::string_view text, const std::string &name)
{
	const std::string end = std::string(policy_end_line) + "\n";
	size_t lines = 0;
	for (char c : text)
		lines += c == '\n';
	// The end line must fill a line of its own, so it has to be the entire text or follow a
	// newline; the tail of a longer line does not count.
	const bool ends = text.size() >= end.size() && text.substr(text.size() - end.size()) == end &&
			  (text.size() == end.size() || text[text.size() - end.size() - 1] == '\n');
	if (ends)
		return std::nullopt;
	// The end line with more after it: an edit appended to a saved file.
	size_t at = text.find("\n" + end);
	if (at != std::string_view::npos) {
		// The newline found at `at` closes the line before the end line, so 2 plus the newlines
		// before it is the end line's number. The error names the line after that.
		size_t line = 2;
		for (size_t i = 0; i < at; i++)
			line += text[i] == '\n';
		return bad_file(name, line + 1,
				"lines after the end line \"" + std::string(policy_end_line) +
					"\" of a saved file; put new commands before it and count them in the header, or "
					"delete the header and end lines to take the file as written by hand");
	}
	// An unfinished last line has no newline to be counted by, so it adds one.
	return bad_file(name, lines + (text.empty() || text.back() == '\n' ? 0 : 1),
			"the file is cut off: it begins with save's header but does not end with its end line \"" +
				std::string(policy_end_line) + "\"; use the whole file (save it again)");
}

} // namespace

outcome check_policy_text(std::string_view text, const std::string &name, policy_file &out, file_use use)
{
	policy_file f;
	f.name = name;
	header h;
	if (auto e = read_header(text, name, h))
		return *e;
	// Runs before the parser so that a cut file is reported as cut, not as a bad command on its
	// last line.
	if (h.form == header::counted)
		if (auto e = check_end(text, name))
			return *e;
	if (auto e = parse_policy_file(text, f.commands))
		return bad_file(name, e->line, e->message);
	if (h.form == header::counted) {
		// Counts create commands, not the sets left at the end, so a set that is deleted later in
		// the file still counts.
		size_t creates = 0;
		for (const numbered_command &nc : f.commands)
			creates += nc.cmd.what == verb::create;
		if (creates != h.sets || f.commands.size() != h.commands)
			return bad_file(name, 1,
					"the header says " + policy_header(h.sets, h.commands).substr(header_start.size() + 1) +
						", the file has " +
						policy_header(creates, f.commands.size()).substr(header_start.size() + 1) +
						": it was cut or edited; after an edit, correct the header's counts, or "
						"delete the header and end lines to take the file as written by hand");
	}
	for (const numbered_command &nc : f.commands) {
		// Otherwise f.sets stays empty and the commands are not tried against any set.
		if (use != file_use::whole_policy)
			break;
		// The replay starts from no sets at all, so an add, del or delete fails unless an earlier
		// line created its set.
		if (auto e = apply(f.sets, nc.cmd))
			return bad_file(name, nc.line,
					*e + "; a file adds only to sets it creates: put `set create " +
						std::to_string(nc.cmd.set_id) + "` before this line");
	}
	out = std::move(f);
	return {};
}

outcome detail::read_policy_text(const std::string &path, std::string &text)
{
	text.clear();
	const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	// errno is saved at once, before a later call can change it.
	int e = fd < 0 ? errno : 0;
	for (char buf[8192]; fd >= 0;) {
		const ssize_t n = ::read(fd, buf, sizeof(buf));
		// A read interrupted by a signal is repeated; it is neither an error nor the end of the
		// file.
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			e = errno;
		if (n <= 0)
			break;
		text.append(buf, static_cast<size_t>(n));
	}
	// Standard input was not opened here, so it is left open.
	if (fd > STDIN_FILENO)
		::close(fd);
	if (e)
		return {{e, std::system_category()},
			"cannot read " + (path == "-" ? std::string("standard input") : path) + ": " + std::strerror(e) +
				"; give the path of a policy file (as `tarvctl save` writes it), or - for standard input"};
	return {};
}

outcome read_policy_file(const std::string &path, policy_file &out, file_use use)
{
	std::string text;
	if (outcome o = detail::read_policy_text(path, text); !o)
		return o;
	return check_policy_text(text, path, out, use);
}

outcome refuse_empty_policy(const policy_file &f, size_t running, bool allow_empty)
{
	// Relies on f.sets, which check_policy_text fills only for file_use::whole_policy. With no
	// running set there is nothing to delete, so an empty file passes.
	if (!f.sets.empty() || allow_empty || running == 0)
		return {};
	// running_unknown is a marker and not a count, so it must not be printed as a number.
	const std::string what = running == running_unknown ? std::string("every running set")
				 : "all " + std::to_string(running) + (running == 1 ? " set" : " sets");
	return {make_error_code(errc::empty_policy),
		(running == running_unknown ? f.name + ": " : std::string()) +
			"the file names no set: it would delete " + what + "; use --allow-empty to mean that"};
}

} // namespace tarv
