// SPDX-License-Identifier: GPL-2.0
/*
 * faults_test: allocation failures inside the real kernel, made by the
 * kernel's own fault injection (failslab, fail_page_alloc).
 *
 *   faults_test sets|load TESTPLAT.ko TARV.ko NODE
 *
 * sets: every allocation a set command makes (set record, element, table
 *       and bucket array of a new table, bucket array growth to 4 and 8 KiB,
 *       MAC table; for MACs and interfaces the device index's key record,
 *       chunk, table and bucket array and its growth) fails in turn; the
 *       result, the log and the listing must be the reference model's for
 *       exactly that failure.  The 16 KiB
 *       array of the third growth fails in the page allocator.  Then flow
 *       commands under 100 % allocation failure, and a run of random set
 *       commands with one allocation in N failing, checked against the
 *       model; the unload at the end and the boot's kmemleak scan follow.
 * load: every allocation of the module's start fails in turn; the load
 *       fails with the start's result and message and leaves nothing, and
 *       the next load works.
 *
 * Aiming: /proc/thread-self/fail-nth fails the Nth allocation of this task
 * only, and reading it back tells whether the failure was injected (0) or
 * how many calls were left over; with a large N armed around a request, it
 * counts the request's allocations.  failslab's ignore-gfp-wait keeps the
 * count to non-sleeping allocations (tarv's are all GFP_ATOMIC) in the set
 * tests; page allocations are kept out of the count (min-order above any
 * order) except where the rate run asks for them.  The rate run uses the
 * task filter (/proc/self/make-it-fail) with interval and probability.
 * Every kmalloc also makes kmemleak allocate its tracking object, which the
 * count includes; a failure there is absorbed by kmemleak's reserve pool and
 * is seen here as a request that succeeds.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include "model.h"
#include "reliab.h"
#include "tvlib.h"

using namespace tv;

namespace {

int dev = -1;	/* the tarv node */

/* ------------------------------------------------------------------------ */
/* Fault injection knobs                                                    */

const std::string failslab = "/sys/kernel/debug/failslab/";
const std::string failpage = "/sys/kernel/debug/fail_page_alloc/";

bool knob(const std::string &path, const std::string &value)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	bool ok = fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
	if (fd >= 0)
		close(fd);
	return TV_CHECK_MSG(ok, "write " + quote(value) + " to " + path + ": " + std::strerror(errno));
}

/* Both capabilities quiet and off for everybody; fail-nth still works. */
void injection_off()
{
	for (const std::string &d : { failslab, failpage }) {
		knob(d + "probability", "0");
		knob(d + "interval", "1");
		knob(d + "times", "-1");
		knob(d + "space", "0");
		knob(d + "verbose", "0");
		knob(d + "task-filter", "Y");
		knob(d + "ignore-gfp-wait", "Y");
	}
	knob(failpage + "ignore-gfp-highmem", "Y");
	knob(failslab + "cache-filter", "N");
	/* No page allocation is counted by fail-nth: orders stop at 10. */
	knob(failpage + "min-order", "11");
}

/* /proc/thread-self/fail-nth, open for the whole run (opening allocates). */
class fail_nth {
public:
	fail_nth() : fd_(open("/proc/thread-self/fail-nth", O_RDWR | O_CLOEXEC))
	{
		TV_CHECK_MSG(fd_ >= 0, "open /proc/thread-self/fail-nth");
	}
	~fail_nth()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	fail_nth(const fail_nth &) = delete;
	fail_nth &operator=(const fail_nth &) = delete;

	void arm(unsigned n)
	{
		char buf[16];
		int len = std::snprintf(buf, sizeof(buf), "%u", n);
		if (pwrite(fd_, buf, static_cast<size_t>(len), 0) != len)
			TV_CHECK_MSG(false, "write fail-nth: " + std::string(std::strerror(errno)));
	}
	/* Calls left before the armed failure; 0 once it was injected. */
	unsigned left()
	{
		char buf[16] = {};
		ssize_t n = pread(fd_, buf, sizeof(buf) - 1, 0);
		if (n <= 0)
			TV_CHECK_MSG(false, "read fail-nth");
		return static_cast<unsigned>(std::strtoul(buf, nullptr, 10));
	}
	/* Disarms; returns whether the armed failure was injected. */
	bool injected()
	{
		bool hit = left() == 0;
		arm(0);
		return hit;
	}
	/* The allocations fn makes that fail-nth counts. */
	unsigned count(const std::function<void()> &fn)
	{
		constexpr unsigned big = 1000000;
		arm(big);
		fn();
		unsigned l = left();
		arm(0);
		return big - l;
	}

private:
	int fd_;
};

fail_nth *nth;

/* ------------------------------------------------------------------------ */
/* Requests, applied to the module and to the model                         */

struct request {
	unsigned long cmd;
	std::vector<uint8_t> rec;
	std::string what;
};

template <typename R>
request make(unsigned long cmd, const R &r, const std::string &what)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
	return request{ cmd, std::vector<uint8_t>(p, p + sizeof(r)), what };
}

std::string ids_text(const std::vector<uint32_t> &ids)
{
	std::string s;
	for (uint32_t v : ids)
		s += (s.empty() ? "" : " ") + std::to_string(v);
	return s;
}

request create_req(uint32_t id, uint32_t flags)
{
	return make(TARV_IOC_SET_CREATE, set_req(id, flags),
		    "create " + std::to_string(id) + " flags " + std::to_string(flags));
}

request delete_req(uint32_t id)
{
	return make(TARV_IOC_SET_DELETE, set_req(id, 0), "delete " + std::to_string(id));
}

request fill_req(uint32_t id, uint32_t type, const std::vector<uint32_t> &ids)
{
	return make(TARV_IOC_SET_FILL, items_req(id, type, ids),
		    "fill " + std::to_string(id) + " type " + std::to_string(type) + ": " + ids_text(ids));
}

request remove_req(uint32_t id, uint32_t type, const std::vector<uint32_t> &ids)
{
	return make(TARV_IOC_SET_REMOVE, items_req(id, type, ids),
		    "remove " + std::to_string(id) + " type " + std::to_string(type) + ": " + ids_text(ids));
}

request macs_req_of(uint32_t id, const std::vector<mac_addr> &m, bool add)
{
	std::string s;
	for (const mac_addr &a : m)
		s += " " + format_mac(a);
	return make(add ? TARV_IOC_SET_MATCH_MACS : TARV_IOC_SET_MATCH_MACS_REMOVE, macs_req(id, m),
		    std::string(add ? "add macs " : "remove macs ") + std::to_string(id) + ":" + s);
}

mac_addr mac_n(uint32_t n)
{
	return mac_addr{ 0x02, 0x00, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
			 static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n) };
}

std::vector<uint32_t> range(uint32_t first, uint32_t n)
{
	std::vector<uint32_t> v;
	for (uint32_t i = 0; i < n; i++)
		v.push_back(first + i);
	return v;
}

long issue(const request &r)
{
	return call(dev, r.cmd, r.rec.data());
}

std::vector<model::Model::Outcome> predict(const model::Model &m, const request &r,
					   model::AllocPlan::Kind kind = model::AllocPlan::none,
					   unsigned n = 0)
{
	model::AllocPlan plan;
	plan.kind = kind;
	plan.nth = n;
	return m.ioctl(static_cast<uint32_t>(r.cmd), r.rec.data(), model::Mapping::full, 0, plan);
}

/* Deletes every set the listing shows. */
void delete_all_sets()
{
	const std::string text = read_file(sets_path, 1 << 20);
	size_t pos = 0;
	while ((pos = text.find("Set ", pos)) != std::string::npos) {
		if (pos == 0 || text[pos - 1] == '\n')
			set_delete(dev, static_cast<uint32_t>(std::strtoul(text.c_str() + pos + 4, nullptr, 10)));
		pos += 4;
	}
	TV_CHECK_EQ_MSG(read_file(sets_path, 4096), std::string(), "no sets left");
}

