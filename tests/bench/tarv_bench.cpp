// SPDX-License-Identifier: GPL-2.0
/*
 * tarv core benchmarks in user space: the real core on the simulated
 * kernel of sim/ in its lean mode (no checks, no event log, the slab's
 * free lists), each figure beside its limit, the least work the same job
 * needs on the same tables:
 *
 *  Eval*    policy evaluation of one flow (tarv_set_check) against the bare
 *           HASH_FINDs it has to make: MAC, interface, group, application
 *           for every active set (the flow's interface is listed, nothing
 *           else is, so no set blocks and every set costs four lookups);
 *           EvalClear is EvalCore on flows found blocked, so that every
 *           evaluation clears the flag: the cost of changing a verdict (a
 *           compare-and-swap on the label word);
 *  Add*     adding values with TARV_IOC_SET_FILL requests of ten through the
 *           device's ioctl, per value, against slab allocation and HASH_ADD;
 *  Remove*  removing them with TARV_IOC_SET_REMOVE, per value, against
 *           HASH_FIND, HASH_DEL and slab free;
 *  List*    the listing text of one set of 100,000 members into a buffer
 *           that holds it, against a plain formatting loop (the same
 *           vsnprintf) over the same values into a buffer of the same size;
 *           ListSeqRead is an open and a whole first read as seq_file
 *           does it, from the buffer the open sized (doubling if short);
 *  EvalCurve evaluation with 1 to 1,024 active sets of 10 members a table,
 *           the flow's device listed by every set or by the last only.
 *
 * After the runs the medians are paired and printed with their ratios and
 * targets, followed by the memory figures.  No figure is asserted.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "format.h"
#include "sim.h"
#include "tarv_core.h"
#include "tarv_uthash.h"
#include "testkit.h"

namespace {

/* The core's element records, field for field. */
struct bench_item {
	uint32_t value;
	UT_hash_handle hh;
};

struct bench_mac {
	uint8_t mac[TARV_MAC_LEN];
	UT_hash_handle hh;
};

kmem_cache *items_cache;
kmem_cache *macs_cache;
file *device;

void ensure_started()
{
	static bool started;

	if (!started) {
		sim::reset();
		sim::set_lean(true);
		device = tarv_marking_init() == 0 ? sim::dev_open(TARV_MAJOR, 0) : nullptr;
		items_cache = tarv_pl_cache_create("bench_items", sizeof(bench_item));
		macs_cache = tarv_pl_cache_create("bench_macs", sizeof(bench_mac));
		if (!device || !items_cache || !macs_cache) {
			std::fprintf(stderr, "bench: starting the core failed\n");
			std::abort();
		}
		started = true;
	}
}

int set_create(uint32_t id, uint32_t flags)
{
	const tarv_set_req req = tk::set_req(id, flags);

	return tarv_set_create(&req);
}

void set_delete(uint32_t id)
{
	const tarv_set_req req = tk::set_req(id);

	tarv_set_delete(&req);
}

void must(int ret, const char *what)
{
	if (ret != 0) {
		std::fprintf(stderr, "bench: %s failed with %d\n", what, ret);
		std::abort();
	}
}

file *open_listing()
{
	file *f = sim::proc_open("driver/tarv/sets");

	if (!f) {
		std::fprintf(stderr, "bench: opening the listing failed\n");
		std::abort();
	}
	return f;
}

sim::seq_fill fill_listing(file *f, size_t first)
{
	const sim::seq_fill fill = sim::proc_fill(f, first);

	if (!fill.text) {
		std::fprintf(stderr, "bench: reading the listing failed\n");
		std::abort();
	}
	return fill;
}

void core_fill(uint32_t id, uint32_t type, const std::vector<uint32_t> &values)
{
	for (const tarv_items_req &req : tk::items_batches(id, type, values))
		must(tarv_set_fill(&req), "fill");
}

void core_macs(uint32_t id, const std::vector<tk::mac_addr> &macs)
{
	for (const tarv_macs_req &req : tk::macs_batches(id, macs))
		must(tarv_set_match_macs(&req), "match macs");
}

bench_item *limit_items(const std::vector<uint32_t> &values)
{
	bench_item *head = nullptr;

	for (uint32_t v : values) {
		auto *el = static_cast<bench_item *>(tarv_pl_cache_alloc_atomic(items_cache));
		el->value = v;
		HASH_ADD(hh, head, value, sizeof(el->value), el);
	}
	return head;
}

bench_mac *limit_macs(const std::vector<std::array<uint8_t, 6>> &macs)
{
	bench_mac *head = nullptr;

	for (const auto &m : macs) {
		auto *el = static_cast<bench_mac *>(tarv_pl_cache_alloc_atomic(macs_cache));
		std::memcpy(el->mac, m.data(), TARV_MAC_LEN);
		HASH_ADD(hh, head, mac, TARV_MAC_LEN, el);
	}
	return head;
}

template <typename T>
void limit_free(T *&head, kmem_cache *cache)
{
	T *el, *tmp;

	HASH_ITER(hh, head, el, tmp) {
		HASH_DEL(head, el);
		tarv_pl_cache_free(cache, el);
	}
}

/* ------------------------------------------------------------------------ */
/* 1. Policy evaluation                                                     */

