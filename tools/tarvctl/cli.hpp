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

struct environment {
	std::ostream &out;
	std::ostream &err;
	// Opens the control device; warning tells why the node is unsafe.
	std::function<std::unique_ptr<tarv::transport>(const std::string &device, const std::string &listing,
						       std::string &warning, std::error_code &ec)>
		open_device;
	// Reads the listing only, for verbs that change nothing.
	std::function<std::unique_ptr<tarv::transport>(const std::string &listing)> open_listing;
};

// The real device node and /proc listing.
environment system_environment(std::ostream &out, std::ostream &err);

// Runs one command line (args without the program name); returns the exit code.
int run(const std::vector<std::string> &args, environment &env);

} // namespace tarvctl

#endif
