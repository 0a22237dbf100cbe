// SPDX-License-Identifier: GPL-2.0
/*
 * Concurrency stress: writers issue set commands while other threads mark
 * flows (single-flow and all-flows paths, which evaluate policy), re-evaluate
 * every flow and read the listing, all at once through the ioctl entry.
 * Built under ThreadSanitizer it shows data races; in any build it checks:
 *
 *  - every request gets one of the results its command allows;
 *  - a listing never shows a request half done: writers add and remove
 *    values in pairs (one fill request carries v twice, one remove request
 *    takes every v), so in every listing each value appears an even number
 *    of times in its table;
 *  - once the threads are done, a re-evaluation leaves exactly the flows
 *    blocked that the reference model blocks under the final sets;
 *  - no platform bit of a label's flags is lost: a thread playing the
 *    platform flips bits 3-7 of the labels' flags (atomically, as the
 *    platform's own code would) while the module sets and clears its bits,
 *    and at the end every label holds the XOR of its flips; the same, first,
 *    on one label between the module's flag helpers and the platform alone,
 *    at full contention;
 *  - no reference is leaked, nothing is left allocated after unload, and
 *    the sim reports no fault.
 *
 *   tarv_stress [--iterations N] [--seconds S] [--seed X]
 *
 * Runs are bounded by the iteration count; --seconds only cuts a run short
 * on a very slow machine (the checks stay the same).
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model.h"
#include "requests.h"
#include "sim.h"
#include "tarv.h"
#include "tarv_core.h"

namespace {

struct Options {
	unsigned iterations = 3000;
	double seconds = 120;
	uint64_t seed = 1;
};

std::mutex report_mu;
std::vector<std::string> problems;
std::atomic<bool> stop{ false };
std::atomic<bool> module_done{ false };	/* every thread but the platform has finished */
std::atomic<unsigned long> requests{ 0 }, listings{ 0 }, platform_flips{ 0 };


void problem(const std::string &what)
{
	std::lock_guard<std::mutex> g(report_mu);
	if (problems.size() < 50)
		problems.push_back(what);
}

const uint8_t macs[][6] = { { 2, 0x11, 0x22, 0x33, 0x44, 0x55 }, { 0x0a, 0, 0, 0, 0, 1 }, { 0x0a, 0, 0, 0, 0, 2 } };
const uint32_t values[] = { 0, 1, 2, 3, 1000 };

long request(uint32_t cmd, const void *rec, size_t len)
{
	requests++;
	return tarv_ioctl(nullptr, cmd, sim::user_map(rec, len));
}

/* --- The flows: TCP flows for the single-flow path, ICMP for the all-flows path --- */

struct FlowDef {
	uint8_t proto;
	uint8_t a[4], b[4];
	uint16_t pa, pb;
	int id;
};

std::vector<FlowDef> flows;

void add_flows()
{
	for (int i = 0; i < 24; i++) {
		FlowDef f{};
		f.proto = i % 3 == 2 ? 1 : 6;
		const uint8_t a[4] = { 10, 0, static_cast<uint8_t>(i / 6), static_cast<uint8_t>(1 + i % 6) };
		const uint8_t b[4] = { 192, 168, 1, static_cast<uint8_t>(1 + i) };
		std::memcpy(f.a, a, 4);
		std::memcpy(f.b, b, 4);
		f.pa = static_cast<uint16_t>(40000 + i);
		f.pb = 443;
		kova_label label{};
		label.app = values[i % 5];
		label.group = values[(i / 5) % 5];
		vrel_entry dev{};
		dev.id = 1;
		dev.iface = 1 + i % 3;
		std::memcpy(dev.mac, macs[i % 3], 6);
		f.id = sim::ct_add(sim::tuple4(f.proto, f.a, f.pa, f.b, f.pb), std::nullopt, label, dev);
		flows.push_back(f);
	}
}

tarv_flow_desc desc_of(const FlowDef &f, bool reversed)
{
	return reversed ? tk::flow_desc(2, f.proto, f.b, f.pb, f.a, f.pa) : tk::flow_desc(2, f.proto, f.a, f.pa, f.b, f.pb);
}

/* --- Threads ------------------------------------------------------------------ */