/* A request that must succeed, in the module and in the model. */
void apply(model::Model &m, const request &r)
{
	long ret = issue(r);
	std::vector<model::Model::Outcome> o = predict(m, r);
	TV_CHECK_EQ_MSG(ret, o[0].ret, r.what);
	m = o[0].after;
}

/* tarv's records of a window, as the model writes them. */
std::vector<model::LogLine> tarv_lines(const std::vector<log_record> &recs)
{
	std::vector<model::LogLine> out;
	for (const log_record &r : recs)
		out.push_back({ r.level, r.text + "\n" });
	return out;
}

std::string lines_text(const std::vector<model::LogLine> &lines)
{
	std::string s = "[";
	for (const model::LogLine &l : lines) {
		std::string t = l.text;
		if (!t.empty() && t.back() == '\n')
			t.pop_back();
		s += (s.size() > 1 ? ", " : "") + std::to_string(l.level) + ":" + quote(t);
	}
	return s + "]";
}

std::vector<model::LogLine> normalised(std::vector<model::LogLine> lines)
{
	for (model::LogLine &l : lines)
		if (l.text.empty() || l.text.back() != '\n')
			l.text += "\n";
	return lines;
}

/* What a request did: its result, its log and the listing after it. */
struct observed {
	long ret;
	std::vector<model::LogLine> log;
	std::string listing;
};

bool same(const observed &o, const model::Model::Outcome &want)
{
	return o.ret == want.ret && o.log == normalised(want.log) && o.listing == want.after.listing();
}

void check_same(const observed &o, const model::Model::Outcome &want, const std::string &what)
{
	TV_CHECK_EQ_MSG(o.ret, want.ret, what + ": result");
	TV_CHECK_EQ_MSG(lines_text(o.log), lines_text(normalised(want.log)), what + ": log");
	TV_CHECK_EQ_MSG(o.listing, want.after.listing(), what + ": listing");
}

/* ------------------------------------------------------------------------ */
/* One request with each of its allocations failing in turn                 */

/* An allocation of a request, in the order the module makes them. */
struct alloc {
	enum kind { cache, kzalloc } k;
	unsigned value;	/* 1-based index of the value being added */
	unsigned nth;	/* the model's number: nth allocation of that kind in the request */
	std::string name;
};

/*
 * What the model predicts when alloc a fails.  Cache allocations (elements,
 * the device index's key records and chunks) are numbered by the model
 * itself.  A kzalloc is a set record or a new table's first (the model's
 * single outcome), or one the model cannot place because uthash decides (a
 * bucket array's growth, the index's table and buckets): of its outcomes,
 * o[k] keeps the request's first k - 1 values.
 */
model::Model::Outcome expected(const model::Model &m, const request &r, const alloc &a)
{
	using K = model::AllocPlan;
	if (a.k == alloc::cache)
		return predict(m, r, K::cache, a.nth)[0];
	std::vector<model::Model::Outcome> o = predict(m, r, K::kzalloc, a.nth);
	if (o.size() == 1)
		return o[0];
	if (!TV_CHECK_MSG(o.size() > a.value, "model lists the outcome of " + a.name))
		return o[0];
	return o[a.value];
}

/* Where a table's bucket array and the device index's grow: 1-based values of a request. */
struct growths {
	unsigned table = 0;	/* the set's own table */
	unsigned index = 0;	/* the index of MACs or interfaces */
};

/*
 * The allocations the module makes for r on the model's state m, in its
 * order.  Per value added: the element; a new table's table and bucket
 * array, or the table's growth; then, for a MAC or an interface the set does
 * not list yet, for a key no set lists the key record, and with it the
 * index's table and bucket array when the index is empty, or the index's
 * growth; for a key other sets (active or not) list, a chunk when they fill
 * the key record's entries or their last chunk, else nothing.  A key the
 * set lists already costs only its element.  Removals, deletes and flag changes allocate
 * nothing; a new set allocates its record.
 */
std::vector<alloc> allocs_of(const model::Model &m, const request &r, growths g = {})
{
	std::vector<alloc> a;
	uint32_t id;
	std::memcpy(&id, r.rec.data() + 4, sizeof(id));
	const model::Set *set = nullptr;
	for (const model::Set &s : m.sets())
		if (!set && s.id == id)
			set = &s;
	if (r.cmd == TARV_IOC_SET_CREATE) {
		if (!set)
			a.push_back({ alloc::kzalloc, 0, 1, "set record" });
		return a;
	}
	const bool macs = r.cmd == TARV_IOC_SET_MATCH_MACS;
	if (!set || (!macs && r.cmd != TARV_IOC_SET_FILL))
		return a;

	/* Keys as bytes: a MAC's six, an id's four. */
	using key = std::vector<uint8_t>;
	std::vector<key> values, mine, all;
	std::map<key, size_t> others;	/* sets other than set listing each key */
	const auto id_key = [](uint32_t v) {
		const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
		return key(p, p + sizeof(v));
	};
	const auto mac_key = [](const mac_addr &mac) { return key(mac.begin(), mac.end()); };
	const std::vector<uint32_t> *table = nullptr;
	if (macs) {
		tarv_macs_req q;
		std::memcpy(&q, r.rec.data(), sizeof(q));
		for (uint32_t i = 0; i < q.count; i++)
			values.push_back(key(q.mac_addrs[i], q.mac_addrs[i] + TARV_MAC_LEN));
		for (const mac_addr &v : set->macs)
			mine.push_back(mac_key(v));
		for (const model::Set &s : m.sets()) {
			std::set<key> listed;
			for (const mac_addr &v : s.macs) {
				all.push_back(mac_key(v));
				listed.insert(mac_key(v));
			}
			for (const key &k : listed)
				others[k] += &s != set;
		}
	} else {
		tarv_items_req q;
		std::memcpy(&q, r.rec.data(), sizeof(q));
		for (uint32_t i = 0; i < q.count; i++)
			values.push_back(id_key(q.ids[i]));
		table = (q.type & TARV_ITEMS_APPS) ? &set->apps : (q.type & TARV_ITEMS_GROUPS) ? &set->groups :
			(q.type & TARV_ITEMS_IFACES) ? &set->ifaces : nullptr;
		if (!table) {
			/* The type is tested at the first value, after its element. */
			if (!values.empty())
				a.push_back({ alloc::cache, 1, 1, "element of value 1" });
			return a;
		}
		for (uint32_t v : *table)
			mine.push_back(id_key(v));
		if (table == &set->ifaces)
			for (const model::Set &s : m.sets()) {
				std::set<key> listed;
				for (uint32_t v : s.ifaces) {
					all.push_back(id_key(v));
					listed.insert(id_key(v));
				}
				for (const key &k : listed)
					others[k] += &s != set;
			}
	}
	const bool indexed = macs || table == &set->ifaces;
	const auto listed = [](const std::vector<key> &t, const key &k) {
		return std::find(t.begin(), t.end(), k) != t.end();
	};
	unsigned caches = 0, kzallocs = 0;
	for (unsigned i = 1; i <= values.size(); i++) {
		const key &v = values[i - 1];
		const std::string of = " of value " + std::to_string(i);
		a.push_back({ alloc::cache, i, ++caches, "element" + of });
		if (mine.empty()) {
			a.push_back({ alloc::kzalloc, i, ++kzallocs, "table of a new table" + of });
			a.push_back({ alloc::kzalloc, i, ++kzallocs, "bucket array of a new table" + of });
		} else if (g.table == i) {
			a.push_back({ alloc::kzalloc, i, ++kzallocs, "bucket array growth" + of });
		}
		if (indexed && !listed(mine, v)) {
			const size_t n = others[v];
			if (n) {
				if (model::Model::index_chunks(n + 1) > model::Model::index_chunks(n))
					a.push_back({ alloc::cache, i, ++caches, "index chunk" + of });
			} else {
				a.push_back({ alloc::cache, i, ++caches, "index key record" + of });
				if (all.empty()) {
					a.push_back({ alloc::kzalloc, i, ++kzallocs, "index table" + of });
					a.push_back({ alloc::kzalloc, i, ++kzallocs, "index bucket array" + of });
				} else if (g.index == i) {
					a.push_back({ alloc::kzalloc, i, ++kzallocs, "index bucket array growth" + of });
				}
			}
		}
		mine.push_back(v);
		all.push_back(v);
	}
	return a;
}

