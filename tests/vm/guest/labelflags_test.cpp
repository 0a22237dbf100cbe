// SPDX-License-Identifier: GPL-2.0
/*
 * labelflags_test: tarv's writes of its bits of a label's flags byte never
 * lose the platform's.  One thread plays the platform (tarv_testplat flips
 * bits 3-7 of the flags of the entries' labels in the kernel, by atomic
 * changes of the label word, thousands at a time) while the other marks the
 * same flows, so that tarv sets and clears its blocked, done and control
 * bits all along.  The platform's flips come from a timer interrupt on the
 * CPU of the thread that asks for them: the marks run on CPU 0 and that
 * thread on the last CPU, so that with one CPU the ticks interrupt tarv's
 * writes and with two they land while tarv writes on the other CPU.  At the end every label
 * holds the XOR of the platform's flips, tarv's bits as its last commands
 * left them, and the other bytes of the word (os, attrs) as preset.
 *
 *   labelflags_test TESTPLAT.ko TARV.ko NODE [REQUESTS [both]]
 *
 * REQUESTS (default 2000) is the number of the platform's flip requests,
 * 2001 flips each; "both" asks for half of them from CPU 0 too.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tvlib.h"

using namespace tv;

namespace {

constexpr uint8_t F_DONE = 0x01, F_CONTROL = 0x02, F_BLOCKED = 0x04;
constexpr uint8_t platform_bits = 0xf8;
constexpr uint32_t listed_app = 1001, other_app = 1002, group = 7;
constexpr int nflows = 4;
constexpr unsigned rounds_per_call = 2001;	/* odd: each call flips its mask */
constexpr uint8_t os_preset = 0x5a, attrs_preset[6] = { 0xa5, 0x3c, 1, 2, 3, 4 };
const uint8_t masks[] = { 0x08, 0x10, 0x20, 0x40, 0x80, 0x18, 0xf8 };

/* Binds the calling thread to one CPU; false if the kernel refused. */
bool pin_to(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return sched_setaffinity(0, sizeof(set), &set) == 0;
}

std::string addr(int k, int side)
{
	return "10.40." + std::to_string(side) + "." + std::to_string(1 + k);
}

tarvtp_flow flow_of(int k)
{
	return tp_flow(addr(k, 1).c_str(), 50000, addr(k, 2).c_str(), 80, 6);
}

