// SPDX-License-Identifier: MIT
// libtarv: typed calls for the twelve commands of the tarv control device.
//
// A client sends each command as asked and nothing else: it takes no lock,
// checks nothing against the running sets and does not re-evaluate flows
// after a set change (the module evaluates a flow only when it is marked, so
// until update_flows() existing flows keep their blocked flags).  A
// classifier marks flows here.  Policy changes with tarvctl's rules (create
// refusing an existing set, set mode, restore, sync, re-evaluation, the run
// lock) are tarv::session's, in libtarv/session.hpp.
#ifndef LIBTARV_CLIENT_HPP
#define LIBTARV_CLIENT_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "libtarv/error.hpp"
#include "libtarv/flow.hpp"
#include "libtarv/policy.hpp"
#include <tarv.h>

namespace tarv {

constexpr const char *default_device = "/dev/tarv";
constexpr const char *default_listing = "/proc/driver/tarv/sets";

// How requests reach the module: the device node, or (in tests) the core
// compiled against the simulated platform.
class transport {
public:
	virtual ~transport() = default;
	// Issues one command with its record; returns 0 or a negative errno.
	virtual int ioctl(unsigned long cmd, void *record, size_t size) = 0;
	// Reads the whole sets listing.
	virtual std::error_code read_listing(std::string &text) = 0;
};

// The device node and the /proc listing of a running module.
class device_transport final : public transport {
public:
	~device_transport() override;
	device_transport(const device_transport &) = delete;
	device_transport &operator=(const device_transport &) = delete;

	// Opens the node (read-write).  On failure ec holds the open's errno.
	static std::unique_ptr<device_transport> open(const std::string &node, const std::string &listing,
						      std::error_code &ec);

	int ioctl(unsigned long cmd, void *record, size_t size) override;
	std::error_code read_listing(std::string &text) override;

	// Why the open node is unsafe, or empty: the module trusts whoever can
	// open it, so anything but a root-only character device is worth a warning.
	std::string exposure() const;

private:
	device_transport(int fd, std::string listing) : fd_(fd), listing_(std::move(listing)) {}
	int fd_;
	std::string listing_;
};

// Reads the listing from a path without opening the device (list, test, explain).
class listing_transport final : public transport {
public:
	explicit listing_transport(std::string path) : path_(std::move(path)) {}
	int ioctl(unsigned long, void *, size_t) override;
	std::error_code read_listing(std::string &text) override;

private:
	std::string path_;
};

// A list command split into requests of at most ten values.
struct batch_result {
	size_t applied = 0;	// values of the requests the module accepted
	size_t total = 0;
	std::error_code error;	// of the first refused request; later ones were not sent

	explicit operator bool() const { return !error; }
};

class client {
public:
	explicit client(transport &t) : t_(t) {}

	// Flow commands.  The module evaluates the flow's policy itself when the
	// flow is named (mark_app_group) and when it is declared done.
	std::error_code mark_app_group(const flow &f, uint32_t app, uint32_t group);
	// Every mark validates the flow first (validate()); nothing is sent for
	// an invalid one.
	std::error_code mark_attrs(const flow &f, uint64_t attrs);	// 48 bits, else value_out_of_range
	std::error_code mark_os(const flow &f, uint32_t os);		// 0 to 255, else value_out_of_range
	std::error_code mark_done(const flow &f);
	std::error_code mark_control(const flow &f);
	// Evaluates every labelled flow again.
	std::error_code update_flows();

	// Set commands, each one request (lists in requests of ten), none
	// followed by re-evaluation.
	// The module's own create-or-update: creates the set or, for an existing
	// id, changes its mode and keeps its members.  session::create refuses
	// an existing id instead.
	std::error_code set_create_raw(uint32_t id, set_mode mode);
	std::error_code set_delete(uint32_t id);
	batch_result add(uint32_t id, table t, const std::vector<uint32_t> &ids);
	batch_result remove(uint32_t id, table t, const std::vector<uint32_t> &ids);
	batch_result add_macs(uint32_t id, const std::vector<mac_address> &macs);
	batch_result remove_macs(uint32_t id, const std::vector<mac_address> &macs);
	// Any set command as the module takes it: create and mode are both
	// set_create_raw (mode with the whole mode the command carries), then
	// delete, add or del.
	batch_result execute(const set_command &c);

	// One raw item request, for callers that choose the type bits themselves.
	std::error_code items_request(unsigned long cmd, uint32_t id, uint32_t type,
				      const uint32_t *ids, uint16_t count);

	// The running sets, from the listing.
	std::error_code sets(policy &out, parse_error *why = nullptr);

private:
	std::error_code flow_command(unsigned long cmd, const flow &f, tarv_flow_desc d);
	transport &t_;
};

// Runs commands in order, stopping at the first refusal; no re-evaluation.
struct run_result {
	size_t done = 0;	// commands wholly applied
	batch_result failed;	// the refused command's part, when done < commands

	explicit operator bool() const { return !failed.error; }
};
run_result run(client &c, const std::vector<set_command> &commands);

} // namespace tarv

#endif