/*
 * Builds the state with setup (on a module without sets), then runs r with
 * fail-nth armed at 1, 2, ... until nothing is injected.  The failures seen
 * must be exactly the allocations allocs_of gives (want of them), in order,
 * each with the model's outcome; the other injections (kmemleak's own
 * object) must leave the request whole.
 */
void sweep(const std::string &label, const std::vector<request> &setup, const request &r, unsigned want,
	   growths g = {})
{
	scope sc(label);
	std::vector<alloc> allocs;
	size_t next = 0;
	unsigned absorbed = 0;
	for (unsigned n = 1; n < 400; n++) {
		delete_all_sets();
		model::Model m;
		m.start({});
		m.take_log();
		for (const request &s : setup)
			apply(m, s);
		if (n == 1) {
			allocs = allocs_of(m, r, g);
			std::string names;
			for (const alloc &a : allocs)
				names += (names.empty() ? "" : ", ") + a.name;
			TV_CHECK_EQ_MSG(allocs.size(), want, "allocations the module makes: " + names);
		}

		kmsg_window log;
		nth->arm(n);
		long ret = issue(r);
		bool hit = nth->injected();
		observed o{ ret, tarv_lines(log.take()), read_file(sets_path, 65536) };

		const model::Model::Outcome whole = predict(m, r)[0];
		if (!hit) {
			check_same(o, whole, "no failure left to inject at " + std::to_string(n));
			TV_CHECK_EQ_MSG(next, allocs.size(), "allocations that failed, of those expected");
			TV_CHECK_MSG(absorbed <= next, "at most one absorbed failure per allocation: " +
					       std::to_string(absorbed));
			note(label + ": " + std::to_string(n - 1) + " injections, " + std::to_string(next) +
			     " allocations of tarv failed");
			break;
		}
		if (same(o, whole)) {
			absorbed++;
		} else if (TV_CHECK_MSG(next < allocs.size(), "injection " + std::to_string(n) +
							      " failed more allocations than expected: result " +
							      std::to_string(o.ret) + " log " + lines_text(o.log))) {
			check_same(o, expected(m, r, allocs[next]),
				   allocs[next].name + " fails (injection " + std::to_string(n) + ")");
			next++;
		}
	}
	delete_all_sets();
}

/* Values filled into `type` of set `id` (type 0: MACs) as setup requests of ten. */
std::vector<request> filled(uint32_t type, const std::vector<uint32_t> &values, uint32_t id = 1,
			    uint32_t flags = TARV_SET_DENY)
{
	std::vector<request> out{ create_req(id, flags) };
	for (size_t i = 0; i < values.size(); i += TARV_MAX_ITEMS) {
		std::vector<uint32_t> part(values.begin() + static_cast<long>(i),
					   values.begin() + static_cast<long>(std::min(values.size(), i + TARV_MAX_ITEMS)));
		if (type == 0) {
			std::vector<mac_addr> m;
			for (uint32_t v : part)
				m.push_back(mac_n(v));
			out.push_back(macs_req_of(id, m, true));
		} else {
			out.push_back(fill_req(id, type, part));
		}
	}
	return out;
}

