// SPDX-License-Identifier: GPL-2.0
#include "run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tarvctl {
namespace {

// The pid the holder wrote, or empty.
std::string holder(int fd)
{
	char buf[24] = {};
	const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
	std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	// Anything but digits yields an empty string, so stray text in the file is not reported as a
	// pid.
	return s.find_first_not_of("0123456789") == std::string::npos ? s : std::string();
}

} // namespace

std::unique_ptr<run_lock> run_lock::take(const std::string &path, double wait_seconds, std::string &why)
{
	// Opened without O_TRUNC, because a waiter opens the file too and would wipe the holder's pid.
	const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0) {
		why = "cannot open the lock file " + path + ": " + std::strerror(errno) +
		      " (run tarvctl as root, or name another lock with $TARV_LOCK)";
		return nullptr;
	}
	using clock = std::chrono::steady_clock;
	const auto deadline = clock::now() + std::chrono::duration<double>(wait_seconds);
	for (;;) {
		// Tried before the deadline is looked at, so a wait of 0 still makes one attempt. A busy
		// or interrupted call is retried every 20 ms, as a blocking flock would have no time
		// limit.
		if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
			break;
		if (errno != EWOULDBLOCK && errno != EINTR) {
			why = "cannot lock " + path + ": " + std::strerror(errno);
			::close(fd);
			return nullptr;
		}
		if (clock::now() >= deadline) {
			const std::string pid = holder(fd);
			char waited[32];
			std::snprintf(waited, sizeof(waited), "%g", wait_seconds);
			why = "another tarvctl " + (pid.empty() ? std::string() : "(pid " + pid + ") ") + "holds " +
			      path + "; waited " + waited + " s for it: try again, or give --wait SECONDS";
			::close(fd);
			return nullptr;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	// Written only once the lock is held. The file outlives the lock, so the old pid is cut off
	// first: "77" written over "12345" would otherwise leave digits behind.
	const std::string pid = std::to_string(::getpid()) + "\n";
	if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
		// The lock holds without the pid; a waiter then names no pid.
	}
	return std::unique_ptr<run_lock>(new run_lock(fd));
}

run_lock::~run_lock()
{
	::close(fd_);	// releases the lock
}

} // namespace tarvctl
