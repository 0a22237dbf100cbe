// SPDX-License-Identifier: GPL-2.0
/*
 * stress_test: several classifier processes at once against the real
 * kernel, with /proc readers and conntrack entries made and deleted
 * underneath, for a bounded time and at least a few whole cycles of the
 * churn (however the guest's clock runs); then the exact final state and a clean
 * unload of tarv, tarv_testplat and (where it is a module) nf_conntrack.
 *
 *   stress_test TESTPLAT.ko TARV.ko NODE SECONDS [CLASSIFIERS]
 *
 * Each classifier owns the set ids (k << 24) + 0..15 and one long-lived TCP
 * entry; it issues random set commands, flow marks on its own entry and on
 * the churned entries, address-only marks and re-evaluations, and checks
 * every result that its own history determines exactly (set commands on its
 * own ids, marks on its own entry); marks on churned entries may meet an
 * entry that has just gone (-ENOENT) and nothing else.  It keeps a model of
 * its sets and of its entry's label.  At the end the listing, cut into
 * per-set blocks and grouped by owner, must be each classifier's model in
 * its own creation order, and each owned entry's label what its last
 * successful marks wrote.  Readers check that every read of the listing is
 * a well-formed snapshot with no set id twice.
 */
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <new>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "reference.h"
#include "reliab.h"
#include "tvlib.h"

using namespace tv;

namespace {

constexpr int set_ids_per_classifier = 16;
constexpr int churn_pool = 24;
/* Whole churn cycles (a TCP entry, an ICMP entry, a deletion) a run makes at least. */
constexpr unsigned int min_churn_cycles = 4;

/*
 * Where the run ends, shared by the processes: the churner ends it once the
 * time is up and it has made min_churn_cycles cycles, and everyone else
 * stops with it.  An emulated guest's clock may leap by a minute while the
 * churner waits for the CLI; a run bounded by the clock alone could then
 * end with no churn at all.
 */
struct run_end {
	std::atomic<int> over;
};
run_end *the_end;

bool running()
{
	return !the_end->over.load(std::memory_order_relaxed);
}

// Monotonic time is the same for all processes of the machine and does not jump when the wall
// clock is set, so one deadline taken before the forks holds for every child.
double now_s()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A xorshift generator: each process has its own, and its sequence of draws depends on the seed
// alone. A zero state would stay zero for ever; the + 1 keeps seed 0 from producing one.
struct rng {
	uint64_t s;
	explicit rng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 1) {}
	uint32_t next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return static_cast<uint32_t>(s >> 16);
	}
	// Gives 0 to n - 1; n must not be 0. The slight bias of the modulo does not matter for the
	// small ranges used here.
	uint32_t below(uint32_t n) { return next() % n; }
};

/* Failures of a child process: printed at once, counted for its exit status. */
struct tally {
	// Only the pointer is kept, so the string behind it must outlive the tally; reader() and
	// classifier() hold it in a local declared first.
	const char *who;
	unsigned int failed = 0;
	void fail(const std::string &what)
	{
		// Only the first 20 failures are printed, but the count goes on, so a flood of them cannot
		// bury the log and the exit status still tells the truth.
		if (failed++ < 20) {
			std::printf("FAIL %s: %s\n", who, what.c_str());
			std::fflush(stdout);
		}
	}
	void expect(long got, long want, const std::string &what)
	{
		if (got != want)
			fail(what + ": got " + std::to_string(got) + ", want " + std::to_string(want));
	}
};

std::string owned_addr(int k, int host)
{
	return "10.20." + std::to_string(k) + "." + std::to_string(host);
}

std::string churn_cli(int i, int timeout)
{
	return "-p tcp -s 10.30.0." + std::to_string(1 + i) + " -d 10.30.1.1 --sport " +
	       std::to_string(42000 + i) + " --dport 443 --state ESTABLISHED -t " + std::to_string(timeout);
}