std::vector<request> operator+(std::vector<request> a, const std::vector<request> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

/* Values added to set `id`: ids to table `type`, or (type 0) MACs. */
request add_values(uint32_t type, const std::vector<uint32_t> &vals, uint32_t id = 1)
{
	if (type)
		return fill_req(id, type, vals);
	std::vector<mac_addr> m;
	for (uint32_t v : vals)
		m.push_back(mac_n(v));
	return macs_req_of(id, m, true);
}

request add_one(uint32_t type, uint32_t v)
{
	return add_values(type, { v });
}

/* MACs and interfaces are filed in the device index; application and group ids are not. */
bool indexed(uint32_t type)
{
	return type == 0 || type == TARV_ITEMS_IFACES;
}

/*
 * Where the table's bucket array grows: values 1, 2, ... added one request
 * each to set 1, counting each request's allocations; a request with more
 * than the model's allocations without growth grew the array.  The index
 * holds the same keys as the only set's table and hashes them alike, so for
 * MACs and interfaces its array grows with the table's, at the same add.
 * Returns the 1-based indices of the first `want` growths.
 */
std::vector<unsigned> find_growths(uint32_t type, uint32_t first, unsigned want, unsigned per_alloc)
{
	std::vector<unsigned> at;
	model::Model m;
	m.start({});
	m.take_log();
	apply(m, create_req(1, 0));
	for (unsigned i = 1; i < 20000 && at.size() < want; i++) {
		request r = add_one(type, first + i - 1);
		const unsigned single = per_alloc * static_cast<unsigned>(allocs_of(m, r).size());
		const growths both{ 1, indexed(type) ? 1u : 0u };
		const unsigned grown = per_alloc * static_cast<unsigned>(allocs_of(m, r, both).size());
		long ret = 0;
		unsigned c = nth->count([&] { ret = issue(r); });
		TV_CHECK_EQ_MSG(ret, 0, r.what);
		m = predict(m, r)[0].after;
		if (c == single)
			continue;
		/*
		 * A growth adds the array's allocation and its kmemleak object;
		 * an array beyond kmalloc's caches (16 KiB and up) comes from the
		 * page allocator, which is not counted here, so only the object
		 * is.  The index's arrays are not searched that far.
		 */
		if (indexed(type) ? c == grown : c > single && c <= grown)
			at.push_back(i);
		else
			TV_CHECK_EQ_MSG(c, single, "allocations of " + r.what);
	}
	TV_CHECK_EQ_MSG(read_file(sets_path, 1 << 20), m.listing(), "listing after the growth search");
	TV_CHECK_EQ(set_delete(dev, 1), 0);
	return at;
}

/*
 * A failed growth, the table's or (MACs, interfaces) the index's, leaves
 * the array able to grow on the next add of the same value.  When the index
 * failed, the table had grown already and the value's element was taken out
 * again: the retry grows only the index.
 */
void check_growth_retry(uint32_t type, uint32_t first, unsigned at, unsigned per_alloc, bool index_fails)
{
	const std::string table = type == 0 ? "MACs" : type == TARV_ITEMS_IFACES ? "interfaces" : "apps";
	scope s(table + (index_fails ? ": index growth" : ": growth") + " after a failed one");
	delete_all_sets();
	model::Model m;
	m.start({});
	m.take_log();
	for (const request &q : filled(type, range(first, at - 1)))
		apply(m, q);
	request r = add_one(type, first + at - 1);
	const growths both{ 1, indexed(type) ? 1u : 0u };
	const std::vector<alloc> all = allocs_of(m, r, both);
	/* The table's growth comes second, right after the element; the index's last. */
	const size_t k = index_fails ? all.size() - 1 : 1;
	const std::string aimed = index_fails ? "index bucket array growth of value 1" : "bucket array growth of value 1";
	if (!TV_CHECK_MSG(all[k].name == aimed, "the allocation aimed at is " + aimed + ", not " + all[k].name))
		return;
	kmsg_window log;
	nth->arm(per_alloc * static_cast<unsigned>(k) + 1);	/* after the earlier ones and their kmemleak objects */
	long ret = issue(r);
	TV_CHECK_MSG(nth->injected(), all[k].name + " failure injected");
	observed o{ ret, tarv_lines(log.take()), read_file(sets_path, 65536) };
	const model::Model::Outcome failed = expected(m, r, all[k]);
	check_same(o, failed, "failed " + all[k].name);
	m = failed.after;

	const growths left = index_fails ? growths{ 0, 1 } : both;
	const unsigned want = per_alloc * static_cast<unsigned>(allocs_of(m, r, left).size());
	long again = 0;
	unsigned c = nth->count([&] { again = issue(r); });
	TV_CHECK_EQ_MSG(again, 0, "the same add again");
	TV_CHECK_EQ_MSG(c, want, index_fails ? "only the index grows on the retry" : "the arrays grow on the retry");
	TV_CHECK_EQ_MSG(read_file(sets_path, 65536), predict(m, r)[0].after.listing(), "listing after the retry");
	delete_all_sets();
}

void check_set_commands()
{
	scope sc("set commands");
	/* Every allocation counts once, and once more for kmemleak's object. */
	unsigned per_alloc = nth->count([] { set_create(dev, 9, 0); });
	TV_CHECK_MSG(per_alloc == 1 || per_alloc == 2, "a new set counts 1 or 2: " + std::to_string(per_alloc));
	set_delete(dev, 9);
	if (per_alloc == 0)
		return;

	const std::vector<request> one_set{ create_req(1, TARV_SET_DENY) };
	const auto macs = [](std::vector<uint32_t> v) {
		std::vector<mac_addr> m;
		for (uint32_t n : v)
			m.push_back(mac_n(n));
		return m;
	};
	/* Set 1 lists MACs 1-4 and interfaces 1-4; set 2 (active) MACs 3-6 and interfaces 3-6. */
	const std::vector<request> two_sets = filled(0, range(1, 4)) + filled(TARV_ITEMS_IFACES, range(1, 4)) +
					      filled(0, range(3, 4), 2, 0) + filled(TARV_ITEMS_IFACES, range(3, 4), 2, 0);
	sweep("new set", {}, create_req(1, TARV_SET_DENY), 1);
	sweep("flags update of an existing set", one_set, create_req(1, TARV_SET_INACTIVE), 0);
	sweep("a set with MACs and interfaces made inactive", two_sets, create_req(1, TARV_SET_INACTIVE), 0);
	sweep("an inactive set with MACs and interfaces made active",
	      two_sets + std::vector<request>{ create_req(1, TARV_SET_INACTIVE) }, create_req(1, TARV_SET_DENY), 0);
	sweep("first values of an empty table", one_set, fill_req(1, TARV_ITEMS_APPS, range(100, 10)), 12);
	sweep("invalid type", one_set, fill_req(1, 1, { 5 }), 1);
	sweep("values 4 to 13 of a table", filled(TARV_ITEMS_GROUPS, range(500, 3)),
	      fill_req(1, TARV_ITEMS_GROUPS, range(503, 10)), 10);
	sweep("a value already present", filled(TARV_ITEMS_IFACES, { 7 }), fill_req(1, TARV_ITEMS_IFACES, { 7, 7 }), 2);
	/* Element, table, buckets, key record, index table and buckets; then element and key record. */
	sweep("first MACs of an empty index", one_set, macs_req_of(1, macs({ 1, 2, 3 }), true), 10);
	sweep("first interfaces of an empty index", one_set, fill_req(1, TARV_ITEMS_IFACES, { 1, 2, 3 }), 10);
	/*
	 * Set 2 (inactive for MACs, active for interfaces) lists some keys:
	 * those cost set 1 no index record, its entry fits in their key
	 * records; a key repeated in the request costs only its element the
	 * second time.
	 */
	sweep("MACs another set lists, into an empty table",
	      filled(0, range(1, 3), 2, TARV_SET_INACTIVE) + one_set,
	      macs_req_of(1, macs({ 2, 9, 9, 3, 1 }), true), 2 + 1 + 2 + 1 + 1 + 1);
	sweep("interfaces another set lists, into an empty table", filled(TARV_ITEMS_IFACES, range(1, 3), 2, 0) + one_set,
	      fill_req(1, TARV_ITEMS_IFACES, { 2, 9, 9, 3, 1 }), 2 + 1 + 2 + 1 + 1 + 1);
	sweep("MACs and interfaces both sets list", two_sets, macs_req_of(1, macs({ 4, 5, 7, 1 }), true), 1 + 1 + 2 + 1);
	sweep("interfaces of two sets", two_sets, fill_req(2, TARV_ITEMS_IFACES, { 1, 5, 7, 8, 2 }), 1 + 1 + 2 + 2 + 1);
	/*
	 * Keys other sets fill: key 1 is listed by sets 2 to 19 (the key
	 * record's three entries and a full chunk of fifteen), key 2 by sets 2
	 * to 4 (the record's three): set 1's adds of them take a chunk each, a
	 * new key its key record.
	 */
	for (const uint32_t type : { 0u, uint32_t(TARV_ITEMS_IFACES) }) {
		std::vector<request> crowded;
		for (uint32_t id = 2; id <= 19; id++)
			crowded = crowded + filled(type, id <= 4 ? std::vector<uint32_t>{ 1, 2 } : std::vector<uint32_t>{ 1 },
						   id, id % 2 ? TARV_SET_INACTIVE : TARV_SET_DENY);
		sweep(std::string(type ? "interfaces" : "MACs") + " whose key records and chunks are full",
		      crowded + one_set, add_values(type, { 1, 2, 9 }), 4 + 2 + 2);
	}
	sweep("MAC 6 to 15 of a table", filled(0, range(1, 5)), macs_req_of(1, macs(range(6, 10)), true), 20);
	sweep("removals allocate nothing", filled(TARV_ITEMS_APPS, range(1, 30)),
	      remove_req(1, TARV_ITEMS_APPS, { 3, 4, 30, 99 }), 0);
	sweep("MAC removals allocate nothing", two_sets, macs_req_of(1, macs({ 2, 4, 99 }), false), 0);
	sweep("interface removals allocate nothing", two_sets, remove_req(2, TARV_ITEMS_IFACES, { 3, 6, 99 }), 0);
	sweep("delete allocates nothing", filled(TARV_ITEMS_APPS, range(1, 30)), delete_req(1), 0);
	sweep("delete of a set in the index allocates nothing", two_sets, delete_req(1), 0);

	/*
	 * Growth of the bucket array: 128 buckets to 256 (4 KiB), to 512
	 * (8 KiB); for MACs and interfaces the index's array with it.
	 */
	for (const auto &t : { std::make_pair(uint32_t(TARV_ITEMS_APPS), 1000u), std::make_pair(0u, 1u),
			       std::make_pair(uint32_t(TARV_ITEMS_IFACES), 1u) }) {
		const uint32_t type = t.first, first = t.second;
		const std::string table = type == 0 ? "MACs" : type == TARV_ITEMS_IFACES ? "interfaces" : "apps";
		std::vector<unsigned> at = find_growths(type, first, 2, per_alloc);
		if (!TV_CHECK_MSG(at.size() == 2, table + ": two growths found, got " + std::to_string(at.size())))
			continue;
		note(table + ": bucket array grows at values " + std::to_string(at[0]) + " and " +
		     std::to_string(at[1]));
		for (size_t g = 0; g < at.size(); g++) {
			/* The growing value fifth of a request of ten. */
			const unsigned before = at[g] - 5;
			const request r = add_values(type, range(first + before, 10));
			const std::string what = table + " growth " + std::to_string(g + 1);
			if (!indexed(type)) {
				sweep(what, filled(type, range(first, before)), r, 10 + 1, growths{ 5, 0 });
				continue;
			}
			/* Element and key record per value, and both arrays at the fifth. */
			sweep(what + ", table and index", filled(type, range(first, before)), r, 20 + 2, growths{ 5, 5 });
			/*
			 * Set 2 holds the keys, set 1 takes the next ten into a new
			 * table: only the index grows, at the fifth.
			 */
			const request r1 = add_values(type, range(first + before, 10), 3);
			sweep(what + ", index only", filled(type, range(first, before), 2) + filled(type, {}, 3), r1,
			      2 + 20 + 1, growths{ 0, 5 });
		}
		check_growth_retry(type, first, at[0], per_alloc, false);
		if (indexed(type))
			check_growth_retry(type, first, at[0], per_alloc, true);
	}
}

/*
 * The third growth makes a 16 KiB bucket array, beyond kmalloc's caches:
 * it comes from the page allocator (order 2), where fail_page_alloc aims.
 * Only page allocations of order 2 and up are counted for this (failslab's
 * cache filter passes no cache); another one in the same request (a slab of
 * the element cache, KASAN's stack depot) may take the injection first, so
 * the request is tried again, a few times.
 */
void check_page_growth(unsigned per_alloc)
{
	scope sc("bucket array from the page allocator");
	delete_all_sets();
	std::vector<unsigned> at = find_growths(TARV_ITEMS_APPS, 1000, 3, per_alloc);
	if (!TV_CHECK_MSG(at.size() == 3, "three growths found, got " + std::to_string(at.size())))
		return;
	note("apps: the third growth (16 KiB bucket array) at value " + std::to_string(at[2]));
	knob(failslab + "cache-filter", "Y");
	knob(failpage + "min-order", "2");
	bool growth_failed = false;
	for (int attempt = 0; attempt < 4 && !growth_failed; attempt++) {
		delete_all_sets();
		model::Model m;
		m.start({});
		for (const request &q : filled(TARV_ITEMS_APPS, range(1000, at[2] - 1)))
			apply(m, q);
		request r = add_one(TARV_ITEMS_APPS, 1000 + at[2] - 1);
		kmsg_window log;
		nth->arm(1);
		long ret = issue(r);
		bool hit = nth->injected();
		observed o{ ret, tarv_lines(log.take()), read_file(sets_path, 1 << 20) };
		if (!TV_CHECK_MSG(hit, "a page allocation of order 2 or more in the growing add"))
			break;
		const model::Model::Outcome want = expected(m, r, { alloc::kzalloc, 1, 1, "bucket array growth" });
		if (same(o, want)) {
			growth_failed = true;
			note("the 16 KiB bucket array failed at attempt " + std::to_string(attempt + 1));
		} else {
			TV_CHECK_MSG(same(o, predict(m, r)[0]) ||
					     same(o, expected(m, r, { alloc::cache, 1, 1, "element" })),
				     "another page allocation failed: the request is whole or lost its element; "
				     "result " + std::to_string(o.ret) + " log " + lines_text(o.log));
		}
	}
	TV_CHECK_MSG(growth_failed, "the 16 KiB bucket array failed with the model's outcome");
	injection_off();
	delete_all_sets();
}

/* ------------------------------------------------------------------------ */
/* Flow commands under 100 % allocation failure                             */

int tp = -1;

const mac_addr MAC_A = { 0x02, 0xaa, 0x00, 0x00, 0x00, 0x01 };

const ct_entry TCP_E = { "tcp", "-p tcp -s 10.8.0.1 -d 10.8.0.2 --sport 1000 --dport 80 --state ESTABLISHED",
			 tp_flow("10.8.0.1", 1000, "10.8.0.2", 80, 6) };
const ct_entry ICMP_E = { "icmp", "-p icmp -s 10.8.0.1 -d 10.8.0.3 --icmp-type 8 --icmp-code 0 --icmp-id 7",
			  tp_flow("10.8.0.1", 0, "10.8.0.3", 0, 1) };

struct label {
	uint32_t app, group;
	uint8_t os, flags;
	uint8_t attrs[6];
};
static_assert(sizeof(label) == 16, "label layout");

label label_of(const ct_entry &e)
{
	tarvtp_state st;
	label l{};
	TV_CHECK_EQ_MSG(tp_get(tp, e.flow, &st), 0, std::string("platform finds ") + e.name);
	std::memcpy(&l, st.label, sizeof(l));
	return l;
}

class make_it_fail {
public:
	make_it_fail() : fd_(open("/proc/self/make-it-fail", O_WRONLY | O_CLOEXEC))
	{
		TV_CHECK_MSG(fd_ >= 0, "open /proc/self/make-it-fail");
	}
	~make_it_fail()
	{
		set(false);
		close(fd_);
	}
	make_it_fail(const make_it_fail &) = delete;
	make_it_fail &operator=(const make_it_fail &) = delete;
	void set(bool on)
	{
		if (pwrite(fd_, on ? "1" : "0", 1, 0) != 1)
			TV_CHECK_MSG(false, "write make-it-fail");
	}

private:
	int fd_;
};

void check_flows_without_memory()
{
	scope sc("flow commands, every allocation failing");
	for (const ct_entry *e : { &TCP_E, &ICMP_E }) {
		insert(*e, 600);
		attach_device(tp, *e, 1, 5, MAC_A);
	}
	TV_CHECK_EQ(set_create(dev, 1, TARV_SET_DENY), 0);
	TV_CHECK_EQ(set_macs(dev, 1, { MAC_A }), 0);
	TV_CHECK_EQ(set_fill(dev, 1, TARV_ITEMS_APPS, { 100 }), 0);
	const std::string listing = read_file(sets_path, 4096);

	tarv_flow_desc tcp = flow_desc("10.8.0.1", 1000, "10.8.0.2", 80, 6);
	tarv_flow_desc icmp = flow_desc("10.8.0.3", 0, "10.8.0.1", 0, 1);
	tarv_flow_desc app_tcp = tcp, app_icmp = icmp, attrs = tcp, os = tcp, any = tcp;
	app_tcp.value.words[0] = 100;
	app_tcp.value.words[1] = 10;
	app_icmp.value.words[0] = 200;
	app_icmp.value.words[1] = 20;
	attrs.value.attrs = 0x0000665544332211ULL;
	os.value.words[0] = 9;
	tarv_set_req new_set = set_req(2, 0);
	tarv_items_req more = items_req(1, TARV_ITEMS_GROUPS, { 20 });

	/*
	 * Every slab allocation of this task fails, sleeping or not, and every
	 * page allocation that does not sleep (a sleeping one would be this
	 * program's own page fault; mlockall keeps those away anyway).
	 */
	knob(failslab + "ignore-gfp-wait", "N");
	knob(failslab + "probability", "100");
	knob(failpage + "min-order", "0");
	knob(failpage + "ignore-gfp-highmem", "N");
	knob(failpage + "probability", "100");
	TV_CHECK_EQ(mlockall(MCL_CURRENT), 0);
	long r[9];
	{
		make_it_fail mif;
		mif.set(true);
		r[0] = call(dev, TARV_IOC_SET_CREATE, &new_set);
		r[1] = call(dev, TARV_IOC_SET_FILL, &more);
		r[2] = call(dev, TARV_IOC_MARK_APP_GRP, &app_tcp);
		r[3] = call(dev, TARV_IOC_MARK_ATTRS, &attrs);
		r[4] = call(dev, TARV_IOC_MARK_OS, &os);
		r[5] = call(dev, TARV_IOC_MARK_DONE, &any);
		r[6] = call(dev, TARV_IOC_MARK_CONTROL, &any);
		r[7] = call(dev, TARV_IOC_MARK_APP_GRP, &app_icmp);
		r[8] = call(dev, TARV_IOC_UPDATE_FLOWS, &any);
		mif.set(false);
	}
	munlockall();
	injection_off();

	TV_CHECK_EQ_MSG(r[0], -ENOMEM, "a new set fails: the injection is live");
	TV_CHECK_EQ_MSG(r[1], -ENOMEM, "a new table fails");
	const char *names[] = { "app and group", "attributes", "os", "done", "control", "app and group (icmp)",
				"re-evaluation" };
	for (int i = 2; i < 9; i++)
		TV_CHECK_EQ_MSG(r[i], 0, std::string(names[i - 2]) + " succeeds");
	TV_CHECK_EQ_MSG(read_file(sets_path, 4096), listing, "sets unchanged");

	label t = label_of(TCP_E);
	TV_CHECK_EQ(t.app, 100u);
	TV_CHECK_EQ(t.group, 10u);
	TV_CHECK_EQ(t.os, 9u);
	TV_CHECK_EQ_MSG(t.flags, 0x01 | 0x02 | 0x04, "done, control and blocked");
	TV_CHECK_EQ_MSG(hex(t.attrs, 6), std::string("11 22 33 44 55 66"), "attributes");
	label i = label_of(ICMP_E);
	TV_CHECK_EQ(i.app, 200u);
	TV_CHECK_EQ(i.group, 20u);
	TV_CHECK_EQ_MSG(i.flags, 0, "icmp flow: app 200 is not denied");

	TV_CHECK_EQ(set_delete(dev, 1), 0);
}

/* ------------------------------------------------------------------------ */
/* Random set commands with one allocation in N failing                     */

struct rng {
	uint64_t s;
	uint32_t next()
	{
		s = s * 6364136223846793005ULL + 1442695040888963407ULL;
		return static_cast<uint32_t>(s >> 33);
	}
	uint32_t below(uint32_t n) { return next() % n; }
};

request random_request(rng &g)
{
	const uint32_t id = g.below(5);
	const uint32_t types[] = { TARV_ITEMS_APPS, TARV_ITEMS_GROUPS, TARV_ITEMS_IFACES, 6, 0x18 };
	auto values = [&] {
		std::vector<uint32_t> v;
		uint32_t n = 1 + g.below(TARV_MAX_ITEMS);
		/* Mostly a small range (duplicates, hits on removal); set 0's apps grow large. */
		bool wide = id == 0 && g.below(2);
		for (uint32_t i = 0; i < n; i++)
			v.push_back(wide ? 10000 + g.below(5000) : g.below(40));
		return v;
	};
	auto some_macs = [&] {
		std::vector<mac_addr> m;
		uint32_t n = 1 + g.below(TARV_MAX_MACS);
		for (uint32_t i = 0; i < n; i++)
			m.push_back(mac_n(g.below(id == 1 ? 4000 : 30)));
		return m;
	};
	switch (g.below(16)) {
	case 0:
	case 1:
		return create_req(id, g.below(4) << 4);
	case 2:
		return delete_req(id);
	case 3:
	case 4:
	case 5:
	case 6:
	case 7:
		return fill_req(id, id == 0 && g.below(2) ? TARV_ITEMS_APPS : types[g.below(5)], values());
	case 8:
	case 9:
		return remove_req(id, types[g.below(5)], values());
	case 10:
	case 11:
	case 12:
	case 13:
		return macs_req_of(id, some_macs(), true);
	default:
		return macs_req_of(id, some_macs(), false);
	}
}

void check_random_run(unsigned steps, uint64_t seed, unsigned slab_interval, unsigned page_interval)
{
	scope sc("random run, seed " + std::to_string(seed));
	model::Model m;
	m.start({});
	m.take_log();
	rng g{ seed };

	knob(failslab + "interval", std::to_string(slab_interval));
	knob(failslab + "probability", "100");
	knob(failpage + "min-order", "0");
	knob(failpage + "interval", std::to_string(page_interval));
	knob(failpage + "probability", "100");

	unsigned failed = 0, table_failures = 0;
	make_it_fail mif;
	for (unsigned step = 0; step < steps; step++) {
		request r = random_request(g);
		kmsg_window log;
		mif.set(true);
		long ret = issue(r);
		mif.set(false);
		std::vector<model::LogLine> lines = tarv_lines(log.take());

		std::vector<model::Model::Outcome> whole = predict(m, r);
		if (ret == whole[0].ret && lines == normalised(whole[0].log)) {
			m = whole[0].after;
			if (step % 64 != 63)
				continue;
			const std::string got = read_file(sets_path, 1 << 20);
			if (!TV_CHECK_MSG(got == m.listing(), "listing at step " + std::to_string(step) + ": got " +
							       quote(got) + ", model " + quote(m.listing())))
				break;
			continue;
		}
		/* Some allocation failed: find the model's outcome that is the module's. */
		observed o{ ret, lines, read_file(sets_path, 1 << 20) };
		/*
		 * A kzalloc is a set record, a new table's first allocation, or
		 * one where uthash decides (the model lists its prefixes from the
		 * second on); cache allocations are each value's element, index
		 * key record and chunk.
		 */
		std::vector<model::Model::Outcome> cands = predict(m, r, model::AllocPlan::kzalloc, 1);
		std::vector<model::Model::Outcome> later = predict(m, r, model::AllocPlan::kzalloc, 2);
		cands.insert(cands.end(), later.begin(), later.end());
		for (unsigned i = 1; i <= 3 * TARV_MAX_MACS; i++) {
			std::vector<model::Model::Outcome> c = predict(m, r, model::AllocPlan::cache, i);
			cands.insert(cands.end(), c.begin(), c.end());
		}
		auto hit = std::find_if(cands.begin(), cands.end(), [&](const model::Model::Outcome &c) {
			return same(o, c);
		});
		if (!TV_CHECK_MSG(hit != cands.end(), "step " + std::to_string(step) + ", " + r.what +
							      ": no outcome the model allows; result " +
							      std::to_string(ret) + ", log " + lines_text(lines) +
							      ", listing " + quote(o.listing) + ", model before " +
							      quote(m.listing())))
			break;
		failed++;
		if (!lines.empty())
			table_failures++;
		m = hit->after;
	}
	injection_off();
	note("random run: " + std::to_string(steps) + " requests, " + std::to_string(failed) +
	     " failed by an allocation (" + std::to_string(table_failures) + " of them a table's)");
	TV_CHECK_MSG(failed > steps / 20, "enough requests failed: " + std::to_string(failed));
	TV_CHECK_EQ_MSG(read_file(sets_path, 1 << 20), m.listing(), "last listing");
}

/* ------------------------------------------------------------------------ */
/* Module start with each of its allocations failing                         */

bool major_listed(unsigned int major)
{
	std::string devs = read_file("/proc/devices", 4096);
	std::string blk = "\nBlock devices:";
	devs = devs.substr(0, devs.find(blk));
	const std::string want = std::to_string(major) + " ";
	size_t pos = 0;
	while ((pos = devs.find('\n', pos)) != std::string::npos) {
		pos++;
		size_t i = devs.find_first_not_of(' ', pos);
		if (i != std::string::npos && devs.compare(i, want.size(), want) == 0)
			return true;
	}
	return false;
}

void check_nothing_left(const std::string &what)
{
	TV_CHECK_MSG(!module_listed("tarv"), what + ": tarv not in /proc/modules");
	TV_CHECK_MSG(!major_listed(TARV_MAJOR), what + ": no major 239 in /proc/devices");
	TV_CHECK_MSG(!path_exists("/proc/driver/tarv"), what + ": no /proc/driver/tarv");
	TV_CHECK_MSG(!slab_listed("tarv_items"), what + ": no tarv_items cache");
	TV_CHECK_MSG(!slab_listed("tarv_macs"), what + ": no tarv_macs cache");
	TV_CHECK_MSG(!slab_listed("tarv_index_keys"), what + ": no tarv_index_keys cache");
	TV_CHECK_MSG(!slab_listed("tarv_index_chunks"), what + ": no tarv_index_chunks cache");
}

/* The start's steps in order, with the message, level and result of their failure. */
struct start_step {
	const char *message;
	int level;
	int result;
};
const start_step steps[] = {
	{ "unable to register tarv", 3, -ENOMEM },
	{ "oom: items slab failed", 0, -EPERM },	/* init's -1 is EPERM to the caller */
	{ "oom: macs slab failed", 0, -EPERM },
	{ "oom: index slab failed", 0, -EPERM },	/* either of the index's two caches */
	{ "unable to create /proc/driver/tarv", 0, -EPERM },
	{ "unable to create /proc/driver/tarv/sets", 0, -EPERM },
};

/*
 * What the kernel itself may print when one of its helpers fails under
 * injection: kmem_cache_create reports its failure with a stack dump.
 * Everything else that looks like a fault report is one.
 */
bool fault_report(const std::vector<log_record> &recs, std::string *what)
{
	static const char *const bad[] = { "BUG", "WARNING:", "KASAN", "Oops", "kmemleak", "lockdep",
					   "possible recursive", "circular locking", "inconsistent lock",
					   "general protection", "Kernel panic", "invalid opcode" };
	bool in_dump = false;
	for (const log_record &r : recs) {
		if (r.text.compare(0, 17, "kmem_cache_create") == 0 &&
		    r.text.find("(tarv_") != std::string::npos &&
		    r.text.find(") failed with error -") != std::string::npos) {
			in_dump = true;
			continue;
		}
		if (in_dump) {
			in_dump = r.text.find("</TASK>") == std::string::npos;
			continue;
		}
		for (const char *b : bad)
			if (r.text.find(b) != std::string::npos) {
				*what = r.text;
				return true;
			}
		if (r.text.find("Call Trace") != std::string::npos) {
			*what = "a stack dump not after a cache creation failure";
			return true;
		}
	}
	return false;
}

/*
 * The kernel's own leak: when sysfs_slab_add fails after kobject_init_and_add
 * has named the cache's kobject, it returns without kobject_put, and the
 * name (a kstrdup of the cache name) stays allocated.  Those objects are
 * the kernel's; anything else a failed start left is tarv's.
 */
bool slab_name_leak(const std::string &obj)
{
	if (obj.find("kobject_set_name_vargs") == std::string::npos || obj.find("sysfs_slab_add") == std::string::npos)
		return false;
	for (const std::string name : { "tarv_items", "tarv_macs", "tarv_index_keys", "tarv_index_chunks" }) {
		/*
		 * The name and its NUL in a kmalloc class of 16 or 32 bytes; the
		 * hex dump shows 16 bytes a line, a NUL as a dot.
		 */
		const bool small = name.size() < 16;
		if (obj.find(small ? "(size 16)" : "(size 32)") != std::string::npos &&
		    obj.find(small ? name + "." : name.substr(0, 16)) != std::string::npos)
			return true;
	}
	return false;
}

/*
 * A kmemleak scan after the sweep: every object from the failed starts must
 * be such a name, at most one per failed cache creation.  They are then
 * cleared, so that the boot's closing scan judges only what comes after.
 */
void check_start_leaks(unsigned cache_failures)
{
	if (!TV_CHECK_MSG(kmemleak_available(), "kmemleak in this kernel"))
		return;
	bool ok = false;
	std::vector<std::string> objs = kmemleak_report(&ok);
	TV_CHECK_MSG(ok, "kmemleak scan after the load sweep");
	unsigned names = 0;
	for (const std::string &o : objs) {
		if (!kmemleak_ours(o))
			continue;
		if (slab_name_leak(o))
			names++;
		else
			TV_CHECK_MSG(false, "left behind by a failed start: " + o);
	}
	TV_CHECK_MSG(names <= cache_failures, "at most one kernel name leak per failed cache creation: " +
						   std::to_string(names) + " of " + std::to_string(cache_failures));
	note("load: the kernel's sysfs_slab_add leaked " + std::to_string(names) +
	     " cache names in the failed cache creations (no kobject_put on its error paths)");
	TV_CHECK_MSG(kmemleak_command("clear"), "kmemleak clear");
}

constexpr int nsteps = static_cast<int>(sizeof(steps) / sizeof(steps[0]));

/* What one sweep over the load saw. */
struct load_sweep {
	std::vector<unsigned> seen = std::vector<unsigned>(nsteps, 0);	/* failures by step */
	std::vector<int> order;		/* steps by first failure, in sweep order */
	unsigned absorbed = 0;		/* injections after which the load worked */
	std::string map;		/* per allocation, last first: . absorbed, 0-5 step, L loader */
	std::set<std::string> caches;	/* caches whose creation failed */
};

/* The caches each step creates, by the names the kernel reports a failed creation with. */
const std::vector<std::string> step_caches[nsteps] = {
	{}, { "tarv_items" }, { "tarv_macs" }, { "tarv_index_keys", "tarv_index_chunks" }, {}, {},
};

/*
 * One load with allocation n failing: its outcome checked and recorded.
 * Returns false once the failure was the loader's own, before the start.
 */
bool load_with_failure(const std::string &tarv_ko, unsigned n, load_sweep *sw)
{
	scope s("allocation " + std::to_string(n));
	kmsg_window log;
	nth->arm(n);
	int ret = load_module(tarv_ko);
	bool hit = nth->injected();
	std::vector<log_record> recs = log.take();
	std::string why;
	TV_CHECK_MSG(!fault_report(recs, &why), "fault report: " + quote(why) + " in " + describe(recs));
	const size_t loaded_msgs = count_text(recs, "KOVA flow marker loaded");

	if (ret == 0) {
		/* The failure hit something the kernel absorbs (or nothing was left to fail). */
		TV_CHECK_EQ_MSG(loaded_msgs, 1u, "load message");
		TV_CHECK_MSG(path_exists(sets_path), "listing after a load that worked");
		TV_CHECK_EQ(unload_module("tarv"), 0);
		sw->absorbed++;
		sw->map += '.';
		return true;
	}
	TV_CHECK_MSG(hit, "a load failed with nothing injected: " + std::to_string(ret));
	/* The step whose message came (the longest match: one message extends another). */
	int which = -1;
	for (int i = 0; i < nsteps; i++)
		if (count_containing(recs, steps[i].message) != 0 &&
		    (which < 0 || std::strlen(steps[i].message) > std::strlen(steps[which].message)))
			which = i;
	check_nothing_left("after the failed load");
	TV_CHECK_EQ_MSG(loaded_msgs, 0u, "no load message");
	if (which < 0) {
		sw->map += 'L';
		return false;
	}
	sw->map += static_cast<char>('0' + which);
	if (sw->seen[which]++ == 0)
		sw->order.push_back(which);
	const start_step &st = steps[which];
	TV_CHECK_EQ_MSG(ret, st.result, std::string("result of ") + st.message);
	/* A cache step fails in its kmem_cache_create, which names the cache; no other step creates one. */
	std::vector<std::string> failed_caches;
	for (const log_record &r : recs) {
		/* "kmem_cache_create_usercopy(NAME) failed with error -12" (the function's own name) */
		const size_t open = r.text.find('(');
		if (r.text.compare(0, 17, "kmem_cache_create") == 0 && open != std::string::npos &&
		    r.text.find(") failed with error -") != std::string::npos)
			failed_caches.push_back(r.text.substr(open + 1, r.text.find(')') - open - 1));
	}
	const std::vector<std::string> &mine = step_caches[which];
	if (mine.empty()) {
		TV_CHECK_MSG(failed_caches.empty(), std::string("no cache creation failed for ") + st.message +
							    " in " + describe(recs));
	} else if (TV_CHECK_MSG(failed_caches.size() == 1, std::string("one cache creation failed for ") +
								   st.message + " in " + describe(recs))) {
		TV_CHECK_MSG(std::find(mine.begin(), mine.end(), failed_caches[0]) != mine.end(),
			     std::string("the cache that failed, ") + failed_caches[0] + ", is one of " + st.message);
		sw->caches.insert(failed_caches[0]);
	}
	TV_CHECK_EQ_MSG(count_text(recs, st.message), 1u,
			std::string("message once: ") + st.message + " in " + describe(recs));
	for (const log_record &r : recs)
		if (r.text == st.message)
			TV_CHECK_EQ_MSG(r.level, st.level, std::string("level of ") + st.message);
	size_t others = 0;
	for (const start_step &o : steps)
		if (&o != &st && count_text(recs, o.message))
			others++;
	TV_CHECK_EQ_MSG(others, 0u, "one message of the start in " + describe(recs));

	/* The next load, without failures, works. */
	TV_CHECK_EQ_MSG(load_module(tarv_ko), 0, "the next load");
	TV_CHECK_MSG(path_exists(sets_path) && major_listed(TARV_MAJOR), "the next load is whole");
	TV_CHECK_EQ(unload_module("tarv"), 0);
	return true;
}

void check_load_failures(const std::string &tarv_ko)
{
	scope sc("load");
	/* Sleeping allocations count too: the start allocates with GFP_KERNEL. */
	knob(failslab + "ignore-gfp-wait", "N");

	int ret = -1;
	unsigned total = nth->count([&] { ret = load_module(tarv_ko); });
	if (!TV_CHECK_MSG(ret == 0, "a load without failures: " + std::to_string(ret)))
		return;
	TV_CHECK_EQ(unload_module("tarv"), 0);
	note("a load makes " + std::to_string(total) + " allocations that fail-nth counts");

	/*
	 * From the last allocation of the load backwards: the start is the
	 * last thing the loader runs, so its allocations come first; the
	 * first failure with no message of the start is the loader's own.
	 * The count varies by a few from load to load (vmalloc's preloads, the
	 * percpu allocator), which moves the start's allocations by as many:
	 * a step with a single allocation can be stepped over, so the sweep is
	 * repeated (up to three times) until every step has failed.
	 */
	load_sweep all;
	for (int pass = 1; pass <= 3; pass++) {
		load_sweep sw;
		/* Later loads count a few more than the first (debugfs and sysfs entries come back). */
		unsigned n = total + total / 8 + 8;
		while (n >= 1 && load_with_failure(tarv_ko, n, &sw))
			n--;
		note("load, pass " + std::to_string(pass) + ": the loader's allocation " + std::to_string(n) +
		     " ended the sweep; by allocation, last first: " + sw.map);
		if (pass == 1) {
			/* Later steps fail first, backwards through the start. */
			TV_CHECK_MSG(std::is_sorted(sw.order.rbegin(), sw.order.rend()),
				     "steps fail in reverse start order: " + sw.map);
			all.order = sw.order;
			all.map = sw.map;
		}
		bool every = true;
		for (int i = 0; i < nsteps; i++) {
			all.seen[static_cast<size_t>(i)] += sw.seen[static_cast<size_t>(i)];
			/* The file's single allocation is aimed at below. */
			every = every && (i == nsteps - 1 || all.seen[static_cast<size_t>(i)] > 0);
		}
		all.absorbed += sw.absorbed;
		all.caches.insert(sw.caches.begin(), sw.caches.end());
		for (const std::vector<std::string> &names : step_caches)
			for (const std::string &c : names)
				every = every && all.caches.count(c) == 1;
		if (every)
			break;
	}
	/*
	 * The file's one allocation sits two above the directory's (each
	 * allocation is followed by kmemleak's object), where a sweep that
	 * moves by one while the count moves by two can step over it: the
	 * allocations just above the directory's highest are tried a few
	 * times each.
	 */
	const size_t dir_at = all.map.empty() ? std::string::npos : all.map.find('4');
	if (all.seen[nsteps - 1] == 0 && dir_at != std::string::npos) {
		const unsigned dir_n = total + total / 8 + 8 - static_cast<unsigned>(dir_at);
		load_sweep fine;
		for (unsigned k = 1; k <= 8; k++)
			for (int rep = 0; rep < 3; rep++)
				TV_CHECK_MSG(load_with_failure(tarv_ko, dir_n + k, &fine),
					     "no loader allocation after the directory's");
		note("load, above the directory's allocation " + std::to_string(dir_n) + ": " + fine.map);
		for (int i = 0; i < nsteps; i++)
			all.seen[static_cast<size_t>(i)] += fine.seen[static_cast<size_t>(i)];
		all.absorbed += fine.absorbed;
		all.caches.insert(fine.caches.begin(), fine.caches.end());
	}
	/* Every cache's creation failed in some load, each of the index's two included. */
	for (const std::vector<std::string> &names : step_caches)
		for (const std::string &c : names)
			TV_CHECK_MSG(all.caches.count(c) == 1, "a load failed in the creation of " + c);
	std::string counts;
	for (int i = 0; i < nsteps; i++) {
		TV_CHECK_MSG(all.seen[static_cast<size_t>(i)] > 0,
			     std::string("a failure of the start gave ") + steps[i].message);
		counts += std::string(i ? ", " : "") + steps[i].message + ": " +
			  std::to_string(all.seen[static_cast<size_t>(i)]);
	}
	note("load: failing allocations by step: " + counts + "; absorbed: " + std::to_string(all.absorbed));
	injection_off();
	check_start_leaks(all.seen[1] + all.seen[2] + all.seen[3]);
}

/* Kernel messages below KERN_ERR stay off the console while the load sweep runs. */
class quiet_console {
public:
	quiet_console() : old_(read_file("/proc/sys/kernel/printk", 64))
	{
		knob("/proc/sys/kernel/printk", "4");
	}
	~quiet_console()
	{
		knob("/proc/sys/kernel/printk", old_.substr(0, old_.find_first_of(" \t")));
	}

private:
	std::string old_;
};

} // namespace

