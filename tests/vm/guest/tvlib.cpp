// SPDX-License-Identifier: GPL-2.0
#include "tvlib.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tv {

/* ------------------------------------------------------------------------ */
/* Checks                                                                   */

namespace {

// The counters belong to one process. A forked child changes only its own copy, so its failures
// must reach the parent by another way, such as the exit status.
unsigned int passed_count;
unsigned int failed_count;
std::vector<std::string> scopes;

// Joins the open scopes from the outermost inwards: "classifier 2" around "label" gives
// "classifier 2: label: ".
std::string scope_prefix()
{
	std::string p;
	for (const std::string &s : scopes)
		p += s + ": ";
	return p;
}

const char *base_name(const char *file)
{
	const char *slash = std::strrchr(file, '/');
	return slash ? slash + 1 : file;
}

} // namespace

// Makes any text printable on one line: a newline becomes \n, quotes and backslashes get a
// backslash, and other bytes outside printable ASCII become \xNN, a tab for instance \x09. The
// loop takes unsigned bytes, since a negative char would print as ffffffNN.
std::string quote(const std::string &s)
{
	std::string out = "\"";
	for (unsigned char c : s) {
		if (c == '\n') {
			out += "\\n";
		} else if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c < 0x20 || c >= 0x7f) {
			char buf[8];
			std::snprintf(buf, sizeof(buf), "\\x%02x", c);
			out += buf;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out + "\"";
}

// A failed check is recorded and reported but does not stop the test. The verdict is returned, so
// a caller can skip steps that make no sense after a failure.
bool check(bool ok, const char *file, int line, const std::string &what)
{
	if (ok) {
		passed_count++;
		return true;
	}
	failed_count++;
	std::printf("FAIL %s:%d: %s%s\n", base_name(file), line, scope_prefix().c_str(), what.c_str());
	std::fflush(stdout);
	return false;
}

// Prints the totals and returns the value for main() to exit with: 0 if no check failed, even when
// none was made.
int finish()
{
	std::printf("%u passed, %u failed\n", passed_count, failed_count);
	std::fflush(stdout);
	return failed_count == 0 ? 0 : 1;
}

// Scopes form a stack, and the destructor removes whatever is last, so they must end in the
// reverse order of their beginning, as local variables do.
scope::scope(const std::string &label)
{
	scopes.push_back(label);
}

scope::~scope()
{
	scopes.pop_back();
}

void note(const std::string &line)
{
	std::printf("-- %s\n", line.c_str());
	std::fflush(stdout);
}

/* ------------------------------------------------------------------------ */
/* Requests                                                                 */

mac_addr parse_mac(const char *text)
{
	mac_addr mac{};

	// A malformed constant is a mistake in the test itself, not a result to count, so it ends the
	// program.
	if (!tk::parse_mac(text, &mac)) {
		std::fprintf(stderr, "bad MAC address %s\n", text);
		std::abort();
	}
	return mac;
}

// Tries IPv4 first, then IPv6, and returns the family that fitted. An IPv4 address takes the first
// 4 bytes and the other 12 stay zero.
static uint8_t parse_addr(const char *text, uint8_t out[16])
{
	std::memset(out, 0, 16);
	if (inet_pton(AF_INET, text, out) == 1)
		return AF_INET;
	if (inet_pton(AF_INET6, text, out) == 1)
		return AF_INET6;
	std::fprintf(stderr, "bad address %s\n", text);
	std::abort();
}

tarv_flow_desc flow_desc(const char *src, uint16_t sport, const char *dst, uint16_t dport,
			 uint8_t proto)
{
	uint8_t s[16], d[16];
	// The family is taken from the source alone, so both addresses must be of the same one.
	const uint8_t family = parse_addr(src, s);

	parse_addr(dst, d);
	return tk::flow_desc(family, proto, s, sport, d, dport);
}

// Folds errno into the result, so that one number tells success from the exact error and can be
// compared with values such as -EEXIST.
long call(int fd, unsigned long cmd, const void *arg)
{
	long r = ioctl(fd, cmd, arg);
	return r < 0 ? -errno : r;
}

// Takes the argument as a plain number, for addresses that no C++ object has and for commands
// whose argument is a value, as in tp_labels().
long call_addr(int fd, unsigned long cmd, unsigned long addr)
{
	return call(fd, cmd, reinterpret_cast<const void *>(addr));
}

const command commands[12] = {
	{ "MARK_APP_GRP", TARV_IOC_MARK_APP_GRP, 48, 37 },
	{ "MARK_ATTRS", TARV_IOC_MARK_ATTRS, 48, 37 },
	{ "MARK_OS", TARV_IOC_MARK_OS, 48, 37 },
	{ "MARK_DONE", TARV_IOC_MARK_DONE, 48, 37 },
	{ "MARK_CONTROL", TARV_IOC_MARK_CONTROL, 48, 37 },
	{ "UPDATE_FLOWS", TARV_IOC_UPDATE_FLOWS, 48, 37 },
	{ "SET_CREATE", TARV_IOC_SET_CREATE, 12, 0 },
	{ "SET_DELETE", TARV_IOC_SET_DELETE, 12, 0 },
	{ "SET_FILL", TARV_IOC_SET_FILL, 56, 0 },
	{ "SET_REMOVE", TARV_IOC_SET_REMOVE, 56, 0 },
	{ "SET_MATCH_MACS", TARV_IOC_SET_MATCH_MACS, 72, 0 },
	{ "SET_MATCH_MACS_REMOVE", TARV_IOC_SET_MATCH_MACS_REMOVE, 72, 0 },
};

// Returns a reference into the table, valid for the whole run. An unknown number is an error of
// the test and aborts.
const command &command_by_number(unsigned long number)
{
	for (const command &c : commands)
		if (c.number == number)
			return c;
	std::fprintf(stderr, "no command 0x%lx\n", number);
	std::abort();
}

long set_create(int fd, uint32_t set_id, uint32_t flags)
{
	tarv_set_req r = set_req(set_id, flags);
	return call(fd, TARV_IOC_SET_CREATE, &r);
}

long set_delete(int fd, uint32_t set_id)
{
	tarv_set_req r = set_req(set_id, 0);
	return call(fd, TARV_IOC_SET_DELETE, &r);
}

long set_fill(int fd, uint32_t set_id, uint32_t type, const std::vector<uint32_t> &ids)
{
	tarv_items_req r = items_req(set_id, type, ids);
	return call(fd, TARV_IOC_SET_FILL, &r);
}

long set_remove(int fd, uint32_t set_id, uint32_t type, const std::vector<uint32_t> &ids)
{
	tarv_items_req r = items_req(set_id, type, ids);
	return call(fd, TARV_IOC_SET_REMOVE, &r);
}

long set_macs(int fd, uint32_t set_id, const std::vector<mac_addr> &macs)
{
	tarv_macs_req r = macs_req(set_id, macs);
	return call(fd, TARV_IOC_SET_MATCH_MACS, &r);
}

long set_macs_remove(int fd, uint32_t set_id, const std::vector<mac_addr> &macs)
{
	tarv_macs_req r = macs_req(set_id, macs);
	return call(fd, TARV_IOC_SET_MATCH_MACS_REMOVE, &r);
}

/* ------------------------------------------------------------------------ */
/* Modules                                                                  */

int load_module(const std::string &path, const std::string &params)
{
	// A platform built into the kernel has no file to load; its device node is the evidence that
	// it is there.
	if (path == builtin_platform)
		return access(testplat_dev, F_OK) == 0 ? 0 : -ENOENT;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	long r = syscall(SYS_finit_module, fd, params.c_str(), 0);
	// The error is saved before close(), which may overwrite errno.
	int err = r < 0 ? -errno : 0;
	close(fd);
	return err;
}

int unload_module(const std::string &name)
{
	// Neither listed as a module nor missing its node: there is nothing to unload, and callers can
	// treat both kinds of kernel alike.
	if (name == "tarv_testplat" && !module_listed(name) && access(testplat_dev, F_OK) == 0)
		return 0;	/* built into the kernel */
	// With O_NONBLOCK a module still in use is refused at once.
	long r = syscall(SYS_delete_module, name.c_str(), O_NONBLOCK);
	return r < 0 ? -errno : 0;
}

bool module_listed(const std::string &name)
{
	// The name is compared together with the space after it, so that "tarv" does not match the
	// line of "tarv_testplat".
	std::string mods = read_file("/proc/modules", 4096);
	std::istringstream in(mods);
	std::string line;
	while (std::getline(in, line))
		if (line.compare(0, name.size() + 1, name + " ") == 0)
			return true;
	return false;
}

/* ------------------------------------------------------------------------ */
/* Kernel log                                                               */

namespace {

// Together with the pid it makes each marker different, so a window cannot stop at one written by
// an earlier take().
unsigned int marker_serial;

/* Undoes /dev/kmsg's \xNN escapes of the message text. */
std::string unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		// An escape needs four characters, so one cut off at the end is copied as it stands. The
		// loop's own step adds the fourth to the three skipped here.
		if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
			out += static_cast<char>(std::strtoul(s.substr(i + 2, 2).c_str(), nullptr, 16));
			i += 3;
		} else {
			out += s[i];
		}
	}
	return out;
}

