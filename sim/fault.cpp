// SPDX-License-Identifier: GPL-2.0
/* Injected failures: see fault.h. */
#include "fault.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "parts.h"

namespace sim {
namespace {

// There is one plan at a time: a new fail_alloc() replaces it, along with whatever failures it had
// left.
struct alloc_plan {
	bool armed;
	counter which;
	unsigned countdown;	/* the allocation that fails next, counted from 1 */
	unsigned times;		/* failures left, the first included */
};

std::mutex mu;	/* guards everything below */
alloc_plan plan;
std::vector<std::string> failing_caches;
int chrdev_error;
bool mkdir_fails;
bool create_fails;
bool create_flows_fails;

} // namespace

void reset_fault()
{
	std::lock_guard<std::mutex> g(mu);
	plan = {};
	failing_caches.clear();
	chrdev_error = 0;
	mkdir_fails = create_fails = create_flows_fails = false;
}

void fail_alloc(unsigned nth, counter which, unsigned times)
{
	std::lock_guard<std::mutex> g(mu);
	// Zero for nth or times disarms the plan. With nth 3 and times 2, matching allocations 1 and 2
	// succeed, 3 and 4 fail, and 5 succeeds again.
	plan = { nth > 0 && times > 0, which, nth, times };
}

void fail_cache_create(const std::string &name)
{
	std::lock_guard<std::mutex> g(mu);
	failing_caches.push_back(name);
}

void fail_register_chrdev(int err)
{
	std::lock_guard<std::mutex> g(mu);
	chrdev_error = err;
}

void fail_proc_mkdir()
{
	std::lock_guard<std::mutex> g(mu);
	mkdir_fails = true;
}

void fail_proc_create()
{
	std::lock_guard<std::mutex> g(mu);
	create_fails = true;
}

void fail_proc_create_flows()
{
	std::lock_guard<std::mutex> g(mu);
	create_flows_fails = true;
}

namespace fault {

bool alloc_fails(counter kind)
{
	std::lock_guard<std::mutex> g(mu);

	// An allocation of another kind returns before the countdown, so nth counts matching ones
	// only.
	if (!plan.armed || (plan.which != counter::any && plan.which != kind))
		return false;
	if (--plan.countdown != 0)
		return false;
	// A countdown of 1 makes the very next matching allocation fail as well, until times runs out.
	if (--plan.times > 0)
		plan.countdown = 1;
	else
		plan.armed = false;
	return true;
}

bool cache_create_fails(const char *name)
{
	std::lock_guard<std::mutex> g(mu);
	// Compares the text of the names. The name stays listed, so its creation keeps failing until
	// reset_fault().
	return std::find(failing_caches.begin(), failing_caches.end(), name) != failing_caches.end();
}

int register_chrdev_error()
{
	std::lock_guard<std::mutex> g(mu);
	const int err = chrdev_error;

	// One shot: the next registration sees 0 unless a new error is planned.
	chrdev_error = 0;
	return err;
}

bool proc_mkdir_fails()
{
	std::lock_guard<std::mutex> g(mu);
	return mkdir_fails;
}

bool proc_create_fails()
{
	std::lock_guard<std::mutex> g(mu);
	return create_fails;
}

bool proc_create_flows_fails()
{
	std::lock_guard<std::mutex> g(mu);
	// Either flag fails the flow listing, while create_flows_fails leaves other creates working.
	// Both stay set until reset_fault().
	return create_fails || create_flows_fails;
}

} // namespace fault
} // namespace sim
