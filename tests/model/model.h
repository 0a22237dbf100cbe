/* SPDX-License-Identifier: GPL-2.0 */
/*
 * A reference model of tarv, written from the rules of the protocol and not
 * from the module's code: plain vectors and linear scans, nothing clever.
 *
 * It knows the request records, the sets and their members, the decision
 * "a flow is blocked exactly when at least one active set applies to its
 * device and blocks it", the label updates, the listing text, the kernel
 * log lines and the printk rate limiter.  It does not know uthash: where the
 * outcome of a failed allocation depends on when the hash table grows, the
 * model offers every outcome the rules allow (the values before the failing
 * one stay) and the caller keeps the one the module produced.
 */
#ifndef TARV_MODEL_H
#define TARV_MODEL_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "listing.h"
#include "tarv.h"
#include "tarv_platform.h"

namespace model {

using mac_t = tk::mac_addr;
using addr_t = std::array<uint8_t, 16>;

/* Its tables in insertion order, as the listing shows them. */
using Set = tk::set_desc;

/* One direction of a conntrack entry; ports in host byte order. */
struct Tuple {
	uint16_t l3num;
	uint8_t proto;
	addr_t src, dst;
	uint16_t sport, dport;
};

struct Flow {
	Tuple orig, reply;
	bool has_label;
	kova_label label;
	bool has_vrel;
	vrel_entry vrel;
	uint8_t ct_changed;
	bool live;		/* still in the table */
};

struct LogLine {
	int level;
	std::string text;
	bool operator==(const LogLine &o) const { return level == o.level && text == o.text; }
};

/* One planned allocation failure for the next request. */
struct AllocPlan {
	enum Kind { none, cache, kzalloc } kind = none;
	unsigned nth = 0;	/* 1: the first allocation of that kind fails */
};

/* Faults to inject into the next module start. */
struct StartFaults {
	int chrdev_err = 0;		/* the registration returns this (one shot) */
	bool items_cache = false;	/* these stay until the simulated reboot */
	bool macs_cache = false;
	bool proc_mkdir = false;
	bool proc_create = false;
};

/* How the request record is laid out in user memory. */
enum class Mapping {
	full,		/* the whole record is mapped */
	short_map,	/* only the first mapped_len bytes are mapped */
	null_ptr,	/* argument 0 */
	beyond,		/* the range leaves the user address space */
	at_limit,	/* the record ends exactly at the top of user space */
};

class Model {
public:
	Model();

	/* --- the module --- */
	bool loaded() const { return loaded_; }
	/* Module start; returns its result. */
	int start(const StartFaults &f);
	/* Module stop; only when loaded. */
	void stop();
	/*
	 * One ioctl.  The result and every possible state after it: one
	 * outcome, or several when an allocation failure lands where only
	 * uthash knows.  Each outcome carries its result and its log lines.
	 */
	struct Outcome;
	std::vector<Outcome> ioctl(uint32_t cmd, const uint8_t *rec, Mapping map, unsigned mapped_len,
				   const AllocPlan &plan) const;
	/* What ioctl returns without running the operation (decode, copy, version); 1 when it passes. */
	static int decode(uint32_t cmd, const uint8_t *rec, Mapping map, unsigned mapped_len);
	static unsigned record_size(uint32_t cmd);	/* 0: not a command */

	/* --- the platform --- */
	void advance_ms(uint64_t ms);
	void add_flow(const Flow &f) { flows_.push_back(f); }
	void destroy_flow(size_t i) { flows_[i].live = false; }
	const std::vector<Flow> &flows() const { return flows_; }
	const std::vector<Set> &sets() const { return sets_; }

	/* --- what can be observed --- */
	std::string listing() const;
	size_t item_elements() const;
	size_t mac_elements() const;
	size_t nonempty_tables() const;
	/*
	 * Records of the module's device index (caches tarv_index_keys and
	 * tarv_index_chunks): per distinct MAC or interface over all sets, the
	 * key's record, which holds its first index_key_sets sets, and a chunk
	 * for every index_chunk_sets sets or part of them beyond those; and the
	 * non-empty indexes (MACs, interfaces), a table and a bucket array each.
	 */
	static constexpr size_t index_key_sets = 3, index_chunk_sets = 15;
	static constexpr size_t index_chunks(size_t sets)
	{
		return sets <= index_key_sets ? 0 : (sets - index_key_sets + index_chunk_sets - 1) / index_chunk_sets;
	}
	size_t index_records() const;
	size_t index_tables() const;

	/* Log lines of the last start, stop or clock step. */
	std::vector<LogLine> take_log();

	/* The decision for one flow, from the rules; public for the stress test. */
	static bool blocks(const std::vector<Set> &sets, const kova_label &label, const vrel_entry &dev);

private:
	struct Limiter {
		uint64_t begin = 0;
		int printed = 0;
		int missed = 0;
	};

	bool ratelimit(int which, const char *func);
	void log(int level, const std::string &text) { log_.push_back({ level, text }); }
	Set *find(uint32_t id);
	void evaluate(Flow &f) const;
	int op(unsigned nr, const uint8_t *rec, const AllocPlan &plan, std::vector<Outcome> &alts);
	int flow_command(unsigned nr, const tarv_flow_desc &d);
	void apply(unsigned nr, Flow &f, const tarv_flow_desc &d);

	bool loaded_ = false;
	std::vector<Set> sets_;
	std::vector<Flow> flows_;
	StartFaults sticky_;
	uint64_t jiffies_;
	Limiter rl_[3];
	std::vector<LogLine> log_;
};

struct Model::Outcome {
	long ret;
	Model after;
	std::vector<LogLine> log;
};

} // namespace model

#endif /* TARV_MODEL_H */