constexpr unsigned flow_pool = 1024;	/* flows evaluated in turn */

/* A set as the evaluation floor sees it: its flags and its four tables. */
struct floor_set {
	uint32_t flags;
	bench_mac *macs;
	bench_item *ifaces, *groups, *apps;
};

/*
 * A key hashed when a rule first asks for it, and never again in that
 * evaluation.  Inlined, with the key's length a constant, as tarv's own
 * lookups are.
 */
template <unsigned int Len>
struct floor_key {
	const void *key;
	unsigned int hashv = 0;
	bool hashed = false;

	template <typename T>
	[[gnu::always_inline]] bool in(T *head)
	{
		T *el;

		if (!head)
			return false;
		if (!hashed) {
			HASH_VALUE(key, Len, hashv);
			hashed = true;
		}
		HASH_FIND_BYHASHVALUE(hh, head, key, Len, hashv, el);
		return el != nullptr;
	}
};

/*
 * The floor's device index: for a MAC address or an interface id, the
 * active sets that list it, as a bitmap of their places in creation order.
 * The least a walk needs to visit only the sets that apply: one lookup per
 * key, then one bit scan per set.
 */
constexpr unsigned floor_max_sets = 1024;

template <unsigned int Len>
struct floor_index_key {
	uint8_t key[Len];
	UT_hash_handle hh;
	uint64_t sets[floor_max_sets / 64];
};

struct floor_policy {
	std::vector<floor_set> sets;
	floor_index_key<TARV_MAC_LEN> *macs = nullptr;
	floor_index_key<4> *ifaces = nullptr;
	unsigned words = 0;	/* bitmap words in use */
};

template <unsigned int Len>
void floor_index_add(floor_index_key<Len> *&index, const void *key, unsigned set)
{
	floor_index_key<Len> *k;

	HASH_FIND(hh, index, key, Len, k);
	if (!k) {
		k = new floor_index_key<Len>{};
		std::memcpy(k->key, key, Len);
		HASH_ADD(hh, index, key, Len, k);
	}
	k->sets[set / 64] |= uint64_t(1) << (set % 64);
}

template <unsigned int Len>
void floor_index_free(floor_index_key<Len> *&index)
{
	floor_index_key<Len> *k, *tmp;

	HASH_ITER(hh, index, k, tmp) {
		HASH_DEL(index, k);
		delete k;
	}
}

/* The floor's view of sets, in creation order, with its index built from their tables. */
floor_policy floor_build(std::vector<floor_set> sets)
{
	floor_policy p;

	if (sets.size() > floor_max_sets) {
		std::fprintf(stderr, "bench: the evaluation floor holds at most %u sets\n", floor_max_sets);
		std::abort();
	}
	p.sets = std::move(sets);
	p.words = static_cast<unsigned>((p.sets.size() + 63) / 64);
	for (unsigned s = 0; s < p.sets.size(); s++) {
		const floor_set &fs = p.sets[s];
		bench_mac *m;
		bench_item *it;

		if (fs.flags & TARV_SET_INACTIVE)
			continue;
		for (m = fs.macs; m; m = static_cast<bench_mac *>(m->hh.next))
			floor_index_add(p.macs, m->mac, s);
		for (it = fs.ifaces; it; it = static_cast<bench_item *>(it->hh.next))
			floor_index_add(p.ifaces, &it->value, s);
	}
	return p;
}

void floor_free(floor_policy &p)
{
	floor_index_free(p.macs);
	floor_index_free(p.ifaces);
	p.sets.clear();
}

/*
 * The floor of one evaluation: the per-flow work every evaluation must do
 * (the device record, its id and interface tests, the label's state, the
 * read side of set_lock, the flag written when it changes) around the
 * least walk of the rules: the device's MAC and interface looked up once
 * each in the floor's index, then only the sets that apply, in creation
 * order, each with the group and application lookups its rules make (each
 * key hashed once, one bucket lookup per table consulted, the rules' early
 * exits).  floor_agrees checks it against tarv_set_check on random
 * policies.
 */
void floor_check(nf_conn *ct, kova_label *label, const floor_policy &p)
{
	const vrel_entry *dev = tarv_pl_ct_vrel(ct);

	if (!label || !dev || dev->id < 1 || dev->iface < 1)
		return;
	const bool was_blocked = tarv_label_flags(label) & KOVA_F_BLOCKED;
	const uint32_t app = __atomic_load_n(&label->app, __ATOMIC_RELAXED);
	const uint32_t group = __atomic_load_n(&label->group, __ATOMIC_RELAXED);
	floor_key<4> g{ &group }, a{ &app };
	bool blocked = false;

	tarv_pl_read_lock_bh(&set_lock);
	const floor_index_key<TARV_MAC_LEN> *mk;
	const floor_index_key<4> *ik;
	HASH_FIND(hh, p.macs, dev->mac, TARV_MAC_LEN, mk);
	HASH_FIND(hh, p.ifaces, &dev->iface, 4, ik);
	if (mk || ik) {
		for (unsigned w = 0; w < p.words && !blocked; w++) {
			uint64_t bits = (mk ? mk->sets[w] : 0) | (ik ? ik->sets[w] : 0);

			for (; bits && !blocked; bits &= bits - 1) {
				const floor_set &fs = p.sets[w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))];

				if (fs.flags & TARV_SET_DENY)
					blocked = g.in(fs.groups) || a.in(fs.apps);
				else
					blocked = app && group && !g.in(fs.groups) && !a.in(fs.apps);
			}
		}
	}
	tarv_pl_read_unlock_bh(&set_lock);
	if (blocked && !was_blocked) {
		tarv_pl_ct_set_changed(ct);
		tarv_label_set_flags(label, KOVA_F_BLOCKED);
	} else if (!blocked && was_blocked) {
		tarv_label_clear_flags(label, KOVA_F_BLOCKED);
	}
}

