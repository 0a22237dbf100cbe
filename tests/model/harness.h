/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Runs the module on the simulated kernel and the reference model side by
 * side, one step at a time, and compares everything that can be observed:
 * every result (errno included), the kernel log, the listing, every flow's
 * label and ct_changed and reference count, element and block counts, and
 * the sim's own fault reports.
 *
 * Steps are plain data, generated from any source of choices: a seeded
 * generator for the differential test, the input bytes for the fuzzer.  A
 * failing sequence can therefore be replayed and shrunk.
 */
#ifndef TARV_HARNESS_H
#define TARV_HARNESS_H

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "model.h"

namespace rel {

/* --- Sources of choices ----------------------------------------------------- */

class Source {
public:
	virtual ~Source() = default;
	/* A value in [0, bound); bound >= 1. */
	virtual uint32_t below(uint32_t bound) = 0;
	virtual uint32_t u32() = 0;
	/* True when the source has nothing more to say (the fuzzer's input ended). */
	virtual bool exhausted() const { return false; }

	bool chance(unsigned percent) { return below(100) < percent; }
	uint64_t u64() { return (uint64_t(u32()) << 32) | u32(); }
	template <typename T, size_t N>
	T pick(const T (&arr)[N]) { return arr[below(N)]; }
};

class RandomSource : public Source {
public:
	explicit RandomSource(uint64_t seed) : rng_(seed) {}
	uint32_t below(uint32_t bound) override { return static_cast<uint32_t>(rng_() % bound); }
	uint32_t u32() override { return static_cast<uint32_t>(rng_()); }

private:
	std::mt19937_64 rng_;
};

/* Reads the choices from a byte string; zeros once it is used up. */
class ByteSource : public Source {
public:
	ByteSource(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
	uint32_t below(uint32_t bound) override;
	uint32_t u32() override;
	bool exhausted() const override { return p_ >= end_; }

private:
	uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
	const uint8_t *p_, *end_;
};

/* --- Steps -------------------------------------------------------------------- */

struct Entry {
	model::Tuple orig, reply;
	bool has_label;
	kova_label label;
	bool has_vrel;
	vrel_entry vrel;
};

struct Step {
	enum Kind { ioctl, listing, clock, reload, ct_add, ct_destroy } kind = ioctl;

	/* ioctl, and the request a reload sends while the module starts */
	uint32_t cmd = 0;
	std::array<uint8_t, 72> rec{};
	model::Mapping map = model::Mapping::full;
	unsigned mapped_len = 72;
	model::AllocPlan plan;

	/* listing: read size, and whether to seek back and read again */
	unsigned chunk = 4096;
	bool reread = false;

	/* clock */
	uint32_t ms = 0;

	/* reload */
	model::StartFaults faults;
	bool request_during_start = false;

	/* ct_add / ct_destroy */
	Entry entry{};
	uint32_t index = 0;
};

std::string describe(const Step &s);

struct GenOptions {
	/* Start faults that last until the next reboot (caches, /proc). */
	bool permanent_start_faults = false;
};

std::vector<Entry> gen_table(Source &src, unsigned n);
Entry gen_entry(Source &src);
Step gen_step(Source &src, const std::vector<model::Flow> &flows, const GenOptions &opt);

/* Reads the choices of a random source and writes them as the bytes a ByteSource decodes back. */
class RecordingSource : public Source {
public:
	explicit RecordingSource(uint64_t seed) : rnd_(seed) {}
	uint32_t below(uint32_t bound) override;
	uint32_t u32() override;
	const std::vector<uint8_t> &bytes() const { return out_; }

private:
	void put(uint32_t v, int n);
	RandomSource rnd_;
	std::vector<uint8_t> out_;
};

/* --- Running ------------------------------------------------------------------- */

class Harness {
public:
	/* Boots a fresh simulated kernel with these conntrack entries and loads the module. */
	explicit Harness(const std::vector<Entry> &table);
	~Harness();
	Harness(const Harness &) = delete;
	Harness &operator=(const Harness &) = delete;

	/* Runs one step on both sides; "" when they agree, else what differs. */
	std::string step(const Step &s);
	/* Unloads the module and checks that nothing is left; "" when clean. */
	std::string finish();

	const model::Model &model() const { return model_; }
	/* Whether to read the listing after every step (the fuzzer reads it only in listing steps). */
	bool listing_every_step = true;

private:
	std::string check_state(const std::string &what);
	std::string run_ioctl(const Step &s);
	std::string run_reload(const Step &s);
	unsigned long map_request(const Step &s, unsigned size);

	model::Model model_;
	bool finished_ = false;
	std::string boot_error_;
};

/* Make every sim fault abort at once (the fuzzer wants the stack of the fault). */
extern bool abort_on_sim_fault;

/* Replays steps on a fresh harness; the index of the failing step (or steps.size() for finish), -1 when clean. */
long replay(const std::vector<Entry> &table, const std::vector<Step> &steps, std::string *why);
/* Delta-debugging: the shortest sub-sequence that still fails. */
std::vector<Step> shrink(const std::vector<Entry> &table, std::vector<Step> steps);

} // namespace rel

#endif /* TARV_HARNESS_H */