tarv_flow_desc desc_of(int k, uint32_t app)
{
	tarv_flow_desc d = flow_desc(addr(k, 1).c_str(), 50000, addr(k, 2).c_str(), 80, 6);
	d.value.words[0] = app;
	d.value.words[1] = group;
	return d;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::fprintf(stderr, "usage: %s TESTPLAT.ko TARV.ko NODE [REQUESTS [both]]\n", argv[0]);
		return 2;
	}
	const unsigned platform_calls = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 2000;
	const bool both = argc > 5 && std::string(argv[5]) == "both";
	if (platform_calls == 0) {
		std::fprintf(stderr, "%s: REQUESTS must be a positive number\n", argv[0]);
		return 2;
	}
	int r = load_module(argv[1]);
	TV_CHECK_EQ_MSG(r, 0, "loading tarv_testplat");
	if (r == 0) {
		r = load_module(argv[2]);
		TV_CHECK_EQ_MSG(r, 0, "loading tarv");
	}
	const int tp = open(testplat_dev, O_RDWR | O_CLOEXEC);
	const int dev = open(argv[3], O_RDWR | O_CLOEXEC);
	if (r != 0 || !TV_CHECK_MSG(tp >= 0 && dev >= 0, "open the platform and tarv nodes"))
		return finish();
	TV_CHECK_EQ(tp_labels(tp, true), 0);

	/* Flows with a preset label and a device record; a deny set lists listed_app. */
	for (int k = 0; k < nflows; k++) {
		std::string out;
		const std::string cli = "-p tcp -s " + addr(k, 1) + " -d " + addr(k, 2) +
					" --sport 50000 --dport 80 --state ESTABLISHED -t 86400";
		TV_CHECK_MSG(run("conntrack -I " + cli, &out) == 0, "conntrack -I " + cli + ": " + out);
		tarvtp_state st;
		std::memset(&st, 0, sizeof(st));
		st.flow = flow_of(k);
		st.set = TARVTP_SET_LABEL;
		st.label[8] = os_preset;
		std::memcpy(st.label + 10, attrs_preset, sizeof(attrs_preset));
		put_device(&st, 1, 1 + k, parse_mac("02:00:00:00:40:01"));
		TV_CHECK_EQ_MSG(tp_set(tp, &st), 0, "preset flow " + std::to_string(k));
	}
	TV_CHECK_EQ(set_create(dev, 1, TARV_SET_DENY), 0);
	TV_CHECK_EQ(set_fill(dev, 1, TARV_ITEMS_IFACES, { 1, 2, 3, 4 }), 0);
	TV_CHECK_EQ(set_fill(dev, 1, TARV_ITEMS_APPS, { listed_app }), 0);

	/* The platform: a fixed sequence of flips, so the expected bits are known. */
	std::vector<uint8_t> want(nflows);
	std::atomic<bool> platform_done{ false };
	std::atomic<int> platform_failed{ 0 };
	for (unsigned i = 0; i < platform_calls; i++)
		want[i % nflows] ^= masks[i % sizeof(masks)];
	const int last_cpu = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1;
	/*
	 * One CPU: 1 ms gaps, which the boot's -icount makes some 16000 of
	 * tarv's instructions, so that the ticks fall at random points of them.
	 * Two: the ticks need only come often while tarv writes on the other
	 * CPU, and real milliseconds would make the run minutes long.
	 */
	const uint16_t flip_gap_us = last_cpu > 0 ? 20 : 1000;
	/*
	 * "both": a second thread on the marks' CPU takes every other group of
	 * requests, so that ticks also interrupt tarv's writes on its own CPU.
	 */
	const int nplatform = both && last_cpu > 0 ? 2 : 1;
	std::atomic<int> platform_left{ nplatform };
	std::atomic<bool> platform_pinned{ true };
	TV_CHECK_MSG(pin_to(0), "the marks bound to CPU 0");
	auto platform_run = [&](int t) {
		if (!pin_to(t == 0 ? last_cpu : 0))
			platform_pinned = false;
		for (unsigned i = 0; i < platform_calls; i++) {
			if (static_cast<int>(i / nflows) % nplatform != t)
				continue;
			tarvtp_flip f;
			std::memset(&f, 0, sizeof(f));
			f.flow = flow_of(static_cast<int>(i % nflows));
			f.rounds = rounds_per_call;
			f.mask = masks[i % sizeof(masks)];
			f.gap_us = flip_gap_us;
			if (ioctl(tp, TARVTP_IOC_FLIP_FLAGS, &f) != 0)
				platform_failed++;
		}
		if (--platform_left == 0)
			platform_done = true;
	};
	std::vector<std::thread> platform;
	for (int t = 0; t < nplatform; t++)
		platform.emplace_back(platform_run, t);

	/* tarv: blocked set and cleared by evaluation, done and control set, all along. */
	unsigned long marks = 0;
	long failed_marks = 0;
	while (!platform_done) {
		for (int k = 0; k < nflows; k++) {
			const tarv_flow_desc blocks = desc_of(k, listed_app), passes = desc_of(k, other_app);
			failed_marks += call(dev, TARV_IOC_MARK_APP_GRP, &blocks) != 0;
			failed_marks += call(dev, TARV_IOC_MARK_DONE, &blocks) != 0;
			failed_marks += call(dev, TARV_IOC_MARK_APP_GRP, &passes) != 0;
			failed_marks += call(dev, TARV_IOC_MARK_CONTROL, &passes) != 0;
			marks += 4;
		}
	}
	for (auto &th : platform)
		th.join();
	TV_CHECK_MSG(platform_pinned.load(), "the platform's threads bound to their CPUs");
	TV_CHECK_EQ_MSG(platform_failed.load(), 0, "platform flips that failed");
	TV_CHECK_EQ_MSG(failed_marks, 0L, "flow commands that failed");
	/* Last: blocked again, so every one of tarv's bits is set. */
	for (int k = 0; k < nflows; k++) {
		const tarv_flow_desc blocks = desc_of(k, listed_app);
		TV_CHECK_EQ(call(dev, TARV_IOC_MARK_APP_GRP, &blocks), 0);
	}

	for (int k = 0; k < nflows; k++) {
		scope s("flow " + std::to_string(k));
		tarvtp_state st;
		TV_CHECK_EQ(tp_get(tp, flow_of(k), &st), 0);
		TV_CHECK_EQ_MSG(static_cast<unsigned>(st.label[9] & platform_bits), static_cast<unsigned>(want[k]),
				"the platform's bits of flags (" + hex(st.label, 16) + ")");
		TV_CHECK_EQ_MSG(static_cast<unsigned>(st.label[9] & ~platform_bits),
				static_cast<unsigned>(F_DONE | F_CONTROL | F_BLOCKED), "tarv's bits of flags");
		TV_CHECK_EQ_MSG(static_cast<unsigned>(st.label[8]), static_cast<unsigned>(os_preset), "os");
		TV_CHECK_MSG(std::memcmp(st.label + 10, attrs_preset, sizeof(attrs_preset)) == 0,
			     "attrs as preset: " + hex(st.label, 16));
	}
	note("labelflags: " + std::to_string(platform_calls * rounds_per_call) + " platform flips against " +
	     std::to_string(marks) + " flow commands on " + std::to_string(nflows) + " flows, " +
	     std::to_string(std::thread::hardware_concurrency()) + " CPUs");

	close(dev);
	close(tp);
	TV_CHECK_EQ_MSG(unload_module("tarv"), 0, "unloading tarv");
	TV_CHECK_EQ_MSG(unload_module("tarv_testplat"), 0, "unloading tarv_testplat");
	return finish();
}