/* The floor and tarv_set_check give every flow the same verdict, on 200 random policies. */
void floor_agrees()
{
	ensure_started();
	std::mt19937 rng(99);
	const std::array<uint8_t, 6> mac_pool[3] = { { 2, 0, 0, 0, 0, 1 }, { 2, 0, 0, 0, 0, 2 }, { 2, 0, 0, 0, 0, 3 } };
	auto some = [&rng](std::initializer_list<uint32_t> pool) {
		std::vector<uint32_t> v;
		for (unsigned n = rng() % 4; n; n--)
			v.push_back(pool.begin()[rng() % pool.size()]);
		return v;
	};
	unsigned flows = 0, port = 1;

	for (int trial = 0; trial < 200; trial++) {
		std::vector<floor_set> fsets;
		const unsigned nsets = 1 + rng() % 6;
		for (unsigned s = 0; s < nsets; s++) {
			static const uint32_t flag_pool[] = { 0, TARV_SET_DENY, TARV_SET_INACTIVE, TARV_SET_DENY | TARV_SET_INACTIVE };
			const uint32_t id = 0x40000 + s, flags = flag_pool[rng() % 4];
			const std::vector<uint32_t> apps = some({ 0, 1, 2, 3 }), groups = some({ 0, 1, 2 }),
						    ifaces = some({ 1, 2, 3 });
			std::vector<std::array<uint8_t, 6>> macs;
			for (unsigned n = rng() % 3; n; n--)
				macs.push_back(mac_pool[rng() % 3]);
			must(set_create(id, flags), "create");
			core_fill(id, TARV_ITEMS_APPS, apps);
			core_fill(id, TARV_ITEMS_GROUPS, groups);
			core_fill(id, TARV_ITEMS_IFACES, ifaces);
			core_macs(id, macs);
			fsets.push_back({ flags, limit_macs(macs), limit_items(ifaces), limit_items(groups), limit_items(apps) });
		}
		floor_policy floor = floor_build(fsets);
		for (int f = 0; f < 32; f++, flows++) {
			kova_label label{};
			vrel_entry vrel{};
			label.app = rng() % 4;
			label.group = rng() % 3;
			vrel.id = 1;
			vrel.iface = static_cast<int32_t>(1 + rng() % 3);
			std::memcpy(vrel.mac, mac_pool[rng() % 3].data(), TARV_MAC_LEN);
			const uint8_t client[4] = { 10, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port) };
			const uint8_t server[4] = { 192, 0, 2, 2 };
			nf_conn *ct = &sim::ct(sim::ct_add(sim::tuple4(6, client, static_cast<uint16_t>(port), server, 80),
							   std::nullopt, label, vrel));
			port++;
			for (uint8_t start : { uint8_t(0), uint8_t(KOVA_F_BLOCKED) }) {
				ct->label.flags = start;
				tarv_set_check(ct, &ct->label);
				const uint8_t tarv = ct->label.flags;
				ct->label.flags = start;
				floor_check(ct, &ct->label, floor);
				if (ct->label.flags != tarv) {
					std::fprintf(stderr, "bench: the evaluation floor disagrees with tarv_set_check "
							     "(policy %d, flow %d)\n", trial, f);
					std::abort();
				}
			}
		}
		floor_free(floor);
		for (unsigned s = 0; s < nsets; s++) {
			set_delete(0x40000 + s);
			limit_free(fsets[s].macs, macs_cache);
			limit_free(fsets[s].ifaces, items_cache);
			limit_free(fsets[s].groups, items_cache);
			limit_free(fsets[s].apps, items_cache);
		}
	}
	std::printf("evaluation floor: agrees with tarv_set_check on %u flows of 200 random policies, from either state\n",
		    flows);
}

struct eval_world {
	int sets = -1;
	int members = -1;
	int all = -1;			/* every set lists the flows' interfaces, or only the last */
	std::vector<nf_conn *> flows;	/* conntrack entries */
	struct tables {
		bench_mac *macs;
		bench_item *ifaces, *groups, *apps;
	};
	std::vector<tables> limit;
};

eval_world world;

void eval_teardown();

