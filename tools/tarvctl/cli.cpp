// SPDX-License-Identifier: GPL-2.0
// The verbs of tarvctl.  Set commands share one grammar with the policy
// file, so what `save` prints is what `restore` and `sync` read.
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "explain.hpp"
#include "libtarv/flows.hpp"
#include "libtarv/inspect.hpp"
#include "libtarv/libtarv.hpp"
#include "libtarv/names.hpp"
#include "words.hpp"

#ifndef TARVCTL_VERSION
#error "TARVCTL_VERSION is the project's version, set by the build"
#endif

namespace tarvctl {
namespace {

// Filled by run() in order of precedence: these defaults, then the environment variables, then the
// command line. names_file and ethers_file stay empty unless their options are given, and run()
// then moves them into names.
struct options {
	std::string device = tarv::default_device;
	std::string listing = tarv::default_listing;
	std::string flows_listing = tarv::default_flows_listing;
	double wait = 10;	// seconds for the lock
	tarv::names_files names;
	std::string names_file, ethers_file;	// --names, --ethers
};

// A verb's context: its name for messages, the streams and the session
// that carries the library's rules.
class verb_context {
public:
	// Holds env by reference, so env must outlive the object; the paths and name settings are
	// copied from opt, which must therefore be complete by now. session_options and access are
	// static, so the initialiser list can call them before the object is fully built.
	verb_context(environment &env, const options &opt, std::string name)
		: env_(env), name_(std::move(name)), session_(session_options(env, opt), access(env)),
		  files_(opt.names), flows_listing_(opt.flows_listing)
	{
	}

	const std::string &flows_listing() const { return flows_listing_; }
	// Without a probe in the environment the module counts as loaded, so read_flow_text then
	// reports the path it could not read instead of advising modprobe.
	bool module_loaded() const { return !env_.system.module || env_.system.module().loaded; }

	// The names catalog and the ethers file, read on first use.  Names that
	// cannot be read name nothing: numbers and MACs still do, and a name
	// is refused with the reason.
	const tarv::names &names()
	{
		if (!names_read_) {
			// Set before the load, so that a failed load is not tried again on the next call; the
			// reason stays in names_ through set_unusable.
			names_read_ = true;
			if (auto e = tarv::load_names(files_, names_))
				names_.set_unusable(*e);
		}
		return names_;
	}

	// The names to print with: none for -n; names that cannot be read are
	// warned of once, and the numbers printed.
	const tarv::names &shown_names(bool numeric)
	{
		// no_names_ is an object that nothing fills, so callers can use the same lookups for -n.
		// The files are not read on this path and no warning about them appears.
		if (numeric)
			return no_names_;
		const tarv::names &n = names();
		if (!n.unusable().empty() && !names_warned_) {
			names_warned_ = true;
			env_.err << "tarvctl: warning: names not shown: " << n.unusable()
				 << "; fix the file, or give -n for numbers only\n";
		}
		return n;
	}

	std::ostream &out() { return env_.out; }
	std::ostream &err() { return env_.err; }
	tarv::session &session() { return session_; }
	// A set command is named once the grammar has read its words.
	void rename(std::string name) { name_ = std::move(name); }

	// Prints without the verb's name, for do_set, whose message already starts with the full
	// command.
	int fail_plain(int code, const std::string &msg)
	{
		env_.err << "tarvctl: " << msg << "\n";
		return code;
	}

	// Returns the code it was given, so a handler can report and leave in one statement: return
	// v.fail(usage, why).
	int fail(int code, const std::string &msg)
	{
		env_.err << "tarvctl " << name_ << ": " << msg << "\n";
		return code;
	}

	// A library refusal: a policy file's error is a usage error, the rest refusals.
	int fail(const tarv::outcome &o)
	{
		// The two codes become the exit status: usage is 2 and refused is 1, as the help footer
		// lists them.
		return fail(o.error == tarv::errc::bad_policy_file ? usage : refused, o.message);
	}

	// Opens the device with the session and warns of an unsafe node; false
	// after a reported failure.
	bool device()
	{
		// raw() is null until the session has opened the device. Noting that before open() ties
		// the warning to the call that really opened it, so a later call does not repeat it.
		const bool fresh = !session_.raw();
		if (tarv::outcome o = session_.open(); !o) {
			fail(o);
			return false;
		}
		if (fresh && !session_.warning().empty())
			warn_exposure();
		return true;
	}

	// The outcome of a change: 0, or its message reported.
	int result(const tarv::outcome &o)
	{
		// Operations such as execute and sync open the device inside the session, not through
		// device(), so their warning is noticed here. warned_ keeps it to one line when device()
		// or an earlier result has already printed it.
		if (!session_.warning().empty() && !warned_)
			warn_exposure();
		return o ? ok : fail(o);
	}

private:
	void warn_exposure()
	{
		warned_ = true;
		env_.err << "tarvctl: warning: " << session_.options().device << " " << session_.warning()
			 << "; the module obeys whoever can open it (make it root-only: chmod 0600)\n";
	}

	static tarv::session_options session_options(const environment &env, const options &opt)
	{
		tarv::session_options o;
		o.device = opt.device;
		o.listing = opt.listing;
		o.lock = env.lock_path;
		o.wait = opt.wait;
		return o;
	}

	static tarv::system_access access(const environment &env)
	{
		return env.system;
	}

