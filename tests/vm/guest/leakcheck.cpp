// SPDX-License-Identifier: GPL-2.0
/*
 * leakcheck: run after a suite on a kernel with kmemleak.  Unloads tarv and
 * tarv_testplat if the suite left them loaded, has kmemleak scan twice with
 * a pause, and fails when an unreferenced object came from either module.
 * Prints its findings as "leak scan: ..." lines and no pass/fail figures of
 * its own, so that the suite's figures stay the boot's result line.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "reliab.h"
#include "tvlib.h"

using namespace tv;

int main()
{
	int bad = 0;
	for (const char *m : { "tarv", "tarv_testplat" }) {
		if (!module_listed(m))
			continue;
		int r = unload_module(m);
		std::printf("leak scan: %s was still loaded; unload: %d\n", m, r);
		if (r != 0)
			bad = 1;
	}
	if (!kmemleak_available()) {
		std::printf("leak scan: FAIL: no %s in this kernel\n", kmemleak_path);
		return 1;
	}
	bool ok = false;
	std::vector<std::string> objs = kmemleak_report(&ok);
	if (!ok) {
		std::printf("leak scan: FAIL: the scan could not be run or read\n");
		return 1;
	}
	size_t ours = 0;
	for (const std::string &o : objs) {
		if (!kmemleak_ours(o))
			continue;
		ours++;
		std::printf("leak scan: FAIL: from tarv:\n%s", o.c_str());
	}
	std::printf("leak scan: %zu unreferenced object(s), %zu from tarv or tarv_testplat\n", objs.size(), ours);
	std::fflush(stdout);
	return ours || bad ? 1 : 0;
}