void eval_build(int nsets, int members, int all = 1)
{
	ensure_started();
	if (world.sets == nsets && world.members == members && world.all == all)
		return;
	eval_teardown();

	std::mt19937 rng(1234);
	const uint32_t n = static_cast<uint32_t>(members);
	for (int s = 0; s < nsets; s++) {
		std::vector<uint32_t> ifaces(n), groups(n), apps(n);
		std::vector<std::array<uint8_t, 6>> macs(n);

		for (uint32_t i = 0; i < n; i++) {
			/* Every flow's interface is listed: in every set, or in the last one only. */
			ifaces[i] = all || s == nsets - 1 ? i + 1 : i + 1 + 1000000;
			groups[i] = (rng() & 0x3fffffff) * 2;	/* even: flows' are odd */
			apps[i] = (rng() & 0x3fffffff) * 2;
			const uint32_t r = rng();
			macs[i] = { 0x0a, static_cast<uint8_t>(s), static_cast<uint8_t>(r >> 24),
				    static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 8),
				    static_cast<uint8_t>(r) };
		}
		must(set_create(static_cast<uint32_t>(s), TARV_SET_DENY), "create");
		core_macs(static_cast<uint32_t>(s), macs);
		core_fill(static_cast<uint32_t>(s), TARV_ITEMS_IFACES, ifaces);
		core_fill(static_cast<uint32_t>(s), TARV_ITEMS_GROUPS, groups);
		core_fill(static_cast<uint32_t>(s), TARV_ITEMS_APPS, apps);
		world.limit.push_back({ limit_macs(macs), limit_items(ifaces), limit_items(groups),
					limit_items(apps) });
	}

	world.flows.clear();
	for (unsigned f = 0; f < flow_pool; f++) {
		const uint32_t r = rng();
		kova_label label{};
		vrel_entry vrel{};
		label.app = (rng() & 0x3fffffff) * 2 + 1;
		label.group = (rng() & 0x3fffffff) * 2 + 1;
		vrel.id = 1;
		vrel.iface = static_cast<int32_t>(rng() % n + 1);
		const uint8_t mac[6] = { 0x02, 0x00, static_cast<uint8_t>(r >> 24), static_cast<uint8_t>(r >> 16),
					 static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r) };
		std::memcpy(vrel.mac, mac, sizeof(mac));
		const uint8_t client[4] = { 10, 0, static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f) };
		const uint8_t server[4] = { 192, 0, 2, 1 };
		const int id = sim::ct_add(sim::tuple4(6, client, 40000, server, 443), std::nullopt, label, vrel);
		world.flows.push_back(&sim::ct(id));
	}
	world.sets = nsets;
	world.members = members;
	world.all = all;
}