	environment &env_;
	std::string name_;
	tarv::session session_;
	bool warned_ = false;
	tarv::names_files files_;
	std::string flows_listing_;
	tarv::names names_, no_names_;
	bool names_read_ = false, names_warned_ = false;
};

// A policy file, read and checked whole; reports its own failure.
bool read_policy(verb_context &v, const std::string &path, tarv::policy_file &f, int code = usage,
		 tarv::file_use use = tarv::file_use::whole_policy)
{
	// The names are loaded first, because a policy file may use them in place of numbers. code is
	// the status printed through fail, but callers get just false and return a status of their
	// own, so the two must be kept in step.
	if (tarv::outcome o = tarv::read_policy_file(path, v.names(), f, use); !o) {
		v.fail(code, o.message);
		return false;
	}
	return true;
}

// The running sets, from the listing; reports its own failure.
bool running(verb_context &v, tarv::policy &p)
{
	if (tarv::outcome o = v.session().running(p); !o) {
		v.fail(o);
		return false;
	}
	return true;
}

// --- set ------------------------------------------------------------------------

struct set_options {
	bool exist = false;	// create: an existing set is no error
	bool no_reeval = false;
};

// The words after "set" are a policy file's line: one grammar for both.
int do_set(verb_context &v, const std::vector<std::string> &words, const set_options &o)
{
	// The views point into words, which must stay alive and unchanged until execute returns.
	// Putting "set" in front makes the words look like a whole line of a policy file.
	std::vector<std::string_view> line{"set"};
	line.insert(line.end(), words.begin(), words.end());
	tarv::set_command c;
	// For too few words the command itself opens the sentence, so the prefix with the verb's name
	// is left out. For other errors the verb is renamed first, giving a prefix such as "tarvctl
	// set add:", unless the grammar recognised no command.
	if (auto e = tarv::parse_command(line, v.names(), c)) {
		const std::string name = "set " + std::string(e->command);
		// "set add needs a table and at least one value (...)"
		if (e->kind == tarv::command_error::too_few_words)
			return v.fail_plain(usage, name + " " + e->message);
		if (!e->command.empty())
			v.rename(name);
		return v.fail(usage, e->message);
	}
	// Renamed before execute, so that a refusal by the session also names the full command.
	// line[1] exists because the parse has succeeded.
	v.rename("set " + std::string(line[1]));
	tarv::change_options change;
	change.exist_ok = o.exist;
	change.reevaluate = !o.no_reeval;
	return v.result(v.session().execute(c, change));
}

// --- list, save, test -------------------------------------------------------------

// A set as JSON: its members as numbers, and under "names" the names of
// those the catalog and the ethers file name.
nlohmann::ordered_json to_json(const tarv::policy_set &s, const tarv::names &n)
{
	nlohmann::ordered_json macs = nlohmann::ordered_json::array();
	for (const tarv::mac_address &m : s.macs)
		macs.push_back(tarv::to_string(m));
	nlohmann::ordered_json out = {{"id", s.id},
				      {"kind", s.mode.deny ? "deny" : "allow"},
				      {"state", s.mode.inactive ? "inactive" : "active"},
				      {"apps", s.apps},
				      {"groups", s.groups},
				      {"ifaces", s.ifaces},
				      {"macs", macs}};
	// Without names the "names" member is left out altogether, so -n gives the same JSON as a
	// system without a catalog.
	if (n.empty())
		return out;
	nlohmann::ordered_json named = nlohmann::ordered_json::object();
	for (tarv::table t : {tarv::table::apps, tarv::table::groups, tarv::table::ifaces}) {
		nlohmann::ordered_json m = nlohmann::ordered_json::object();
		// An id without a name is skipped, and a table in which no id has a name adds no member.
		// The key is the id as text, since JSON object keys are strings.
		for (uint32_t id : s.ids(t))
			if (const std::string *name = n.name_of(*tarv::kind_of(t), id))
				m[std::to_string(id)] = *name;
		if (!m.empty())
			named[std::string(tarv::table_name(t))] = m;
	}
	nlohmann::ordered_json hosts = nlohmann::ordered_json::object();
	for (const tarv::mac_address &mac : s.macs)
		if (const std::string *name = n.host_of(mac))
			hosts[tarv::to_string(mac)] = *name;
	if (!hosts.empty())
		named["macs"] = hosts;
	if (!named.empty())
		out["names"] = named;
	return out;
}

int do_list(verb_context &v, const std::vector<std::string> &id_arg, const std::string &format, bool numeric)
{
	// Checked before the listing is read, so a misspelt format is a usage error even when the
	// module is not loaded. The save verb comes through here with a fixed "save".
	const std::vector<std::string> formats{"plain", "json", "save"};
	if (std::find(formats.begin(), formats.end(), format) == formats.end())
		return v.fail(usage, unknown("output format", format, formats, "formats"));
	tarv::policy p;
	if (!running(v, p))
		return refused;
	if (!id_arg.empty()) {
		auto id = tarv::parse_id(id_arg[0]);
		if (!id)
			return v.fail(usage, "not a set id: " + id_arg[0]);
		const tarv::policy_set *s = tarv::find_set(p, *id);
		if (!s)
			return v.fail(refused, "no set with id " + id_arg[0]);
		// s points into p. The braced list copies the set before the assignment discards the old
		// contents, and from here on the single set is printed by the same code as a full list.
		p = {*s};
	}
	const tarv::names &n = v.shown_names(numeric);
	if (format == "json") {
		nlohmann::ordered_json sets = nlohmann::ordered_json::array();
		for (const tarv::policy_set &s : p)
			sets.push_back(to_json(s, n));
		v.out() << nlohmann::ordered_json{{"sets", sets}}.dump(2) << "\n";
	} else if (format == "save") {
		// Numbers, with the names in comments: the file restores the same
		// sets whatever the catalog says later.
		v.out() << tarv::format_policy_file(p, n);
	} else {
		v.out() << tarv::format_listing(p, n);
	}
	return ok;
}

// The id, table and value are all checked before the running sets are read, so wrong words give a
// usage error and a missing set a refusal. The answer is both printed and returned as the exit
// status.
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
	std::string why;
	// One of the two optionals is filled, depending on the table: MACs go through the host names,
	// the other tables through the catalog. If both are still empty, why holds the reason, and the
	// later test of mac picks the list to search.
	if (*t == tarv::table::macs)
		mac = v.names().resolve_mac(value, &why);
	else
		num = v.names().resolve(*tarv::kind_of(*t), value, &why);
	if (!mac && !num)
		return v.fail(usage, why);

