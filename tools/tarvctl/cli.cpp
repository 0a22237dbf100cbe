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

std::vector<std::string_view> views(const std::vector<std::string> &words)
{
	return {words.begin(), words.end()};
}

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

int do_set(verb_context &v, const std::vector<std::string> &words)
{
	tarv::set_command c;
	if (auto e = tarv::parse_command(views(words), c)) {
		// The message may name the verb, which the prefix already does.
		const std::string named = words[0] + " " + words[1] + ": ";
		return v.fail(usage, e->compare(0, named.size(), named) == 0 ? e->substr(named.size()) : *e);
	}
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

void set_words(CLI::App *sub, std::vector<std::string> &rest, const std::string &what)
{
	sub->add_option("words", rest, what)->required()->expected(-1);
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
	app.footer("Exit status: 0 success, 1 refused or failed, 2 usage error.  See tarvctl(8).\n");

	// set
	CLI::App *set = app.add_subcommand("set", "create, delete and fill policy sets");
	set->require_subcommand(1);
	std::string s_id;
	std::vector<std::string> s_rest;
	CLI::App *s_create = set->add_subcommand("create", "create a set, or change the mode of an existing one");
	s_create->add_option("id", s_id, "set id, 0 to 4294967295")->required();
	s_create->add_option("mode", s_rest, "deny or allow (default allow), active or inactive (default active)")
		->expected(0, 2);
	CLI::App *s_delete = set->add_subcommand("delete", "delete a set and its members");
	s_delete->add_option("id", s_id, "set id")->required();
	CLI::App *s_add = set->add_subcommand("add", "add values to a table of a set");
	CLI::App *s_del = set->add_subcommand("del", "remove values (every copy) from a table of a set");
	for (CLI::App *sub : {s_add, s_del}) {
		sub->add_option("id", s_id, "set id")->required();
		set_words(sub, s_rest, "TABLE (apps, groups, ifaces or macs), then one or more values");
	}

	// list, save, test
	CLI::App *list = app.add_subcommand("list", "show the running sets");
	std::vector<std::string> l_id;
	std::string l_format = "plain";
	list->add_option("id", l_id, "only this set")->expected(0, 1);
	list->add_option("-o,--output", l_format, "plain (as the module lists it), json or save")
		->check(CLI::IsMember({"plain", "json", "save"}))
		->capture_default_str();
	CLI::App *save = app.add_subcommand("save", "print the running sets as a policy file");
	CLI::App *test = app.add_subcommand("test", "exit 0 when a set lists a value, 1 when not");
	std::string t_id, t_table, t_value;
	test->add_option("id", t_id, "set id")->required();
	test->add_option("table", t_table, "apps, groups, ifaces or macs")->required();
	test->add_option("value", t_value, "the value or MAC address")->required();

	// restore, sync
	std::string file;
	bool dry_run = false, quiet = false;
	CLI::App *restore = app.add_subcommand("restore", "run the set commands of a policy file, then re-evaluate flows");
	restore->add_option("-f,--file", file, "policy file, - for standard input")->required();
	CLI::App *sync = app.add_subcommand("sync", "make the running sets those of a policy file, with the fewest changes");
	sync->add_option("-f,--file", file, "policy file, - for standard input")->required();
	sync->add_flag("-n,--dry-run", dry_run, "print the changes without applying them");
	sync->add_flag("-q,--quiet", quiet, "do not print the changes applied");

	// flow
	CLI::App *flow = app.add_subcommand("flow", "tell the module what a flow is");
	flow->require_subcommand(1);
	flow_words fw;
	std::vector<std::string> f_values;
	struct flow_verb {
		const char *name, *help;
		std::vector<const char *> values;
	};
	const flow_verb flow_verbs[] = {
		{"app", "set the flow's application and group, then evaluate the policy", {"app", "group"}},
		{"attrs", "set the flow's 48-bit attribute mask (decimal or 0x hex)", {"mask"}},
		{"os", "set the client's operating system id (0 to 255)", {"os"}},
		{"done", "declare the flow's classification done (evaluates the policy first)", {}},
		{"control", "mark the flow as control traffic", {}},
	};
	std::vector<std::pair<CLI::App *, std::string>> flow_subs;
	for (const flow_verb &fv : flow_verbs) {
		CLI::App *sub = flow->add_subcommand(fv.name, fv.help);
		sub->add_option("protocol", fw.proto, "tcp, udp, icmp, icmpv6, gre, none or a number")->required();
		sub->add_option("source", fw.src, "ADDRESS, ADDRESS:PORT or [IPV6]:PORT")->required();
		sub->add_option("destination", fw.dst, "ADDRESS, ADDRESS:PORT or [IPV6]:PORT")->required();
		if (!fv.values.empty()) {
			std::string names;
			for (const char *n : fv.values)
				names += std::string(names.empty() ? "" : " ") + n;
			sub->add_option("values", f_values, names)->required()->expected(static_cast<int>(fv.values.size()));
		}
		flow_subs.emplace_back(sub, fv.name);
	}

	CLI::App *reeval = app.add_subcommand("reeval", "evaluate every labelled flow again");

	CLI::App *expl = app.add_subcommand("explain", "say whether the running policy blocks a flow of a device, and why");
	explain_args ea;
	expl->add_option("--mac", ea.mac, "the device's MAC address")->required();
	expl->add_option("--iface", ea.iface, "the device's interface id")->required();
	expl->add_option("--app", ea.app, "the flow's application id (0: not yet known)")->capture_default_str();
	expl->add_option("--group", ea.group, "the flow's group id (0: not yet known)")->capture_default_str();
	expl->add_option("-f,--file", ea.file, "explain this policy file instead of the running sets");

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

	if (set->parsed()) {
		for (CLI::App *sub : {s_create, s_delete, s_add, s_del}) {
			if (!sub->parsed())
				continue;
			verb_context v(env, opt, "set " + sub->get_name());
			std::vector<std::string> words{"set", sub->get_name(), s_id};
			words.insert(words.end(), s_rest.begin(), s_rest.end());
			return do_set(v, words);
		}
	}
	if (list->parsed()) {
		verb_context v(env, opt, "list");
		return do_list(v, l_id, l_format);
	}
	if (save->parsed()) {
		verb_context v(env, opt, "save");
		return do_list(v, {}, "save");
	}
	if (test->parsed()) {
		verb_context v(env, opt, "test");
		return do_test(v, t_id, t_table, t_value);
	}
	if (restore->parsed()) {
		verb_context v(env, opt, "restore");
		return do_restore(v, file);
	}
	if (sync->parsed()) {
		verb_context v(env, opt, "sync");
		return do_sync(v, file, dry_run, quiet);
	}
	for (const auto &[sub, name] : flow_subs) {
		if (sub->parsed()) {
			verb_context v(env, opt, "flow " + name);
			return do_flow(v, name, fw, f_values);
		}
	}
	if (reeval->parsed()) {
		verb_context v(env, opt, "reeval");
		tarv::client *dev = v.device();
		if (!dev)
			return refused;
		if (std::error_code ec = dev->update_flows())
			return v.fail(refused, ec.message());
		return ok;
	}
	if (expl->parsed()) {
		verb_context v(env, opt, "explain");
		return do_explain(v, ea);
	}
	return usage;
}

} // namespace tarvctl