void writer(const Options &o, unsigned seed)
{
	std::mt19937 rng(seed);

	for (unsigned i = 0; i < o.iterations && !stop; i++) {
		const uint32_t set = 1 + rng() % 4;
		const unsigned what = rng() % 8;
		long ret;

		if (what == 0) {
			static const uint32_t flags[] = { 0, TARV_SET_DENY, TARV_SET_INACTIVE, TARV_SET_DENY | TARV_SET_INACTIVE };
			const tarv_set_req r = tk::set_req(set, flags[rng() % 4]);
			ret = request(TARV_IOC_SET_CREATE, &r, sizeof(r));
			if (ret != 0)
				problem("create returned " + std::to_string(ret));
		} else if (what == 1 && rng() % 4 == 0) {
			const tarv_set_req r = tk::set_req(set);
			ret = request(TARV_IOC_SET_DELETE, &r, sizeof(r));
			if (ret != 0 && ret != -EEXIST)
				problem("delete returned " + std::to_string(ret));
		} else if (what <= 5) {
			/* Values go in pairs: a listing that sees an odd count saw half a request. */
			static const uint32_t types[] = { TARV_ITEMS_APPS, TARV_ITEMS_GROUPS, TARV_ITEMS_IFACES };
			const bool fill = what <= 3;
			const uint32_t type = types[rng() % 3];
			const uint32_t v = type == TARV_ITEMS_IFACES ? 1 + rng() % 3 : values[rng() % 5];
			tarv_items_req r = tk::items_req(set, type, { v, v });
			r.count = fill ? 2 : 1;
			ret = request(fill ? TARV_IOC_SET_FILL : TARV_IOC_SET_REMOVE, &r, sizeof(r));
			if (ret != 0 && ret != -EEXIST)
				problem(std::string(fill ? "fill" : "remove") + " returned " + std::to_string(ret));
		} else {
			const bool add = what == 6;
			tk::mac_addr m;
			std::memcpy(m.data(), macs[rng() % 3], 6);
			tarv_macs_req r = tk::macs_req(set, { m, m });
			r.count = add ? 2 : 1;
			ret = request(add ? TARV_IOC_SET_MATCH_MACS : TARV_IOC_SET_MATCH_MACS_REMOVE, &r, sizeof(r));
			if (ret != 0 && ret != -EEXIST)
				problem(std::string(add ? "MAC add" : "MAC remove") + " returned " + std::to_string(ret));
		}
	}
}

/*
 * Each marker owns a third of the flows, so that the label bytes written
 * with plain stores (os, attrs) have one writer each; the flags, app and
 * group words are written by every evaluation.
 */
void marker(const Options &o, unsigned seed, unsigned part)
{
	std::mt19937 rng(seed);

	for (unsigned i = 0; i < o.iterations && !stop; i++) {
		const FlowDef &f = flows[3 * (rng() % 8) + part];
		tarv_flow_desc d = desc_of(f, rng() % 2);
		static const uint32_t cmds[] = { TARV_IOC_MARK_APP_GRP, TARV_IOC_MARK_APP_GRP, TARV_IOC_MARK_DONE,
						 TARV_IOC_MARK_CONTROL, TARV_IOC_MARK_OS, TARV_IOC_MARK_ATTRS };
		const uint32_t cmd = cmds[rng() % 6];

		d.value.words[0] = values[rng() % 5];
		d.value.words[1] = values[rng() % 5];
		const long ret = request(cmd, &d, sizeof(d));
		if (ret != 0) {
			char number[16];
			std::snprintf(number, sizeof(number), "%#x", static_cast<unsigned int>(cmd));
			problem(std::string("flow command ") + number + " on flow " + std::to_string(f.id) +
				" returned " + std::to_string(ret));
		}
	}
}

void reevaluator(const Options &o)
{
	const tarv_flow_desc d = tk::update_req();

	for (unsigned i = 0; i < o.iterations / 4 && !stop; i++) {
		const long ret = request(TARV_IOC_UPDATE_FLOWS, &d, sizeof(d));
		if (ret != 0)
			problem("re-evaluation returned " + std::to_string(ret));
	}
}

/* The platform's bits of the flags byte: everything but the module's three. */
constexpr uint8_t platform_bits = static_cast<uint8_t>(~(KOVA_F_DONE | KOVA_F_CONTROL | KOVA_F_BLOCKED));

/*
 * Plays the platform: flips its own bits of every label's flags with a
 * byte-wide atomic XOR, for as long as the module's threads run.  Returns
 * in flipped, per flow, the XOR of all its flips.
 */
void platform(unsigned seed, std::vector<uint8_t> &flipped)
{
	std::mt19937 rng(seed);

	while (!module_done) {
		const size_t n = rng() % flows.size();
		/* The sim keeps the label; the platform owns it and writes it in place. */
		kova_label &label = const_cast<kova_label &>(sim::ct(flows[n].id).label);

		/* Bursts on one label, so that its flips meet the module's writes. */
		for (unsigned k = 0; k < 256; k++) {
			const uint8_t bits = static_cast<uint8_t>((rng() | 0x08) & platform_bits);

			__atomic_fetch_xor(&label.flags, bits, __ATOMIC_RELAXED);
			flipped[n] ^= bits;
		}
		platform_flips += 256;
	}
}