	tarv::policy p;
	if (!running(v, p))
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
	// A value that is not listed shares status 1 with failures such as an unreadable listing, so a
	// script that must tell them apart needs the line on standard output.
	return found ? ok : refused;
}

// --- check ------------------------------------------------------------------------

int do_check(verb_context &v, const std::string &path, bool quiet, bool allow_empty)
{
	tarv::policy_file f;
	// A faulty file is the answer to the question this verb asks, so it ends with refused (1),
	// where sync and restore give usage (2) for the same file.
	if (!read_policy(v, path, f, refused))
		return refused;
	// Nothing is read from the module here, so the rule about empty files is applied with
	// running_unknown in place of a count of running sets.
	if (tarv::outcome o = tarv::refuse_empty_policy(f, tarv::running_unknown, allow_empty); !o) {
		v.fail(refused, o.message);
		return refused;
	}
	if (!quiet)
		v.err() << "check: " << path << ": " << f.commands.size()
			<< (f.commands.size() == 1 ? " command" : " commands") << ", " << f.sets.size()
			<< (f.sets.size() == 1 ? " set" : " sets") << "; nothing wrong\n";
	return ok;
}

// --- restore, sync ------------------------------------------------------------------

std::string id_list(const std::vector<uint32_t> &ids)
{
	std::string out;
	for (uint32_t id : ids)
		out += (out.empty() ? "" : ", ") + std::to_string(id);
	return out;
}

// The file is read as a list of commands, not as a whole policy as for sync and check. The mode
// tells the session what to do about sets that are already running.
int do_restore(verb_context &v, const std::string &path, tarv::restore_mode mode)
{
	tarv::policy_file file;
	if (!read_policy(v, path, file, usage, tarv::file_use::commands))
		return usage;
	tarv::restore_report r;
	// result() gives 0 for success, so a nonzero code has already been reported and is passed on.
	// The report r is read only after success.
	if (int code = v.result(v.session().restore(file, mode, &r)))
		return code;
	v.err() << "restore: " << r.applied << " commands applied"
		<< (r.replaced.empty() ? std::string() : "; replaced set " + id_list(r.replaced))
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
	tarv::sync_options so;
	so.dry_run = o.dry_run;
	so.allow_empty = o.allow_empty;
	tarv::sync_report r;
	// done is kept and reported further down, because the commands already applied have to be
	// printed first, even when the sync stopped partway.
	const tarv::outcome done = v.session().sync(file, so, &r);
	// Standard output carries only commands: a policy file of the changes,
	// in numbers, the names in comments.
	const tarv::names &n = v.shown_names(false);
	// A successful dry run prints the whole plan, even with --quiet, since the plan is what was
	// asked for.
	if (o.dry_run && done) {
		for (const tarv::set_command &c : r.plan)
			v.out() << tarv::format_command(c, n) << "\n";
	} else if (!o.quiet) {
		// Only the first r.applied entries of the plan took effect. After a failure at the third
		// of five commands, the two before it are still printed.
		for (size_t i = 0; i < r.applied; i++)
			v.out() << tarv::format_command(r.plan[i], n) << "\n";
	}
	// The commands went to standard output; the failure and the summary go to standard error, so
	// redirected output stays a readable policy file.
	if (int code = v.result(done))
		return code;
	if (o.quiet)
		return ok;
	const std::string changes = std::to_string(r.plan.size()) + (r.plan.size() == 1 ? " change" : " changes");
	if (r.plan.empty())
		v.err() << "sync: nothing to change\n";
	else if (o.dry_run)
		v.err() << "sync: " << changes << " to apply (dry run)\n";
	else
		v.err() << "sync: " << changes << " applied; flows re-evaluated\n";
	return ok;
}

// --- flow ---------------------------------------------------------------------------

struct flow_words {
	std::string proto, src, dst;
};

// Reads the text whole or returns nothing. from_chars takes no blanks and no sign for an unsigned
// type, and it reports values beyond 64 bits as an error instead of clamping them.
std::optional<uint64_t> parse_u64(const std::string &s)
{
	uint64_t v = 0;
	// "0x1f" is read as hex after its prefix and gives 31. A bare "0x" is too short to count as
	// hex, so it is read as decimal, stops at the x and is refused by the end != e test.
	const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
	const char *b = s.data() + (hex ? 2 : 0), *e = s.data() + s.size();
	if (b == e)
		return std::nullopt;
	auto [end, ec] = std::from_chars(b, e, v, hex ? 16 : 10);
	if (ec != std::errc{} || end != e)
		return std::nullopt;
	return v;
}

// One handler for the five flow verbs; what picks both how the values are read and which call is
// made. The number of values is fixed by flow_arguments, which is why nums[0] and nums[1] can be
// used below without a size check.
int do_flow(verb_context &v, const std::string &what, const flow_words &w, const std::vector<std::string> &values)
{
	std::string why;
	auto f = tarv::parse_flow(w.proto, w.src, w.dst, &why);
	if (!f)
		return v.fail(usage, why);

	std::vector<uint64_t> nums;
	for (size_t i = 0; i < values.size(); i++) {
		const std::string &s = values[i];
		std::optional<uint64_t> n;
		if (what == "attrs") {
			n = parse_u64(s);
		} else if (what == "app") {
			// The application and its group: ids or names of the catalog.
			std::string why;
			// Position decides the kind: the first value is an application, the second a group, so
			// one name may stand for different ids in the two places.
			auto id = v.names().resolve(i == 0 ? tarv::name_kind::app : tarv::name_kind::group, s, &why);
			if (!id)
				return v.fail(usage, why);
			n = *id;
		} else if (auto id = tarv::parse_id(s)) {
			n = *id;
		}
		if (!n)
			return v.fail(usage, "not a number: " + s);
		nums.push_back(*n);
	}
	// A mask that fits in 48 bits shifts to 0: 0xffffffffffff passes, 0x1000000000000 leaves 1 and
	// is refused. Testing what first keeps nums[0] from being read for done and control, which
	// have no values.
	if (what == "attrs" && nums[0] >> 48)
		return v.fail(usage, "the attribute mask has 48 bits: " + values[0]);
	if (what == "os" && nums[0] > 255)
		return v.fail(usage, "the OS id has 8 bits: " + values[0]);

	// The marks go straight to the client and not through a session operation, so the lock is
	// taken here. It comes before the device is opened and after the words are checked, so a
	// typing mistake does not wait for another tarvctl.
	if (int code = v.result(v.session().hold_lock()))
		return code;
	if (!v.device())
		return refused;
	tarv::client *dev = v.session().raw();
	std::error_code ec;
	// The casts lose nothing: application and group came from 32-bit ids, and the OS id was
	// limited to 255 above.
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
	// The flow is added to the message because the error code alone does not say which flow the
	// module refused.
	if (ec)
		return v.fail(refused, ec.message() + " (" + tarv::to_string(*f) + ")");
	return ok;
}

// --- reeval -------------------------------------------------------------------------

int do_reeval(verb_context &v)
{
	return v.result(v.session().reevaluate());
}

// --- flows, explain -----------------------------------------------------------------

// The flow listing, read whole; reports its own failure.
bool read_flow_text(verb_context &v, std::string &text)
{
	const std::error_code ec = tarv::read_flows_text(v.flows_listing(), text);
	if (!ec)
		return true;
	const std::string &path = v.flows_listing();
	// A missing file has two causes with different remedies, so the module probe is asked first:
	// not loaded, or loaded but without this listing. The same error code would otherwise give one
	// misleading message for both.
	if (ec == std::errc::no_such_file_or_directory && !v.module_loaded())
		v.fail(refused, "tarv is not loaded: modprobe tarv");
	else if (ec == std::errc::no_such_file_or_directory)
		v.fail(refused, "cannot read " + path + ": " + ec.message() +
					"; the loaded module has no flow listing: load the module of this tarvctl's "
					"release (tarvctl --version)");
	else if (ec == std::errc::permission_denied)
		v.fail(refused, "cannot read " + path + ": " + ec.message() +
					"; the flow listing names the clients' MACs and is root's: run tarvctl as root");
	else
		v.fail(refused, "cannot read " + path + ": " + ec.message());
	return false;
}

// Each entry of the listing's text in turn, none kept; reports a text that
// does not parse (after the entries before its line).
bool each_flow(verb_context &v, const std::string &text, const std::function<bool(const tarv::flow_entry &)> &fn)
{
	// The error carries the line number within text. Entries before that line have already been
	// passed to fn, so a caller that prints from fn may have produced output by the time this
	// returns false.
	if (auto e = tarv::for_each_flow(text, fn)) {
		v.fail(refused, v.flows_listing() + ": line " + std::to_string(e->line) + ": " + e->message);
		return false;
	}
	return true;
}

struct flows_args {
	bool blocked = false, summary = false, numeric = false;
	std::string mac, iface, app, group, set, format = "plain";
};

// A table: each column as wide as its widest cell, two spaces between.
// A row is one string, its cells separated by tabs (no cell holds one), so
// that a table of many rows costs one allocation a row.
class table_rows {
public:
	// Widens each column as needed while the row is stored, so the final widths are known only
	// after the last add. Rows may differ in length; a column is created when a cell first reaches
	// it. Widths count bytes, not displayed characters.
	void add(const std::vector<std::string> &cells)
	{
		std::string row;
		for (size_t i = 0; i < cells.size(); i++) {
			if (width_.size() <= i)
				width_.push_back(0);
			width_[i] = std::max(width_[i], cells[i].size());
			row += (i ? "\t" : "") + cells[i];
		}
		rows_.push_back(std::move(row));
	}

