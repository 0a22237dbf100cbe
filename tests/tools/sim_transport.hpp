// SPDX-License-Identifier: GPL-2.0
// The module's core on the simulated platform, reached the way the device
// node reaches it: each record mapped into the simulated user memory.
#ifndef TARV_TOOLS_SIM_TRANSPORT_HPP
#define TARV_TOOLS_SIM_TRANSPORT_HPP

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "libtarv/client.hpp"
#include "sim.h"

namespace simkit {

class sim_transport final : public tarv::transport {
public:
	explicit sim_transport(file *dev) : dev_(dev) {}
	int ioctl(unsigned long cmd, void *record, size_t size) override;
	std::error_code read_listing(std::string &text) override;

private:
	file *dev_;
};

// Boots the simulated kernel, loads the module and opens the device; faults
// of the simulated kernel are test failures.
class kernel {
public:
	kernel();
	~kernel();
	kernel(const kernel &) = delete;
	kernel &operator=(const kernel &) = delete;

	sim_transport &transport() { return *transport_; }
	file *device() const { return dev_; }
	std::string listing() const;

	// Runs tarvctl with its device and listing served by the simulated kernel.
	struct cli_result {
		int code;
		std::string out, err;
	};
	cli_result tarvctl(const std::vector<std::string> &args);

	// What tarvctl's environment says of the module, and its run lock.
	void module_state(bool loaded, std::string version = {})
	{
		loaded_ = loaded;
		version_ = std::move(version);
	}
	const std::string &lock_path() const { return lock_path_; }
	// Opening the device fails with this errno (0: it opens); with the
	// module unloaded the listing is gone as well.
	void open_errno(int e) { open_errno_ = e; }
	// What opening the node says of it (an unsafe mode or owner).
	void node_warning(std::string w) { warning_ = std::move(w); }

private:
	file *dev_ = nullptr;
	bool loaded_ = true;
	int open_errno_ = 0;
	std::string version_, warning_;
	std::string lock_path_;
	std::unique_ptr<sim_transport> transport_;
};

// A policy file written to a temporary path, removed with the object.
class temp_file {
public:
	explicit temp_file(const std::string &text);
	~temp_file();
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

} // namespace simkit

#endif
