// SPDX-License-Identifier: GPL-2.0
// tarvctl's command line, apart from the process around it so that tests can
// run it against the simulated platform.
#ifndef TARVCTL_CLI_HPP
#define TARVCTL_CLI_HPP

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "libtarv/client.hpp"

namespace tarvctl {

enum exit_code { ok = 0, refused = 1, usage = 2 };

// The lock that serialises tarvctl runs that change state.
constexpr const char *default_lock = "/run/tarvctl.lock";

// What the system says of the module: loaded or not, and its MODULE_VERSION
// (empty when it carries none).
struct module_info {
	bool loaded = false;
	std::string version;
};

struct environment {
	std::ostream &out;
	std::ostream &err;
	// Opens the control device; warning tells why the node is unsafe.
	std::function<std::unique_ptr<tarv::transport>(const std::string &device, const std::string &listing,
						       std::string &warning, std::error_code &ec)>
		open_device;
	// Reads the listing only, for verbs that change nothing.
	std::function<std::unique_ptr<tarv::transport>(const std::string &listing)> open_listing;
	// /sys/module/tarv, for errors that name the module's state and for --version.
	std::function<module_info()> module;
	std::string lock_path = default_lock;
};

// The real device node, /proc listing and /sys/module/tarv; the lock at
// $TARV_LOCK or default_lock.
environment system_environment(std::ostream &out, std::ostream &err);

// Runs one command line (args without the program name); returns the exit code.
int run(const std::vector<std::string> &args, environment &env);

} // namespace tarvctl

#endif
