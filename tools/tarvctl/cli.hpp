// SPDX-License-Identifier: GPL-2.0
// tarvctl's command line, apart from the process around it so that tests can
// run it against the simulated platform.
#ifndef TARVCTL_CLI_HPP
#define TARVCTL_CLI_HPP

#include <iosfwd>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "libtarv/names.hpp"
#include "libtarv/session.hpp"

namespace tarvctl {

enum exit_code { ok = 0, refused = 1, usage = 2 };

struct environment {
	std::ostream &out;
	std::ostream &err;
	// The device, the listing and /sys/module/tarv (for errors that name the
	// module's state and for --version).
	tarv::system_access system;
	std::string lock_path = tarv::default_lock;
	// The names catalog and the ethers file, unless --names and --ethers say.
	tarv::names_files names = tarv::names_files_from_env();
};

// The real device node, /proc listing and /sys/module/tarv; the lock at
// $TARV_LOCK or default_lock.
environment system_environment(std::ostream &out, std::ostream &err);

// Runs one command line (args without the program name); returns the exit code.
int run(const std::vector<std::string> &args, environment &env);

} // namespace tarvctl

#endif
