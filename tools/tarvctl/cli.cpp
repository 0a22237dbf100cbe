// SPDX-License-Identifier: GPL-2.0
// The verbs of tarvctl.  Set commands share one grammar with the policy
// file, so what `save` prints is what `restore` and `sync` read.
#include "cli.hpp"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "explain.hpp"
#include "libtarv/libtarv.hpp"
#include "run_lock.hpp"
#include "words.hpp"

#ifndef TARVCTL_VERSION
#error "TARVCTL_VERSION is the project's version, set by the build"
#endif

namespace tarvctl {
namespace {

struct options {
	std::string device = tarv::default_device;
	std::string listing = tarv::default_listing;
	double wait = 10;	// seconds for the lock
};

constexpr const char *load_hint = "tarv is not loaded: modprobe tarv";

// A verb's context: its name for messages, the streams and the transports.
class verb_context {
public:
	verb_context(environment &env, const options &opt, std::string name)
		: env_(env), opt_(opt), name_(std::move(name))
	{
	}

	std::ostream &out() { return env_.out; }
	std::ostream &err() { return env_.err; }
	// A set command is named once the grammar has read its words.
	void rename(std::string name) { name_ = std::move(name); }

	int fail_plain(int code, const std::string &msg)
	{
		env_.err << "tarvctl: " << msg << "\n";
		return code;
	}

	int fail(int code, const std::string &msg)
	{
		env_.err << "tarvctl " << name_ << ": " << msg << "\n";
		return code;
	}

	// The device, opened on first use; null after a reported failure.
	tarv::client *device()
	{
		if (client_)
			return client_.get();
		std::string warning;
		std::error_code ec;
		transport_ = env_.open_device(opt_.device, opt_.listing, warning, ec);
		if (!transport_) {
			fail(refused, open_failure(ec));
			return nullptr;
		}
		if (!warning.empty())
			env_.err << "tarvctl: warning: " << opt_.device << " " << warning
				 << "; the module obeys whoever can open it (make it root-only: chmod 0600)\n";
		client_ = std::make_unique<tarv::client>(*transport_);
		return client_.get();
	}

	// The running sets, from the listing; reports its own failure.
	bool running(tarv::policy &p)
	{
		if (!listing_)
			listing_ = env_.open_listing(opt_.listing);
		tarv::client c(*listing_);
		tarv::parse_error why;
		if (std::error_code ec = c.sets(p, &why)) {
			if (ec == std::errc::bad_message)
				fail(refused, opt_.listing + ":" + std::to_string(why.line) + ": " + why.message);
			else if (ec == std::errc::no_such_file_or_directory && !loaded())
				fail(refused, load_hint);
			else
				fail(refused, "cannot read " + opt_.listing + ": " + ec.message());
			return false;
		}
		return true;
	}

	// Holds the run lock until the verb returns; reports its own failure.
	bool lock()
	{
		std::string why;
		lock_ = run_lock::take(env_.lock_path, opt_.wait, why);
		if (!lock_)
			fail(refused, why);
		return lock_ != nullptr;
	}

private:
	bool loaded() const { return !env_.module || env_.module().loaded; }

	// The node could not be opened: what the module's state says of it.
	std::string open_failure(const std::error_code &ec) const
	{
		const std::string mknod = "mknod -m 0600 " + opt_.device + " c " + std::to_string(TARV_MAJOR) + " 0";
		if (ec == std::errc::no_such_file_or_directory)
			return loaded() ? "no device node: " + mknod : load_hint;
		if (ec == std::errc::no_such_device_or_address || ec == std::errc::no_such_device)
			return loaded() ? opt_.device + " reaches no tarv device (" + ec.message() + "): make it with " + mknod
					: "the node is stale: the module was unloaded; load it again: modprobe tarv";
		if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
			return "cannot open " + opt_.device + ": " + ec.message() + "; the node is root-only: run tarvctl as root";
		return "cannot open " + opt_.device + ": " + ec.message();
	}

