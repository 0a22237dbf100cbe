// SPDX-License-Identifier: GPL-2.0
/*
 * Differential test: long seeded random sequences of all twelve commands,
 * allocation failures, listing reads, clock steps, reloads and conntrack
 * changes, run against the module on the simulated kernel and against the
 * reference model, compared after every step.
 *
 *   tarv_model_diff [--steps N] [--segment L] [--seed S]
 *
 * The run is cut into segments of L steps, each on a freshly booted sim
 * with its own conntrack table and the seed S + segment number, and each
 * ending with an unload and a leak check.  On a difference it prints the
 * segment's seed, the difference, and the shortest sequence of steps that
 * still fails (delta debugging), then exits with status 1.  To replay one
 * segment: --seed <printed seed> --steps <L> --segment <L>.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"

namespace {

struct Options {
	uint64_t steps = 100000;
	uint64_t segment = 2000;
	uint64_t seed = 1;
};

bool parse(int argc, char **argv, Options &o)
{
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		if (i + 1 < argc && !std::strcmp(a, "--steps"))
			o.steps = std::strtoull(argv[++i], nullptr, 0);
		else if (i + 1 < argc && !std::strcmp(a, "--segment"))
			o.segment = std::strtoull(argv[++i], nullptr, 0);
		else if (i + 1 < argc && !std::strcmp(a, "--seed"))
			o.seed = std::strtoull(argv[++i], nullptr, 0);
		else
			return false;
	}
	return o.segment > 0;
}

void report(uint64_t seed, const std::vector<rel::Entry> &table, const std::vector<rel::Step> &steps,
	    const std::string &first)
{
	std::printf("differential: FAILED with seed %llu after %zu steps\n  %s\n",
		    static_cast<unsigned long long>(seed), steps.size(), first.c_str());
	std::printf("shrinking...\n");
	const std::vector<rel::Step> small = rel::shrink(table, steps);
	std::string why;
	rel::replay(table, small, &why);

	std::printf("conntrack table at boot:\n");
	for (size_t i = 0; i < table.size(); i++) {
		rel::Step add;
		add.kind = rel::Step::ct_add;
		add.entry = table[i];
		std::printf("  #%zu %s\n", i, rel::describe(add).c_str() + std::strlen("conntrack add "));
	}
	std::printf("shortest failing sequence (%zu steps):\n", small.size());
	for (size_t i = 0; i < small.size(); i++)
		std::printf("  %zu. %s\n", i + 1, rel::describe(small[i]).c_str());
	std::printf("  then: %s\n", why.c_str());
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	if (!parse(argc, argv, o)) {
		std::fprintf(stderr, "usage: %s [--steps N] [--segment L] [--seed S]\n", argv[0]);
		return 2;
	}

	const auto t0 = std::chrono::steady_clock::now();
	const rel::GenOptions gen;
	uint64_t done = 0, segments = 0, requests = 0, alloc_failures = 0, reloads = 0;

	while (done < o.steps) {
		const uint64_t seed = o.seed + segments;
		const uint64_t len = std::min(o.segment, o.steps - done);
		rel::RandomSource src(seed);
		const std::vector<rel::Entry> table = rel::gen_table(src, 4 + src.below(12));
		std::vector<rel::Step> steps;
		std::string d;
		{
			rel::Harness h(table);

			for (uint64_t i = 0; i < len && d.empty(); i++) {
				steps.push_back(rel::gen_step(src, h.model().flows(), gen));
				const rel::Step &s = steps.back();
				requests += s.kind == rel::Step::ioctl;
				alloc_failures += s.plan.kind != model::AllocPlan::none;
				reloads += s.kind == rel::Step::reload;
				d = h.step(s);
			}
			if (d.empty())
				d = h.finish();
		}
		/* The segment's harness is gone: the shrinker boots its own. */
		if (!d.empty()) {
			report(seed, table, steps, d);
			return 1;
		}
		done += len;
		segments++;
	}

	const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	std::printf("differential: %llu steps in %llu segments (seeds %llu..%llu): %llu requests, "
		    "%llu with an allocation failure, %llu reloads; module and model agree (%.1f s)\n",
		    static_cast<unsigned long long>(done), static_cast<unsigned long long>(segments),
		    static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(o.seed + segments - 1),
		    static_cast<unsigned long long>(requests), static_cast<unsigned long long>(alloc_failures),
		    static_cast<unsigned long long>(reloads), secs);
	return 0;
}