/*
 * The module's flag helpers against the platform on one label, nothing
 * else running: one thread sets and clears the module's bits, the other
 * flips the platform's.  Empty when no bit of either side was lost.
 */
std::string label_word_contention(unsigned rounds)
{
	alignas(4) kova_label label{};
	std::atomic<bool> go{ false };
	uint8_t flipped = 0;

	label.os = 0x5a;
	label.attrs[0] = 0xa5;
	std::thread module([&] {
		while (!go)
			;
		for (unsigned i = 0; i < rounds; i++) {
			tarv_label_set_flags(&label, KOVA_F_BLOCKED);
			tarv_label_set_flags(&label, i % 2 ? KOVA_F_DONE : KOVA_F_CONTROL);
			tarv_label_clear_flags(&label, KOVA_F_BLOCKED | (i % 2 ? KOVA_F_CONTROL : KOVA_F_DONE));
		}
	});
	std::thread plat([&] {
		std::mt19937 rng(7);
		while (!go)
			;
		for (unsigned i = 0; i < rounds; i++) {
			const uint8_t bits = static_cast<uint8_t>((rng() | 0x08) & platform_bits);
			__atomic_fetch_xor(&label.flags, bits, __ATOMIC_RELAXED);
			flipped ^= bits;
		}
	});
	go = true;
	module.join();
	plat.join();

	/* The last round leaves one of DONE and CONTROL set, by its parity, and BLOCKED clear. */
	const uint8_t want = static_cast<uint8_t>(flipped | ((rounds - 1) % 2 ? KOVA_F_DONE : KOVA_F_CONTROL));
	if (label.flags != want || label.os != 0x5a || label.attrs[0] != 0xa5) {
		char text[160];
		std::snprintf(text, sizeof(text), "flags %#x (want %#x), os %#x, attrs[0] %#x after %u rounds",
			      label.flags, want, label.os, label.attrs[0], rounds);
		return text;
	}
	return "";
}

/* Parses the listing; false when it is not well formed. */
bool parse_listing(const std::string &text, std::vector<model::Set> &sets)
{
	std::istringstream in(text);
	std::string line;
	int section = -1;

	sets.clear();
	while (std::getline(in, line)) {
		unsigned id;
		char kind[16], state[16];
		if (std::sscanf(line.c_str(), "Set %u, %15[a-z], %15[a-z]", &id, kind, state) == 3) {
			model::Set s{};
			s.id = id;
			s.flags = (std::strcmp(kind, "deny") == 0 ? TARV_SET_DENY : 0) |
				  (std::strcmp(state, "inactive") == 0 ? TARV_SET_INACTIVE : 0);
			sets.push_back(s);
			section = -1;
		} else if (line == " -> Applications") {
			section = 0;
		} else if (line == " -> Groups") {
			section = 1;
		} else if (line == " -> Interfaces") {
			section = 2;
		} else if (line == " -> MACs") {
			section = 3;
		} else if (line.empty()) {
			continue;
		} else if (line.rfind("    ", 0) == 0 && !sets.empty() && section >= 0) {
			model::Set &s = sets.back();
			if (section == 3) {
				unsigned b[6];
				if (std::sscanf(line.c_str() + 4, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4],
						&b[5]) != 6)
					return false;
				model::mac_t m;
				for (int k = 0; k < 6; k++)
					m[k] = static_cast<uint8_t>(b[k]);
				s.macs.push_back(m);
			} else {
				const uint32_t v = static_cast<uint32_t>(std::stoul(line.substr(4)));
				(section == 0 ? s.apps : section == 1 ? s.groups : s.ifaces).push_back(v);
			}
		} else {
			return false;
		}
	}
	return true;
}

/* Every value an even number of times in its table: no request seen half done. */
std::string torn(const std::vector<model::Set> &sets)
{
	for (const model::Set &s : sets) {
		std::map<uint64_t, unsigned> n;
		for (uint32_t v : s.apps)
			n[v]++;
		for (uint32_t v : s.groups)
			n[(1ull << 32) | v]++;
		for (uint32_t v : s.ifaces)
			n[(2ull << 32) | v]++;
		for (const auto &m : s.macs)
			n[(3ull << 48) | (uint64_t(m[0]) << 40) | (uint64_t(m[5]) << 0) | (uint64_t(m[4]) << 8)]++;
		for (const auto &e : n)
			if (e.second % 2)
				return "set " + std::to_string(s.id) + " lists a value an odd number of times";
	}
	return "";
}

