// SPDX-License-Identifier: GPL-2.0
/*
 * libFuzzer target: the module's ioctl entry on the simulated kernel, with
 * the reference model as the oracle.
 *
 * The input is read as a sequence of choices (tests/model/harness.h): a
 * small conntrack table with labels and device records, then up to
 * max_steps steps: any command number with any record bytes or a
 * well-formed record, records cut short by unmapped memory or outside user
 * space, simulated allocation failures, flow commands against the table,
 * listing reads, clock steps, unload and reload with start failures, and
 * conntrack entries added and destroyed.
 *
 * Every input boots a fresh simulated kernel, so runs are deterministic.
 * It fails (abort) on any difference from the model, any fault the sim
 * detects (double free, a sleeping call under set_lock, a label written
 * under the lock, ...), and on anything left allocated or registered once
 * the module is unloaded at the end of the input.
 */
#include <cstdio>
#include <cstdlib>

#include "harness.h"

namespace {
constexpr unsigned max_steps = 200;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rel::ByteSource src(data, size);
	rel::GenOptions opt;
	std::string why;

	opt.permanent_start_faults = true;
	rel::abort_on_sim_fault = true;
	const std::vector<rel::Entry> table = rel::gen_table(src, 1 + src.below(8));
	{
		rel::Harness h(table);

		/* The listing is compared in listing steps and where it tells outcomes apart. */
		h.listing_every_step = false;
		for (unsigned i = 0; i < max_steps && !src.exhausted() && why.empty(); i++) {
			const rel::Step s = rel::gen_step(src, h.model().flows(), opt);
			why = h.step(s);
			if (!why.empty())
				why = "step " + std::to_string(i + 1) + ", " + rel::describe(s) + "\n  " + why;
		}
		if (why.empty())
			why = h.finish();
	}
	if (!why.empty()) {
		std::fprintf(stderr, "tarv fuzz: %s\n", why.c_str());
		std::abort();
	}
	return 0;
}