/*
 * Messages the kernel prints on its own at any time, which a window may
 * happen to catch; TCG's irregular clock makes the clocksource ones likely.
 */
bool background_noise(const std::string &text)
{
	static const char *const prefixes[] = {
		"clocksource", "tsc:", "TSC ", "Unstable clock", "sched_clock:",
		"random:", "hrtimer: interrupt took", "perf: interrupt took too long",
	};
	for (const char *p : prefixes)
		if (text.compare(0, std::strlen(p), p) == 0)
			return true;
	return false;
}

// A record reads "priority,sequence,time,flags;text". The priority packs two values: 30 is level 6
// (30 & 7) of facility 3 (30 >> 3). Returns false and leaves rec alone if the semicolon or the
// first two numbers are missing.
bool parse_record(const char *buf, size_t len, log_record *rec)
{
	std::string r(buf, len);
	size_t semi = r.find(';');
	if (semi == std::string::npos)
		return false;
	unsigned long prio = 0;
	unsigned long long seq = 0;
	if (std::sscanf(r.c_str(), "%lu,%llu,", &prio, &seq) != 2)
		return false;
	std::string text = r.substr(semi + 1);
	/* The message ends at the first newline; dictionary lines follow it. */
	size_t nl = text.find('\n');
	if (nl != std::string::npos)
		text.resize(nl);
	rec->level = static_cast<int>(prio & 7);
	rec->facility = static_cast<int>(prio >> 3);
	rec->seq = seq;
	rec->text = unescape(text);
	return true;
}

} // namespace