int main(int argc, char **argv)
{
	if (argc != 5) {
		std::fprintf(stderr, "usage: %s sets|load TESTPLAT.ko TARV.ko NODE\n", argv[0]);
		return 2;
	}
	const std::string which = argv[1];
	if (!path_exists(failslab))
		mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr);
	if (!TV_CHECK_MSG(path_exists(failslab + "probability") && path_exists(failpage + "probability"),
			  "failslab and fail_page_alloc in debugfs"))
		return finish();
	injection_off();
	fail_nth counter;
	nth = &counter;

	TV_CHECK_EQ_MSG(load_module(argv[2]), 0, "loading tarv_testplat");
	if (which == "load") {
		quiet_console q;
		check_load_failures(argv[3]);
	} else if (which == "sets") {
		TV_CHECK_EQ_MSG(load_module(argv[3]), 0, "loading tarv");
		dev = open(argv[4], O_RDWR);
		tp = open(testplat_dev, O_RDWR);
		if (!TV_CHECK_MSG(dev >= 0 && tp >= 0, "open the nodes"))
			return finish();
		check_set_commands();
		check_page_growth(nth->count([] { set_create(dev, 9, 0); }));
		set_delete(dev, 9);
		check_flows_without_memory();
		check_random_run(3000, 1, 7, 3);
		close(dev);
		close(tp);
		TV_CHECK_EQ_MSG(unload_module("tarv"), 0, "unloading tarv with the run's sets");
		check_nothing_left("after unload");
	} else {
		std::fprintf(stderr, "unknown scenario %s\n", which.c_str());
		return 2;
	}
	TV_CHECK_EQ_MSG(unload_module("tarv_testplat"), 0, "unloading tarv_testplat");
	return finish();
}
