// SPDX-License-Identifier: GPL-2.0
/*
 * The conntrack table: entries with references, labels and device
 * records, looked up by either direction's tuple, iterated in process
 * context with each callback in atomic context.  In lean mode the
 * accessors of an entry only return what it holds.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/socket.h>

#include "conntrack.h"
#include "context.h"
#include "events.h"
#include "parts.h"
#include "report.h"
#include "sim.h"

namespace sim {
namespace {

// Not recursive, so code holding it must not call back into a function here that locks it. Misuse
// found under it is kept in a string and reported after the unlock, and iteration callbacks run
// without it.
std::mutex mu;	/* guards the table and its entries' fields */
// An entry's id is its index here. Nothing is erased before reset_conntrack(): a destroyed entry
// is just marked freed, so a stale pointer still reads valid memory and can be reported. The
// unique_ptr keeps addresses stable when the vector grows.
std::vector<std::unique_ptr<nf_conn>> table;

// Leaves dir out, so a packet's tuple can match either stored direction. All 16 address bytes
// count, so an IPv4 tuple must have zeroes after its first four.
bool tuple_equal(const ct_tuple &a, const ct_tuple &b)
{
	return std::memcmp(a.src.b, b.src.b, 16) == 0 && a.src_port == b.src_port &&
	       a.l3num == b.l3num && std::memcmp(a.dst.b, b.dst.b, 16) == 0 &&
	       a.dst_port == b.dst_port && a.protonum == b.protonum;
}

// A null entry ends the process, but a freed one is only reported and the caller carries on with
// it. Call it before taking mu.
void check_live(const nf_conn *ct, const char *what)
{
	if (!ct) {
		report(std::string(what) + " called with a null entry");
		// Every caller reads the entry next: stop here rather than crash in it.
		std::fprintf(stderr, "sim: %s called with a null entry\n", what);
		std::abort();
	}
	if (ct->freed)
		report(std::string(what) + " used entry " + std::to_string(ct->id) + " after it was destroyed");
}

/* The checked accessors, apart from the lean fast paths. */
[[gnu::noinline]] kova_label *checked_label(nf_conn *ct)
{
	check_live(ct, "label lookup");
	std::lock_guard<std::mutex> g(mu);
	record_ct(ev::ct_label, ct, ct->has_label);
	return ct->has_label ? &ct->label : nullptr;
}

[[gnu::noinline]] const vrel_entry *checked_vrel(const nf_conn *ct)
{
	check_live(ct, "device record lookup");
	std::lock_guard<std::mutex> g(mu);
	record_ct(ev::ct_vrel, ct, ct->has_vrel);
	return ct->has_vrel ? &ct->vrel : nullptr;
}

[[gnu::noinline]] void checked_set_changed(nf_conn *ct)
{
	context::no_set_lock("ct_changed store");
	check_live(ct, "ct_changed store");
	std::lock_guard<std::mutex> g(mu);
	ct->ct_changed = 1;
	// Recorded after the store, so that the event carries the new ct_changed.
	record_ct(ev::ct_changed, ct);
}

[[gnu::noinline]] void checked_kova_update(nf_conn *ct)
{
	context::no_set_lock("nf_kova_update_sc_ct");
	check_live(ct, "nf_kova_update_sc_ct");
	std::lock_guard<std::mutex> g(mu);
	// The event is the whole effect: no field of the entry changes.
	record_ct(ev::kova_update, ct);
}

} // namespace

void reset_conntrack()
{
	std::lock_guard<std::mutex> g(mu);
	table.clear();
}

std::vector<std::pair<int, std::vector<uint8_t>>> label_snapshot()
{
	std::lock_guard<std::mutex> g(mu);
	std::vector<std::pair<int, std::vector<uint8_t>>> snap;

	for (auto &ct : table) {
		// The extra last byte holds ct_changed. The release of set_lock compares this snapshot
		// with the one from the take, so a change to either shows up as a difference.
		std::vector<uint8_t> bytes(sizeof(kova_label) + 1);
		std::memcpy(bytes.data(), &ct->label, sizeof(kova_label));
		bytes.back() = ct->ct_changed;
		snap.emplace_back(ct->id, std::move(bytes));
	}
	return snap;
}

ct_tuple tuple4(uint8_t proto, const uint8_t src[4], uint16_t sport, const uint8_t dst[4], uint16_t dport)
{
	ct_tuple t{};

	std::memcpy(t.src.b, src, 4);
	std::memcpy(t.dst.b, dst, 4);
	// Swaps the port's two bytes, from host order to network order on a little-endian machine: 80
	// is 0x0050 and is stored as 0x5000. The cast drops the bits shifted above 16.
	t.src_port = static_cast<uint16_t>((sport << 8) | (sport >> 8));
	t.dst_port = static_cast<uint16_t>((dport << 8) | (dport >> 8));
	t.l3num = 2;
	t.protonum = proto;
	return t;
}