kmsg_window::kmsg_window()
{
	fd_ = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd_ < 0) {
		std::perror("/dev/kmsg");
		std::abort();
	}
	/* Only what comes from now on. */
	lseek(fd_, 0, SEEK_END);
}

kmsg_window::~kmsg_window()
{
	close(fd_);
}

// Writes a marker of its own to the log and reads up to it, so everything logged before the call
// is collected without guessing how long to wait. The read position then stands behind the marker,
// and a later take() returns only what is newer.
std::vector<log_record> kmsg_window::take()
{
	char marker[64];
	std::snprintf(marker, sizeof(marker), "tarv-guest marker %d.%u", getpid(), ++marker_serial);

	/*
	 * A fresh file for every marker: writes to /dev/kmsg are rate-limited
	 * per open file.
	 */
	int w = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
	if (w < 0) {
		std::perror("/dev/kmsg for writing");
		std::abort();
	}
	// The kernel files text written by user space under a facility other than 0, which is how the
	// loop tells the marker from kernel messages, whatever their text.
	std::string line = std::string("<6>") + marker + "\n";
	if (write(w, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
		std::perror("marker write");
		std::abort();
	}
	close(w);

	std::vector<log_record> out;
	char buf[8192];
	for (;;) {
		// Each read returns exactly one record.
		ssize_t n = read(fd_, buf, sizeof(buf));
		if (n < 0) {
			if (errno == EPIPE)	/* records were overwritten; go on */
				continue;
			if (errno == EAGAIN) {
				struct pollfd p = { fd_, POLLIN, 0 };
				// The log is read out but the marker has not come yet. After 5 seconds without
				// news the loop gives up and returns what it has, so a lost marker cannot hang the
				// test.
				if (poll(&p, 1, 5000) <= 0) {
					std::fprintf(stderr, "kmsg: marker never arrived\n");
					break;
				}
				continue;
			}
			std::perror("kmsg read");
			break;
		}
		log_record rec;
		if (!parse_record(buf, static_cast<size_t>(n), &rec))
			continue;
		// Records from user space are never returned: one is either the marker, which ends the
		// window, or someone else's output.
		if (rec.facility != 0) {
			if (rec.text == marker)
				break;
			continue;
		}
		if (background_noise(rec.text))
			continue;
		out.push_back(rec);
	}
	return out;
}

size_t count_text(const std::vector<log_record> &recs, const std::string &text)
{
	size_t n = 0;
	for (const log_record &r : recs)
		n += r.text == text;
	return n;
}

size_t count_containing(const std::vector<log_record> &recs, const std::string &part)
{
	size_t n = 0;
	for (const log_record &r : recs)
		n += r.text.find(part) != std::string::npos;
	return n;
}

// Counts this level exactly, not the more severe ones with it.
size_t count_level(const std::vector<log_record> &recs, int level)
{
	size_t n = 0;
	for (const log_record &r : recs)
		n += r.level == level;
	return n;
}

// Each record with this text is checked. If there is none, no check is made at all, so its
// presence has to be tested separately.
void check_level(const std::vector<log_record> &recs, const std::string &text, int level)
{
	for (const log_record &r : recs)
		if (r.text == text)
			TV_CHECK_EQ_MSG(r.level, level, "level of " + quote(text));
}

// Gives the records as level and quoted text, for instance [4:"a", 6:"b"], for use in failure
// messages.
std::string describe(const std::vector<log_record> &recs)
{
	std::string s = "[";
	for (size_t i = 0; i < recs.size(); i++) {
		if (i)
			s += ", ";
		s += std::to_string(recs[i].level) + ":" + quote(recs[i].text);
	}
	return s + "]";
}

/* ------------------------------------------------------------------------ */
/* Files                                                                    */

std::string read_file(const std::string &path, size_t chunk, int *err)
{
	// The chunk is the size of each read call, which lets a test vary how a /proc file is cut up.
	// It must not be 0, as an empty read would look like the end of the file.
	std::string out;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		if (err)
			*err = -errno;
		return out;
	}
	std::vector<char> buf(chunk);
	int e = 0;
	for (;;) {
		ssize_t n = read(fd, buf.data(), chunk);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			// What was read before the error is still returned, so only err tells a partial text
			// from a whole one.
			e = -errno;
			break;
		}
		if (n == 0)
			break;
		out.append(buf.data(), static_cast<size_t>(n));
	}
	close(fd);
	if (err)
		*err = e;
	return out;
}

