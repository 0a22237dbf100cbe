// SPDX-License-Identifier: MIT
// Policy files read and checked whole.
#include "libtarv/policy_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libtarv/error.hpp"

namespace tarv {
namespace {

outcome bad_file(const std::string &name, size_t line, const std::string &msg)
{
	return {errc::bad_policy_file, name + ":" + std::to_string(line) + ": " + msg};
}

} // namespace

outcome check_policy_text(std::string_view text, const std::string &name, policy_file &out, file_use use)
{
	policy_file f;
	f.name = name;
	if (auto e = parse_policy_file(text, f.commands))
		return bad_file(name, e->line, e->message);
	for (const numbered_command &nc : f.commands) {
		if (use != file_use::whole_policy)
			break;
		if (auto e = apply(f.sets, nc.cmd))
			return bad_file(name, nc.line,
					*e + "; a file adds only to sets it creates: put `set create " +
						std::to_string(nc.cmd.set_id) + "` before this line");
	}
	out = std::move(f);
	return {};
}

outcome read_policy_file(const std::string &path, policy_file &out, file_use use)
{
	std::string text;
	const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	int e = fd < 0 ? errno : 0;
	for (char buf[8192]; fd >= 0;) {
		const ssize_t n = ::read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			e = errno;
		if (n <= 0)
			break;
		text.append(buf, static_cast<size_t>(n));
	}
	if (fd > STDIN_FILENO)
		::close(fd);
	if (e)
		return {{e, std::system_category()},
			"cannot read " + (path == "-" ? std::string("standard input") : path) + ": " + std::strerror(e) +
				"; give the path of a policy file (as `tarvctl save` writes it), or - for standard input"};
	return check_policy_text(text, path, out, use);
}

} // namespace tarv