void EvalCore(benchmark::State &state)
{
	eval_build(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
	unsigned i = 0;

	for (auto _ : state) {
		nf_conn *ct = world.flows[i++ & (flow_pool - 1)];
		tarv_set_check(ct, &ct->label);
	}
	unsigned blocked = 0;
	for (const nf_conn *ct : world.flows)
		blocked += (ct->label.flags & KOVA_F_BLOCKED) != 0;
	if (blocked)
		state.SkipWithError("a set blocked: the evaluation did not walk every set");
}

/* The curve: 10 members a table, the flow's device listed by every set or by one. */
void EvalCurve(benchmark::State &state)
{
	eval_build(static_cast<int>(state.range(0)), 10, static_cast<int>(state.range(1)));
	unsigned i = 0;

	for (auto _ : state) {
		nf_conn *ct = world.flows[i++ & (flow_pool - 1)];
		tarv_set_check(ct, &ct->label);
	}
	for (const nf_conn *ct : world.flows)
		if (ct->label.flags & KOVA_F_BLOCKED)
			state.SkipWithError("a set blocked: the evaluation did not walk every applicable set");
}

void EvalClear(benchmark::State &state)
{
	eval_build(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
	unsigned i = 0;

	for (auto _ : state) {
		nf_conn *ct = world.flows[i++ & (flow_pool - 1)];
		ct->label.flags = static_cast<uint8_t>(ct->label.flags | KOVA_F_BLOCKED);
		tarv_set_check(ct, &ct->label);
	}
	for (const nf_conn *ct : world.flows)
		if (ct->label.flags & KOVA_F_BLOCKED)
			state.SkipWithError("a flow stayed blocked: the evaluation did not clear the flag");
}

/* The floor on the sets of EvalCore (all deny sets, none blocks). */
void EvalFloor(benchmark::State &state)
{
	eval_build(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
	std::vector<floor_set> fsets;
	for (const auto &t : world.limit)
		fsets.push_back({ TARV_SET_DENY, t.macs, t.ifaces, t.groups, t.apps });
	floor_policy floor = floor_build(std::move(fsets));
	unsigned i = 0;

	for (auto _ : state) {
		nf_conn *ct = world.flows[i++ & (flow_pool - 1)];
		floor_check(ct, &ct->label, floor);
	}
	floor_free(floor);
}

void EvalLimit(benchmark::State &state)
{
	eval_build(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
	const auto *tables = world.limit.data();
	const size_t nsets = world.limit.size();
	unsigned i = 0;

	for (auto _ : state) {
		const nf_conn &ct = *world.flows[i++ & (flow_pool - 1)];
		uintptr_t found = 0;

		for (size_t s = 0; s < nsets; s++) {
			bench_mac *m;
			bench_item *it;

			HASH_FIND(hh, tables[s].macs, ct.vrel.mac, TARV_MAC_LEN, m);
			found += reinterpret_cast<uintptr_t>(m);
			HASH_FIND(hh, tables[s].ifaces, &ct.vrel.iface, sizeof(ct.vrel.iface), it);
			found += reinterpret_cast<uintptr_t>(it);
			HASH_FIND(hh, tables[s].groups, &ct.label.group, sizeof(ct.label.group), it);
			found += reinterpret_cast<uintptr_t>(it);
			HASH_FIND(hh, tables[s].apps, &ct.label.app, sizeof(ct.label.app), it);
			found += reinterpret_cast<uintptr_t>(it);
		}
		benchmark::DoNotOptimize(found);
	}
}

/* ------------------------------------------------------------------------ */
/* 2. Adding and removing values                                            */

struct churn_world {
	int members = -1;
	unsigned sets = 0, rounds = 0;
	std::vector<std::vector<tarv_items_req>> reqs;	/* per set, requests of ten */
	std::vector<std::vector<uint32_t>> values;	/* per set */
	std::vector<bench_item *> limit;		/* per set */
	uint64_t per_iteration = 0;			/* values added (and removed) */
};

churn_world churn;

constexpr uint32_t churn_set_base = 0x10000;

void churn_build(int members)
{
	ensure_started();
	/* The evaluation's sets would lengthen every set lookup of the commands. */
	eval_teardown();
	if (churn.members == members)
		return;
	for (unsigned s = 0; s < churn.sets; s++)
		set_delete(churn_set_base + s);

	const unsigned n = static_cast<unsigned>(members);
	churn.sets = std::min(16u, std::max(1u, 10000u / n));
	churn.rounds = std::max(1u, 10000u / (churn.sets * n));
	churn.reqs.assign(churn.sets, {});
	churn.values.assign(churn.sets, {});
	churn.limit.assign(churn.sets, nullptr);
	std::mt19937 rng(99);
	for (unsigned s = 0; s < churn.sets; s++) {
		must(set_create(churn_set_base + s, 0), "create");
		for (unsigned i = 0; i < n; i++)
			churn.values[s].push_back(rng());
		churn.reqs[s] = tk::items_batches(churn_set_base + s, TARV_ITEMS_APPS, churn.values[s]);
	}
	churn.per_iteration = uint64_t(churn.rounds) * churn.sets * n;
	churn.members = members;
}

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::time_point a, clock_type::time_point b)
{
	return std::chrono::duration<double>(b - a).count();
}

/* One iteration: every set gets its values and loses them again, rounds times. */
template <bool Add>
void ChurnCore(benchmark::State &state)
{
	churn_build(static_cast<int>(state.range(0)));

	for (auto _ : state) {
		double t = 0;

		for (unsigned r = 0; r < churn.rounds; r++) {
			const auto t0 = clock_type::now();
			for (unsigned s = 0; s < churn.sets; s++)
				for (const tarv_items_req &req : churn.reqs[s])
					if (sim::dev_ioctl(device, TARV_IOC_SET_FILL, reinterpret_cast<unsigned long>(&req)))
						state.SkipWithError("fill failed");
			const auto t1 = clock_type::now();
			for (unsigned s = 0; s < churn.sets; s++)
				for (const tarv_items_req &req : churn.reqs[s])
					if (sim::dev_ioctl(device, TARV_IOC_SET_REMOVE, reinterpret_cast<unsigned long>(&req)))
						state.SkipWithError("remove failed");
			const auto t2 = clock_type::now();
			t += Add ? seconds(t0, t1) : seconds(t1, t2);
		}
		state.SetIterationTime(t);
	}
	state.counters["values"] = static_cast<double>(churn.per_iteration);
}

/*
 * The add and remove floors: the per-request work every set command must do
 * (the range check and copy of the record, its version byte, the write side
 * of set_lock, the linear set lookup by id) around bare slab allocation and
 * HASH_ADD with its out-of-memory check, or, removing, the key hashed once
 * and HASH_FIND_BYHASHVALUE and HASH_DEL until no equal element is left.
 */
template <bool Add>
void churn_floor_request(const tarv_items_req *user)
{
	tarv_items_req req;
	const auto uaddr = reinterpret_cast<unsigned long>(user);

	if (!tarv_pl_access_ok(uaddr, sizeof(req)) || tarv_pl_copy_from_user(&req, uaddr, sizeof(req)))
		std::abort();
	if (req.version != TARV_VERSION)
		std::abort();
	tarv_pl_write_lock_bh(&set_lock);
	unsigned s = 0;
	while (s < churn.sets && churn_set_base + s != req.set_id)
		s++;
	bench_item *&head = churn.limit[s];
	for (unsigned i = 0; i < req.count; i++) {
		if (Add) {
			auto *el = static_cast<bench_item *>(tarv_pl_cache_alloc_atomic(items_cache));
			el->value = req.ids[i];
			HASH_ADD(hh, head, value, sizeof(el->value), el);
			if (!el->hh.tbl)
				std::abort();
		} else {
			const uint32_t v = req.ids[i];
			unsigned int hashv;
			bench_item *el;

			HASH_VALUE(&v, sizeof(v), hashv);
			for (;;) {
				HASH_FIND_BYHASHVALUE(hh, head, &v, sizeof(v), hashv, el);
				if (!el)
					break;
				HASH_DEL(head, el);
				tarv_pl_cache_free(items_cache, el);
			}
		}
	}
	tarv_pl_write_unlock_bh(&set_lock);
}

template <bool Add>
void ChurnFloor(benchmark::State &state)
{
	churn_build(static_cast<int>(state.range(0)));

	for (auto _ : state) {
		double t = 0;

		for (unsigned r = 0; r < churn.rounds; r++) {
			const auto t0 = clock_type::now();
			for (unsigned s = 0; s < churn.sets; s++)
				for (const tarv_items_req &req : churn.reqs[s])
					churn_floor_request<true>(&req);
			const auto t1 = clock_type::now();
			for (unsigned s = 0; s < churn.sets; s++)
				for (const tarv_items_req &req : churn.reqs[s])
					churn_floor_request<false>(&req);
			const auto t2 = clock_type::now();
			t += Add ? seconds(t0, t1) : seconds(t1, t2);
		}
		state.SetIterationTime(t);
	}
	state.counters["values"] = static_cast<double>(churn.per_iteration);
}

template <bool Add>
void ChurnLimit(benchmark::State &state)
{
	churn_build(static_cast<int>(state.range(0)));

	for (auto _ : state) {
		double t = 0;

		for (unsigned r = 0; r < churn.rounds; r++) {
			const auto t0 = clock_type::now();
			for (unsigned s = 0; s < churn.sets; s++) {
				bench_item *&head = churn.limit[s];
				for (uint32_t v : churn.values[s]) {
					auto *el = static_cast<bench_item *>(tarv_pl_cache_alloc_atomic(items_cache));
					el->value = v;
					HASH_ADD(hh, head, value, sizeof(el->value), el);
				}
			}
			const auto t1 = clock_type::now();
			for (unsigned s = 0; s < churn.sets; s++) {
				bench_item *&head = churn.limit[s];
				for (uint32_t v : churn.values[s]) {
					bench_item *el;
					HASH_FIND(hh, head, &v, sizeof(v), el);
					if (el) {
						HASH_DEL(head, el);
						tarv_pl_cache_free(items_cache, el);
					}
				}
			}
			const auto t2 = clock_type::now();
			t += Add ? seconds(t0, t1) : seconds(t1, t2);
		}
		state.SetIterationTime(t);
	}
	state.counters["values"] = static_cast<double>(churn.per_iteration);
}

/* ------------------------------------------------------------------------ */
/* 3. The listing                                                           */

constexpr uint32_t list_members = 100000;
constexpr uint32_t list_set = 0x20000;

struct list_world {
	bool built = false;
	std::vector<uint32_t> values;
	file *f = nullptr;	/* the listing, open */
	sim::seq_fill fill{};	/* its last fill */
	size_t fit = 0;		/* a buffer size that holds the text */
	std::vector<char> limit_buf;	/* the limit's buffer, of that size */
};

list_world lw;

void list_build()
{
	ensure_started();
	if (lw.built)
		return;
	std::mt19937 rng(7);
	for (uint32_t i = 0; i < list_members; i++)
		lw.values.push_back(rng() % 10000000);
	must(set_create(list_set, 0), "create");
	core_fill(list_set, TARV_ITEMS_APPS, lw.values);
	lw.f = open_listing();
	lw.fill = fill_listing(lw.f, TARV_PL_PAGE_SIZE);
	lw.fit = lw.fill.size;
	lw.limit_buf.assign(lw.fit, 0);
	lw.built = true;
}

/* The whole text must be this set's alone: other benchmarks' sets are gone by now. */
void list_check(benchmark::State &state)
{
	if (world.sets > 0 || churn.sets > 0)
		state.SkipWithError("other sets exist");
}

void ListCore(benchmark::State &state)
{
	list_build();
	list_check(state);
	for (auto _ : state) {
		lw.fill = fill_listing(lw.f, lw.fit);
		benchmark::DoNotOptimize(lw.fill.text[0]);
	}
	state.counters["bytes"] = static_cast<double>(lw.fill.count);
	state.counters["shows"] = lw.fill.runs;
}

void ListLimit(benchmark::State &state)
{
	list_build();
	char *buf = lw.limit_buf.data();
	const size_t size = lw.fit;
	size_t pos = 0;

	for (auto _ : state) {
		pos = static_cast<size_t>(sim::ksnprintf(buf, size, "Set %u, %s, %s\n -> %s\n", list_set,
							   "allow", "active", "Applications"));
		for (uint32_t v : lw.values)
			pos += static_cast<size_t>(sim::ksnprintf(buf + pos, size - pos, "    %u\n", v));
		benchmark::DoNotOptimize(buf[0]);
	}
	state.counters["bytes"] = static_cast<double>(pos);
}

void ListSeqRead(benchmark::State &state)
{
	list_build();
	list_check(state);
	for (auto _ : state) {
		file *f = open_listing();
		const sim::seq_fill fill = fill_listing(f, 0);	/* the buffer the open sized */
		benchmark::DoNotOptimize(fill.text[0]);
		state.counters["shows"] = fill.runs;
		sim::proc_close(f);
	}
}

void eval_teardown()
{
	for (int s = 0; s < world.sets; s++) {
		set_delete(static_cast<uint32_t>(s));
		limit_free(world.limit[s].macs, macs_cache);
		limit_free(world.limit[s].ifaces, items_cache);
		limit_free(world.limit[s].groups, items_cache);
		limit_free(world.limit[s].apps, items_cache);
	}
	world = eval_world{};
}

/* Teardown between groups, so that the listing holds its one set only. */
void EvalDone(benchmark::State &state)
{
	for (auto _ : state) {
	}
	eval_teardown();
	for (unsigned s = 0; s < churn.sets; s++) {
		set_delete(churn_set_base + s);
		limit_free(churn.limit[s], items_cache);
	}
	churn = churn_world{};
}

/* ------------------------------------------------------------------------ */
/* Collecting the medians                                                   */

std::map<std::string, double> medians;	/* "Name/args" -> ns */

class collector : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs)
			if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred) {
				/* Churn iterations time many values: the figure is per value. */
				auto v = r.counters.find("values");
				const double per = v != r.counters.end() && v->second.value > 0 ? v->second.value : 1;

				medians[r.run_name.function_name + "/" + r.run_name.args] =
					r.GetAdjustedRealTime() / per;
			}
		ConsoleReporter::ReportRuns(runs);
	}
};