std::string churn_icmp_cli(int i, int timeout)
{
	return "-p icmp -s 10.31.0." + std::to_string(1 + i) + " -d 10.31.1.1 --icmp-type 8 --icmp-code 0 --icmp-id " +
	       std::to_string(100 + i) + " -t " + std::to_string(timeout);
}

// Device records and the sets' MAC lists both draw from these six, so that a set has a fair chance
// of matching a churned entry's device.
const mac_addr macs_pool[] = {
	parse_mac("02:00:00:00:10:01"), parse_mac("02:00:00:00:10:02"), parse_mac("02:00:00:00:10:03"),
	parse_mac("02:00:00:00:10:04"), parse_mac("02:00:00:00:10:05"), parse_mac("02:00:00:00:10:06"),
};

/* ------------------------------------------------------------------------ */
/* Conntrack churn                                                          */

int churner(double deadline, unsigned int seed)
{
	tally t{ "churn" };
	rng r(seed);
	int tp = open(testplat_dev, O_RDWR | O_CLOEXEC);
	if (tp < 0) {
		the_end->over = 1;
		t.fail("open " + std::string(testplat_dev));
		return 1;
	}
	unsigned int inserted = 0, deleted = 0, devices = 0, rounds = 0, delete_tries = 0;
	int last_tcp = 0;
	while (now_s() < deadline || rounds < 3 * min_churn_cycles) {
		int i = static_cast<int>(r.below(churn_pool));
		std::string out;
		/*
		 * A fixed cycle, so that a slow kernel (the CLI takes about a second
		 * a call on the debug kernel) still sees every kind of change: a TCP
		 * entry, an ICMP entry, the deletion of the last TCP entry.
		 */
		switch (rounds++ % 3) {
		case 0: {
			last_tcp = i;
			/* Short timeouts: entries also go by themselves while marks are in flight. */
			if (run("conntrack -I " + churn_cli(i, 2 + static_cast<int>(r.below(5))), &out) == 0) {
				inserted++;
				/* A device record, so that evaluation walks the sets. */
				const tarvtp_flow flow = tp_flow(("10.30.0." + std::to_string(1 + i)).c_str(),
								 static_cast<uint16_t>(42000 + i), "10.30.1.1", 443, 6);
				if (tp_attach_device(tp, flow, 1 + i, 1 + i % 4, macs_pool[i % 6]) == 0)
					devices++;
			}
			break;
		}
		case 1:
			if (run("conntrack -I " + churn_icmp_cli(i, 1 + static_cast<int>(r.below(4))), &out) == 0)
				inserted++;
			break;
		default:
			i = last_tcp;
			delete_tries++;
			if (run("conntrack -D -p tcp -s 10.30.0." + std::to_string(1 + i) + " -d 10.30.1.1", &out) == 0)
				deleted++;
			break;
		}
	}
	the_end->over = 1;
	close(tp);
	std::printf("-- churn: %u rounds, %u inserted, %u with a device record, %u of %u deletions done\n", rounds,
		    inserted, devices, deleted, delete_tries);
	if (inserted == 0 || delete_tries == 0)
		t.fail("no conntrack churn happened");
	return t.failed ? 1 : 0;
}

/* ------------------------------------------------------------------------ */
/* /proc readers                                                            */

int reader(int n)
{
	const std::string who = "reader " + std::to_string(n);
	tally t{ who.c_str() };
	static const size_t chunks[] = { 7, 100, 4096, 65536 };
	unsigned int reads = 0, most = 0;
	size_t c = static_cast<size_t>(n);
	while (running()) {
		int err = 0;
		std::string text = read_file(sets_path, chunks[c++ % 4], &err);
		reads++;
		if (err) {
			t.fail("read error " + std::to_string(err));
			continue;
		}
		std::vector<std::pair<uint32_t, std::string>> blocks;
		std::string why;
		if (!listing_blocks(text, &blocks, &why)) {
			t.fail("malformed listing: " + why);
			continue;
		}
		std::map<uint32_t, int> seen;
		for (const auto &b : blocks)
			if (seen[b.first]++)
				t.fail("set " + std::to_string(b.first) + " listed twice in one read");
		if (blocks.size() > most)
			most = static_cast<unsigned int>(blocks.size());
	}
	std::printf("-- %s: %u reads, at most %u sets in one\n", who.c_str(), reads, most);
	if (reads == 0)
		t.fail("no read");
	return t.failed ? 1 : 0;
}