	void write(std::ostream &out) const
	{
		std::string line;
		for (const std::string &row : rows_) {
			line.clear();
			size_t column = 0, start = 0;
			// Every cell followed by a tab is padded to its column's width plus two: in a column
			// of width 3, the cell "a" gets 3 - 1 + 2 = 4 spaces. The last cell is appended after
			// the loop without padding, so rows have no trailing blanks.
			for (size_t tab; (tab = row.find('\t', start)) != std::string::npos; start = tab + 1, column++) {
				line.append(row, start, tab - start);
				line.append(width_[column] - (tab - start) + 2, ' ');
			}
			line.append(row, start, std::string::npos);
			line += '\n';
			out << line;
		}
	}

	std::string text() const
	{
		std::ostringstream out;
		write(out);
		return out.str();
	}

private:
	std::vector<size_t> width_;
	std::vector<std::string> rows_;
};

std::string table(const std::vector<std::vector<std::string>> &rows)
{
	table_rows t;
	for (const auto &r : rows)
		t.add(r);
	return t.text();
}

// Escapes quotes, backslashes and control characters, and adds the surrounding quotes. Bytes from
// 0x80 up pass through as they are, so UTF-8 names stay readable.
std::string json_string(std::string_view s)
{
	std::string out = "\"";
	for (char c : s) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += c;
		} else if (static_cast<unsigned char>(c) < 0x20) {
			char buf[8];
			std::snprintf(buf, sizeof(buf), "\\u%04x", c);
			out += buf;
		} else {
			out += c;
		}
	}
	return out + "\"";
}


tarv::mac_address mac_of(const tarv::flow_device &d)
{
	tarv::mac_address m;
	std::copy(d.mac.begin(), d.mac.end(), m.begin());
	return m;
}

std::string iface_shown(const tarv::names &n, int32_t iface)
{
	// The catalog's ids are unsigned, so a negative interface has no name to look up; cast, it
	// would become a huge id. It is printed as the plain signed number.
	return iface >= 0 ? n.show(tarv::name_kind::iface, static_cast<uint32_t>(iface)) : std::to_string(iface);
}

// A name in JSON, or nothing when there is none.
void json_name(std::string &out, const char *key, const std::string *name)
{
	// The text begins with a comma, so a call must follow a member already written in the same
	// object.
	if (name)
		out += std::string(", \"") + key + "\": " + json_string(*name);
}

// Builds the object as text in the caller's string, so a long listing does not pass through a JSON
// tree. Members that may be named are followed directly by their name, which is left out when the
// catalog has none.
void append_json(std::string &out, const tarv::flow_entry &e, const tarv::flow_judgement &j, const tarv::policy &p,
		 const tarv::names &n)
{
	// An entry of a family other than IPv4 and IPv6 has no addresses.
	const bool inet = e.family == 2 || e.family == 10;
	// Adds the quotes itself, so that the other case can be a bare null and not the string "null".
	auto address = [&](const tarv::ip_address &a) { return inet ? "\"" + tarv::to_string(a) + "\"" : "null"; };
	out += "{\"family\": " + std::to_string(e.family) + ", \"proto\": " + std::to_string(e.protocol) +
	       ", \"src\": " + address(e.src) + ", \"sport\": " + std::to_string(e.src_port) +
	       ", \"dst\": " + address(e.dst) + ", \"dport\": " + std::to_string(e.dst_port) +
	       ", \"app\": " + std::to_string(e.app);
	json_name(out, "app_name", n.name_of(tarv::name_kind::app, e.app));
	out += ", \"group\": " + std::to_string(e.group);
	json_name(out, "group_name", n.name_of(tarv::name_kind::group, e.group));
	out += ", \"os\": " + std::to_string(e.os) + ", \"done\": " + (e.done() ? "true" : "false") +
	       ", \"control\": " + (e.control() ? "true" : "false") + ", \"blocked\": " +
	       (e.blocked() ? "true" : "false") + ", \"platform_flags\": " + std::to_string(e.platform_flags()) +
	       ", \"attrs\": " + std::to_string(e.attrs) + ", \"device\": ";
	if (e.device) {
		const tarv::mac_address m = mac_of(*e.device);
		out += "{\"id\": " + std::to_string(e.device->id) + ", \"iface\": " + std::to_string(e.device->iface);
		if (e.device->iface >= 0)
			json_name(out, "iface_name", n.name_of(tarv::name_kind::iface, static_cast<uint32_t>(e.device->iface)));
		out += ", \"mac\": \"" + tarv::to_string(m) + "\"";
		json_name(out, "host", n.host_of(m));
		out += "}";
	} else {
		out += "null";
	}
	// j.by is an index into p, not a set id, so p must be the same policy that the flow was judged
	// against.
	out += ", \"set\": " + (j.by ? std::to_string(p[*j.by].id) : std::string("null")) +
	       ", \"agrees\": " + (j.agrees ? "true" : "false") + "}";
}

// count is at least 1 where do_flows calls this; it selects between the singular and plural
// sentence.
std::string disagreement(uint64_t count)
{
	return std::to_string(count) + (count == 1 ? " flow has a blocked flag" : " flows have blocked flags") +
	       " the running sets do not give now (marked *): the sets changed without re-evaluating the flows "
	       "(--no-reeval); `tarvctl reeval` evaluates every flow again";
}

// Builds a line of totals and four tables, each aligned on its own. rows is reassigned with a new
// heading each time, which also drops the previous table's lines.
std::string summary_text(const tarv::flow_summary &s, const tarv::names &n)
{
	auto row = [](std::string key, const tarv::flow_count &c) {
		return std::vector<std::string>{std::move(key), std::to_string(c.flows), std::to_string(c.blocked)};
	};
	std::string out = std::to_string(s.all.flows) + (s.all.flows == 1 ? " flow, " : " flows, ") +
			  std::to_string(s.all.blocked) + " blocked\n";
	std::vector<std::vector<std::string>> rows = {{"APP", "FLOWS", "BLOCKED"}};
	for (const auto &[id, c] : s.apps)
		rows.push_back(row(n.show(tarv::name_kind::app, id), c));
	out += "\n" + table(rows);
	rows = {{"GROUP", "FLOWS", "BLOCKED"}};
	for (const auto &[id, c] : s.groups)
		rows.push_back(row(n.show(tarv::name_kind::group, id), c));
	out += "\n" + table(rows);
	rows = {{"DEVICE", "FLOWS", "BLOCKED"}};
	for (const auto &[mac, c] : s.devices)
		rows.push_back(row(n.show(mac), c));
	// Flows without a device record are counted apart and shown as "-"; the line is left out when
	// there are none. The sets table treats flows that no set decides in the same way.
	if (s.no_device.flows)
		rows.push_back(row("-", s.no_device));
	out += "\n" + table(rows);
	rows = {{"SET", "FLOWS", "BLOCKED"}};
	for (const auto &[id, c] : s.sets)
		rows.push_back(row(std::to_string(id), c));
	if (s.no_set.flows)
		rows.push_back(row("-", s.no_set));
	return out + "\n" + table(rows);
}

