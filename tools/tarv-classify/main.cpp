// SPDX-License-Identifier: GPL-3.0-or-later
// tarv-classify: classifies the flows the queue rule hands it with nDPI and
// writes each verdict into the flow's label through libtarv.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <unordered_set>

#include <linux/netfilter.h>
extern "C" {
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include <libtarv/client.hpp>

#include "classifier.hpp"
#include "entry.hpp"
#include "engine.hpp"
#include "options.hpp"

#ifndef TARV_CLASSIFY_VERSION
#error "TARV_CLASSIFY_VERSION is the project's version, set by the build"
#endif

namespace {

using namespace classify;

// The defaults in parentheses are plain text: 65536 and 24 repeat the initialisers in settings, so
// a change there needs one here too.
const char usage_text[] =
	"Usage: tarv-classify [OPTION]...\n"
	"Classifies the flows that the queue rule hands over with nDPI and marks each\n"
	"flow's application (nDPI's protocol id), group (nDPI's category id) and done\n"
	"through the tarv device.  Runs in the foreground; logs to stderr and syslog.\n"
	"\n"
	"  -c, --config FILE        settings, one \"key value\" a line (the long options'\n"
	"                           names without dashes; fail-closed yes|no); read at\n"
	"                           start and on SIGHUP\n"
	"  -q, --queue N            NFQUEUE number (0)\n"
	"  -m, --bypass-mark BIT    the mark bit of decided flows (0x00800000)\n"
	"      --fail-closed        drop packets while the daemon cannot take them\n"
	"                           (default: they pass unclassified)\n"
	"  -d, --device PATH        the tarv device node (/dev/tarv)\n"
	"  -s, --stats FILE         where SIGUSR1 and the stop write the counters\n"
	"                           (/run/tarv-classify.stats)\n"
	"      --max-flows N        flows tracked at most; the oldest goes first (65536)\n"
	"      --giveup-packets N   packets of a flow before nDPI is given up (24)\n"
	"  (config only) events-buffer BYTES: the conntrack event socket's buffer\n"
	"                           (4194304); destroy events beyond it are lost and\n"
	"                           the table is read again a second later\n"
	"      --print-rules        print the nftables ruleset for these settings and exit\n"
	"      --catalog            print nDPI's applications and groups as a names\n"
	"                           catalog (app ID NAME, group ID NAME) and exit\n"
	"  -h, --help               this text\n"
	"  -V, --version            the version\n"
	"\n"
	"Signals: SIGHUP reads the configuration again (max-flows and giveup-packets\n"
	"change at once; queue, bypass-mark, fail-closed, device and events-buffer\n"
	"need a restart);\n"
	"SIGUSR1 writes the counters; SIGTERM and SIGINT stop after answering every\n"
	"packet already received.\n"
	"Exit status: 0 after a stop, 1 when it cannot start, 2 for a usage error.\n"
	"See tarv-classify(8).\n";

// The attribute lets the compiler check the arguments from the third on against the format in the
// second.
void logf(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logf(int prio, const char *fmt, ...)
{
	// Messages are cut at 511 characters; vsnprintf() keeps the terminating zero within the
	// buffer.
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	std::fprintf(stderr, "tarv-classify: %s\n", buf);
	// The finished text goes through "%s", so a percent sign in a path or an error message is not
	// read as a format again.
	syslog(prio, "%s", buf);
}

// Wall-clock time, passed to nDPI as the packet's time. Deadlines use now_monotonic() instead,
// which setting the clock does not move.
uint64_t now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Fills text on success and why on failure, leaving the other one as it was.
bool read_file(const std::string &path, std::string &text, std::string &why)
{
	std::ifstream in(path);
	if (!in) {
		why = "cannot read " + path + ": " + std::strerror(errno);
		return false;
	}
	std::ostringstream ss;
	ss << in.rdbuf();
	text = ss.str();
	return true;
}

timespec now_monotonic()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t;
}

// Expects ms not to be negative. One carry is enough, as both nanosecond parts are below a second:
// 10.7 s plus 1500 ms gives 11 s and 1200000000 ns, which becomes 12.2 s.
timespec after_ms(timespec t, long ms)
{
	t.tv_sec += ms / 1000;
	t.tv_nsec += (ms % 1000) * 1000000L;
	if (t.tv_nsec >= 1000000000L) {
		t.tv_sec++;
		t.tv_nsec -= 1000000000L;
	}
	return t;
}

// Milliseconds from a to b (negative when b is before a).
long ms_between(timespec a, timespec b)
{
	// The nanosecond difference may be negative and then corrects the seconds: from 10.9 s to 12.1
	// s is 2000 - 800 = 1200. A gap of less than a millisecond gives 0, which run() takes as due.
	return (b.tv_sec - a.tv_sec) * 1000L + (b.tv_nsec - a.tv_nsec) / 1000000L;
}

// Handed to the netfilter callbacks as their data pointer. cls is not owned: it points at run()'s
// local classifier and is used without a null check, so it must be set before packets or events
// are handled.
struct daemon_state {
	options opt;
	classifier *cls = nullptr;
};

// The kernel's own counters of the queue: packets it dropped because the
// queue was full, and because the daemon's socket was.
void queue_drops(unsigned queue, counters &c)
{
	std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ss(line);
		unsigned num = 0, portid = 0, total = 0, mode = 0, range = 0;
		uint64_t dropped = 0, user_dropped = 0;
		// A line counts when all seven leading numbers parse and the first is our queue. The
		// kernel's figures are running totals, so they are assigned, not added; without a matching
		// line the counters keep their values.
		if (ss >> num >> portid >> total >> mode >> range >> dropped >> user_dropped && num == queue) {
			c.queue_dropped = dropped;
			c.queue_user_dropped = user_dropped;
		}
	}
}

void write_stats(daemon_state &d)
{
	counters &c = d.cls->stats();
	queue_drops(d.opt.queue, c);
	const std::string text = format(c, d.cls->tracked());
	// Written beside the target and renamed over it, so that a reader finds either the old
	// counters or the new ones, not a half-written file.
	const std::string tmp = d.opt.stats_file + ".tmp";
	{
		// The inner scope closes the stream, and so flushes it, before the rename.
		std::ofstream out(tmp, std::ios::trunc);
		out << text;
		if (!out) {
			logf(LOG_ERR, "cannot write the counters to %s: %s", tmp.c_str(), std::strerror(errno));
			return;
		}
	}
	if (std::rename(tmp.c_str(), d.opt.stats_file.c_str()) != 0)
		logf(LOG_ERR, "cannot move the counters to %s: %s", d.opt.stats_file.c_str(), std::strerror(errno));
}

// Called by nfq_handle_packet() from drain_queue(). The classifier chooses the mark and not the
// fate of the packet: both branches accept it.
int on_packet(nfq_q_handle *qh, nfgenmsg *, nfq_data *nfa, void *data)
{
	auto *d = static_cast<daemon_state *>(data);
	const nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
	// Without the header there is no packet id, and so nothing a verdict could refer to.
	if (!ph)
		return 0;
	const uint32_t id = ntohl(ph->packet_id);
	unsigned char *payload = nullptr;
	const int len = nfq_get_payload(nfa, &payload);
	verdict v;
	if (len > 0)
		v = d->cls->packet(payload, static_cast<size_t>(len), now_ms());
	else
		d->cls->stats().unparsed++;
	// The bypass bit is added to the mark the packet already has, so that bits set by other rules
	// survive: mark 0x1 with the default bit becomes 0x00800001.
	if (v.bypass)
		nfq_set_verdict2(qh, id, NF_ACCEPT, nfq_get_nfmark(nfa) | d->opt.bypass_mark, 0, nullptr);
	else
		nfq_set_verdict(qh, id, NF_ACCEPT, 0, nullptr);
	// The verdict has run the packet through the rest of its hooks, its
	// entry confirmation included, by the time the call returns.
	if (v.mark_after)
		d->cls->after_verdict();
	return 0;
}

// Runs inside nfct_catch(). NFCT_CB_CONTINUE leaves ct with the library, so what is needed from it
// is taken out as keys before returning.
int on_destroy(enum nf_conntrack_msg_type, struct nf_conntrack *ct, void *data)
{
	auto *d = static_cast<daemon_state *>(data);
	// A DNAT'd flow is held under its reply tuple turned round.
	for (const flow_key &k : keys_of(ct))
		d->cls->destroyed(k);
	return NFCT_CB_CONTINUE;
}

using key_set = std::unordered_set<flow_key, flow_key_hash>;

// Here data is resync()'s key set, not the daemon state. Both keys of an entry go in, because the
// classifier may hold the flow under either; with one missing, retain() would free a flow whose
// entry still exists.
int on_dumped(enum nf_conntrack_msg_type, struct nf_conntrack *ct, void *data)
{
	auto *live = static_cast<key_set *>(data);
	for (const flow_key &k : keys_of(ct))
		live->insert(k);
	return NFCT_CB_CONTINUE;
}

// Destroy events were lost (the event socket overran, as a flush of a
// large table can make it): the flows whose entries are gone would stay
// tracked until the bound evicts them.  The table is read whole and only
// the flows it still holds are kept.  False when it cannot be read.
bool resync(daemon_state &d)
{
	// A second handle without event groups keeps the dump's replies apart from the destroy events
	// that run() reads on its own handle.
	nfct_handle *q = nfct_open(CONNTRACK, 0);
	if (!q) {
		logf(LOG_WARNING, "destroy events were lost and the conntrack table cannot be read (%s); trying again",
		     std::strerror(errno));
		return false;
	}
	key_set live;
	nfct_callback_register(q, NFCT_T_ALL, on_dumped, &live);
	// AF_UNSPEC asks for the IPv4 and the IPv6 entries in one dump.
	uint32_t family = AF_UNSPEC;
	const int r = nfct_query(q, NFCT_Q_DUMP, &family);
	// Saved at once, since nfct_close() may change errno before it is logged.
	const int e = errno;
	nfct_close(q);
	// After a failed dump the set may be incomplete, and retain() would free flows that are still
	// alive, so it is not called.
	if (r < 0) {
		logf(LOG_WARNING, "destroy events were lost and the conntrack table cannot be read (%s); trying again",
		     std::strerror(e));
		return false;
	}
	d.cls->retain(live);
	return true;
}

// An empty config_file is no error: the options stay as they are. On failure why says what went
// wrong, with the file's name in it.
bool load_config(options &o, std::string &why)
{
	if (o.config_file.empty())
		return true;
	std::string text;
	if (!read_file(o.config_file, text, why))
		return false;
	if (!apply_config(text, o, why)) {
		why = o.config_file + ", " + why;
		return false;
	}
	return true;
}

void reload(daemon_state &d)
{
	// The file is applied to a copy, so that a refused one leaves the running options untouched.
	options wanted = d.opt;
	std::string why;
	if (!load_config(wanted, why)) {
		logf(LOG_ERR, "reload refused, the running settings stay: %s", why.c_str());
		return;
	}
	for (const std::string &s : restart_needed(d.opt, wanted))
		logf(LOG_WARNING, "%s changed in %s: it takes effect at the next start", s.c_str(),
		     d.opt.config_file.c_str());
	// Just these two are taken over. The settings named in the warnings above keep their running
	// values in d.opt, which therefore goes on describing the queue, device and sockets as they
	// were set up.
	d.opt.limits = wanted.limits;
	d.opt.stats_file = wanted.stats_file;
	d.cls->reconfigure(wanted.limits);
	logf(LOG_INFO, "reloaded: max-flows %zu, giveup-packets %u", d.opt.limits.max_flows,
	     d.opt.limits.giveup_packets);
}

// Reads every message waiting on the queue socket.
void drain_queue(nfq_handle *h, daemon_state &d)
{
	// Static to keep 256 KiB off the stack, and aligned for the netlink headers parsed in place.
	// It has room for the largest packet copy asked for, 0xffff bytes, with its attributes.
	// Sharing one buffer works because the daemon handles its messages on a single thread.
	alignas(8) static char buf[256 * 1024];
	for (;;) {
		// MSG_DONTWAIT makes an empty socket end the loop with an error instead of blocking the
		// daemon here.
		const ssize_t n = recv(nfq_fd(h), buf, sizeof(buf), MSG_DONTWAIT);
		if (n > 0) {
			// Runs on_packet() before it returns, so the buffer is free for the next message.
			nfq_handle_packet(h, buf, static_cast<int>(n));
			continue;
		}
		if (n < 0 && errno == ENOBUFS) {
			// The kernel could not queue a message to us; that packet
			// took the queue's failure path.
			d.cls->stats().netlink_overruns++;
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		// Reached when the socket is empty, and on errors not handled above; poll() in run() calls
		// again when there is more.
		return;
	}
}

// Sets everything up, then serves packets, destroy events and signals from one poll loop until it
// is told to stop. Returns 1 when it cannot start.
int run(daemon_state &d)
{
	std::error_code ec;
	auto dev = tarv::device_transport::open(d.opt.device, tarv::default_listing, ec);
	if (!dev) {
		logf(LOG_ERR, "cannot open %s: %s; load the tarv module and make its node (/etc/init.d/tarv start)",
		     d.opt.device.c_str(), ec.message().c_str());
		return 1;
	}
	// The classifier keeps references to the client and the engine, so they are declared before it
	// and outlive it: locals are destroyed in reverse order.
	tarv::client client(*dev);
	engine eng;
	classifier cls(eng, client, d.opt.limits);
	// Must come before the queue is created, since on_packet() reaches the classifier through d.
	d.cls = &cls;

	nfq_handle *h = nfq_open();
	if (!h) {
		logf(LOG_ERR, "cannot open NFQUEUE (%s): is nfnetlink_queue loaded, and do we run as root?",
		     std::strerror(errno));
		return 1;
	}
	nfq_q_handle *qh = nfq_create_queue(h, static_cast<uint16_t>(d.opt.queue), on_packet, &d);
	if (!qh) {
		logf(LOG_ERR, "cannot bind NFQUEUE %u (%s): is another classifier bound to it?", d.opt.queue,
		     std::strerror(errno));
		nfq_close(h);
		return 1;
	}
	// Asks for whole packets, up to 0xffff bytes, as nDPI needs the payload and not just the
	// headers.
	if (nfq_set_mode(qh, NFQNL_COPY_PACKET, 0xffff) < 0) {
		logf(LOG_ERR, "cannot set NFQUEUE %u to copy packets: %s", d.opt.queue, std::strerror(errno));
		return 1;
	}
	// At most 4096 packets wait for a verdict; what happens to further ones depends on the failure
	// mode set next.
	nfq_set_queue_maxlen(qh, 4096);
	// Fail open: a full queue lets the packet pass instead of dropping it.
	const uint32_t fail_open = d.opt.fail_closed ? 0 : NFQA_CFG_F_FAIL_OPEN;
	// The second argument selects the flag to change and the third gives its value, so fail-closed
	// clears it explicitly. A kernel that refuses it costs a warning, not the start.
	if (nfq_set_queue_flags(qh, NFQA_CFG_F_FAIL_OPEN, fail_open) < 0)
		logf(LOG_WARNING, "the kernel does not take the queue's failure mode: %s", std::strerror(errno));
	nfnl_rcvbufsiz(nfq_nfnlh(h), 4 * 1024 * 1024);
	const int one = 1;
	setsockopt(nfq_fd(h), SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof(one));

	nfct_handle *ct = nfct_open(CONNTRACK, NF_NETLINK_CONNTRACK_DESTROY);
	if (!ct) {
		logf(LOG_ERR, "cannot listen to conntrack's destroy events (%s): is nf_conntrack_netlink loaded?",
		     std::strerror(errno));
		return 1;
	}
	nfct_callback_register(ct, NFCT_T_DESTROY, on_destroy, &d);
	// nfct_catch() goes on reading until the socket has no more, so on a blocking socket it would
	// hold up the packets and signals. The other file flags are kept.
	fcntl(nfct_fd(ct), F_SETFL, fcntl(nfct_fd(ct), F_GETFL) | O_NONBLOCK);
	nfnl_rcvbufsiz(nfct_nfnlh(ct), static_cast<unsigned>(d.opt.events_buffer));

	sigset_t mask;
	sigemptyset(&mask);
	for (int s : {SIGHUP, SIGTERM, SIGINT, SIGUSR1})
		sigaddset(&mask, s);
	// Blocked so that the signals wait for the signalfd instead of taking their default action.
	// They are then handled in the poll loop, between packets, where reload() and write_stats()
	// may use the classifier freely.
	sigprocmask(SIG_BLOCK, &mask, nullptr);
	const int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

	logf(LOG_INFO, "classifying NFQUEUE %u with nDPI %s, bypass mark 0x%08x, fail-%s, max-flows %zu", d.opt.queue,
	     eng.version().c_str(), d.opt.bypass_mark, d.opt.fail_closed ? "closed" : "open",
	     d.opt.limits.max_flows);
	// After lost destroy events the table is read again once they have
	// settled: a second after the last loss.
	bool resync_due = false;
	timespec resync_at{};
	bool stop = false;
	while (!stop) {
		pollfd fds[3] = {{nfq_fd(h), POLLIN, 0}, {nfct_fd(ct), POLLIN, 0}, {sfd, POLLIN, 0}};
		// -1 waits without a limit, which is right while no table read is due.
		int wait_ms = -1;
		if (resync_due) {
			const long left = ms_between(now_monotonic(), resync_at);
			// A deadline already past must become 0, since poll() takes a negative timeout as no
			// limit.
			wait_ms = left > 0 ? static_cast<int>(left) : 0;
		}
		if (poll(fds, 3, wait_ms) < 0) {
			if (errno == EINTR)
				continue;
			logf(LOG_ERR, "poll: %s", std::strerror(errno));
			break;
		}
		if (fds[0].revents & POLLIN)
			drain_queue(h, d);
		if (fds[1].revents & POLLIN) {
			// A negative result is normal here: it is also how the drained non-blocking socket
			// ends the call. ENOBUFS alone means that events were lost.
			if (nfct_catch(ct) < 0 && errno == ENOBUFS) {
				cls.stats().events_lost++;
				resync_due = true;
				// Another loss moves the deadline on: losses at 10.0 s and 10.6 s lead to one read
				// at 11.6 s, not two.
				resync_at = after_ms(now_monotonic(), 1000);
			}
		}
		// Checked after the destroy events, so a loss noticed in this round has already put the
		// read off.
		if (resync_due && ms_between(now_monotonic(), resync_at) <= 0) {
			// When the table cannot be read, the request stays open and is tried again a second
			// later.
			resync_due = !resync(d);
			if (resync_due)
				resync_at = after_ms(now_monotonic(), 1000);
		}
		if (fds[2].revents & POLLIN) {
			signalfd_siginfo si;
			// Several signals may be waiting; the non-blocking descriptor ends the loop once they
			// are read. A stop request does not cut this short: signals read after it are still
			// handled.
			while (read(sfd, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si))) {
				if (si.ssi_signo == SIGHUP)
					reload(d);
				else if (si.ssi_signo == SIGUSR1)
					write_stats(d);
				else
					stop = true;
			}
		}
	}
	// Answer what the socket holds before leaving the queue; the kernel
	// drops what it still holds when the queue goes.
	drain_queue(h, d);
	// The queue is destroyed before its handle is closed, as it lives on that handle.
	nfq_destroy_queue(qh);
	nfq_close(h);
	nfct_close(ct);
	write_stats(d);
	logf(LOG_INFO, "stopped: %llu packets, %llu flows, %llu decided, %llu given up",
	     static_cast<unsigned long long>(cls.stats().packets), static_cast<unsigned long long>(cls.stats().flows),
	     static_cast<unsigned long long>(cls.stats().decided),
	     static_cast<unsigned long long>(cls.stats().given_up));
	// The classifier goes out of scope on return, so the pointer to it is cleared.
	d.cls = nullptr;
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	// Long options without a letter are numbered from 256, above the character codes that
	// getopt_long() returns for the others.
	enum { opt_fail_closed = 256, opt_max_flows, opt_giveup, opt_print_rules, opt_catalog };
	static const option long_opts[] = {
		{"config", required_argument, nullptr, 'c'},
		{"queue", required_argument, nullptr, 'q'},
		{"bypass-mark", required_argument, nullptr, 'm'},
		{"fail-closed", no_argument, nullptr, opt_fail_closed},
		{"device", required_argument, nullptr, 'd'},
		{"stats", required_argument, nullptr, 's'},
		{"max-flows", required_argument, nullptr, opt_max_flows},
		{"giveup-packets", required_argument, nullptr, opt_giveup},
		{"print-rules", no_argument, nullptr, opt_print_rules},
		{"catalog", no_argument, nullptr, opt_catalog},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	daemon_state d;
	// The configuration file is read first; options on the command line win.
	std::string cmdline;
	bool print_rules = false, catalog = false;
	int c;
	while ((c = getopt_long(argc, argv, "c:q:m:d:s:hV", long_opts, nullptr)) != -1) {
		// Turns an option into a configuration line, "-q 3" into "queue 3", so that the command
		// line is parsed by the same apply_config() as the file.
		auto add = [&cmdline](const char *key, const char *value) {
			cmdline += std::string(key) + " " + value + "\n";
		};
		switch (c) {
		// Stored directly, not as a line, because the file must be known before the collected
		// lines are applied. Its place among the options therefore does not matter.
		case 'c': d.opt.config_file = optarg; break;
		case 'q': add("queue", optarg); break;
		case 'm': add("bypass-mark", optarg); break;
		case opt_fail_closed: add("fail-closed", "yes"); break;
		case 'd': add("device", optarg); break;
		case 's': add("stats", optarg); break;
		case opt_max_flows: add("max-flows", optarg); break;
		case opt_giveup: add("giveup-packets", optarg); break;
		case opt_print_rules: print_rules = true; break;
		case opt_catalog: catalog = true; break;
		case 'h': std::fputs(usage_text, stdout); return 0;
		case 'V': std::printf("tarv-classify %s\n", TARV_CLASSIFY_VERSION); return 0;
		// getopt_long() has already printed what was wrong with the option.
		default: std::fputs("Try 'tarv-classify --help'.\n", stderr); return 2;
		}
	}
	if (optind < argc) {
		std::fprintf(stderr, "tarv-classify: unexpected argument '%s'; try 'tarv-classify --help'\n", argv[optind]);
		return 2;
	}
	std::string why;
	if (!load_config(d.opt, why)) {
		std::fprintf(stderr, "tarv-classify: %s\n", why.c_str());
		return 2;
	}
	// Applied after the file, so that a setting given in both places takes the command line's
	// value.
	if (!apply_config(cmdline, d.opt, why)) {
		// The line number is that of the option among those given.
		std::fprintf(stderr, "tarv-classify: option %s\n", why.substr(why.find(':') + 2).c_str());
		return 2;
	}
	// Needs nDPI but neither the device nor the queue, so it works without the module loaded.
	// Given together with --print-rules, it comes first.
	if (catalog) {
		engine eng;
		std::fputs(catalog_text(eng.applications(), eng.categories(), "nDPI " + eng.version()).c_str(), stdout);
		return 0;
	}
	// Comes after both the file and the command line are applied, so the rules match the settings
	// a start with the same arguments would use.
	if (print_rules) {
		std::fputs(nft_rules(d.opt).c_str(), stdout);
		return 0;
	}
	openlog("tarv-classify", LOG_PID, LOG_DAEMON);
	return run(d);
}