/* ------------------------------------------------------------------------ */
/* Classifiers                                                              */

struct label_model {
	// What the owned entry's label should hold by now. It starts all zero, which is what the final
	// check expects if no mark ever succeeded.
	uint32_t app = 0, group = 0;
	uint8_t os = 0, flags = 0;
	uint8_t attrs[6] = {};
};

// Lays the fields out as the 16 label bytes: app at 0, group at 4, os at 8, flags at 9, attrs from
// 10 to 15. The integers are copied in the machine's own byte order, so the text can be compared
// directly with that of the label read back.
std::string label_hex(const label_model &l)
{
	uint8_t b[16];
	std::memcpy(b, &l.app, 4);
	std::memcpy(b + 4, &l.group, 4);
	b[8] = l.os;
	b[9] = l.flags;
	std::memcpy(b + 10, l.attrs, 6);
	return hex(b, 16);
}

// A child's memory is gone when it exits, so the model reaches the parent through this file: the
// label on the first line, the expected listing text after it.
std::string result_path(int k)
{
	return "/tmp/stress-" + std::to_string(k);
}

int classifier(int k, const char *node, unsigned int seed)
{
	const std::string who = "classifier " + std::to_string(k);
	tally t{ who.c_str() };
	rng r(seed);
	int fd = open(node, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		t.fail("open " + std::string(node));
		return 1;
	}
	reference m([&t](bool agree, const std::string &what) {
		if (!agree)
			t.fail(what);
	});
	label_model lab;
	const std::string own_src = owned_addr(k, 1), own_dst = owned_addr(k, 2);
	std::map<long, unsigned int> churn_results;
	unsigned int ops = 0;
	auto has = [&m](uint32_t id) {
		for (uint32_t x : m.ids())
			if (x == id)
				return true;
		return false;
	};

	while (running()) {
		ops++;
		const uint32_t id = (static_cast<uint32_t>(k) << 24) + r.below(set_ids_per_classifier);
		const uint32_t what = r.below(100);
		if (what < 12) {
			static const uint32_t flag_choices[] = { 0, TARV_SET_DENY, TARV_SET_INACTIVE,
								 TARV_SET_DENY | TARV_SET_INACTIVE, 0x40 | TARV_SET_DENY };
			const uint32_t flags = flag_choices[r.below(5)];
			t.expect(set_create(fd, id, flags), 0, "create " + std::to_string(id));
			m.create(id, flags);
		} else if (what < 20) {
			const bool there = has(id);
			t.expect(set_delete(fd, id), there ? 0 : -EEXIST, "delete " + std::to_string(id));
			if (there)
				m.erase(id);
		} else if (what < 40) {
			static const uint32_t types[] = { TARV_ITEMS_APPS, TARV_ITEMS_GROUPS, TARV_ITEMS_IFACES, 6, 12, 0x18 };
			const uint32_t type = types[r.below(6)];
			std::vector<uint32_t> ids;
			const uint32_t n = r.below(TARV_MAX_ITEMS + 1);
			for (uint32_t i = 0; i < n; i++)
				ids.push_back(r.below(8));
			const bool there = has(id);
			const bool remove = r.below(3) == 0;
			tarv_items_req req = items_req(id, type, ids);
			long got = call(fd, remove ? TARV_IOC_SET_REMOVE : TARV_IOC_SET_FILL, &req);
			t.expect(got, there ? 0 : -EEXIST, std::string(remove ? "remove" : "fill") + " " + std::to_string(id));
			if (got == 0 && n > 0) {
				if (remove)
					m.remove(id, type, ids);
				else
					m.fill(id, type, ids);
			}
		} else if (what < 52) {
			std::vector<mac_addr> macs;
			const uint32_t n = r.below(5);
			for (uint32_t i = 0; i < n; i++)
				macs.push_back(macs_pool[r.below(6)]);
			const bool there = has(id);
			const bool remove = r.below(3) == 0;
			long got = remove ? set_macs_remove(fd, id, macs) : set_macs(fd, id, macs);
			t.expect(got, there ? 0 : -EEXIST, std::string(remove ? "MAC remove" : "MAC add") + " " + std::to_string(id));
			if (got == 0 && n > 0) {
				if (remove)
					m.remove_macs(id, macs);
				else
					m.add_macs(id, macs);
			}
		} else if (what < 75) {
			/* The owned entry: every result is 0 and the label follows exactly. */
			tarv_flow_desc d = r.below(2) ? flow_desc(own_src.c_str(), 50000, own_dst.c_str(), 80, 6)
						      : flow_desc(own_dst.c_str(), 80, own_src.c_str(), 50000, 6);
			d.value.words[0] = r.next();
			d.value.words[1] = r.next();
			static const unsigned long cmds[] = { TARV_IOC_MARK_APP_GRP, TARV_IOC_MARK_ATTRS, TARV_IOC_MARK_OS,
							      TARV_IOC_MARK_DONE, TARV_IOC_MARK_CONTROL };
			const unsigned long cmd = cmds[r.below(5)];
			long got = call(fd, cmd, &d);
			t.expect(got, 0, std::string("own entry ") + command_by_number(cmd).name);
			if (got == 0) {
				if (cmd == TARV_IOC_MARK_APP_GRP) {
					lab.app = d.value.words[0];
					lab.group = d.value.words[1];
				} else if (cmd == TARV_IOC_MARK_ATTRS) {
					for (int i = 0; i < 6; i++)
						lab.attrs[i] = static_cast<uint8_t>(d.value.attrs >> (8 * i));
				} else if (cmd == TARV_IOC_MARK_OS) {
					lab.os = static_cast<uint8_t>(d.value.words[0]);
				} else if (cmd == TARV_IOC_MARK_DONE) {
					lab.flags |= 0x01;
				} else {
					lab.flags |= 0x02;
				}
			}
		} else if (what < 90) {
			/* Churned entries: found, or gone underneath. */
			const int i = static_cast<int>(r.below(churn_pool));
			tarv_flow_desc d = flow_desc(("10.30.0." + std::to_string(1 + i)).c_str(), static_cast<uint16_t>(42000 + i),
						     "10.30.1.1", 443, 6);
			d.value.words[0] = r.below(8);
			d.value.words[1] = r.below(8);
			const unsigned long cmd = r.below(2) ? TARV_IOC_MARK_APP_GRP : TARV_IOC_MARK_DONE;
			long got = call(fd, cmd, &d);
			churn_results[got]++;
			if (got != 0 && got != -ENOENT)
				t.fail("churned entry " + std::string(command_by_number(cmd).name) + ": " + std::to_string(got));
		} else if (what < 96) {
			const int i = static_cast<int>(r.below(churn_pool));
			tarv_flow_desc d = flow_desc("10.31.1.1", 0, ("10.31.0." + std::to_string(1 + i)).c_str(), 0, 1);
			d.value.words[0] = r.below(8);
			t.expect(call(fd, r.below(2) ? TARV_IOC_MARK_OS : TARV_IOC_MARK_APP_GRP, &d), 0, "address-only mark");
		} else {
			tarv_flow_desc d = flow_desc("0.0.0.0", 0, "0.0.0.0", 0, 0);
			t.expect(call(fd, TARV_IOC_UPDATE_FLOWS, &d), 0, "re-evaluation");
		}
	}
	close(fd);

	FILE *f = std::fopen(result_path(k).c_str(), "w");
	if (f) {
		std::fprintf(f, "%s\n%s", label_hex(lab).c_str(), m.text().c_str());
		std::fclose(f);
	} else {
		t.fail("cannot write " + result_path(k));
	}
	std::string res;
	for (const auto &e : churn_results)
		res += " " + std::to_string(e.first) + ":" + std::to_string(e.second);
	std::printf("-- %s: %u requests, %zu sets at the end, churned-entry results%s\n", who.c_str(), ops,
		    m.ids().size(), res.c_str());
	return t.failed ? 1 : 0;
}