std::string summary_json(const tarv::flow_summary &s, const tarv::names &n)
{
	// Ends with the closing brace of the entry's object, so it has to be the last thing added,
	// after any name.
	auto counts = [](const tarv::flow_count &c) {
		return ", \"flows\": " + std::to_string(c.flows) + ", \"blocked\": " + std::to_string(c.blocked) + "}";
	};
	std::string out = "{\"flows\": " + std::to_string(s.all.flows) + ", \"blocked\": " + std::to_string(s.all.blocked) +
			  ", \"disagree\": " + std::to_string(s.disagree) + ",\n \"apps\": [";
	// Empty before the first element and a comma afterwards, which avoids a trailing comma; it is
	// reset for each array.
	const char *sep = "";
	for (const auto &[id, c] : s.apps) {
		out += sep + std::string("{\"app\": ") + std::to_string(id);
		json_name(out, "name", n.name_of(tarv::name_kind::app, id));
		out += counts(c);
		sep = ", ";
	}
	out += "],\n \"groups\": [";
	sep = "";
	for (const auto &[id, c] : s.groups) {
		out += sep + std::string("{\"group\": ") + std::to_string(id);
		json_name(out, "name", n.name_of(tarv::name_kind::group, id));
		out += counts(c);
		sep = ", ";
	}
	out += "],\n \"devices\": [";
	sep = "";
	for (const auto &[mac, c] : s.devices) {
		out += sep + std::string("{\"mac\": \"") + tarv::to_string(mac) + "\"";
		json_name(out, "host", n.host_of(mac));
		out += counts(c);
		sep = ", ";
	}
	// sep is still empty when no device was listed, so this entry works both as the first element
	// and after others. Nothing follows it in the array, so sep needs no update.
	if (s.no_device.flows)
		out += sep + std::string("{\"mac\": null") + counts(s.no_device);
	out += "],\n \"sets\": [";
	sep = "";
	for (const auto &[id, c] : s.sets) {
		out += sep + std::string("{\"set\": ") + std::to_string(id) + counts(c);
		sep = ", ";
	}
	if (s.no_set.flows)
		out += sep + std::string("{\"set\": null") + counts(s.no_set);
	return out + "]}\n";
}

// The options are resolved first, then the running sets and the flow listing are read, then each
// entry is judged, filtered and either written, stored as a row or counted. Wrong words are thus
// reported before anything is read from the module.
int do_flows(verb_context &v, const flows_args &a)
{
	const std::vector<std::string> formats{"plain", "json"};
	if (std::find(formats.begin(), formats.end(), a.format) == formats.end())
		return v.fail(usage, unknown("output format", a.format, formats, "formats"));
	// The selection, in ids or names.
	tarv::flow_filter filter;
	filter.blocked = a.blocked;
	std::string why;
	const tarv::names &names = v.names();
	// The assignment inside the condition both stores the result and tests it. An option that was
	// not given leaves the filter's field unset.
	if (!a.mac.empty() && !(filter.mac = names.resolve_mac(a.mac, &why)))
		return v.fail(usage, "--mac: " + why);
	// Pairs each option with its kind and the filter field to fill; to points into filter, so the
	// assignment sets filter.app or filter.group. kind_name supplies the option's name for the
	// message.
	for (auto [word, kind, to] : {std::tuple{&a.app, tarv::name_kind::app, &filter.app},
				      std::tuple{&a.group, tarv::name_kind::group, &filter.group}})
		if (!word->empty() && !(*to = names.resolve(kind, *word, &why)))
			return v.fail(usage, "--" + std::string(tarv::kind_name(kind)) + ": " + why);
	if (!a.iface.empty()) {
		auto iface = names.resolve(tarv::name_kind::iface, a.iface, &why);
		if (!iface)
			return v.fail(usage, "--iface: " + why);
		filter.iface = static_cast<int32_t>(*iface);	// the module reads it as signed
	}
	tarv::policy p;
	if (!running(v, p))
		return refused;
	if (!a.set.empty()) {
		// A set that is not running is refused here; otherwise the filter would match no flow and
		// the empty result would look like an answer.
		filter.set = tarv::parse_id(a.set);
		if (!filter.set)
			return v.fail(usage, "--set: not a set id: " + a.set);
		if (!tarv::find_set(p, *filter.set))
			return v.fail(refused, "--set: no set with id " + a.set + " (tarvctl list shows the sets)");
	}
	std::string text;
	if (!read_flow_text(v, text))
		return refused;
	// JSON is written as the flows are judged: the text is checked whole first.
	if (a.format == "json" && !a.summary && !each_flow(v, text, [](const tarv::flow_entry &) { return true; }))
		return refused;

	// No entry is kept: JSON is written as the flows are judged, a table
	// once its columns' widths are known, a summary at the end.
	const tarv::names &n = v.shown_names(a.numeric);
	tarv::flow_summary summary;
	table_rows rows;
	if (!a.summary && a.format == "plain")
		rows.add({"PROTO", "SOURCE", "DESTINATION", "APP", "GROUP", "FLAGS", "DEVICE", "IFACE", "SET"});
	const char *sep = "";
	std::string out;
	if (!a.summary && a.format == "json")
		v.out() << "{\"flows\": [";
	const bool parsed = each_flow(v, text, [&](const tarv::flow_entry &e) {
		// Each flow is judged before it is filtered, because the set that decides it is one of the
		// things the filter can ask for. The callback returns true for skipped flows too, so that
		// the walk goes on.
		const tarv::flow_judgement j = tarv::judge(p, e);
		if (!filter.matches(e, j, p))
			return true;
		// Counted for every output form and not just for --summary, since the warning at the end
		// needs the number of disagreeing flows. Only flows that passed the filter are included.
		summary.add(e, j, p);
		if (a.summary)
			return true;
		if (a.format == "json") {
			// assign reuses the string's storage from one flow to the next. The separator comes
			// before the entry, so the last one is not followed by a comma.
			out.assign(sep);
			out += "\n ";
			append_json(out, e, j, p, n);
			v.out() << out;
			sep = ",";
			return true;
		}
		const std::string words = tarv::flow_words(e);
		// The text is taken apart at its first two spaces into protocol, source and destination,
		// which fill the first three columns.
		const size_t s1 = words.find(' '), s2 = words.find(' ', s1 + 1);
		// The cells must keep the order of the heading added above. The * goes right after the
		// set's id, or after "-" when no set decides the flow.
		rows.add({words.substr(0, s1), words.substr(s1 + 1, s2 - s1 - 1), words.substr(s2 + 1),
			  n.show(tarv::name_kind::app, e.app), n.show(tarv::name_kind::group, e.group), tarv::flags_text(e),
			  e.device ? n.show(mac_of(*e.device)) : "-", e.device ? iface_shown(n, e.device->iface) : "-",
			  (j.by ? std::to_string(p[*j.by].id) : "-") + (j.agrees ? "" : "*")});
		return true;
	});
	// In the plain form the rows gathered so far are dropped, so a damaged listing does not print
	// a table that looks complete.
	if (!parsed)
		return refused;
	if (a.summary)
		v.out() << (a.format == "json" ? summary_json(summary, n) : summary_text(summary, n));
	else if (a.format == "json")
		v.out() << "\n]}\n";
	else
		rows.write(v.out());
	// JSON carries the same fact in its "agrees" and "disagree" members, so the warning is kept to
	// the plain forms. It goes to standard error and does not change the exit status.
	if (summary.disagree && !(a.format == "json"))
		v.err() << "tarvctl flows: " << disagreement(summary.disagree) << "\n";
	return ok;
}