void lister(const Options &o)
{
	for (unsigned i = 0; i < o.iterations / 4 && !stop; i++) {
		const std::string text = sim::proc_read_all("driver/tarv/sets", i % 2 ? 64 : 4096);
		std::vector<model::Set> sets;
		listings++;
		if (!parse_listing(text, sets))
			problem("malformed listing:\n" + text);
		else if (const std::string t = torn(sets); !t.empty())
			problem("listing shows a request half done: " + t + "\n" + text);
		/* The sim's event record grows with every call; nobody reads it here. */
		sim::clear_events();
	}
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	for (int i = 1; i + 1 < argc; i += 2) {
		if (!std::strcmp(argv[i], "--iterations"))
			o.iterations = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 0));
		else if (!std::strcmp(argv[i], "--seconds"))
			o.seconds = std::strtod(argv[i + 1], nullptr);
		else if (!std::strcmp(argv[i], "--seed"))
			o.seed = std::strtoull(argv[i + 1], nullptr, 0);
	}

	if (const std::string lost = label_word_contention(200 * o.iterations); !lost.empty())
		problem("a label flag bit was lost between the module and the platform: " + lost);

	sim::reset();
	/* Every sim fault is a failure; labels change under other threads' holds. */
	sim::set_concurrent_callers(true);
	sim::set_fault_handler([](const std::string &what) { problem("sim fault: " + what); });
	add_flows();
	if (tarv_marking_init() != 0) {
		std::printf("stress: FAILED: the module did not load\n");
		return 1;
	}

	const auto t0 = std::chrono::steady_clock::now();
	std::vector<std::thread> threads;
	for (unsigned i = 0; i < 3; i++)
		threads.emplace_back(writer, std::cref(o), static_cast<unsigned>(o.seed * 100 + i));
	for (unsigned i = 0; i < 3; i++)
		threads.emplace_back(marker, std::cref(o), static_cast<unsigned>(o.seed * 100 + 10 + i), i);
	for (unsigned i = 0; i < 2; i++)
		threads.emplace_back(reevaluator, std::cref(o));
	threads.emplace_back(lister, std::cref(o));
	std::vector<uint8_t> flipped(flows.size());
	std::thread platform_thread(platform, static_cast<unsigned>(o.seed * 100 + 20), std::ref(flipped));
	std::thread watchdog([&] {
		while (!stop) {
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			if (std::chrono::steady_clock::now() - t0 > std::chrono::duration<double>(o.seconds))
				stop = true;
		}
	});
	for (auto &t : threads)
		t.join();
	module_done = true;
	platform_thread.join();
	const bool cut_short = stop.exchange(true);
	watchdog.join();

	/* Quiet now: one re-evaluation, then every flow's blocked flag is the model's. */
	const tarv_flow_desc d = tk::update_req();
	if (request(TARV_IOC_UPDATE_FLOWS, &d, sizeof(d)) != 0)
		problem("final re-evaluation failed");
	std::vector<model::Set> sets;
	const std::string text = sim::proc_read_all("driver/tarv/sets");
	if (!parse_listing(text, sets))
		problem("malformed final listing");
	unsigned blocked = 0;
	for (const FlowDef &f : flows) {
		const nf_conn &c = sim::ct(f.id);
		const bool want = model::Model::blocks(sets, c.label, c.vrel);
		const bool got = c.label.flags & KOVA_F_BLOCKED;
		blocked += got;
		if (want != got)
			problem("flow " + std::to_string(f.id) + " blocked " + std::to_string(got) + ", model says " +
				std::to_string(want));
		if ((c.label.flags & platform_bits) != flipped[&f - flows.data()])
			problem("flow " + std::to_string(f.id) + " lost a platform bit: flags " +
				std::to_string(c.label.flags) + ", the platform's bits should be " +
				std::to_string(flipped[&f - flows.data()]));
		if (c.use != 1)
			problem("flow " + std::to_string(f.id) + " has reference count " + std::to_string(c.use));
	}

	tarv_marking_exit();
	if (sim::live_cache_objects("tarv_items") || sim::live_cache_objects("tarv_macs") || sim::live_kzalloc_blocks())
		problem("memory left allocated after unload");

	const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	if (!problems.empty()) {
		std::printf("stress: FAILED (%zu problems)\n", problems.size());
		for (const auto &p : problems)
			std::printf("  %s\n", p.c_str());
		return 1;
	}
	std::printf("stress: %zu threads and the platform's, %lu requests, %lu listings, %lu platform flag flips, %zu sets and %u of %zu "
		    "flows blocked at the end; results, listings and final flags consistent, no platform bit lost, "
		    "nothing leaked (%.1f s%s)\n",
		    threads.size(), requests.load(), listings.load(), platform_flips.load(), sets.size(), blocked,
		    flows.size(), secs,
		    cut_short ? ", cut short by --seconds" : "");
	return 0;
}
