// SPDX-License-Identifier: GPL-2.0
/* Recorded misuse and the test's fault handler: see report.h. */
#include "report.h"

#include <mutex>

#include "parts.h"
#include "sim.h"

namespace sim {
namespace {

std::mutex mu;	/* guards faults and handler */
std::vector<std::string> faults_seen;
std::function<void(const std::string &)> handler;

} // namespace

void report(std::string what)
{
	std::function<void(const std::string &)> h;

	{
		std::lock_guard<std::mutex> g(mu);
		faults_seen.push_back(what);
		h = handler;
	}
	if (h)
		h(what);
}

void reset_report()
{
	std::lock_guard<std::mutex> g(mu);
	faults_seen.clear();	/* the handler stays: it belongs to the test program */
}

std::vector<std::string> faults()
{
	std::lock_guard<std::mutex> g(mu);
	return faults_seen;
}

void clear_faults()
{
	std::lock_guard<std::mutex> g(mu);
	faults_seen.clear();
}

void set_fault_handler(std::function<void(const std::string &)> h)
{
	std::lock_guard<std::mutex> g(mu);
	handler = std::move(h);
}

} // namespace sim