struct explain_args {
	std::string mac, iface, app, group, file;
	std::vector<std::string> words;	// PROTO SRC DST of a live flow
	bool numeric = false;
};

// A flow of the listing: its label and device record as the module holds
// them, against the running sets.
int explain_live(verb_context &v, const explain_args &a)
{
	// The word check allows 0 to 3 words because both forms share one verb, so one or two words
	// reach this point and are refused here.
	if (a.words.size() != 3)
		return v.fail(usage, "explain needs a protocol and the flow's two ends (explain PROTO SRC DST)");
	// These options describe a flow of the other form. Ignoring them would answer a different
	// question from the one asked, so the combination is a usage error.
	if (!a.mac.empty() || !a.iface.empty() || !a.app.empty() || !a.group.empty() || !a.file.empty())
		return v.fail(usage, "explain PROTO SRC DST reads the flow's device, application and group from the flow "
				     "listing and holds them against the running sets; --mac, --iface, --app, --group and "
				     "-f go with the form without a flow");
	std::string why;
	auto f = tarv::parse_flow(a.words[0], a.words[1], a.words[2], &why);
	if (!f)
		return v.fail(usage, why);
	tarv::policy p;
	if (!running(v, p))
		return refused;
	std::string text;
	std::vector<tarv::flow_entry> entries;	// the flow's: one, or several of an address pair
	// The short circuit walks the text only after it has been read; either function has reported
	// its own failure. Only matching entries are copied, so the size of the listing does not
	// matter much.
	if (!read_flow_text(v, text) || !each_flow(v, text, [&](const tarv::flow_entry &e) {
		    if (tarv::is_flow(e, *f))
			    entries.push_back(e);
		    return true;
	    }))
		return refused;
	const tarv::names &n = v.shown_names(a.numeric);
	const std::vector<tarv::flow_explanation> found = tarv::explain_flow(p, entries, *f, n);
	// An empty result is a refusal and not silent success: the words were sound, but the listing
	// holds no such flow.
	if (found.empty())
		return v.fail(refused, "no labelled flow " + tarv::to_string(*f) + " in " + v.flows_listing() +
					       ": it lists the conntrack entries a classifier has marked (tarvctl flows)");
	for (const tarv::flow_explanation &x : found)
		v.out() << tarv::format_explanation(x, p, n);
	return ok;
}

// Words on the command line select the live form; otherwise the flow is described by its device
// and optional label, and can be held against a policy file instead of the running sets.
int do_explain(verb_context &v, const explain_args &a)
{
	if (!a.words.empty())
		return explain_live(v, a);
	if (a.mac.empty() || a.iface.empty())
		return v.fail(usage, "explain needs a flow: PROTO SRC DST of a live flow, or --mac MAC --iface N "
				     "[--app A] [--group G] of any flow of a device");
	const tarv::names &names = v.names();
	std::string why;
	tarv::device_record dev;
	auto mac = names.resolve_mac(a.mac, &why);
	if (!mac)
		return v.fail(usage, "--mac: " + why);
	std::optional<uint32_t> ids[3];
	// The order fixes what ids[0], ids[1] and ids[2] mean below: interface, application and group.
	// A change here must be made there too.
	const std::tuple<const std::string *, tarv::name_kind> words[3] = {
		{&a.iface, tarv::name_kind::iface}, {&a.app, tarv::name_kind::app}, {&a.group, tarv::name_kind::group}};
	for (size_t i = 0; i < 3; i++) {
		const auto &[word, kind] = words[i];
		// An option left out becomes 0, which for application and group means not yet known. The
		// interface cannot be empty here, as that was refused above.
		ids[i] = word->empty() ? std::optional<uint32_t>(0) : names.resolve(kind, *word, &why);
		if (!ids[i])
			return v.fail(usage, "--" + std::string(tarv::kind_name(kind)) + ": " + why);
	}
	dev.mac = *mac;
	dev.iface = static_cast<int32_t>(*ids[0]);	// the module reads it as signed

	tarv::policy p;
	// With a file the running sets are not read, so a policy can be tried without the module. The
	// sets are moved out because file is not used again.
	if (!a.file.empty()) {
		tarv::policy_file file;
		if (!read_policy(v, a.file, file))
			return usage;
		p = std::move(file.sets);
	} else if (!running(v, p)) {
		return refused;
	}

	v.out() << explain(p, dev, *ids[1], *ids[2], v.shown_names(a.numeric));
	return ok;
}

// Everything the command line can give; each verb declares and reads its own.
struct arguments {
	std::vector<std::string> words;		// set: the policy-file line after "set"
	set_options set;
	std::vector<std::string> list_id;	// list: at most one
	std::string id, table, value;		// test
	std::string format = "plain";		// list
	bool numeric = false;			// list, save: -n
	flows_args flows;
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
	// Called for each verb at every start, before it is known which one was typed, so it may bind
	// options to a but must not act on their values.
	void (*declare)(CLI::App &sub, arguments &a);
	int (*handler)(verb_context &v, const arguments &a);
};

void no_arguments(CLI::App &, arguments &) {}

// Shared by the flow verbs. count is exact: CLI11 refuses more or fewer values, and do_flow relies
// on that when it indexes them. With a count of 0 no values option is declared, and values may be
// null.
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
	// Built from the parser's own command table, so the help shows a new command without a change
	// here.
	std::string text = "Commands, as in a policy file (mode on the command line only):\n";
	for (const tarv::command_syntax &c : tarv::set_commands)
		text += "  set " + std::string(c.name) + " " + std::string(c.arguments) + "\n      " +
			std::string(c.help) + "\n";
	return text + "\n" + exit_status;
}

constexpr const char *flow_values = "PROTO SRC DST";

