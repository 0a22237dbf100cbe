// The verbs of tarvctl.  Set commands share one grammar with the policy
// file, so what `save` prints is what `restore` and `sync` read.
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "explain.hpp"
#include "libtarv/libtarv.hpp"

namespace tarvctl {
namespace {

struct options {
	std::string device = tarv::default_device;
	std::string listing = tarv::default_listing;
};

// A verb's context: its name for messages, the streams and the transports.
class verb_context {
public:
	verb_context(environment &env, const options &opt, std::string name)
		: env_(env), opt_(opt), name_(std::move(name))
	{
	}

	std::ostream &out() { return env_.out; }
	// A set command is named once the grammar has read its words.
	void rename(std::string name) { name_ = std::move(name); }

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
			fail(refused, "cannot open " + opt_.device + ": " + ec.message());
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
			else
				fail(refused, "cannot read " + opt_.listing + ": " + ec.message());
			return false;
		}
		return true;
	}

private:
	environment &env_;
	const options &opt_;
	std::string name_;
	std::unique_ptr<tarv::transport> transport_, listing_;
	std::unique_ptr<tarv::client> client_;
};

std::string applied_text(const tarv::batch_result &r)
{
	if (r.total <= 1)
		return {};
	return "; " + std::to_string(r.applied) + " of " + std::to_string(r.total) +
	       " values applied before the refusal";
}

bool read_text(const std::string &path, std::string &text)
{
	if (path == "-") {
		std::ostringstream ss;
		ss << std::cin.rdbuf();
		text = ss.str();
		return true;
	}
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	std::ostringstream ss;
	ss << in.rdbuf();
	text = ss.str();
	return true;
}

// A policy file, parsed; reports its own failure.
bool read_policy_file(verb_context &v, const std::string &path, std::vector<tarv::numbered_command> &cmds)
{
	std::string text;
	if (!read_text(path, text)) {
		v.fail(usage, "cannot read " + path);
		return false;
	}
	if (auto e = tarv::parse_policy_file(text, cmds)) {
		v.fail(usage, path + ":" + std::to_string(e->line) + ": " + e->message);
		return false;
	}
	return true;
}

// The sets a policy file leaves on an empty module; reports its own failure.
bool read_policy(verb_context &v, const std::string &path, tarv::policy &p)
{
	std::vector<tarv::numbered_command> cmds;
	if (!read_policy_file(v, path, cmds))
		return false;
	for (const tarv::numbered_command &nc : cmds) {
		if (auto e = tarv::apply(p, nc.cmd)) {
			v.fail(usage, path + ":" + std::to_string(nc.line) + ": " + *e);
			return false;
		}
	}
	return true;
}

// --- set ------------------------------------------------------------------------

