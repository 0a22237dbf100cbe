// SPDX-License-Identifier: GPL-2.0
#include "sim_transport.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace simkit {

// Wrapping the record with its size makes the module reach it through simulated user memory and
// not through a plain pointer.
int sim_transport::ioctl(unsigned long cmd, void *record, size_t size)
{
	return static_cast<int>(sim::dev_ioctl(dev_, static_cast<unsigned int>(cmd), sim::user_map(record, size)));
}

std::error_code sim_transport::read_listing(std::string &text)
{
	text = sim::proc_read_all("driver/tarv/sets");
	return {};
}

kernel::kernel()
{
	// The handler goes in first so that faults during boot are reported, and the reset comes
	// before the module's init so that the init finds a fresh kernel. Failures are EXPECTs, as
	// gtest's ASSERTs cannot be used in a constructor.
	sim::set_fault_handler([](const std::string &f) { ADD_FAILURE() << "kernel fault: " << f; });
	sim::reset();
	EXPECT_EQ(tarv_marking_init(), 0);
	dev_ = sim::dev_open(TARV_MAJOR, 0);
	EXPECT_NE(dev_, nullptr);
	transport_ = std::make_unique<sim_transport>(dev_);
	char name[] = "/tmp/tarvctl-lock-XXXXXX";
	// Only the name is kept; the file stays, closed, for sessions to lock by path.
	const int fd = mkstemp(name);
	EXPECT_GE(fd, 0);
	close(fd);
	lock_path_ = name;
}

kernel::~kernel()
{
	// The device is closed before the module goes; only then must no kzalloc block be left. The
	// handler is removed last to catch faults in teardown.
	if (dev_)
		sim::dev_close(dev_);
	tarv_marking_exit();
	std::remove(lock_path_.c_str());
	EXPECT_EQ(sim::live_kzalloc_blocks(), 0u);
	sim::set_fault_handler(nullptr);
}

std::string kernel::listing() const
{
	return sim::proc_read_all("driver/tarv/sets");
}

kernel::cli_result kernel::tarvctl(const std::vector<std::string> &args)
{
	std::ostringstream out, err;
	tarvctl::environment env{out, err, {}};
	env.lock_path = lock_path_;
	// No names but those a test gives (--names, --ethers), whatever this machine has.
	env.names.catalog = "/nonexistent/tarv/names";
	env.names.ethers = "/nonexistent/ethers";
	env.system.module = [this] { return tarv::module_info{loaded_, version_}; };
	env.system.open_device = [this](const std::string &, const std::string &, std::string &warning,
					std::error_code &ec) {
		// Set before the errno check, so a failing open carries the warning too.
		warning = warning_;
		if (open_errno_) {
			ec = {open_errno_, std::system_category()};
			return std::unique_ptr<tarv::transport>();
		}
		return std::unique_ptr<tarv::transport>(new sim_transport(dev_));
	};
	env.system.open_listing = [this](const std::string &) -> std::unique_ptr<tarv::transport> {
		if (!loaded_)
			return std::make_unique<tarv::listing_transport>("/nonexistent/driver/tarv/sets");
		return std::unique_ptr<tarv::transport>(new sim_transport(dev_));
	};
	const int code = tarvctl::run(args, env);
	return {code, out.str(), err.str()};
}

temp_file::temp_file(const std::string &text)
{
	char name[] = "/tmp/tarv-policy-XXXXXX";
	const int fd = mkstemp(name);
	EXPECT_GE(fd, 0);
	close(fd);
	path_ = name;
	// The temporary stream closes at the end of this statement, so the text is on disk when the
	// constructor returns.
	std::ofstream(path_, std::ios::binary) << text;
}

temp_file::~temp_file()
{
	std::remove(path_.c_str());
}

} // namespace simkit
