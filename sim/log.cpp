// SPDX-License-Identifier: GPL-2.0
/*
 * The kernel log: printk with its levels, and ___ratelimit at the kernel's
 * defaults (5 seconds, burst 10), one state per message, on a test clock
 * of jiffies that only sim::advance_ms() moves.
 */
#include <cstdarg>
#include <mutex>
#include <vector>

#include "events.h"
#include "format.h"
#include "parts.h"
#include "report.h"
#include "sim.h"

namespace sim {
namespace {

constexpr uint64_t boot_jiffies = 100000;
constexpr uint64_t rl_interval = 5 * hz;
constexpr int rl_burst = 10;

struct rl_state {
	uint64_t begin;
	int printed;
	int missed;
};

std::mutex mu;	/* guards everything below */
std::vector<log_record> lines;
uint64_t now = boot_jiffies;
rl_state rl[TARV_RL_COUNT];	/* one per message of TARV_PL_RATELIMITS */

/* Caller holds mu. */
void log_line(int level, std::string text)
{
	event e{};

	e.kind = ev::printk;
	e.text = text;
	record(std::move(e));
	lines.push_back({ level, std::move(text) });
}

} // namespace

void reset_log()
{
	std::lock_guard<std::mutex> g(mu);
	lines.clear();
	now = boot_jiffies;
	for (rl_state &s : rl)
		s = {};
}

std::vector<log_record> log()
{
	std::lock_guard<std::mutex> g(mu);
	return lines;
}

void clear_log()
{
	std::lock_guard<std::mutex> g(mu);
	lines.clear();
}

void advance_ms(uint64_t ms)
{
	std::lock_guard<std::mutex> g(mu);
	now += ms * hz / 1000;
}

uint64_t jiffies()
{
	std::lock_guard<std::mutex> g(mu);
	return now;
}

} // namespace sim

using namespace sim;

extern "C" {

void tarv_pl_printk(const char *fmt, ...)
{
	char small[256];
	va_list ap, again;

	va_start(ap, fmt);
	va_copy(again, ap);
	const size_t len = kvsnprintf(small, sizeof(small), fmt, ap);
	std::string text;
	if (len < sizeof(small)) {
		text.assign(small, len);
	} else {
		text.resize(len + 1);
		kvsnprintf(&text[0], text.size(), fmt, again);
		text.resize(len);
	}
	va_end(again);
	va_end(ap);

	/* KERN_SOH and a digit select the level; without one it is the default. */
	int level = default_loglevel;
	if (text.size() >= 2 && text[0] == '\001' && text[1] >= '0' && text[1] <= '7') {
		level = text[1] - '0';
		text.erase(0, 2);
	}
	std::lock_guard<std::mutex> g(mu);
	log_line(level, std::move(text));
}

int tarv_pl_ratelimit(enum tarv_pl_ratelimit which, const char *func)
{
	if (static_cast<unsigned>(which) >= TARV_RL_COUNT) {
		report("ratelimit with an unknown state");
		return 0;
	}
	std::lock_guard<std::mutex> g(mu);
	rl_state &rs = rl[which];

	if (!rs.begin)
		rs.begin = now;
	if (now > rs.begin + rl_interval) {
		if (rs.missed) {
			log_line(4, std::string(func) + ": " + std::to_string(rs.missed) + " callbacks suppressed\n");
			rs.missed = 0;
		}
		rs.begin = now;
		rs.printed = 0;
	}
	if (rs.printed < rl_burst) {
		rs.printed++;
		return 1;
	}
	rs.missed++;
	return 0;
}

} // extern "C"