/* ------------------------------------------------------------------------ */
/* The final state                                                          */

void check_final_state(int nclass, int tp)
{
	int err = 0;
	const std::string text = read_file(sets_path, 4096, &err);
	TV_CHECK_EQ_MSG(err, 0, "final listing read");
	std::vector<std::pair<uint32_t, std::string>> blocks;
	std::string why;
	TV_CHECK_MSG(listing_blocks(text, &blocks, &why), "final listing well-formed: " + why);
	std::map<uint32_t, std::string> by_owner;
	for (const auto &b : blocks) {
		// The top byte names the owner: 0x02000005 belongs to classifier 2 as its number 5.
		// Numbering starts at 1, so an id with top byte 0 is reported as nobody's.
		const uint32_t owner = b.first >> 24;
		TV_CHECK_MSG(owner >= 1 && owner <= static_cast<uint32_t>(nclass) &&
				     (b.first & 0xffffff) < set_ids_per_classifier,
			     "set " + std::to_string(b.first) + " belongs to a classifier");
		// Appending keeps the listing's order within one owner however the owners' sets are
		// interleaved, so the comparison below covers order as well as content.
		by_owner[owner] += b.second;
	}
	for (int k = 1; k <= nclass; k++) {
		scope s("classifier " + std::to_string(k));
		std::string res = read_file(result_path(k), 65536, &err);
		TV_CHECK_EQ_MSG(err, 0, "result file");
		const size_t nl = res.find('\n');
		if (!TV_CHECK_MSG(nl != std::string::npos, "result file has the label line"))
			continue;
		// A classifier that ended with no sets has no key here; the lookup then yields an empty
		// string, which equals its empty model text.
		TV_CHECK_MSG(by_owner[static_cast<uint32_t>(k)] == res.substr(nl + 1),
			     "its sets are listed exactly as its successful requests imply:\n--- listed\n" +
				     by_owner[static_cast<uint32_t>(k)] + "--- implied\n" + res.substr(nl + 1));
		tarvtp_state st;
		const std::string src = owned_addr(k, 1), dst = owned_addr(k, 2);
		TV_CHECK_EQ(tp_get(tp, tp_flow(src.c_str(), 50000, dst.c_str(), 80, 6), &st), 0);
		TV_CHECK_EQ_MSG(hex(st.label, 16), res.substr(0, nl), "its entry's label");
	}
}

