// SPDX-License-Identifier: GPL-2.0
/*
 * Runs the fuzz target over files and directories without libFuzzer, so the
 * corpus is a regression test under any compiler and sanitizer:
 *
 *   tarv_fuzz_replay PATH...
 *   tarv_fuzz_replay --make-corpus DIR   (writes the seed corpus)
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

namespace {

/* The choices of seeded random runs, as bytes the target decodes back to them. */
int make_corpus(const fs::path &dir)
{
	const unsigned lengths[] = { 1, 3, 8, 20, 40, 80, 150, 200 };
	unsigned n = 0;

	fs::create_directories(dir);
	for (uint64_t seed = 1; seed <= 24; seed++) {
		rel::RecordingSource src(seed);
		rel::GenOptions opt;
		const unsigned steps = lengths[seed % 8];

		opt.permanent_start_faults = true;
		const std::vector<rel::Entry> table = rel::gen_table(src, 1 + src.below(8));
		std::vector<model::Flow> flows;
		for (const rel::Entry &e : table) {
			model::Flow f{};
			f.orig = e.orig;
			f.reply = e.reply;
			flows.push_back(f);
		}
		for (unsigned i = 0; i < steps; i++) {
			const rel::Step s = rel::gen_step(src, flows, opt);
			if (s.kind == rel::Step::ct_add) {
				model::Flow f{};
				f.orig = s.entry.orig;
				f.reply = s.entry.reply;
				flows.push_back(f);
			}
		}
		char name[64];
		std::snprintf(name, sizeof(name), "seed-%02u-%03u-steps", static_cast<unsigned>(seed), steps);
		std::ofstream out(dir / name, std::ios::binary);
		out.write(reinterpret_cast<const char *>(src.bytes().data()), static_cast<long>(src.bytes().size()));
		n++;
	}
	std::printf("wrote %u inputs to %s\n", n, dir.c_str());
	return 0;
}

int run_file(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	return LLVMFuzzerTestOneInput(data.data(), data.size());
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && !std::strcmp(argv[1], "--make-corpus"))
		return make_corpus(argv[2]);
	unsigned n = 0;
	for (int i = 1; i < argc; i++) {
		const fs::path p = argv[i];
		if (fs::is_directory(p)) {
			std::vector<fs::path> files;
			for (const auto &e : fs::directory_iterator(p))
				if (e.is_regular_file())
					files.push_back(e.path());
			std::sort(files.begin(), files.end());
			for (const auto &f : files) {
				run_file(f);
				n++;
			}
		} else {
			run_file(p);
			n++;
		}
	}
	std::printf("fuzz replay: %u inputs, no difference, fault or leak\n", n);
	return n ? 0 : 1;
}