ct_tuple tuple6(uint8_t proto, const uint8_t src[16], uint16_t sport, const uint8_t dst[16], uint16_t dport)
{
	// tuple4() supplies the swapped ports and the protocol; the four address bytes it copies are
	// overwritten by the full 16 below.
	ct_tuple t = tuple4(proto, src, sport, dst, dport);

	std::memcpy(t.src.b, src, 16);
	std::memcpy(t.dst.b, dst, 16);
	t.l3num = 10;
	return t;
}

ct_tuple invert(const ct_tuple &t)
{
	ct_tuple r = t;

	r.src = t.dst;
	r.dst = t.src;
	r.src_port = t.dst_port;
	r.dst_port = t.src_port;
	r.dir = 1;
	return r;
}

// Without a reply tuple the reply is the original inverted; pass one when the two differ, as under
// address translation. The dir fields are set here whatever the caller's tuples hold.
int ct_add(const ct_tuple &orig, std::optional<ct_tuple> reply, std::optional<kova_label> label,
	   std::optional<vrel_entry> vrel)
{
	std::lock_guard<std::mutex> g(mu);
	auto ct = std::unique_ptr<nf_conn>(new nf_conn{});

	ct->id = static_cast<int>(table.size());
	ct->tuplehash[0] = orig;
	ct->tuplehash[0].dir = 0;
	ct->tuplehash[1] = reply ? *reply : invert(orig);
	ct->tuplehash[1].dir = 1;
	// This first reference is the table's own, given up by ct_destroy().
	ct->use = 1;
	ct->hashed = true;
	ct->has_label = label.has_value();
	if (label)
		ct->label = *label;
	ct->has_vrel = vrel.has_value();
	if (vrel)
		ct->vrel = *vrel;
	table.push_back(std::move(ct));
	return table.back()->id;
}

nf_conn &ct(int id)
{
	std::lock_guard<std::mutex> g(mu);
	// An unknown id throws std::out_of_range. The reference outlives the lock, so later accesses
	// through it are not guarded by mu.
	return *table.at(static_cast<size_t>(id));
}

void ct_destroy(int id)
{
	std::lock_guard<std::mutex> g(mu);
	nf_conn &c = *table.at(static_cast<size_t>(id));

	// Unhashed first, so lookups, counts and new iterations skip the entry even while references
	// remain. With one reference from a lookup, use goes from 2 to 1 here, and the later put frees
	// the entry without a report.
	c.hashed = false;
	if (--c.use == 0) {
		c.freed = true;
		record_ct(ev::ct_destroyed, &c);
	}
}

} // namespace sim

using namespace sim;