// The words after "set" are a policy file's line: one grammar for both.
int do_set(verb_context &v, const std::vector<std::string> &words)
{
	std::vector<std::string_view> line{"set"};
	line.insert(line.end(), words.begin(), words.end());
	tarv::set_command c;
	if (auto e = tarv::parse_command(line, c)) {
		if (!e->command.empty())
			v.rename("set " + std::string(e->command));
		return v.fail(usage, e->message);
	}
	v.rename("set " + std::string(line[1]));
	tarv::client *dev = v.device();
	if (!dev)
		return refused;
	tarv::batch_result r = dev->execute(c);
	if (r.error)
		return v.fail(refused, r.error.message() + " (set " + std::to_string(c.set_id) + ")" +
					       applied_text(r));
	return ok;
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

// --- restore, sync ------------------------------------------------------------------

int do_restore(verb_context &v, const std::string &path)
{
	std::vector<tarv::numbered_command> cmds;
	if (!read_policy_file(v, path, cmds))
		return usage;
	tarv::client *dev = v.device();
	if (!dev)
		return refused;
	for (const tarv::numbered_command &nc : cmds) {
		tarv::batch_result r = dev->execute(nc.cmd);
		if (r.error)
			return v.fail(refused, path + ":" + std::to_string(nc.line) + ": " +
						       tarv::format_command(nc.cmd).substr(0, 60) + ": " +
						       r.error.message() + applied_text(r));
	}
	if (std::error_code ec = dev->update_flows())
		return v.fail(refused, "re-evaluating flows: " + ec.message());
	v.out() << "restore: " << cmds.size() << " commands applied; flows re-evaluated\n";
	return ok;
}

int do_sync(verb_context &v, const std::string &path, bool dry_run, bool quiet)
{
	tarv::policy wanted;
	if (!read_policy(v, path, wanted))
		return usage;

	// A real sync needs the device; it is opened first, so that a sync
	// that cannot apply fails before it plans.
	if (!dry_run && !v.device())
		return refused;
	tarv::policy running;
	if (!v.running(running))
		return refused;
	const std::vector<tarv::set_command> plan = tarv::plan_sync(running, wanted);
	if (plan.empty()) {
		v.out() << "sync: nothing to change\n";
		return ok;
	}
	if (dry_run) {
		for (const tarv::set_command &c : plan)
			v.out() << tarv::format_command(c) << "\n";
		v.out() << "sync: " << plan.size() << " changes to apply (dry run)\n";
		return ok;
	}

	tarv::client *dev = v.device();
	if (!dev)
		return refused;
	tarv::run_result r = tarv::run(*dev, plan);
	if (!quiet)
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
	v.out() << "sync: " << plan.size() << (plan.size() == 1 ? " change" : " changes")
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
		if (!read_policy(v, a.file, p))
			return usage;
	} else if (!v.running(p)) {
		return refused;
	}

	v.out() << explain(p, dev, *app, *group);
	return ok;
}

// Everything the command line can give; each verb declares and reads its own.
struct arguments {
	std::vector<std::string> words;		// set: the policy-file line after "set"
	std::vector<std::string> list_id;	// list: at most one
	std::string id, table, value;		// test
	std::string format = "plain";		// list
	std::string file;			// restore, sync
	bool dry_run = false, quiet = false;	// sync
	flow_words flow;			// flow VERB
	std::vector<std::string> values;	// flow VERB
	explain_args explain;
};