void print_pair(const char *figure, const std::string &core, const std::string &limit, double target)
{
	auto a = medians.find(core), b = medians.find(limit);

	if (a == medians.end() || b == medians.end()) {
		std::printf("%-44s %12s %12s %8s\n", figure, "-", "-", "not run");
		return;
	}
	const double ratio = a->second / b->second;
	std::printf("%-44s %12.1f %12.1f %8.2f", figure, a->second, b->second, ratio);
	if (target > 0)
		std::printf("   <= %.3g  %s\n", target, ratio <= target ? "met" : "MISSED");
	else
		std::printf("   (no target)\n");
}

void print_summary()
{
	std::printf("\n== tarv user-space figures: medians in ns, ratio = tarv / limit\n");
	std::printf("%-44s %12s %12s %8s   %s\n", "figure", "tarv", "limit", "ratio", "target");
	for (int sets : { 1, 16, 256 })
		for (int members : { 10, 1000, 100000 }) {
			if (sets == 256 && members == 100000)
				continue;
			const std::string args = "sets:" + std::to_string(sets) + "/members:" + std::to_string(members);
			const std::string fig = "1 evaluation, " + std::to_string(sets) + " sets x " +
						std::to_string(members) + " members";
			/* The bare lookups without the per-flow work: a reference, not a floor. */
			print_pair(fig.c_str(), "EvalCore/" + args, "EvalLimit/" + args, 0);
		}
	std::printf("floor = the per-flow work, the device looked up once in an index, the rules' lookups in the sets that apply, each key hashed once (bench: floor_check)\n");
	for (int sets : { 1, 16, 256 })
		for (int members : { 10, 1000, 100000 }) {
			if (sets == 256 && members == 100000)
				continue;
			const std::string args = "sets:" + std::to_string(sets) + "/members:" + std::to_string(members);
			const std::string fig = "1 evaluation / floor, " + std::to_string(sets) + " sets x " +
						std::to_string(members) + " members";
			print_pair(fig.c_str(), "EvalCore/" + args, "EvalFloor/" + args, 1.15);
		}
	for (int sets : { 1, 16 }) {
		const std::string args = "sets:" + std::to_string(sets) + "/members:10";
		print_pair(("1 evaluation clearing blocked, " + std::to_string(sets) + " sets x 10 members").c_str(),
			   "EvalClear/" + args, "EvalCore/" + args, 0);
	}
	for (int members : { 10, 1000, 10000 }) {
		const std::string args = "members:" + std::to_string(members);
		print_pair(("2 add per value, tables of " + std::to_string(members)).c_str(), "AddCore/" + args,
			   "AddLimit/" + args, 1.5);
	}
	for (int members : { 10, 1000, 10000 }) {
		const std::string args = "members:" + std::to_string(members);
		print_pair(("2 remove per value, tables of " + std::to_string(members)).c_str(),
			   "RemoveCore/" + args, "RemoveLimit/" + args, 1.5);
	}
	std::printf("floor = the per-request work (copy, version, write lock, set lookup) around the bare table operations\n");
	for (int members : { 10, 1000, 10000 }) {
		const std::string args = "members:" + std::to_string(members);
		print_pair(("2 add per value / floor, tables of " + std::to_string(members)).c_str(), "AddCore/" + args,
			   "AddFloor/" + args, 1.3);
		print_pair(("2 remove per value / floor, tables of " + std::to_string(members)).c_str(),
			   "RemoveCore/" + args, "RemoveFloor/" + args, 1.3);
	}
	print_pair("3 listing text, 100000 members", "ListCore/", "ListLimit/", 1.5);
	print_pair("3 open and first read via seq_file", "ListSeqRead/", "ListLimit/", 0);

	std::printf("\n== evaluation curve: 10 members a table, ns (tarv_set_check)\n");
	std::printf("%-12s %14s %14s\n", "active sets", "one applies", "all apply");
	for (int sets : { 1, 4, 16, 64, 256, 1024 }) {
		auto one = medians.find("EvalCurve/sets:" + std::to_string(sets) + "/all:0");
		auto all = medians.find("EvalCurve/sets:" + std::to_string(sets) + "/all:1");
		if (one == medians.end() || all == medians.end())
			continue;
		std::printf("%-12d %14.1f %14.1f\n", sets, one->second, all->second);
	}
	print_pair("1 evaluation, 1024 sets, one applies / 1 set", "EvalCurve/sets:1024/all:0", "EvalCurve/sets:1/all:0",
		   1.5);
}