	environment &env_;
	const options &opt_;
	std::string name_;
	std::unique_ptr<run_lock> lock_;
	std::unique_ptr<tarv::transport> transport_, listing_;
	std::unique_ptr<tarv::client> client_;
};

std::string mode_text(tarv::set_mode m)
{
	return std::string(m.deny ? "deny" : "allow") + ", " + (m.inactive ? "inactive" : "active");
}

std::string applied_text(const tarv::batch_result &r)
{
	if (r.total <= 1)
		return {};
	return "; " + std::to_string(r.applied) + " of " + std::to_string(r.total) +
	       " values applied before the refusal";
}

// A policy file, read and checked whole; reports its own failure.
bool read_policy(verb_context &v, const std::string &path, tarv::policy_file &f, int code = usage,
		 tarv::file_use use = tarv::file_use::whole_policy)
{
	if (tarv::outcome o = tarv::read_policy_file(path, f, use); !o) {
		v.fail(code, o.message);
		return false;
	}
	return true;
}

// --- set ------------------------------------------------------------------------

// Flags follow a set change at once: every flow is evaluated again, once.
int reevaluate(verb_context &v, tarv::client &dev)
{
	if (std::error_code ec = dev.update_flows())
		return v.fail(refused, "re-evaluating flows: " + ec.message());
	return ok;
}

struct set_options {
	bool exist = false;	// create: an existing set is no error
	bool no_reeval = false;
};

// The words after "set" are a policy file's line: one grammar for both.
int do_set(verb_context &v, const std::vector<std::string> &words, const set_options &o)
{
	std::vector<std::string_view> line{"set"};
	line.insert(line.end(), words.begin(), words.end());
	tarv::set_command c;
	if (auto e = tarv::parse_command(line, c)) {
		const std::string name = "set " + std::string(e->command);
		// "set add needs a table and at least one value (...)"
		if (!e->command.empty() && e->message.rfind("needs ", 0) == 0)
			return v.fail_plain(usage, name + " " + e->message);
		if (!e->command.empty())
			v.rename(name);
		return v.fail(usage, e->message);
	}
	v.rename("set " + std::string(line[1]));
	const std::string id = std::to_string(c.set_id);
	if (!v.lock())
		return refused;
	tarv::client *dev = v.device();
	if (!dev)
		return refused;

	// The module's create also updates an existing set; here that takes a
	// word of its own (mode) or --exist.
	if ((c.what == tarv::verb::create && !o.exist) || c.what == tarv::verb::mode) {
		tarv::policy p;
		if (!v.running(p))
			return refused;
		const tarv::policy_set *s = tarv::find_set(p, c.set_id);
		if (c.what == tarv::verb::create && s) {
			if (s->mode == c.mode)
				return v.fail(refused, "set " + id + " exists (" + mode_text(s->mode) +
							       "), as asked; give --exist to accept an existing set");
			// The words that differ: the fix changes what the create would have.
			std::string change;
			if (s->mode.deny != c.mode.deny)
				change += c.mode.deny ? " deny" : " allow";
			if (s->mode.inactive != c.mode.inactive)
				change += c.mode.inactive ? " inactive" : " active";
			return v.fail(refused, "set " + id + " exists (" + mode_text(s->mode) + "); use `set mode " + id +
						       change + "` to change its mode");
		}
		if (c.what == tarv::verb::mode) {
			if (!s)
				return v.fail(refused, "no set with that id (set " + id + "); make it with `set create " +
							       id + " ...`");
			if (!c.kind_given)
				c.mode.deny = s->mode.deny;
			if (!c.state_given)
				c.mode.inactive = s->mode.inactive;
		}
	}
	tarv::batch_result r = dev->execute(c);
	// Whatever went in (all, or the requests before a refusal) takes effect.
	const bool sent_any = !r.error || r.applied > 0;
	const int flags = sent_any && !o.no_reeval ? reevaluate(v, *dev) : ok;
	if (r.error)
		return v.fail(refused, r.error.message() + " (set " + id + ")" + applied_text(r));
	return flags;
}

// --- list, save, test -------------------------------------------------------------

nlohmann::ordered_json to_json(const tarv::policy_set &s)
{
	nlohmann::ordered_json macs = nlohmann::ordered_json::array();
	for (const tarv::mac_address &m : s.macs)
		macs.push_back(tarv::to_string(m));
	return {{"id", s.id},
		{"kind", s.mode.deny ? "deny" : "allow"},
		{"state", s.mode.inactive ? "inactive" : "active"},
		{"apps", s.apps},
		{"groups", s.groups},
		{"ifaces", s.ifaces},
		{"macs", macs}};
}

int do_list(verb_context &v, const std::vector<std::string> &id_arg, const std::string &format)
{
	const std::vector<std::string> formats{"plain", "json", "save"};
	if (std::find(formats.begin(), formats.end(), format) == formats.end())
		return v.fail(usage, unknown("output format", format, formats, "formats"));
	tarv::policy p;
	if (!v.running(p))
		return refused;
	if (!id_arg.empty()) {
		auto id = tarv::parse_id(id_arg[0]);
		if (!id)
			return v.fail(usage, "not a set id: " + id_arg[0]);
		const tarv::policy_set *s = tarv::find_set(p, *id);
		if (!s)
			return v.fail(refused, "no set with id " + id_arg[0]);
		p = {*s};
	}
	if (format == "json") {
		nlohmann::ordered_json sets = nlohmann::ordered_json::array();
		for (const tarv::policy_set &s : p)
			sets.push_back(to_json(s));
		v.out() << nlohmann::ordered_json{{"sets", sets}}.dump(2) << "\n";
	} else if (format == "save") {
		v.out() << tarv::format_policy_file(p);
	} else {
		v.out() << tarv::format_listing(p);
	}
	return ok;
}

int do_test(verb_context &v, const std::string &id_text, const std::string &table_text,
	    const std::string &value)
{
	auto id = tarv::parse_id(id_text);
	if (!id)
		return v.fail(usage, "not a set id: " + id_text);
	auto t = tarv::parse_table(table_text);
	if (!t)
		return v.fail(usage, "unknown table: " + table_text + " (apps, groups, ifaces or macs)");
	bool found = false;
	std::optional<tarv::mac_address> mac;
	std::optional<uint32_t> num;
	if (*t == tarv::table::macs)
		mac = tarv::parse_mac(value);
	else
		num = tarv::parse_id(value);
	if (!mac && !num)
		return v.fail(usage, "not a " + std::string(*t == tarv::table::macs ? "MAC address" : "value") +
					     ": " + value);

	tarv::policy p;
	if (!v.running(p))
		return refused;
	const tarv::policy_set *s = tarv::find_set(p, *id);
	if (!s)
		return v.fail(refused, "no set with id " + id_text);
	if (mac)
		found = std::find(s->macs.begin(), s->macs.end(), *mac) != s->macs.end();
	else
		found = std::find(s->ids(*t).begin(), s->ids(*t).end(), *num) != s->ids(*t).end();
	v.out() << "set " << *id << (found ? " lists " : " does not list ") << table_text << " " << value
		<< "\n";
	return found ? ok : refused;
}

// --- check ------------------------------------------------------------------------

int do_check(verb_context &v, const std::string &path, bool quiet)
{
	tarv::policy_file f;
	if (!read_policy(v, path, f, refused))
		return refused;
	if (!quiet)
		v.err() << "check: " << path << ": " << f.commands.size()
			<< (f.commands.size() == 1 ? " command" : " commands") << ", " << f.sets.size()
			<< (f.sets.size() == 1 ? " set" : " sets") << "; nothing wrong\n";
	return ok;
}

// --- restore, sync ------------------------------------------------------------------

enum class restore_mode { fresh, replace, merge };

// The sets a batch creates that exist already when it reaches their create.
std::vector<uint32_t> existing_creates(const tarv::policy &running, const std::vector<tarv::numbered_command> &cmds)
{
	std::vector<uint32_t> live, clash;
	for (const tarv::policy_set &s : running)
		live.push_back(s.id);
	for (const tarv::numbered_command &nc : cmds) {
		auto it = std::find(live.begin(), live.end(), nc.cmd.set_id);
		if (nc.cmd.what == tarv::verb::destroy && it != live.end()) {
			live.erase(it);
		} else if (nc.cmd.what == tarv::verb::create) {
			if (it != live.end())
				clash.push_back(nc.cmd.set_id);
			else
				live.push_back(nc.cmd.set_id);
		}
	}
	return clash;
}

std::string id_list(const std::vector<uint32_t> &ids)
{
	std::string out;
	for (uint32_t id : ids)
		out += (out.empty() ? "" : ", ") + std::to_string(id);
	return out;
}

int do_restore(verb_context &v, const std::string &path, restore_mode mode)
{
	tarv::policy_file file;
	if (!read_policy(v, path, file, usage, tarv::file_use::commands))
		return usage;
	const std::vector<tarv::numbered_command> &cmds = file.commands;
	if (!v.lock())
		return refused;
	tarv::client *dev = v.device();
	if (!dev)
		return refused;
	tarv::policy running;
	if (!v.running(running))
		return refused;
	const std::vector<uint32_t> clash = existing_creates(running, cmds);
	if (!clash.empty() && mode == restore_mode::fresh) {
		const tarv::policy_set *s = tarv::find_set(running, clash[0]);
		const std::string which = clash.size() == 1
			? "set " + id_list(clash) + " exists (" + mode_text(s->mode) + ")"
			: "sets " + id_list(clash) + " exist";
		return v.fail(refused, which + ": restoring would add every member a second time; nothing sent. "
					   "Use --replace to delete and restore " + (clash.size() == 1 ? "it" : "them") +
					   " whole, --merge to add to the running sets, or sync -f to make them the file's");
	}
	if (mode == restore_mode::replace) {
		for (uint32_t id : clash)
			if (std::error_code ec = dev->set_delete(id))
				return v.fail(refused, "deleting set " + std::to_string(id) + " to replace it: " + ec.message());
	}
	for (const tarv::numbered_command &nc : cmds) {
		tarv::batch_result r = dev->execute(nc.cmd);
		if (r.error) {
			reevaluate(v, *dev);
			return v.fail(refused, path + ":" + std::to_string(nc.line) + ": " +
						       tarv::format_command(nc.cmd).substr(0, 60) + ": " +
						       r.error.message() + applied_text(r));
		}
	}
	if (int code = reevaluate(v, *dev))
		return code;
	v.err() << "restore: " << cmds.size() << " commands applied"
		<< (mode == restore_mode::replace && !clash.empty() ? "; replaced set " + id_list(clash) : std::string())
		<< "; flows re-evaluated\n";
	return ok;
}

struct sync_options {
	bool dry_run = false, quiet = false, allow_empty = false;
};

int do_sync(verb_context &v, const std::string &path, const sync_options &o)
{
	tarv::policy_file file;
	if (!read_policy(v, path, file))
		return usage;
	const tarv::policy &wanted = file.sets;
	if (!v.lock())
		return refused;

	// A real sync needs the device; it is opened first, so that a sync
	// that cannot apply fails before it plans.
	if (!o.dry_run && !v.device())
		return refused;
	tarv::policy running;
	if (!v.running(running))
		return refused;
	// An empty or truncated file would otherwise take all policy away.
	if (wanted.empty() && !running.empty() && !o.allow_empty)
		return v.fail(refused, "the file names no set: it would delete all " + std::to_string(running.size()) +
					       (running.size() == 1 ? " set" : " sets") + "; use --allow-empty to mean that");
	const std::vector<tarv::set_command> plan = tarv::plan_sync(running, wanted);
	// Standard output carries only commands: a policy file of the changes.
	if (plan.empty()) {
		v.err() << "sync: nothing to change\n";
		return ok;
	}
	if (o.dry_run) {
		for (const tarv::set_command &c : plan)
			v.out() << tarv::format_command(c) << "\n";
		v.err() << "sync: " << plan.size() << (plan.size() == 1 ? " change" : " changes")
			<< " to apply (dry run)\n";
		return ok;
	}

	tarv::client *dev = v.device();
	if (!dev)
		return refused;
	tarv::run_result r = tarv::run(*dev, plan);
	if (!o.quiet)
		for (size_t i = 0; i < r.done; i++)
			v.out() << tarv::format_command(plan[i]) << "\n";
	// Flags follow whatever is in place now, even after a refusal.
	const std::error_code reeval = dev->update_flows();
	if (!r)
		return v.fail(refused, tarv::format_command(plan[r.done]).substr(0, 60) + ": " +
					       r.failed.error.message() + applied_text(r.failed) + "; " +
					       std::to_string(r.done) + " of " + std::to_string(plan.size()) +
					       " changes applied");
	if (reeval)
		return v.fail(refused, "re-evaluating flows: " + reeval.message());
	v.err() << "sync: " << plan.size() << (plan.size() == 1 ? " change" : " changes")
		<< " applied; flows re-evaluated\n";
	return ok;
}

// --- flow ---------------------------------------------------------------------------

struct flow_words {
	std::string proto, src, dst;
};

std::optional<uint64_t> parse_u64(const std::string &s)
{
	uint64_t v = 0;
	const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
	const char *b = s.data() + (hex ? 2 : 0), *e = s.data() + s.size();
	if (b == e)
		return std::nullopt;
	auto [end, ec] = std::from_chars(b, e, v, hex ? 16 : 10);
	if (ec != std::errc{} || end != e)
		return std::nullopt;
	return v;
}

int do_flow(verb_context &v, const std::string &what, const flow_words &w, const std::vector<std::string> &values)
{
	std::string why;
	auto f = tarv::parse_flow(w.proto, w.src, w.dst, &why);
	if (!f)
		return v.fail(usage, why);

	std::vector<uint64_t> nums;
	for (const std::string &s : values) {
		std::optional<uint64_t> n;
		if (what == "attrs")
			n = parse_u64(s);
		else if (auto id = tarv::parse_id(s))
			n = *id;
		if (!n)
			return v.fail(usage, "not a number: " + s);
		nums.push_back(*n);
	}
	if (what == "attrs" && nums[0] >> 48)
		return v.fail(usage, "the attribute mask has 48 bits: " + values[0]);
	if (what == "os" && nums[0] > 255)
		return v.fail(usage, "the OS id has 8 bits: " + values[0]);

	if (!v.lock())
		return refused;
	tarv::client *dev = v.device();
	if (!dev)
		return refused;
	std::error_code ec;
	if (what == "app")
		ec = dev->mark_app_group(*f, static_cast<uint32_t>(nums[0]), static_cast<uint32_t>(nums[1]));
	else if (what == "attrs")
		ec = dev->mark_attrs(*f, nums[0]);
	else if (what == "os")
		ec = dev->mark_os(*f, static_cast<uint32_t>(nums[0]));
	else if (what == "done")
		ec = dev->mark_done(*f);
	else
		ec = dev->mark_control(*f);
	if (ec)
		return v.fail(refused, ec.message() + " (" + tarv::to_string(*f) + ")");
	return ok;
}

// --- reeval -------------------------------------------------------------------------

int do_reeval(verb_context &v)
{
	if (!v.lock())
		return refused;
	tarv::client *dev = v.device();
	if (!dev)
		return refused;
	if (std::error_code ec = dev->update_flows())
		return v.fail(refused, ec.message());
	return ok;
}

// --- explain ------------------------------------------------------------------------

struct explain_args {
	std::string mac, iface, app = "0", group = "0", file;
};

int do_explain(verb_context &v, const explain_args &a)
{
	tarv::device_record dev;
	auto mac = tarv::parse_mac(a.mac);
	if (!mac)
		return v.fail(usage, "not a MAC address: " + a.mac);
	auto iface = tarv::parse_id(a.iface);
	auto app = tarv::parse_id(a.app);
	auto group = tarv::parse_id(a.group);
	if (!iface || !app || !group)
		return v.fail(usage, "--iface, --app and --group take numbers from 0 to 4294967295");
	dev.mac = *mac;
	dev.iface = static_cast<int32_t>(*iface);	// the module reads it as signed

	tarv::policy p;
	if (!a.file.empty()) {
		tarv::policy_file file;
		if (!read_policy(v, a.file, file))
			return usage;
		p = std::move(file.sets);
	} else if (!v.running(p)) {
		return refused;
	}

	v.out() << explain(p, dev, *app, *group);
	return ok;
}

// Everything the command line can give; each verb declares and reads its own.
struct arguments {
	std::vector<std::string> words;		// set: the policy-file line after "set"
	set_options set;
	std::vector<std::string> list_id;	// list: at most one
	std::string id, table, value;		// test
	std::string format = "plain";		// list
	std::string file;			// restore, sync, check
	bool quiet = false;			// check
	bool replace = false, merge = false;	// restore
	sync_options sync;
	flow_words flow;			// flow VERB
	std::vector<std::string> values;	// flow VERB
	explain_args explain;
};

// One verb of the command line.  A name of two words is a verb of the group
// named by the first; an entry without a handler is such a group.  The
// word shapes (options, positional count) are checked before CLI11 parses,
// so that mistakes are named in the user's words.
struct verb_entry {
	const char *name;
	const char *help;
	word_shape shape;
	void (*declare)(CLI::App &sub, arguments &a);
	int (*handler)(verb_context &v, const arguments &a);
};

void no_arguments(CLI::App &, arguments &) {}

void flow_arguments(CLI::App &sub, arguments &a, const char *values, int count)
{
	sub.add_option("protocol", a.flow.proto, "tcp, udp, icmp, icmpv6, gre, none or a number")->required();
	sub.add_option("source", a.flow.src, "ADDRESS, ADDRESS:PORT or [IPV6]:PORT")->required();
	sub.add_option("destination", a.flow.dst, "ADDRESS, ADDRESS:PORT or [IPV6]:PORT")->required();
	if (count)
		sub.add_option("values", a.values, values)->required()->expected(count);
}

constexpr const char *exit_status =
	"Every command that changes state holds the lock /run/tarvctl.lock for its whole run\n"
	"(--wait SECONDS, default 10).  Every set command re-evaluates all flows after its\n"
	"change unless given --no-reeval.\n"
	"Exit status: 0 success, 1 refused or failed, 2 usage error.  See tarvctl(8).\n";

// The policy file's grammar, which reads the words after "set".
std::string set_synopsis()
{
	std::string text = "Commands, as in a policy file (mode on the command line only):\n";
	for (const tarv::command_syntax &c : tarv::set_commands)
		text += "  set " + std::string(c.name) + " " + std::string(c.arguments) + "\n      " +
			std::string(c.help) + "\n";
	return text + "\n" + exit_status;
}

constexpr const char *flow_values = "PROTO SRC DST";

const verb_entry verbs[] = {
	{"set", "create, change, delete and fill policy sets; then re-evaluate flows",
	 {"--exist --no-reeval", "", -1, -1, nullptr, nullptr, "create mode delete add del"},
	 [](CLI::App &sub, arguments &a) {
		 sub.add_option("command", a.words, "create|mode|delete|add|del and its arguments, as in a policy file");
		 sub.add_flag("--exist", a.set.exist, "set create: an existing set is no error; its mode becomes the one given");
		 sub.add_flag("--no-reeval", a.set.no_reeval, "do not re-evaluate the flows after the change");
		 sub.footer(set_synopsis());
	 },
	 [](verb_context &v, const arguments &a) { return do_set(v, a.words, a.set); }},
	{"list", "show the running sets",
	 {"", "-o --output", 0, 1, "at most one set id", "list [ID] [-o plain|json|save]"},
	 [](CLI::App &sub, arguments &a) {
		 sub.add_option("id", a.list_id, "only this set")->expected(0, 1);
		 sub.add_option("-o,--output", a.format, "plain (as the module lists it), json or save")
			 ->capture_default_str();
	 },
	 [](verb_context &v, const arguments &a) { return do_list(v, a.list_id, a.format); }},
	{"save", "print the running sets as a policy file", {"", "", 0, 0, "no arguments", "save"}, no_arguments,
	 [](verb_context &v, const arguments &) { return do_list(v, {}, "save"); }},
	{"test", "exit 0 when a set lists a value, 1 when not",
	 {"", "", 3, 3, "a set id, a table and a value", "test ID apps|groups|ifaces|macs VALUE"},
	 [](CLI::App &sub, arguments &a) {
		 sub.add_option("id", a.id, "set id")->required();
		 sub.add_option("table", a.table, "apps, groups, ifaces or macs")->required();
		 sub.add_option("value", a.value, "the value or MAC address")->required();
	 },
	 [](verb_context &v, const arguments &a) { return do_test(v, a.id, a.table, a.value); }},
	{"restore", "run the set commands of a policy file on sets it does not find running, then re-evaluate flows",
	 {"--replace --merge", "-f --file", 0, 0, "its file with -f", "restore -f FILE [--replace|--merge]"},
	 [](CLI::App &sub, arguments &a) {
		 sub.add_option("-f,--file", a.file, "policy file, - for standard input")->required();
		 auto *r = sub.add_flag("--replace", a.replace, "delete the running sets the file creates, then restore them whole");
		 auto *m = sub.add_flag("--merge", a.merge, "run the file on top of running sets of the same ids (adds their members again)");
		 r->excludes(m);
	 },
	 [](verb_context &v, const arguments &a) {
		 return do_restore(v, a.file, a.replace ? restore_mode::replace : a.merge ? restore_mode::merge : restore_mode::fresh);
	 }},
	{"sync", "make the running sets those of a policy file, with the fewest changes",
	 {"-n --dry-run -q --quiet --allow-empty", "-f --file", 0, 0, "its file with -f", "sync -f FILE [-n] [-q] [--allow-empty]"},
	 [](CLI::App &sub, arguments &a) {
		 sub.add_option("-f,--file", a.file, "policy file, - for standard input")->required();
		 sub.add_flag("-n,--dry-run", a.sync.dry_run, "print the changes (a policy file) without applying them");
		 sub.add_flag("-q,--quiet", a.sync.quiet, "do not print the changes applied");
		 sub.add_flag("--allow-empty", a.sync.allow_empty, "accept a file that names no set: delete every set");
	 },
	 [](verb_context &v, const arguments &a) { return do_sync(v, a.file, a.sync); }},
	{"check", "check a policy file completely, sending nothing: exit 0 when sync would take it",
	 {"-q --quiet", "-f --file", 0, 0, "its file with -f", "check -f FILE [-q]"},
	 [](CLI::App &sub, arguments &a) {
		 sub.add_option("-f,--file", a.file, "policy file, - for standard input")->required();
		 sub.add_flag("-q,--quiet", a.quiet, "print nothing when the file is sound");
	 },
	 [](verb_context &v, const arguments &a) { return do_check(v, a.file, a.quiet); }},
	{"flow", "tell the module what a flow is", {}, nullptr, nullptr},
	{"flow app", "set the flow's application and group, then evaluate the policy",
	 {"", "", 5, 5, "a protocol, two ends, an application and a group", "flow app PROTO SRC DST APP GROUP"},
	 [](CLI::App &sub, arguments &a) { flow_arguments(sub, a, "app group", 2); },
	 [](verb_context &v, const arguments &a) { return do_flow(v, "app", a.flow, a.values); }},
	{"flow attrs", "set the flow's 48-bit attribute mask (decimal or 0x hex)",
	 {"", "", 4, 4, "a protocol, two ends and an attribute mask", "flow attrs PROTO SRC DST MASK"},
	 [](CLI::App &sub, arguments &a) { flow_arguments(sub, a, "mask", 1); },
	 [](verb_context &v, const arguments &a) { return do_flow(v, "attrs", a.flow, a.values); }},
	{"flow os", "set the client's operating system id (0 to 255)",
	 {"", "", 4, 4, "a protocol, two ends and an OS id", "flow os PROTO SRC DST OS"},
	 [](CLI::App &sub, arguments &a) { flow_arguments(sub, a, "os", 1); },
	 [](verb_context &v, const arguments &a) { return do_flow(v, "os", a.flow, a.values); }},
	{"flow done", "declare the flow's classification done (evaluates the policy first)",
	 {"", "", 3, 3, "a protocol and two ends", "flow done PROTO SRC DST"},
	 [](CLI::App &sub, arguments &a) { flow_arguments(sub, a, nullptr, 0); },
	 [](verb_context &v, const arguments &a) { return do_flow(v, "done", a.flow, a.values); }},
	{"flow control", "mark the flow as control traffic",
	 {"", "", 3, 3, "a protocol and two ends", "flow control PROTO SRC DST"},
	 [](CLI::App &sub, arguments &a) { flow_arguments(sub, a, nullptr, 0); },
	 [](verb_context &v, const arguments &a) { return do_flow(v, "control", a.flow, a.values); }},
	{"reeval", "evaluate every labelled flow again", {"", "", 0, 0, "no arguments", "reeval"}, no_arguments,
	 [](verb_context &v, const arguments &) { return do_reeval(v); }},
	{"explain", "say whether the running policy blocks a flow of a device, and why",
	 {"", "--mac --iface --app --group -f --file", 0, 0, "its flow as options",
	  "explain --mac MAC --iface N [--app A] [--group G] [-f FILE]"},
	 [](CLI::App &sub, arguments &a) {
		 explain_args &e = a.explain;
		 sub.add_option("--mac", e.mac, "the device's MAC address")->required();
		 sub.add_option("--iface", e.iface, "the device's interface id")->required();
		 sub.add_option("--app", e.app, "the flow's application id (0: not yet known)")->capture_default_str();
		 sub.add_option("--group", e.group, "the flow's group id (0: not yet known)")->capture_default_str();
		 sub.add_option("-f,--file", e.file, "explain this policy file instead of the running sets");
	 },
	 [](verb_context &v, const arguments &a) { return do_explain(v, a.explain); }},
};

// The parsed command line: the verb whose subcommand was given, or null.
const verb_entry *parsed_verb(const std::vector<std::pair<const verb_entry *, CLI::App *>> &subs)
{
	for (const auto &[verb, sub] : subs)
		if (verb->handler && sub->parsed())
			return verb;
	return nullptr;
}

const word_shape global_shape{"-h --help --version", "-d --device --listing --wait", -1, -1, nullptr, nullptr};

// The table as the word check sees it.
std::vector<word_verb> word_table()
{
	std::vector<word_verb> out;
	for (const verb_entry &v : verbs)
		out.push_back({v.name, v.shape, v.handler != nullptr});
	return out;
}

std::string version_text(const environment &env)
{
	std::string text = "tarvctl " TARVCTL_VERSION "\n";
	const module_info m = env.module ? env.module() : module_info{};
	if (!m.loaded)
		return text + "tarv module: not loaded (modprobe tarv)\n";
	if (m.version.empty())
		return text + "tarv module: loaded, without a version (built without MODULE_VERSION)\n";
	return text + "tarv module " + m.version + (m.version == TARVCTL_VERSION ? "" : " (differs from tarvctl's)") + "\n";
}

} // namespace

environment system_environment(std::ostream &out, std::ostream &err)
{
	environment env{out, err, nullptr, nullptr, nullptr};
	env.open_device = [](const std::string &device, const std::string &listing, std::string &warning,
			     std::error_code &ec) -> std::unique_ptr<tarv::transport> {
		auto t = tarv::device_transport::open(device, listing, ec);
		if (t)
			warning = t->exposure();
		return t;
	};
	env.open_listing = [](const std::string &listing) -> std::unique_ptr<tarv::transport> {
		return std::make_unique<tarv::listing_transport>(listing);
	};
	env.module = [] {
		module_info m;
		struct stat st;
		m.loaded = ::stat("/sys/module/tarv", &st) == 0;
		std::ifstream in("/sys/module/tarv/version");
		std::getline(in, m.version);
		return m;
	};
	if (const char *lock = std::getenv("TARV_LOCK"))
		env.lock_path = lock;
	return env;
}

int run(const std::vector<std::string> &args, environment &env)
{
	options opt;
	if (const char *d = std::getenv("TARV_DEVICE"))
		opt.device = d;
	if (const char *l = std::getenv("TARV_LISTING"))
		opt.listing = l;

	// Mistakes in the verbs and their word counts, named before CLI11 sees them.
	const word_check checked = check_words(args, global_shape, word_table());
	if (!checked.error.empty()) {
		env.err << "tarvctl" << (checked.verb.empty() ? "" : " " + checked.verb) << ": " << checked.error << "\n";
		return usage;
	}
	if (checked.version) {
		env.out << version_text(env);
		return ok;
	}

	CLI::App app{"tarvctl: policy sets and flow marks of the tarv module", "tarvctl"};
	app.add_option("-d,--device", opt.device, "control device node")->capture_default_str();
	app.add_option("--listing", opt.listing, "sets listing file")->capture_default_str();
	app.add_option("--wait", opt.wait, "seconds to wait for another tarvctl's lock")
		->check(CLI::NonNegativeNumber)
		->capture_default_str();
	app.set_version_flag("--version", "print tarvctl's version and the loaded module's");
	app.require_subcommand(1);
	app.fallthrough();
	app.footer(exit_status);

	arguments a;
	std::vector<std::pair<const verb_entry *, CLI::App *>> subs;
	for (const verb_entry &verb : verbs) {
		const std::string_view name = verb.name;
		const size_t space = name.find(' ');
		CLI::App *parent = &app;
		if (space != std::string_view::npos) {
			for (const auto &[group, sub] : subs)
				if (group->name == name.substr(0, space))
					parent = sub;
		}
		const std::string_view word = space == std::string_view::npos ? name : name.substr(space + 1);
		CLI::App *sub = parent->add_subcommand(std::string(word), verb.help);
		if (verb.declare)
			verb.declare(*sub, a);
		else
			sub->require_subcommand(1);
		subs.emplace_back(&verb, sub);
	}

	std::vector<std::string> argv_store{"tarvctl"};
	argv_store.insert(argv_store.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (std::string &s : argv_store)
		argv.push_back(s.data());
	try {
		app.parse(static_cast<int>(argv.size()), argv.data());
	} catch (const CLI::CallForHelp &e) {
		return app.exit(e, env.out, env.err) == 0 ? ok : usage;
	} catch (const CLI::CallForAllHelp &e) {
		return app.exit(e, env.out, env.err) == 0 ? ok : usage;
	} catch (const CLI::ParseError &e) {
		// What the word check lets through: option values.
		const std::string verb = checked.verb.empty() ? "" : " " + checked.verb;
		env.err << "tarvctl" << verb << ": " << e.what() << "; see tarvctl" << verb << " --help\n";
		return usage;
	}

	const verb_entry *verb = parsed_verb(subs);
	if (!verb)
		return usage;
	verb_context v(env, opt, verb->name);
	return verb->handler(v, a);
}

} // namespace tarvctl