// The table drives the word check, the CLI11 declarations and the dispatch. The handlers are
// lambdas without captures, since the fields are plain function pointers. Options appear twice, in
// the shape and in declare, and the two must agree, or the word check refuses what CLI11 would
// take. A group such as "flow" must stand before its verbs.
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
	 {"-n --numeric", "-o --output", 0, 1, "at most one set id", "list [ID] [-o plain|json|save] [-n]"},
	 [](CLI::App &sub, arguments &a) {
		 sub.add_option("id", a.list_id, "only this set")->expected(0, 1);
		 sub.add_option("-o,--output", a.format, "plain (as the module lists it, with names), json or save")
			 ->capture_default_str();
		 sub.add_flag("-n,--numeric", a.numeric, "numbers only: no names of the catalog or of /etc/ethers");
	 },
	 [](verb_context &v, const arguments &a) { return do_list(v, a.list_id, a.format, a.numeric); }},
	{"save", "print the running sets as a policy file (numbers, the names in comments)",
	 {"-n --numeric", "", 0, 0, "no arguments", "save [-n]"},
	 [](CLI::App &sub, arguments &a) { sub.add_flag("-n,--numeric", a.numeric, "no names in comments"); },
	 [](verb_context &v, const arguments &a) { return do_list(v, {}, "save", a.numeric); }},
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
		 // CLI11 refuses the two together, so the choice of mode in the handler need not decide
		 // which one wins.
		 r->excludes(m);
	 },
	 [](verb_context &v, const arguments &a) {
		 return do_restore(v, a.file,
				   a.replace ? tarv::restore_mode::replace
				   : a.merge ? tarv::restore_mode::merge
					     : tarv::restore_mode::fresh);
	 }},
	{"sync", "make the running sets those of a policy file, with the fewest changes",
	 {"-n --dry-run -q --quiet --allow-empty", "-f --file", 0, 0, "its file with -f", "sync -f FILE [-n] [-q] [--allow-empty]"},
	 [](CLI::App &sub, arguments &a) {
		 sub.add_option("-f,--file", a.file, "policy file, - for standard input")->required();
		 // -n means dry run here, while for list, save, flows and explain it means numbers only.
		 sub.add_flag("-n,--dry-run", a.sync.dry_run, "print the changes (a policy file) without applying them");
		 sub.add_flag("-q,--quiet", a.sync.quiet, "do not print the changes applied");
		 sub.add_flag("--allow-empty", a.sync.allow_empty, "accept a file that names no set: delete every set");
	 },
	 [](verb_context &v, const arguments &a) { return do_sync(v, a.file, a.sync); }},
	{"check", "check a policy file completely, sending nothing: exit 0 when sync would take it",
	 {"-q --quiet --allow-empty", "-f --file", 0, 0, "its file with -f", "check -f FILE [-q] [--allow-empty]"},
	 [](CLI::App &sub, arguments &a) {
		 sub.add_option("-f,--file", a.file, "policy file, - for standard input")->required();
		 sub.add_flag("-q,--quiet", a.quiet, "print nothing when the file is sound");
		 // Shares the field with sync. That is harmless because one run handles a single verb.
		 sub.add_flag("--allow-empty", a.sync.allow_empty, "accept a file that names no set");
	 },
	 [](verb_context &v, const arguments &a) { return do_check(v, a.file, a.quiet, a.sync.allow_empty); }},
	{"flow", "tell the module what a flow is", {}, nullptr, nullptr},
	{"flow app", "set the flow's application and group, then evaluate the policy",
	 {"", "", 5, 5, "a protocol, two ends, an application and a group", "flow app PROTO SRC DST APP GROUP"},
	 [](CLI::App &sub, arguments &a) { flow_arguments(sub, a, "app group: ids or names of the catalog", 2); },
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
	{"flows", "list the labelled flows: label, device, the set that decides each now",
	 {"--blocked --summary -n --numeric", "--mac --iface --app --group --set -o --output", 0, 0, "options only",
	  "flows [--blocked] [--mac M] [--iface I] [--app A] [--group G] [--set ID] [--summary] [-o plain|json] [-n]"},
	 [](CLI::App &sub, arguments &a) {
		 flows_args &f = a.flows;
		 sub.add_flag("--blocked", f.blocked, "only flows whose blocked flag is set");
		 sub.add_option("--mac", f.mac, "only flows of this device: a MAC or a host name of /etc/ethers");
		 sub.add_option("--iface", f.iface, "only flows of devices on this interface: an id or a name");
		 sub.add_option("--app", f.app, "only flows of this application: an id or a name");
		 sub.add_option("--group", f.group, "only flows of this group: an id or a name");
		 sub.add_option("--set", f.set, "only flows this set decides: the set that blocks them under the running sets");
		 sub.add_flag("--summary", f.summary, "flows and blocked flows per application, group, device and deciding set");
		 sub.add_option("-o,--output", f.format, "plain or json")->capture_default_str();
		 sub.add_flag("-n,--numeric", f.numeric, "numbers only: no names of the catalog or of /etc/ethers");
		 sub.footer("SET is the set that blocks the flow under the running sets (- when none does); * marks a\n"
			    "flow whose blocked flag is not what the running sets give it now (tarvctl reeval).\n");
	 },
	 [](verb_context &v, const arguments &a) { return do_flows(v, a.flows); }},
	{"explain", "say whether the running policy blocks a live flow, or a flow of a device, and why",
	 {"-n --numeric", "--mac --iface --app --group -f --file", 0, 3, "a live flow (PROTO SRC DST) or its device as options",
	  "explain PROTO SRC DST [-n] | explain --mac MAC --iface N [--app A] [--group G] [-f FILE] [-n]"},
	 [](CLI::App &sub, arguments &a) {
		 explain_args &e = a.explain;
		 sub.add_option("flow", e.words, "PROTO SRC DST of a live flow: its label and device from the flow listing")
			 ->expected(0, 3);
		 sub.add_option("--mac", e.mac, "the device's MAC address or host name");
		 sub.add_option("--iface", e.iface, "the device's interface: an id or a name");
		 sub.add_option("--app", e.app, "the flow's application, an id or a name (0: not yet known)");
		 sub.add_option("--group", e.group, "the flow's group, an id or a name (0: not yet known)");
		 sub.add_option("-f,--file", e.file, "explain this policy file instead of the running sets");
		 sub.add_flag("-n,--numeric", e.numeric, "numbers only: no names of the catalog or of /etc/ethers");
	 },
	 [](verb_context &v, const arguments &a) { return do_explain(v, a.explain); }},
};

// The parsed command line: the verb whose subcommand was given, or null.
const verb_entry *parsed_verb(const std::vector<std::pair<const verb_entry *, CLI::App *>> &subs)
{
	// For "flow app" both the group's subcommand and the verb's count as parsed. Skipping entries
	// without a handler passes over the group and finds the verb.
	for (const auto &[verb, sub] : subs)
		if (verb->handler && sub->parsed())
			return verb;
	return nullptr;
}

const word_shape global_shape{"-h --help --version",
			       "-d --device --listing --flows-listing --names --ethers --wait", -1, -1, nullptr,
			       nullptr};

// The table as the word check sees it.
std::vector<word_verb> word_table()
{
	// A group is passed on with its last field false, which tells the word check that its name
	// alone is not a complete command.
	std::vector<word_verb> out;
	for (const verb_entry &v : verbs)
		out.push_back({v.name, v.shape, v.handler != nullptr});
	return out;
}