bool path_exists(const std::string &path)
{
	struct stat st;
	// lstat() does not follow links, so a symbolic link counts as existing even if its target does
	// not.
	return lstat(path.c_str(), &st) == 0;
}

bool chrdev_listed(unsigned int major, const std::string &name)
{
	std::istringstream in(read_file("/proc/devices", 4096));
	std::string line;
	bool chr = false;
	const std::string want = std::to_string(major) + " " + name;
	while (std::getline(in, line)) {
		// The same major number can stand in both sections with different drivers, so lines count
		// only while the character section lasts.
		if (line == "Character devices:")
			chr = true;
		else if (line == "Block devices:")
			chr = false;
		else if (chr) {
			// Short numbers are padded on the left: "  1 mem" is compared as "1 mem".
			size_t i = line.find_first_not_of(' ');
			if (i != std::string::npos && line.substr(i) == want)
				return true;
		}
	}
	return false;
}

bool slab_listed(const std::string &cache)
{
	std::istringstream in(read_file("/proc/slabinfo", 65536));
	std::string line;
	// As in module_listed(), the space after the name keeps a longer cache name from matching.
	while (std::getline(in, line))
		if (line.compare(0, cache.size() + 1, cache + " ") == 0)
			return true;
	return false;
}

/* ------------------------------------------------------------------------ */
/* Test platform                                                            */