// Takes the modules out users first: tarv, then the platform, then conntrack. Removal does not
// wait for a module in use, so a reference leaked during the run shows up as a failed check.
void unload_all()
{
	// Opened before the first unload, so that messages from any of the steps fall into the window.
	kmsg_window log;
	TV_CHECK_EQ_MSG(unload_module("tarv"), 0, "unloading tarv");
	TV_CHECK_MSG(!slab_listed("tarv_items") && !slab_listed("tarv_macs"), "element caches gone");
	TV_CHECK_EQ_MSG(unload_module("tarv_testplat"), 0, "unloading tarv_testplat");
	/* Conntrack itself, where it is a module (Debian's kernel; the debug kernel has it built in). */
	if (module_listed("nf_conntrack")) {
		// The netlink module uses nf_conntrack and has to go before it.
		for (const char *m : { "nf_conntrack_netlink", "nf_conntrack" })
			if (module_listed(m))
				TV_CHECK_EQ_MSG(unload_module(m), 0, std::string("unloading ") + m);
		TV_CHECK_MSG(!module_listed("nf_conntrack"), "nf_conntrack gone");
	} else {
		note("nf_conntrack is built in: not unloaded");
	}
	std::vector<log_record> recs = log.take();
	// Levels 0 to 4 run from emergency to warning. The kernel's rate limiter reports what it
	// dropped at warning level, and that summary is let through.
	for (const log_record &r : recs)
		TV_CHECK_MSG(r.level > 4 || r.text.find("callbacks suppressed") != std::string::npos,
			     "no warning or error at unload: " + quote(r.text));
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 5) {
		std::fprintf(stderr, "usage: %s TESTPLAT.ko TARV.ko NODE SECONDS [CLASSIFIERS]\n", argv[0]);
		return 2;
	}
	const int seconds = std::atoi(argv[4]);
	const int nclass = argc > 5 ? std::atoi(argv[5]) : 4;
	const unsigned int seed = static_cast<unsigned int>(time(nullptr));
	note("stress: " + std::to_string(nclass) + " classifiers, 2 readers, 1 churner for " + std::to_string(seconds) +
	     " s, seed " + std::to_string(seed));

	int r = load_module(argv[1]);
	TV_CHECK_EQ_MSG(r, 0, "loading tarv_testplat");
	if (r == 0) {
		r = load_module(argv[2]);
		TV_CHECK_EQ_MSG(r, 0, "loading tarv");
	}
	int tp = open(testplat_dev, O_RDWR | O_CLOEXEC);
	if (r != 0 || !TV_CHECK_MSG(tp >= 0, "open the platform node"))
		return finish();
	TV_CHECK_EQ(tp_labels(tp, true), 0);
	for (int k = 1; k <= nclass; k++) {
		std::string out;
		const std::string cli = "-p tcp -s " + owned_addr(k, 1) + " -d " + owned_addr(k, 2) +
					" --sport 50000 --dport 80 --state ESTABLISHED -t 86400";
		TV_CHECK_MSG(run("conntrack -I " + cli, &out) == 0, "conntrack -I " + cli + ": " + out);
		std::remove(result_path(k).c_str());
	}

	void *shared = mmap(nullptr, sizeof(run_end), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (!TV_CHECK_MSG(shared != MAP_FAILED, "shared memory for the run's end"))
		return finish();
	the_end = new (shared) run_end{};
	const double deadline = now_s() + seconds;
	std::vector<std::pair<pid_t, std::string>> kids;
	auto spawn = [&](const std::string &name, auto fn) {
		std::fflush(stdout);
		pid_t pid = fork();
		if (pid == 0)
			_exit(fn());
		TV_CHECK_MSG(pid > 0, "fork " + name);
		if (pid > 0)
			kids.emplace_back(pid, name);
	};
	spawn("churn", [&] { return churner(deadline, seed); });
	for (int n = 1; n <= 2; n++)
		spawn("reader " + std::to_string(n), [&, n] { return reader(n); });
	for (int k = 1; k <= nclass; k++)
		spawn("classifier " + std::to_string(k),
		      [&, k] { return classifier(k, argv[3], seed + static_cast<unsigned int>(k)); });

	for (const auto &kid : kids) {
		int status = 0;
		TV_CHECK_EQ_MSG(waitpid(kid.first, &status, 0), kid.first, "wait for " + kid.second);
		TV_CHECK_MSG(WIFEXITED(status) && WEXITSTATUS(status) == 0,
			     kid.second + " finished without failures (status " + std::to_string(status) + ")");
		/* The churner first: should it die, the others still stop. */
		the_end->over = 1;
	}

	check_final_state(nclass, tp);
	close(tp);
	unload_all();
	return finish();
}