std::string version_text(const environment &env)
{
	std::string text = "tarvctl " TARVCTL_VERSION "\n";
	// An environment without a probe gives a default module_info. The program's own version is
	// printed in each case, whatever is known of the module.
	const tarv::module_info m = env.system.module ? env.system.module() : tarv::module_info{};
	if (!m.loaded)
		return text + "tarv module: not loaded (modprobe tarv)\n";
	if (m.version.empty())
		return text + "tarv module: loaded, without a version (built without MODULE_VERSION)\n";
	return text + "tarv module " + m.version + (m.version == TARVCTL_VERSION ? "" : " (differs from tarvctl's)") + "\n";
}

} // namespace

environment system_environment(std::ostream &out, std::ostream &err)
{
	environment env{out, err, tarv::real_system()};
	// A variable that is set replaces the default path; otherwise lock_path keeps what environment
	// gave it.
	if (const char *lock = std::getenv("TARV_LOCK"))
		env.lock_path = lock;
	return env;
}

// Runs one command line: environment, word check, CLI11 parse, then the chosen verb's handler,
// whose result is the exit status. args leaves out the program's name. Output goes to env's
// streams, so a caller can capture it.
int run(const std::vector<std::string> &args, environment &env)
{
	options opt;
	opt.names = env.names;
	// Read before the options are declared, so that a command line option overrides the variable.
	// capture_default_str below then shows the variable's value as the default in the help.
	if (const char *d = std::getenv("TARV_DEVICE"))
		opt.device = d;
	if (const char *l = std::getenv("TARV_LISTING"))
		opt.listing = l;
	if (const char *l = std::getenv("TARV_FLOWS_LISTING"))
		opt.flows_listing = l;

	// Mistakes in the verbs and their word counts, named before CLI11 sees them.
	const word_check checked = check_words(args, global_shape, word_table());
	if (!checked.error.empty()) {
		env.err << "tarvctl" << (checked.verb.empty() ? "" : " " + checked.verb) << ": " << checked.error << "\n";
		return usage;
	}
	// Answered before CLI11 runs, because require_subcommand would refuse a command line that has
	// no verb.
	if (checked.version) {
		env.out << version_text(env);
		return ok;
	}

	CLI::App app{"tarvctl: policy sets and flow marks of the tarv module", "tarvctl"};
	app.add_option("-d,--device", opt.device, "control device node")->capture_default_str();
	app.add_option("--listing", opt.listing, "sets listing file")->capture_default_str();
	app.add_option("--flows-listing", opt.flows_listing, "flow listing file")->capture_default_str();
	app.add_option("--names", opt.names_file, "names catalog (default $TARV_NAMES or /etc/tarv/names)");
	app.add_option("--ethers", opt.ethers_file, "host names of MACs (default $TARV_ETHERS or /etc/ethers)");
	app.add_option("--wait", opt.wait, "seconds to wait for another tarvctl's lock")
		->check(CLI::Validator(
			[](std::string &text) {
				// Returning an empty string accepts the value. Allowing just digits and a point
				// shuts out signs, exponents, "inf" and "nan", all of which strtod would take.
				// "1.2.3" passes the character test but leaves *end at the second point, and "."
				// converts nothing, so both are refused.
				char *end = nullptr;
				errno = 0;
				const double v = std::strtod(text.c_str(), &end);
				if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos || *end ||
				    errno || v > 1e9)
					return "takes a number of seconds from 0 up (e.g. --wait 30), not \"" + text + "\"";
				return std::string();
			},
			"SECONDS"))
		->capture_default_str();
	app.set_version_flag("--version", "print tarvctl's version and the loaded module's");
	// Subcommands inherit fallthrough and the footer from their parent when they are created, so
	// these calls must come before the loop below. Fallthrough lets a global option stand after
	// the verb, as in "tarvctl list --wait 5".
	app.require_subcommand(1);
	app.fallthrough();
	app.footer(exit_status);

	// CLI11 keeps references to these fields and writes to them during the parse, so a must live
	// until the handler has run.
	arguments a;
	std::vector<std::pair<const verb_entry *, CLI::App *>> subs;
	for (const verb_entry &verb : verbs) {
		const std::string_view name = verb.name;
		const size_t space = name.find(' ');
		CLI::App *parent = &app;
		if (space != std::string_view::npos) {
			// Finds the group's subcommand among those already added. "flow os" is added under
			// "flow" with the word "os"; if the group came later in the table, parent would still
			// be the top level.
			for (const auto &[group, sub] : subs)
				if (group->name == name.substr(0, space))
					parent = sub;
		}
		const std::string_view word = space == std::string_view::npos ? name : name.substr(space + 1);
		CLI::App *sub = parent->add_subcommand(std::string(word), verb.help);
		// An entry without declare is a group, which needs one of its own verbs after it.
		if (verb.declare)
			verb.declare(*sub, a);
		else
			sub->require_subcommand(1);
		subs.emplace_back(&verb, sub);
	}

	std::vector<std::string> argv_store{"tarvctl"};
	argv_store.insert(argv_store.end(), args.begin(), args.end());
	std::vector<char *> argv;
	// The pointers go into the strings of argv_store, which is complete by now; adding to it later
	// could move the strings and leave the pointers dangling.
	for (std::string &s : argv_store)
		argv.push_back(s.data());
	try {
		app.parse(static_cast<int>(argv.size()), argv.data());
	} catch (const CLI::CallForHelp &e) {
		// The help exceptions derive from ParseError, so they must be caught before it. exit()
		// prints the help text and gives 0 for a help request, which makes it a success.
		return app.exit(e, env.out, env.err) == 0 ? ok : usage;
	} catch (const CLI::CallForAllHelp &e) {
		return app.exit(e, env.out, env.err) == 0 ? ok : usage;
	} catch (const CLI::ParseError &e) {
		// What the word check lets through: option values.
		const std::string verb = checked.verb.empty() ? "" : " " + checked.verb;
		env.err << "tarvctl" << verb << ": " << e.what() << "; see tarvctl" << verb << " --help\n";
		return usage;
	}

	// Looked up after the parse, when the subcommands know whether they were given. Without a verb
	// there is no handler to call.
	const verb_entry *verb = parsed_verb(subs);
	if (!verb)
		return usage;
	// The flag records that the user named the file, which sets it apart from the default path. It
	// has to be set before verb_context copies opt.names.
	if (!opt.names_file.empty()) {
		opt.names.catalog = opt.names_file;
		opt.names.catalog_given = true;
	}
	if (!opt.ethers_file.empty()) {
		opt.names.ethers = opt.ethers_file;
		opt.names.ethers_given = true;
	}
	// Created after all options are final, since it copies the paths and the wait time. Its name
	// is the full verb, such as "flow app", and opens the messages unless do_set renames it.
	verb_context v(env, opt, verb->name);
	return verb->handler(v, a);
}

} // namespace tarvctl