// One verb of the command line.  A name of two words is a verb of the group
// named by the first; an entry without a handler is such a group.
struct verb_entry {
	const char *name;
	const char *help;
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

constexpr const char *exit_status = "Exit status: 0 success, 1 refused or failed, 2 usage error.  See tarvctl(8).\n";

// The policy file's grammar, which reads the words after "set".
std::string set_synopsis()
{
	std::string text = "Commands, as in a policy file:\n";
	for (const tarv::command_syntax &c : tarv::set_commands)
		text += "  set " + std::string(c.name) + " " + std::string(c.arguments) + "\n      " +
			std::string(c.help) + "\n";
	return text + "\n" + exit_status;
}

const verb_entry verbs[] = {
	{"set", "create, delete and fill policy sets",
	 [](CLI::App &sub, arguments &a) {
		 sub.add_option("command", a.words, "create|delete|add|del and its arguments, as in a policy file");
		 sub.footer(set_synopsis());
	 },
	 [](verb_context &v, const arguments &a) { return do_set(v, a.words); }},
	{"list", "show the running sets",
	 [](CLI::App &sub, arguments &a) {
		 sub.add_option("id", a.list_id, "only this set")->expected(0, 1);
		 sub.add_option("-o,--output", a.format, "plain (as the module lists it), json or save")
			 ->check(CLI::IsMember({"plain", "json", "save"}))
			 ->capture_default_str();
	 },
	 [](verb_context &v, const arguments &a) { return do_list(v, a.list_id, a.format); }},
	{"save", "print the running sets as a policy file", no_arguments,
	 [](verb_context &v, const arguments &) { return do_list(v, {}, "save"); }},
	{"test", "exit 0 when a set lists a value, 1 when not",
	 [](CLI::App &sub, arguments &a) {
		 sub.add_option("id", a.id, "set id")->required();
		 sub.add_option("table", a.table, "apps, groups, ifaces or macs")->required();
		 sub.add_option("value", a.value, "the value or MAC address")->required();
	 },
	 [](verb_context &v, const arguments &a) { return do_test(v, a.id, a.table, a.value); }},
	{"restore", "run the set commands of a policy file, then re-evaluate flows",
	 [](CLI::App &sub, arguments &a) {
		 sub.add_option("-f,--file", a.file, "policy file, - for standard input")->required();
	 },
	 [](verb_context &v, const arguments &a) { return do_restore(v, a.file); }},
	{"sync", "make the running sets those of a policy file, with the fewest changes",
	 [](CLI::App &sub, arguments &a) {
		 sub.add_option("-f,--file", a.file, "policy file, - for standard input")->required();
		 sub.add_flag("-n,--dry-run", a.dry_run, "print the changes without applying them");
		 sub.add_flag("-q,--quiet", a.quiet, "do not print the changes applied");
	 },
	 [](verb_context &v, const arguments &a) { return do_sync(v, a.file, a.dry_run, a.quiet); }},
	{"flow", "tell the module what a flow is", nullptr, nullptr},
	{"flow app", "set the flow's application and group, then evaluate the policy",
	 [](CLI::App &sub, arguments &a) { flow_arguments(sub, a, "app group", 2); },
	 [](verb_context &v, const arguments &a) { return do_flow(v, "app", a.flow, a.values); }},
	{"flow attrs", "set the flow's 48-bit attribute mask (decimal or 0x hex)",
	 [](CLI::App &sub, arguments &a) { flow_arguments(sub, a, "mask", 1); },
	 [](verb_context &v, const arguments &a) { return do_flow(v, "attrs", a.flow, a.values); }},
	{"flow os", "set the client's operating system id (0 to 255)",
	 [](CLI::App &sub, arguments &a) { flow_arguments(sub, a, "os", 1); },
	 [](verb_context &v, const arguments &a) { return do_flow(v, "os", a.flow, a.values); }},
	{"flow done", "declare the flow's classification done (evaluates the policy first)",
	 [](CLI::App &sub, arguments &a) { flow_arguments(sub, a, nullptr, 0); },
	 [](verb_context &v, const arguments &a) { return do_flow(v, "done", a.flow, a.values); }},
	{"flow control", "mark the flow as control traffic",
	 [](CLI::App &sub, arguments &a) { flow_arguments(sub, a, nullptr, 0); },
	 [](verb_context &v, const arguments &a) { return do_flow(v, "control", a.flow, a.values); }},
	{"reeval", "evaluate every labelled flow again", no_arguments,
	 [](verb_context &v, const arguments &) { return do_reeval(v); }},
	{"explain", "say whether the running policy blocks a flow of a device, and why",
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

} // namespace

environment system_environment(std::ostream &out, std::ostream &err)
{
	environment env{out, err, nullptr, nullptr};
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
	return env;
}

int run(const std::vector<std::string> &args, environment &env)
{
	options opt;
	if (const char *d = std::getenv("TARV_DEVICE"))
		opt.device = d;
	if (const char *l = std::getenv("TARV_LISTING"))
		opt.listing = l;

	CLI::App app{"tarvctl: policy sets and flow marks of the tarv module", "tarvctl"};
	app.add_option("-d,--device", opt.device, "control device node")->capture_default_str();
	app.add_option("--listing", opt.listing, "sets listing file")->capture_default_str();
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
	} catch (const CLI::ParseError &e) {
		const int code = app.exit(e, env.out, env.err);
		return code == 0 ? ok : usage;
	}

	const verb_entry *verb = parsed_verb(subs);
	if (!verb)
		return usage;
	verb_context v(env, opt, verb->name);
	return verb->handler(v, a);
}

} // namespace tarvctl
