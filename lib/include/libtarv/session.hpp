// SPDX-License-Identifier: MIT
// libtarv: policy changes with every rule that keeps policy safe, as tarvctl
// runs them.  A session opens the device when a call first needs it and
// says in the module's terms why it cannot; serialises its changes with every
// other session and tarvctl through the run lock; refuses a create of an
// existing set, a restore over running sets and a sync of an empty file; and
// re-evaluates the flows after each change.  tarv::client below it sends one
// command as asked and does none of this.
#ifndef LIBTARV_SESSION_HPP
#define LIBTARV_SESSION_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "libtarv/client.hpp"
#include "libtarv/policy.hpp"
#include "libtarv/policy_file.hpp"

namespace tarv {

// The lock that serialises the changes of tarvctl runs and sessions.
constexpr const char *default_lock = "/run/tarvctl.lock";

// What the system says of the module: loaded or not, and its MODULE_VERSION
// (empty when it carries none).
struct module_info {
	bool loaded = false;
	std::string version;
};

// /sys/module/tarv.
module_info probe_module();

// Why the node could not be opened, in the module's terms: not loaded
// (errc::module_not_loaded), loaded without a node (no_device_node), a node
// left from an unloaded module (stale_device_node), a node of another device
// (not_a_tarv_node), or the errno; the message names the fix.
outcome diagnose_open(const std::string &node, const std::error_code &ec, bool loaded);

// An advisory lock (flock) on a file that holds the pid of its holder.
class run_lock {
public:
	// Takes the lock at path, waiting up to wait_seconds for a holder to let
	// go; null with why set when it cannot (errc::lock_held when another
	// process held it throughout, naming its pid).
	static std::unique_ptr<run_lock> take(const std::string &path, double wait_seconds, outcome &why);
	~run_lock();
	run_lock(const run_lock &) = delete;
	run_lock &operator=(const run_lock &) = delete;

private:
	explicit run_lock(int fd) : fd_(fd) {}
	int fd_;
};

// How a session reaches the system; tests put the simulated platform here.
struct system_access {
	// Opens the control device; warning tells why the node is unsafe.
	std::function<std::unique_ptr<transport>(const std::string &node, const std::string &listing,
						 std::string &warning, std::error_code &ec)>
		open_device;
	// Reads the listing only, for calls that change nothing.
	std::function<std::unique_ptr<transport>(const std::string &listing)> open_listing;
	std::function<module_info()> module;
};

// The device node, /proc listing and /sys/module/tarv of this machine.
system_access real_system();

struct session_options {
	std::string device = default_device;
	std::string listing = default_listing;
	std::string lock = default_lock;	// empty: changes take no lock
	double wait = 10;			// seconds to wait for the lock's holder
};

// A change of sets.
struct change_options {
	bool reevaluate = true;	// evaluate every flow again after the change
	bool exist_ok = false;	// create: an existing set is no error; its mode becomes the one given
};

enum class restore_mode {
	fresh,		// refuse a file that creates a running set (nothing sent)
	replace,	// delete those sets first and restore them whole
	merge,		// run the file on top of them (the module's create-or-update)
};

struct restore_report {
	size_t applied = 0;		// commands applied
	std::vector<uint32_t> replaced;	// sets deleted first (replace)
};

struct sync_options {
	bool dry_run = false;		// plan only: nothing sent, no device needed
	bool allow_empty = false;	// a file that names no set may delete every set
	bool reevaluate = true;
};

struct sync_report {
	std::vector<set_command> plan;	// the changes, in the order they are sent
	size_t applied = 0;		// the plan's commands wholly applied
};

class session {
public:
	explicit session(session_options o = {}, system_access a = real_system());
	// Over a device already open, whose transport also reads the listing
	// (libtarv-sim's kernel::device(), a test's transport).
	session(transport &device, session_options o = {});
	~session();
	session(const session &) = delete;
	session &operator=(const session &) = delete;

	// The options, which may change between calls (a new lock takes effect
	// at the next change; device and listing before the first open).
	session_options &options() { return opt_; }

	// Opens the device unless open; the calls below open it when they need it.
	outcome open();
	// Why the open node is unsafe (empty: it is root-only), once open.
	const std::string &warning() const { return warning_; }
	// The protocol's own calls on the open device (null before open()): one
	// command each, no guard, no lock, no re-evaluation.
	client *raw();

	// The running sets, from the listing; needs no device and no lock.
	outcome running(policy &out);
	// The running sets as a policy file (what save prints).
	outcome save(std::string &text);

	// Holds the run lock until release_lock() or the session's end, so that
	// several calls run as one change; each change below otherwise takes it
	// for its own duration.
	outcome hold_lock();
	void release_lock();

	// Set changes, each under the lock and followed by re-evaluation unless
	// asked not to.  A refused list still re-evaluates what went in; sent
	// (when not null) says how much did.
	outcome create(uint32_t id, tarv::set_mode mode, const change_options &o = {});
	// Changes the parts of an existing set's mode that are given; members and
	// their order stay.
	outcome set_mode(uint32_t id, std::optional<bool> deny, std::optional<bool> inactive,
			 const change_options &o = {});
	outcome destroy(uint32_t id, const change_options &o = {});
	outcome add(uint32_t id, table t, const std::vector<uint32_t> &ids, const change_options &o = {},
		    batch_result *sent = nullptr);
	outcome remove(uint32_t id, table t, const std::vector<uint32_t> &ids, const change_options &o = {},
		       batch_result *sent = nullptr);
	outcome add_macs(uint32_t id, const std::vector<mac_address> &macs, const change_options &o = {},
			 batch_result *sent = nullptr);
	outcome remove_macs(uint32_t id, const std::vector<mac_address> &macs, const change_options &o = {},
			    batch_result *sent = nullptr);
	// Any set command, create and mode with their rules as above.
	outcome execute(const set_command &c, const change_options &o = {}, batch_result *sent = nullptr);
	// Evaluates every labelled flow again, under the lock.
	outcome reevaluate();

	// Runs a file's commands (read with file_use::commands) in order; a
	// refused command stops the batch, the ones before it stay applied.
	// Flows are re-evaluated at the end, also after a refusal.
	outcome restore(const policy_file &f, restore_mode mode, restore_report *report = nullptr);
	// Makes the running sets the file's (read as a whole policy) with the
	// fewest changes (plan_sync), then re-evaluates the flows.  report->plan
	// is the plan, also of a dry run; report->applied how much of it went in.
	outcome sync(const policy_file &f, const sync_options &o = {}, sync_report *report = nullptr);

private:
	class lock_scope;
	outcome guard(set_command &c, bool exist_ok);
	outcome after_change(bool sent_any, bool reevaluate, outcome result);
	outcome listing_transport(transport *&t);

	session_options opt_;
	system_access access_;
	transport *borrowed_ = nullptr;
	std::unique_ptr<transport> device_, listing_;
	std::unique_ptr<client> client_;
	std::unique_ptr<run_lock> lock_;
	std::string warning_;
};

} // namespace tarv

#endif