tarvtp_flow tp_flow(const char *src, uint16_t sport, const char *dst, uint16_t dport,
		    uint8_t proto)
{
	tarvtp_flow f;
	// Clears the padding too, so that two flows with equal fields are equal byte for byte.
	std::memset(&f, 0, sizeof(f));
	f.family = parse_addr(src, f.src);
	parse_addr(dst, f.dst);
	f.sport = sport;
	f.dport = dport;
	f.proto = proto;
	return f;
}

int tp_get(int fd, const tarvtp_flow &flow, tarvtp_state *st)
{
	// The flow goes in as the key and the same structure comes back filled. On failure it holds
	// only the flow and zeros, unless the kernel wrote to it.
	std::memset(st, 0, sizeof(*st));
	st->flow = flow;
	return static_cast<int>(call(fd, TARVTP_IOC_GET, st));
}

int tp_set(int fd, tarvtp_state *st)
{
	return static_cast<int>(call(fd, TARVTP_IOC_SET, st));
}

int tp_labels(int fd, bool on)
{
	return static_cast<int>(call_addr(fd, TARVTP_IOC_LABELS, on ? 1 : 0));
}

void put_device(tarvtp_state *st, int32_t id, int32_t iface, const mac_addr &mac)
{
	// The three parts must fill the record exactly, 4 + 4 + 6 = 14 bytes, because the copies below
	// use fixed offsets.
	static_assert(sizeof(st->vrel) == 2 * sizeof(int32_t) + std::tuple_size_v<mac_addr>,
		      "device record: id, interface, MAC");
	std::memcpy(st->vrel, &id, sizeof(id));
	std::memcpy(st->vrel + 4, &iface, sizeof(iface));
	std::memcpy(st->vrel + 8, mac.data(), mac.size());
	// Added to the mask, so parts the caller has already marked to be set stay marked.
	st->set |= TARVTP_SET_VREL;
}

int tp_attach_device(int fd, const tarvtp_flow &flow, int32_t id, int32_t iface, const mac_addr &mac)
{
	tarvtp_state st;
	// With everything else zero, the mask names the device record alone as the part to set.
	std::memset(&st, 0, sizeof(st));
	st.flow = flow;
	put_device(&st, id, iface, mac);
	return tp_set(fd, &st);
}

bool insert(const ct_entry &e, unsigned int seconds)
{
	const std::string cli = std::string("-t ") + std::to_string(seconds) + " " + e.cli;
	std::string out;
	const int rc = run("conntrack -I " + cli, &out);
	return TV_CHECK_MSG(rc == 0, "conntrack -I " + cli + ": " + out);
}

bool attach_device(int fd, const ct_entry &e, int32_t id, int32_t iface, const mac_addr &mac)
{
	const int r = tp_attach_device(fd, e.flow, id, iface, mac);
	TV_CHECK_EQ_MSG(r, 0, std::string("device record of ") + e.name);
	return r == 0;
}

/* ------------------------------------------------------------------------ */
/* Misc                                                                     */

int run(const std::string &cmdline, std::string *output)
{
	std::fflush(stdout);
	// The redirection stands at the very end, so in a pipeline it would cover only the last
	// command's errors.
	std::string cmd = cmdline + " 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return -1;
	char buf[4096];
	size_t n;
	std::string out;
	// Reads to the end of the output before pclose(), since a command with more to say than the
	// pipe holds would otherwise block or be cut off.
	while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	int status = pclose(p);
	if (output)
		*output = out;
	// A command that died from a signal gives -1, like one that could not be started. One the
	// shell cannot find gives the shell's own exit code, 127.
	if (status < 0 || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

} // namespace tv
