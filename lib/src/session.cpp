// SPDX-License-Identifier: MIT
// The rules that keep policy safe, once: guarded create, set mode, restore's
// clash check, sync's guards, re-evaluation after a change, the run lock and
// what a failed open means.
#include "libtarv/session.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "libtarv/error.hpp"

namespace tarv {
namespace {

// Turns each request on a tarv policy into an outcome that carries a message the user can act on.
// A call that changes sets takes the run lock, opens the device, checks the running policy where
// the change depends on it, sends through client_ and ends in after_change, which has the flows
// re-evaluated. The single-set calls build a set_command and hand it to execute; restore and sync
// send many commands under one hold of the lock. Reads of the running policy come from the
// listing, so they work without open() and without the lock. Calls share lock_, device_ and
// client_, and hold_lock keeps the lock across several of them.
constexpr const char *load_hint = "tarv is not loaded: modprobe tarv";

// The pid the holder wrote, or empty.
std::string holder(int fd)
{
	// pread takes at most 23 bytes from the start of the file, and a failed read counts as an
	// empty text.
	char buf[24] = {};
	const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
	std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	// Text with anything but digits is dropped whole: "412\n" gives "412", "12a" gives nothing.
	return s.find_first_not_of("0123456789") == std::string::npos ? s : std::string();
}

std::string mode_text(set_mode m)
{
	return std::string(m.deny ? "deny" : "allow") + ", " + (m.inactive ? "inactive" : "active");
}

std::string applied_text(const batch_result &r)
{
	if (r.total <= 1)
		return {};
	return "; " + std::to_string(r.applied) + " of " + std::to_string(r.total) +
	       " values applied before the refusal";
}

std::string id_list(const std::vector<uint32_t> &ids)
{
	std::string out;
	for (uint32_t id : ids)
		out += (out.empty() ? "" : ", ") + std::to_string(id);
	return out;
}

// The sets a batch creates that exist already when it reaches their create.
std::vector<uint32_t> existing_creates(const policy &running, const std::vector<numbered_command> &cmds)
{
	std::vector<uint32_t> live, clash;
	for (const policy_set &s : running)
		live.push_back(s.id);
	// Plays the batch against the live ids, so a set destroyed earlier in the batch is free again.
	// With sets 1 and 2 running, destroy 1, create 1, create 2 reports only 2.
	for (const numbered_command &nc : cmds) {
		auto it = std::find(live.begin(), live.end(), nc.cmd.set_id);
		if (nc.cmd.what == verb::destroy && it != live.end()) {
			live.erase(it);
		} else if (nc.cmd.what == verb::create) {
			if (it != live.end())
				clash.push_back(nc.cmd.set_id);
			else
				live.push_back(nc.cmd.set_id);
		}
	}
	return clash;
}

// A transport that is another's, for a session over a device it does not own.
class borrowed final : public transport {
public:
	// Only a reference is kept, so the transport must outlive the session built on it.
	explicit borrowed(transport &t) : t_(t) {}
	int ioctl(unsigned long cmd, void *record, size_t size) override { return t_.ioctl(cmd, record, size); }
	std::error_code read_listing(std::string &text) override { return t_.read_listing(text); }

private:
	transport &t_;
};

} // namespace

// --- The module's state -----------------------------------------------------------

module_info probe_module()
{
	module_info m;
	struct stat st;
	m.loaded = ::stat("/sys/module/tarv", &st) == 0;
	std::ifstream in("/sys/module/tarv/version");
	// An unreadable version file leaves the version empty; loaded rests on the directory alone.
	std::getline(in, m.version);
	return m;
}

outcome diagnose_open(const std::string &node, const std::error_code &ec, bool loaded)
{
	const std::string mknod = "mknod -m 0600 " + node + " c " + std::to_string(TARV_MAJOR) + " 0";
	// The same error means different things with and without the module: no node while it is
	// loaded calls for mknod, otherwise for modprobe.
	if (ec == std::errc::no_such_file_or_directory)
		return loaded ? outcome{errc::no_device_node, "no device node: " + mknod}
			      : outcome{errc::module_not_loaded, load_hint};
	// Here the node exists but no device answers behind it. With the module loaded the node is
	// taken to have the wrong numbers, without it to be a leftover.
	if (ec == std::errc::no_such_device_or_address || ec == std::errc::no_such_device)
		return loaded ? outcome{errc::not_a_tarv_node,
					node + " reaches no tarv device (" + ec.message() + "): make it with " + mknod}
			      : outcome{errc::stale_device_node,
					"the node is stale: the module was unloaded; load it again: modprobe tarv"};
	if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
		return {ec, "cannot open " + node + ": " + ec.message() + "; the node is root-only: run tarvctl as root"};
	return {ec, "cannot open " + node + ": " + ec.message()};
}

system_access real_system()
{
	system_access a;
	a.open_device = [](const std::string &node, const std::string &listing, std::string &warning,
			   std::error_code &ec) -> std::unique_ptr<transport> {
		auto t = device_transport::open(node, listing, ec);
		if (t)
			warning = t->exposure();
		return t;
	};
	a.open_listing = [](const std::string &listing) -> std::unique_ptr<transport> {
		return std::make_unique<tarv::listing_transport>(listing);
	};
	a.module = probe_module;
	return a;
}

// --- The run lock -------------------------------------------------------------------

std::unique_ptr<run_lock> run_lock::take(const std::string &path, double wait_seconds, outcome &why)
{
	// The file is not truncated here, since a waiter opens it too and would erase the holder's
	// pid. O_CLOEXEC matters because an flock lasts while any copy of the descriptor is open, so
	// an exec'd child could keep it held.
	const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0) {
		const std::error_code ec(errno, std::system_category());
		why = {ec, "cannot open the lock file " + path + ": " + ec.message() +
				   " (run tarvctl as root, or name another lock with $TARV_LOCK)"};
		return nullptr;
	}
	using clock = std::chrono::steady_clock;
	// A steady clock keeps the wait right when the wall clock is set.
	const auto deadline = clock::now() + std::chrono::duration<double>(wait_seconds);
	for (;;) {
		// Non-blocking, because a blocking flock could not keep to the deadline.
		if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
			break;
		if (errno != EWOULDBLOCK && errno != EINTR) {
			// errno is copied before close, which may overwrite it.
			const std::error_code ec(errno, std::system_category());
			why = {ec, "cannot lock " + path + ": " + ec.message()};
			::close(fd);
			return nullptr;
		}
		// Checked after an attempt, so a wait of 0 still tries the lock once.
		if (clock::now() >= deadline) {
			const std::string pid = holder(fd);
			char waited[32];
			std::snprintf(waited, sizeof(waited), "%g", wait_seconds);
			why = {errc::lock_held, "another tarvctl " + (pid.empty() ? std::string() : "(pid " + pid + ") ") +
							"holds " + path + "; waited " + waited +
							" s for it: try again, or give --wait SECONDS"};
			::close(fd);
			return nullptr;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	const std::string pid = std::to_string(::getpid()) + "\n";
	// Truncated first, so that a shorter pid leaves no old digits: "99\n" written over "12345\n"
	// would leave "99\n45\n". This happens only once the lock is held, so no waiter writes here.
	if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
		// The lock holds without the pid; a waiter then names no pid.
	}
	return std::unique_ptr<run_lock>(new run_lock(fd));
}

run_lock::~run_lock()
{
	::close(fd_);	// releases the lock
}

// --- The session ----------------------------------------------------------------------

// The run lock for one change, unless the session holds it already.
class session::lock_scope {
public:
	explicit lock_scope(session &s)
	{
		// flock treats two opens of one file as rivals even within a process, so taking the lock
		// again while the session holds it would wait on itself until the timeout. An empty lock
		// path means no locking at all.
		if (s.lock_ || s.opt_.lock.empty())
			return;
		lock_ = run_lock::take(s.opt_.lock, s.opt_.wait, why_);
	}
	// The refusal, or success.
	const outcome &why() const { return why_; }

private:
	outcome why_;
	std::unique_ptr<run_lock> lock_;
};

session::session(session_options o, system_access a) : opt_(std::move(o)), access_(std::move(a)) {}

// With client_ set from the start, open() has nothing to do, and a non-null borrowed_ makes the
// listing come from this same transport.
session::session(transport &device, session_options o) : opt_(std::move(o)), borrowed_(&device)
{
	device_ = std::make_unique<borrowed>(device);
	client_ = std::make_unique<client>(*device_);
}

session::~session() = default;

outcome session::open()
{
	if (client_)
		return {};
	std::error_code ec;
	// A warning from an earlier attempt must not outlast it.
	warning_.clear();
	if (access_.open_device)
		device_ = access_.open_device(opt_.device, opt_.listing, warning_, ec);
	else
		ec = make_error_code(std::errc::no_such_device);
	if (!device_) {
		// Without a module probe the module counts as loaded, so the diagnosis then points at the
		// node.
		const bool loaded = !access_.module || access_.module().loaded;
		return diagnose_open(opt_.device, ec, loaded);
	}
	client_ = std::make_unique<client>(*device_);
	return {};
}

// Null until open() succeeds, except in a session over a borrowed transport. Calls made through it
// get neither the run lock nor the guards here.
client *session::raw()
{
	return client_.get();
}

outcome session::listing_transport(transport *&t)
{
	if (borrowed_) {
		t = device_.get();
		return {};
	}
	// Opened on first use and kept; after a failure the next call tries again.
	if (!listing_ && access_.open_listing)
		listing_ = access_.open_listing(opt_.listing);
	if (!listing_)
		return {make_error_code(std::errc::no_such_file_or_directory), "cannot read " + opt_.listing};
	t = listing_.get();
	return {};
}

outcome session::running(policy &out)
{
	transport *t = nullptr;
	if (outcome o = listing_transport(t); !o)
		return o;
	// A client of its own over the listing, so that reading needs no open control device.
	client c(*t);
	parse_error why;
	std::error_code ec = c.sets(out, &why);
	if (!ec)
		return {};
	// The listing was read but did not parse; why then holds the line and the reason.
	if (ec == std::errc::bad_message)
		return {ec, opt_.listing + ":" + std::to_string(why.line) + ": " + why.message};
	if (ec == std::errc::no_such_file_or_directory && access_.module && !access_.module().loaded)
		return {errc::module_not_loaded, load_hint};
	return {ec, "cannot read " + opt_.listing + ": " + ec.message()};
}

outcome session::save(std::string &text)
{
	policy p;
	if (outcome o = running(p); !o)
		return o;
	text = format_policy_file(p);
	return {};
}

outcome session::hold_lock()
{
	// Success here may mean that no lock is held, when the path is empty.
	if (lock_ || opt_.lock.empty())
		return {};
	outcome why;
	lock_ = run_lock::take(opt_.lock, opt_.wait, why);
	return why;
}

void session::release_lock()
{
	lock_.reset();
}

// The module's create also updates an existing set; here that takes a
// call of its own (set_mode) or exist_ok.
outcome session::guard(set_command &c, bool exist_ok)
{
	// Other commands, and a create with exist_ok, pass without the listing being read.
	if (!((c.what == verb::create && !exist_ok) || c.what == verb::mode))
		return {};
	policy p;
	if (outcome o = running(p); !o)
		return o;
	const std::string id = std::to_string(c.set_id);
	const policy_set *s = find_set(p, c.set_id);
	if (c.what == verb::create && s) {
		if (s->mode == c.mode)
			return {errc::set_exists, "set " + id + " exists (" + mode_text(s->mode) +
							  "), as asked; give --exist to accept an existing set"};
		// The words that differ: the fix changes what the create would have.
		std::string change;
		// With the set running as allow, active and deny, active asked for, change is " deny" and
		// the hint reads `set mode 5 deny` for set 5.
		if (s->mode.deny != c.mode.deny)
			change += c.mode.deny ? " deny" : " allow";
		if (s->mode.inactive != c.mode.inactive)
			change += c.mode.inactive ? " inactive" : " active";
		return {errc::set_exists, "set " + id + " exists (" + mode_text(s->mode) + "); use `set mode " + id +
						  change + "` to change its mode"};
	}
	if (c.what == verb::mode) {
		if (!s)
			return {errc::no_such_set,
				"no set with that id (set " + id + "); make it with `set create " + id + " ...`"};
		// The command carries a whole mode, so the half the caller left out is copied from the
		// running set. A deny, active set asked only for inactive is sent deny, inactive; without
		// this it would turn to allow.
		if (!c.kind_given)
			c.mode.deny = s->mode.deny;
		if (!c.state_given)
			c.mode.inactive = s->mode.inactive;
	}
	return {};
}

// Flags follow whatever went in, also before a refusal; the refusal is
// what the caller hears first.
outcome session::after_change(bool sent_any, bool reevaluate, outcome result)
{
	if (!sent_any || !reevaluate)
		return result;
	const std::error_code ec = client_->update_flows();
	if (result && ec)
		return {ec, "re-evaluating flows: " + ec.message()};
	return result;
}

outcome session::execute(const set_command &command, const change_options &o, batch_result *sent)
{
	// Taken before the guard reads the policy, so that no other run using this lock can change the
	// sets between the check and the send.
	lock_scope lock(*this);
	if (!lock.why())
		return lock.why();
	if (outcome opened = open(); !opened)
		return opened;
	// A copy, since guard may fill in the mode.
	set_command c = command;
	if (outcome g = guard(c, o.exist_ok); !g)
		return g;
	const batch_result r = client_->execute(c);
	if (sent)
		*sent = r;
	// A refused batch may have gone in partly: with 3 of 5 values applied, the flows still need
	// re-evaluation.
	const bool sent_any = !r.error || r.applied > 0;
	outcome result;
	if (r.error)
		result = {r.error, r.error.message() + " (set " + std::to_string(c.set_id) + ")" + applied_text(r)};
	return after_change(sent_any, o.reevaluate, std::move(result));
}

outcome session::create(uint32_t id, tarv::set_mode mode, const change_options &o)
{
	set_command c;
	c.what = verb::create;
	c.set_id = id;
	c.mode = mode;
	c.kind_given = c.state_given = true;
	return execute(c, o);
}

outcome session::set_mode(uint32_t id, std::optional<bool> deny, std::optional<bool> inactive,
			  const change_options &o)
{
	set_command c;
	c.what = verb::mode;
	c.set_id = id;
	c.kind_given = deny.has_value();
	c.state_given = inactive.has_value();
	// The false for a half not given is only a placeholder, which guard replaces.
	c.mode = {deny.value_or(false), inactive.value_or(false)};
	if (!c.kind_given && !c.state_given)
		return {make_error_code(std::errc::invalid_argument),
			"set mode needs the new mode: deny|allow, active|inactive or both"};
	return execute(c, o);
}

outcome session::destroy(uint32_t id, const change_options &o)
{
	set_command c;
	c.what = verb::destroy;
	c.set_id = id;
	return execute(c, o);
}

namespace {

set_command list_command(verb v, uint32_t id, table t)
{
	set_command c;
	c.what = v;
	c.set_id = id;
	c.tbl = t;
	return c;
}

} // namespace

outcome session::add(uint32_t id, table t, const std::vector<uint32_t> &ids, const change_options &o,
		     batch_result *sent)
{
	if (t == table::macs)
		return {make_error_code(std::errc::invalid_argument), "MAC addresses go in with add_macs"};
	set_command c = list_command(verb::add, id, t);
	c.ids = ids;
	return execute(c, o, sent);
}

outcome session::remove(uint32_t id, table t, const std::vector<uint32_t> &ids, const change_options &o,
			batch_result *sent)
{
	if (t == table::macs)
		return {make_error_code(std::errc::invalid_argument), "MAC addresses go out with remove_macs"};
	set_command c = list_command(verb::del, id, t);
	c.ids = ids;
	return execute(c, o, sent);
}

outcome session::add_macs(uint32_t id, const std::vector<mac_address> &macs, const change_options &o,
			  batch_result *sent)
{
	set_command c = list_command(verb::add, id, table::macs);
	c.macs = macs;
	return execute(c, o, sent);
}

outcome session::remove_macs(uint32_t id, const std::vector<mac_address> &macs, const change_options &o,
			     batch_result *sent)
{
	set_command c = list_command(verb::del, id, table::macs);
	c.macs = macs;
	return execute(c, o, sent);
}

outcome session::reevaluate()
{
	lock_scope lock(*this);
	if (!lock.why())
		return lock.why();
	if (outcome opened = open(); !opened)
		return opened;
	if (std::error_code ec = client_->update_flows())
		return {ec, ec.message()};
	return {};
}

outcome session::restore(const policy_file &f, restore_mode mode, restore_report *report)
{
	// Writes go to r whether or not the caller wants a report. It is cleared first, so an early
	// return leaves no old figures in it.
	restore_report local;
	restore_report &r = report ? *report : local;
	r = {};
	lock_scope lock(*this);
	if (!lock.why())
		return lock.why();
	if (outcome opened = open(); !opened)
		return opened;
	policy running_sets;
	if (outcome o = running(running_sets); !o)
		return o;
	const std::vector<uint32_t> clash = existing_creates(running_sets, f.commands);
	// Refused before the first command is sent, so the running sets stay as they were.
	if (!clash.empty() && mode == restore_mode::fresh) {
		const policy_set *s = find_set(running_sets, clash[0]);
		const std::string which = clash.size() == 1
			? "set " + id_list(clash) + " exists (" + mode_text(s->mode) + ")"
			: "sets " + id_list(clash) + " exist";
		return {errc::set_exists, which + ": restoring would add every member a second time; nothing sent. "
						  "Use --replace to delete and restore " +
						  (clash.size() == 1 ? "it" : "them") +
						  " whole, --merge to add to the running sets, or sync -f to make them the file's"};
	}
	if (mode == restore_mode::replace) {
		// Only the sets the file creates anew are deleted; other running sets stay.
		for (uint32_t id : clash) {
			if (std::error_code ec = client_->set_delete(id))
				return after_change(!r.replaced.empty(), true,
						    {ec, "deleting set " + std::to_string(id) + " to replace it: " + ec.message()});
			r.replaced.push_back(id);
		}
	}
	for (const numbered_command &nc : f.commands) {
		const batch_result b = client_->execute(nc.cmd);
		// Stops at the first refusal without rolling back: the commands before it stay in force,
		// and r.applied counts them.
		if (b.error)
			return after_change(true, true,
					    {b.error, f.name + ":" + std::to_string(nc.line) + ": " +
							      format_command(nc.cmd).substr(0, 60) + ": " + b.error.message() +
							      applied_text(b)});
		r.applied++;
	}
	return after_change(true, true, {});
}

outcome session::sync(const policy_file &f, const sync_options &o, sync_report *report)
{
	sync_report local;
	sync_report &r = report ? *report : local;
	r = {};
	lock_scope lock(*this);
	if (!lock.why())
		return lock.why();
	// A real sync needs the device; it is opened first, so that a sync
	// that cannot apply fails before it plans.
	if (!o.dry_run)
		if (outcome opened = open(); !opened)
			return opened;
	policy running_sets;
	if (outcome got = running(running_sets); !got)
		return got;
	if (outcome empty = refuse_empty_policy(f, running_sets.size(), o.allow_empty); !empty)
		return empty;
	r.plan = plan_sync(running_sets, f.sets);
	// The plan is already in the report, so a dry run can show it; an empty plan skips
	// re-evaluation too.
	if (r.plan.empty() || o.dry_run)
		return {};
	const run_result done = run(*client_, r.plan);
	r.applied = done.done;
	outcome result;
	// done.done counts the finished changes and so indexes the refused one: after 2 of 5, plan[2]
	// is the third.
	if (!done)
		result = {done.failed.error, format_command(r.plan[done.done]).substr(0, 60) + ": " +
						     done.failed.error.message() + applied_text(done.failed) + "; " +
						     std::to_string(done.done) + " of " + std::to_string(r.plan.size()) +
						     " changes applied"};
	// Passed as sent even when the first change was refused, since part of its values may have
	// gone in.
	return after_change(true, o.reevaluate, std::move(result));
}

} // namespace tarv
