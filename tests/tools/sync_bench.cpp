// SPDX-License-Identifier: GPL-2.0
// Times tarvctl sync against the module's core on the simulated platform.
//   tarv_sync_bench [SETS]      (default 1000)
// The figures include the simulated kernel's own bookkeeping per request.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim_transport.hpp"

namespace {

// Builds a policy of a chosen size and times tarvctl on it, one run per figure. The two policy
// texts differ in every tenth set, so the three syncs measure a full load, a run with nothing to
// change and a partial update. The runs share one simulated kernel, and each depends on the sets
// the previous one left.
std::string policy_text(unsigned sets, unsigned variant)
{
	std::string t;
	for (unsigned i = 0; i < sets; i++) {
		// For set 10, variant 1 turns apps 1100 to 1104 into 1101 to 1105, so one app goes and one
		// comes; the second group and the second MAC change as well.
		const unsigned v = (i % 10 == 0) ? variant : 0;	// every tenth set changes
		t += "set create " + std::to_string(i) + (i % 2 ? " deny" : " allow") + "\n";
		t += "set add " + std::to_string(i) + " apps";
		for (unsigned a = 0; a < 5; a++)
			t += " " + std::to_string(1000 + i * 10 + a + v);
		t += "\nset add " + std::to_string(i) + " groups " + std::to_string(i % 50) + " " +
		     std::to_string(100 + v) + "\n";
		t += "set add " + std::to_string(i) + " ifaces " + std::to_string(1 + i % 8) + "\n";
		// Two MACs of 17 characters, a space and the terminator need 36 bytes.
		char mac[40];
		std::snprintf(mac, sizeof(mac), "02:00:00:%02x:%02x:01 02:00:00:%02x:%02x:02", (i >> 8) & 0xff,
			      i & 0xff, (i >> 8) & 0xff, (i + v) & 0xff);
		t += "set add " + std::to_string(i) + " macs " + mac + "\n";
	}
	return t;
}

template <typename Fn>
double ms(Fn fn)
{
	const auto t0 = std::chrono::steady_clock::now();
	fn();
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv)
{
	const unsigned sets = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1000;
	simkit::kernel k;
	simkit::temp_file base(policy_text(sets, 0)), changed(policy_text(sets, 1));
	int code = 0;
	auto sync = [&](const simkit::temp_file &f) {
		// Exit codes are ORed, so one failed run makes the whole program return non-zero.
		code |= k.tarvctl({"sync", "-q", "-f", f.path()}).code;
	};

	// Keep this order: the second run needs the sets of the first, and the third needs the base
	// policy still loaded.
	const double first = ms([&] { sync(base); });
	const double again = ms([&] { sync(base); });
	const double tenth = ms([&] { sync(changed); });
	const double save = ms([&] { code |= k.tarvctl({"save"}).code; });
	const double json = ms([&] { code |= k.tarvctl({"list", "-o", "json"}).code; });

	std::printf("sync of %u sets (5 apps, 2 groups, 1 iface, 2 MACs each), simulated platform:\n", sets);
	std::printf("  from empty:                 %8.1f ms\n", first);
	std::printf("  same file again (no change): %7.1f ms\n", again);
	std::printf("  every tenth set changed:    %8.1f ms\n", tenth);
	std::printf("  save:                       %8.1f ms\n", save);
	std::printf("  list -o json:               %8.1f ms\n", json);
	return code;
}
