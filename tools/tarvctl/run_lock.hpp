// SPDX-License-Identifier: GPL-2.0
// One tarvctl that changes state at a time: an advisory lock (flock) on a
// file that holds the pid of its holder.
#ifndef TARVCTL_RUN_LOCK_HPP
#define TARVCTL_RUN_LOCK_HPP

#include <memory>
#include <string>

namespace tarvctl {

class run_lock {
public:
	// Takes the lock at path, waiting up to wait_seconds for a holder to let
	// go; null with why set when it cannot.
	static std::unique_ptr<run_lock> take(const std::string &path, double wait_seconds, std::string &why);
	~run_lock();
	run_lock(const run_lock &) = delete;
	run_lock &operator=(const run_lock &) = delete;

private:
	explicit run_lock(int fd) : fd_(fd) {}
	int fd_;
};

} // namespace tarvctl

#endif