extern "C" {

// Returns the first live entry matching in either direction, with a reference the caller must drop
// through tarv_pl_ct_put(), or null.
struct nf_conn *tarv_pl_ct_find_get(const struct tarv_pl_tuple *pt)
{
	ct_tuple t;
	nf_conn *found = nullptr;
	event e{};

	context::no_set_lock("nf_conntrack_find_get");
	/* The platform zeroes the whole tuple before filling it in. */
	std::memset(&t, 0, sizeof(t));
	std::memcpy(t.src.b, pt->src, 16);
	std::memcpy(t.dst.b, pt->dst, 16);
	t.src_port = pt->src_port;
	t.dst_port = pt->dst_port;
	t.l3num = pt->l3num;
	t.protonum = pt->protonum;
	t.dir = pt->dir;

	std::lock_guard<std::mutex> g(mu);
	for (auto &ct : table) {
		if (!ct->hashed || ct->freed)
			continue;
		if (tuple_equal(t, ct->tuplehash[0]) || tuple_equal(t, ct->tuplehash[1])) {
			found = ct.get();
			// Taken under mu, so the entry cannot be freed between the match and the new
			// reference.
			found->use++;
			break;
		}
	}
	// A miss is logged too, with entry id -1 and the tuple that was looked for.
	e.kind = ev::ct_find;
	e.ct = found ? found->id : -1;
	e.tuple = t;
	e.hit = found != nullptr;
	record(std::move(e));
	return found;
}

void tarv_pl_ct_put(struct nf_conn *ct)
{
	std::string why;

	context::no_set_lock("nf_ct_put");
	check_live(ct, "nf_ct_put");
	// check_live() has already reported this; returning keeps use from dropping below zero.
	if (ct->freed)
		return;
	{
		std::lock_guard<std::mutex> g(mu);

		record_ct(ev::ct_put, ct);
		// While the entry is in the table its own reference keeps use at 1 or more. After an add
		// and one lookup use is 2: the first put leaves 1, a second reaches 0 with hashed still
		// set and is reported.
		if (--ct->use == 0) {
			ct->freed = true;
			record_ct(ev::ct_destroyed, ct);
			if (ct->hashed)
				why = "nf_ct_put dropped the last reference of entry " + std::to_string(ct->id) +
				      " while it is in the table (reference released twice)";
		}
	}
	if (!why.empty())
		report(why);
}

void tarv_pl_ct_get_view(const struct nf_conn *ct, struct tarv_pl_ct_view *view)
{
	if (!context::lean())
		check_live(ct, "ct view");
	// The address fields point into the entry, not at copies, so the view must not be used beyond
	// the caller's hold on the entry.
	view->l3num = ct->tuplehash[0].l3num;
	view->protonum = ct->tuplehash[0].protonum;
	view->orig_src = ct->tuplehash[0].src.b;
	view->orig_dst = ct->tuplehash[0].dst.b;
	view->reply_src = ct->tuplehash[1].src.b;
	view->reply_dst = ct->tuplehash[1].dst.b;
}

void tarv_pl_ct_get_ports(const struct nf_conn *ct, uint16_t *src_port, uint16_t *dst_port)
{
	if (!context::lean())
		check_live(ct, "ct ports");
	*src_port = ct->tuplehash[0].src_port;
	*dst_port = ct->tuplehash[0].dst_port;
}

size_t tarv_pl_ct_count(void)
{
	std::lock_guard<std::mutex> g(mu);
	size_t n = 0;

	for (auto &ct : table)
		n += ct->hashed && !ct->freed;
	return n;
}

struct kova_label *tarv_pl_ct_label(struct nf_conn *ct)
{
	// Lean mode takes no lock and logs nothing. In both modes null means that the entry has no
	// label.
	if (context::lean())
		return ct->has_label ? &ct->label : nullptr;
	return checked_label(ct);
}

const struct vrel_entry *tarv_pl_ct_vrel(const struct nf_conn *ct)
{
	if (context::lean())
		return ct->has_vrel ? &ct->vrel : nullptr;
	return checked_vrel(ct);
}

void tarv_pl_ct_set_changed(struct nf_conn *ct)
{
	if (context::lean())
		ct->ct_changed = 1;
	else
		checked_set_changed(ct);
}

void tarv_pl_kova_update(struct nf_conn *ct)
{
	if (!context::lean())
		checked_kova_update(ct);
}

// Collects the live entries under mu, then calls fn on them without it, because the checked
// accessors a callback uses lock mu themselves. Entries added during the walk are not visited.
void tarv_pl_ct_iterate(int (*fn)(struct nf_conn *ct, void *data), void *data)
{
	std::vector<nf_conn *> entries;
	event e{};

	context::no_set_lock("nf_ct_interate");
	if (context::atomic_depth())
		report("nf_ct_interate called from inside an iteration callback");
	e.kind = ev::iterate_begin;
	{
		std::lock_guard<std::mutex> g(mu);

		record(e);
		for (auto &ct : table)
			if (ct->hashed && !ct->freed)
				entries.push_back(ct.get());
	}
	for (nf_conn *ct : entries) {
		// Makes may_sleep() report any sleeping call that the callback makes.
		context::enter_atomic();	/* the bucket lock is held, bottom halves off */
		const int ret = fn(ct, data);
		context::leave_atomic();
		// A nonzero return asks the kernel to delete the entry; here it is just reported, and the
		// walk goes on.
		if (ret)
			report("iteration callback returned " + std::to_string(ret) + ": the entry would be deleted");
	}
	e.kind = ev::iterate_end;
	record(e);
}

} // extern "C"

/*
 * The walk over the flows policy applies to and the marking path's folded
 * calls are the platform forms' own, over the checked accessors above,
 * with the kernel's names they use.
 */
namespace {

uint16_t nf_ct_l3num(const nf_conn *ct)
{
	return ct->tuplehash[0].l3num;
}

} // namespace

// The included header calls the kernel names; these defines must precede it to route those calls
// to the functions above, and are dropped right after.
#define nf_ct_interate tarv_pl_ct_iterate
#define nf_ct_put tarv_pl_ct_put
#include "platform/flow_step.h"
#undef nf_ct_put
#undef nf_ct_interate