/* Bytes per member of a 100,000-member table, in the kernel's size classes. */
void print_memory()
{
	ensure_started();
	const uint32_t id = 0x30000;
	std::vector<uint32_t> values;
	std::mt19937 rng(7);

	for (uint32_t i = 0; i < list_members; i++)
		values.push_back(rng() % 10000000);

	const size_t slab0 = sim::slab_bytes(), kz0 = sim::kmalloc_bytes();
	must(set_create(id, 0), "create");
	core_fill(id, TARV_ITEMS_APPS, values);
	const size_t slab = sim::slab_bytes() - slab0, kz = sim::kmalloc_bytes() - kz0;

	bench_item *head = limit_items(values);
	const unsigned buckets = head->hh.tbl->num_buckets;
	limit_free(head, items_cache);

	const double n = list_members;
	std::printf("\n== memory of a table of %u members (this host, %zu-bit)\n", list_members,
		    sizeof(void *) * 8);
	std::printf("element record (tarv_item)          %6zu bytes\n", sizeof(bench_item));
	std::printf("slab objects per member             %6.1f bytes\n", slab / n);
	std::printf("set record, table, %6u buckets    %6.1f bytes per member (kmalloc classes)\n", buckets,
		    kz / n);
	std::printf("total per member                    %6.1f bytes = %.2f x the element record\n",
		    (slab + kz) / n, (slab + kz) / n / sizeof(bench_item));
	/* MIPS32: a 36-byte element (u32 and a 32-byte handle), 12-byte buckets, same bucket count. */
	const size_t mips_elem = 4 + 6 * 4 + 2 * 4;
	size_t mips_buckets = 4096;
	while (mips_buckets < buckets * 12u)
		mips_buckets <<= 1;
	const double mips = mips_elem + (mips_buckets + 64.0 + 64.0) / n;
	std::printf("on MIPS32 (computed)                %6.1f bytes per member, element record %zu bytes, %.2f x\n",
		    mips, mips_elem, mips / mips_elem);

	file *f = open_listing();
	const sim::seq_fill fill = fill_listing(f, 0);
	std::printf("listing: %zu bytes of text, seq_file buffer %zu bytes (sized at open) = %.1f bytes per member, %u show runs\n",
		    fill.count, fill.size, static_cast<double>(fill.size) / n, fill.runs);
	sim::proc_close(f);
	set_delete(id);
}

/* Each configuration's tarv run and limit run one after the other, on one build of it. */
void register_all()
{
	for (int sets : { 1, 16, 256 })
		for (int members : { 10, 1000, 100000 }) {
			/* 256 sets of four 100,000-member tables would need some 8 GB. */
			if (sets == 256 && members == 100000)
				continue;
			benchmark::RegisterBenchmark("EvalCore", EvalCore)->ArgNames({ "sets", "members" })->Args({ sets, members });
			benchmark::RegisterBenchmark("EvalLimit", EvalLimit)->ArgNames({ "sets", "members" })->Args({ sets, members });
			benchmark::RegisterBenchmark("EvalFloor", EvalFloor)->ArgNames({ "sets", "members" })->Args({ sets, members });
			if (members == 10)
				benchmark::RegisterBenchmark("EvalClear", EvalClear)->ArgNames({ "sets", "members" })->Args({ sets, members });
		}
	for (int members : { 10, 1000, 10000 }) {
		benchmark::RegisterBenchmark("AddCore", ChurnCore<true>)->ArgNames({ "members" })->Arg(members)->UseManualTime();
		benchmark::RegisterBenchmark("AddLimit", ChurnLimit<true>)->ArgNames({ "members" })->Arg(members)->UseManualTime();
		benchmark::RegisterBenchmark("RemoveCore", ChurnCore<false>)->ArgNames({ "members" })->Arg(members)->UseManualTime();
		benchmark::RegisterBenchmark("RemoveLimit", ChurnLimit<false>)->ArgNames({ "members" })->Arg(members)->UseManualTime();
		benchmark::RegisterBenchmark("AddFloor", ChurnFloor<true>)->ArgNames({ "members" })->Arg(members)->UseManualTime();
		benchmark::RegisterBenchmark("RemoveFloor", ChurnFloor<false>)->ArgNames({ "members" })->Arg(members)->UseManualTime();
	}
	for (int all : { 0, 1 })
		for (int sets : { 1, 4, 16, 64, 256, 1024 })
			benchmark::RegisterBenchmark("EvalCurve", EvalCurve)->ArgNames({ "sets", "all" })->Args({ sets, all });
	benchmark::RegisterBenchmark("Teardown", EvalDone)->Iterations(1)->Repetitions(1);
	benchmark::RegisterBenchmark("ListCore", ListCore);
	benchmark::RegisterBenchmark("ListLimit", ListLimit);
	benchmark::RegisterBenchmark("ListSeqRead", ListSeqRead);
}

} // namespace

int main(int argc, char **argv)
{
	floor_agrees();
	register_all();
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	collector reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	print_summary();
	print_memory();
	return 0;
}
