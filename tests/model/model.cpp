// SPDX-License-Identifier: GPL-2.0
/*
 * The reference model: see model.h.  Every function here restates a rule in
 * the plainest code that says it; where the module has a reason to be
 * clever, the model is not.
 */
#include "model.h"

#include <algorithm>
#include <map>
#include <set>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tarv.h"

namespace model {
namespace {

/*
 * _IOW('m', nr, size) in this platform's encoding (on the MIPS target
 * 0x80000000 + size * 65536 + 0x6d00 + nr; elsewhere the platform's own).
 */
constexpr uint32_t iow(unsigned nr, unsigned size)
{
	return _IOC(_IOC_WRITE, 'm', nr, size);
}

struct Command {
	unsigned nr;
	unsigned size;
};

constexpr Command commands[] = {
	{ 129, 48 }, { 130, 48 }, { 131, 48 }, { 132, 48 }, { 133, 48 }, { 134, 48 },
	{ 135, 12 }, { 136, 12 }, { 137, 56 }, { 138, 56 }, { 139, 72 }, { 140, 72 },
};

static_assert(iow(129, 48) == TARV_IOC_MARK_APP_GRP, "the header's numbers are the protocol's");
static_assert(iow(134, 48) == TARV_IOC_UPDATE_FLOWS, "the header's numbers are the protocol's");
static_assert(iow(135, 12) == TARV_IOC_SET_CREATE, "the header's numbers are the protocol's");
static_assert(iow(137, 56) == TARV_IOC_SET_FILL, "the header's numbers are the protocol's");
static_assert(iow(140, 72) == TARV_IOC_SET_MATCH_MACS_REMOVE, "the header's numbers are the protocol's");

unsigned command_nr(uint32_t cmd)
{
	for (const Command &c : commands)
		if (iow(c.nr, c.size) == cmd)
			return c.nr;
	return 0;
}

uint32_t rd32(const uint8_t *p)
{
	uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}

uint16_t rd16(const uint8_t *p)
{
	uint16_t v;
	std::memcpy(&v, p, 2);
	return v;
}

constexpr uint32_t DENY = 0x10, INACTIVE = 0x20;
constexpr int RL_L3 = 0, RL_L4 = 1, RL_LABEL = 2;

template <typename T>
bool listed(const std::vector<T> &table, const T &v)
{
	return std::find(table.begin(), table.end(), v) != table.end();
}

mac_t mac_of(const uint8_t *p)
{
	mac_t m;
	std::memcpy(m.data(), p, 6);
	return m;
}

bool address_only(uint8_t proto)
{
	return proto == 1 || proto == 47 || proto == 58 || proto == 59;
}

unsigned addr_len(unsigned family)
{
	return family == 2 ? 4 : family == 10 ? 16 : 0;
}

} // namespace

Model::Model() : jiffies_(100000) {}

/* --- Start and stop ------------------------------------------------------- */

int Model::start(const StartFaults &f)
{
	sticky_.items_cache |= f.items_cache;
	sticky_.macs_cache |= f.macs_cache;
	sticky_.proc_mkdir |= f.proc_mkdir;
	sticky_.proc_create |= f.proc_create;

	if (f.chrdev_err < 0) {
		log(3, "unable to register tarv");
		return f.chrdev_err;
	}
	if (sticky_.items_cache) {
		log(0, "oom: items slab failed\n");
		return -1;
	}
	if (sticky_.macs_cache) {
		log(0, "oom: macs slab failed\n");
		return -1;
	}
	if (sticky_.proc_mkdir) {
		log(0, "unable to create /proc/driver/tarv");
		return -1;
	}
	if (sticky_.proc_create) {
		log(0, "unable to create /proc/driver/tarv/sets");
		return -1;
	}
	loaded_ = true;
	log(6, "KOVA flow marker loaded\n");
	return 0;
}

void Model::stop()
{
	sets_.clear();
	loaded_ = false;
	log(6, "KOVA flow marker unloaded\n");
}

std::vector<LogLine> Model::take_log()
{
	std::vector<LogLine> out;
	out.swap(log_);
	return out;
}

/* --- The kernel's printk rate limiter: 10 messages per 5 s per message ----- */

void Model::advance_ms(uint64_t ms)
{
	jiffies_ += ms * 250 / 1000;
}

bool Model::ratelimit(int which, const char *func)
{
	Limiter &rs = rl_[which];

	if (!rs.begin)
		rs.begin = jiffies_;
	if (jiffies_ > rs.begin + 5 * 250) {
		if (rs.missed) {
			log(4, std::string(func) + ": " + std::to_string(rs.missed) + " callbacks suppressed\n");
			rs.missed = 0;
		}
		rs.begin = jiffies_;
		rs.printed = 0;
	}
	if (rs.printed < 10) {
		rs.printed++;
		return true;
	}
	rs.missed++;
	return false;
}

/* --- Decoding --------------------------------------------------------------- */

unsigned Model::record_size(uint32_t cmd)
{
	for (const Command &c : commands)
		if (iow(c.nr, c.size) == cmd)
			return c.size;
	return 0;
}

int Model::decode(uint32_t cmd, const uint8_t *rec, Mapping map, unsigned mapped_len)
{
	const unsigned nr = command_nr(cmd);
	const unsigned size = record_size(cmd);

	if (!nr)
		return -EINVAL;
	switch (map) {
	case Mapping::full:
	case Mapping::at_limit:
		break;
	case Mapping::short_map:
		if (mapped_len < size)
			return -EFAULT;
		break;
	case Mapping::null_ptr:
	case Mapping::beyond:
		return -EFAULT;
	}
	/* Flow commands carry the version at byte 37, set commands at byte 0. */
	if (rec[nr <= 134 ? 37 : 0] != TARV_VERSION)
		return -EINVAL;
	return 1;
}

std::vector<Model::Outcome> Model::ioctl(uint32_t cmd, const uint8_t *rec, Mapping map,
					 unsigned mapped_len, const AllocPlan &plan) const
{
	Model m = *this;
	std::vector<Outcome> alts;
	int ret = decode(cmd, rec, map, mapped_len);

	m.log_.clear();
	if (ret == 1)
		ret = m.loaded_ ? m.op(command_nr(cmd), rec, plan, alts) : -EAGAIN;
	std::vector<LogLine> lines = m.take_log();
	/* The exact outcome first; alternatives (if any) were added by op(). */
	alts.insert(alts.begin(), Outcome{ ret, std::move(m), std::move(lines) });
	return alts;
}

/* --- Set commands ----------------------------------------------------------- */

Set *Model::find(uint32_t id)
{
	for (Set &s : sets_)
		if (s.id == id)
			return &s;
	return nullptr;
}

int Model::op(unsigned nr, const uint8_t *rec, const AllocPlan &plan, std::vector<Outcome> &alts)
{
	if (nr <= 134) {
		tarv_flow_desc d;	/* the record bytes need not be aligned */
		std::memcpy(&d, rec, sizeof(d));
		return flow_command(nr, d);
	}

	const uint32_t id = rd32(rec + 4);
	Set *set = find(id);

	switch (nr) {
	case 135:	/* create, or update the flags of an existing set */
		if (set) {
			set->flags = rd32(rec + 8);
			return 0;
		}
		if (plan.kind == AllocPlan::kzalloc && plan.nth == 1)
			return -ENOMEM;
		sets_.push_back(Set{ id, rd32(rec + 8), {}, {}, {}, {} });
		return 0;
	case 136:	/* delete */
		if (!set)
			return -EEXIST;
		sets_.erase(sets_.begin() + (set - sets_.data()));
		return 0;
	}

	if (!set)
		return -EEXIST;

	const bool items = nr == 137 || nr == 138;
	const uint32_t count = items ? rd16(rec + 12) : rd32(rec + 8);
	const uint32_t type = rd32(rec + 8);
	std::vector<uint32_t> *table = nullptr;

	if (count == 0)
		return 0;
	if (count > 10)
		return -EINVAL;
	if (items) {
		if (type & 2)
			table = &set->apps;
		else if (type & 4)
			table = &set->groups;
		else if (type & 8)
			table = &set->ifaces;
	}

	if (nr == 138) {	/* remove ids: every equal element goes */
		if (!table)
			return -EINVAL;
		for (uint32_t i = 0; i < count; i++) {
			const uint32_t v = rd32(rec + 16 + 4 * i);
			table->erase(std::remove(table->begin(), table->end(), v), table->end());
		}
		return 0;
	}
	if (nr == 140) {	/* remove MACs */
		for (uint32_t i = 0; i < count; i++) {
			const mac_t v = mac_of(rec + 12 + 6 * i);
			set->macs.erase(std::remove(set->macs.begin(), set->macs.end(), v), set->macs.end());
		}
		return 0;
	}

	/* Add ids (137) or MACs (139): one element allocation per value, in order. */
	const size_t set_index = static_cast<size_t>(set - sets_.data());
	const bool was_empty = items ? (!table || table->empty()) : set->macs.empty();
	const auto add = [&](Model &m, uint32_t i) {
		Set &s = m.sets_[set_index];
		if (items) {
			std::vector<uint32_t> &t = (type & 2) ? s.apps : (type & 4) ? s.groups : s.ifaces;
			t.push_back(rd32(rec + 16 + 4 * i));
		} else {
			s.macs.push_back(mac_of(rec + 12 + 6 * i));
		}
	};

	/* The first add to an empty table creates it: a first failing allocation hits that. */
	const bool table_oom = plan.kind == AllocPlan::kzalloc && was_empty && plan.nth == 1;

	if (plan.kind == AllocPlan::kzalloc && !table_oom && (!items || table)) {
		/*
		 * The failing allocation is one of the table's own (growing it):
		 * when that happens depends on the hash table.  Every prefix of
		 * the request is a possible outcome; the full request is too.
		 */
		Model base = *this;
		for (uint32_t k = 0; k < count; k++) {
			Model m = base;
			for (uint32_t i = 0; i < k; i++)
				add(m, i);
			m.log(4, "tarv: OOM\n");
			std::vector<LogLine> lines = m.take_log();
			alts.push_back(Outcome{ -ENOMEM, std::move(m), std::move(lines) });
		}
	}

	/*
	 * Cache allocations, in order: each value's element; then, for a MAC or
	 * an interface the set does not list yet, at most one record of the
	 * device index: the key record when no set lists the key, a chunk when
	 * the sets that do fill the record and its chunks.  An index record
	 * that cannot be had undoes the value's add and is reported as the
	 * table's own out-of-memory is.
	 */
	const bool indexed = !items || table == &set->ifaces;
	unsigned cache_allocs = 0;
	const auto cache_fails = [&] { return plan.kind == AllocPlan::cache && ++cache_allocs == plan.nth; };
	for (uint32_t i = 0; i < count; i++) {
		if (cache_fails())
			return -ENOMEM;
		if (items && !table)
			return -EINVAL;
		if (table_oom) {
			log(4, "tarv: OOM\n");
			return -ENOMEM;
		}
		if (indexed) {
			const Set &s = sets_[set_index];
			const uint32_t v = items ? rd32(rec + 16 + 4 * i) : 0;
			const mac_t m = items ? mac_t{} : mac_of(rec + 12 + 6 * i);
			const auto lists = [&](const Set &o) {
				return items ? listed(o.ifaces, v) : listed(o.macs, m);
			};
			const size_t others = static_cast<size_t>(std::count_if(sets_.begin(), sets_.end(), lists));
			const bool allocates = others == 0 || index_chunks(others + 1) > index_chunks(others);
			if (!lists(s) && allocates && cache_fails()) {
				log(4, "tarv: OOM\n");
				return -ENOMEM;
			}
		}
		add(*this, i);
	}
	return 0;
}

/* --- Policy evaluation ------------------------------------------------------- */

bool Model::blocks(const std::vector<Set> &sets, const kova_label &label, const vrel_entry &dev)
{
	const mac_t mac = mac_of(dev.mac);
	const uint32_t iface = static_cast<uint32_t>(dev.iface);

	for (const Set &s : sets) {
		if (s.flags & INACTIVE)
			continue;
		/* A set applies when the device's MAC address or interface id is listed in it. */
		if (!listed(s.macs, mac) && !listed(s.ifaces, iface))
			continue;
		const bool lists_flow = listed(s.groups, label.group) || listed(s.apps, label.app);
		if (s.flags & DENY) {
			/* A deny set blocks a flow whose group or application it lists. */
			if (lists_flow)
				return true;
		} else {
			/* An allow set blocks a known flow of which it lists neither. */
			if (label.app != 0 && label.group != 0 && !lists_flow)
				return true;
		}
	}
	return false;
}

void Model::evaluate(Flow &f) const
{
	if (!f.has_label || !f.has_vrel)
		return;
	if (f.vrel.id < 1 || f.vrel.iface < 1)
		return;
	const bool blocked = blocks(sets_, f.label, f.vrel);
	const bool was = f.label.flags & KOVA_F_BLOCKED;

	if (blocked && !was) {
		f.ct_changed = 1;
		f.label.flags |= KOVA_F_BLOCKED;
	} else if (!blocked && was) {
		f.label.flags &= static_cast<uint8_t>(~KOVA_F_BLOCKED);
	}
}

/* --- Flow commands ------------------------------------------------------------ */

void Model::apply(unsigned nr, Flow &f, const tarv_flow_desc &d)
{
	kova_label &l = f.label;

	switch (nr) {
	case 129:	/* application and group, then evaluation */
		l.app = d.value.words[0];
		l.group = d.value.words[1];
		evaluate(f);
		break;
	case 130:	/* the low 48 bits of the mask, least significant byte first */
		for (int i = 0; i < 6; i++)
			l.attrs[i] = static_cast<uint8_t>(d.value.attrs >> (8 * i));
		break;
	case 131:
		l.os = static_cast<uint8_t>(d.value.words[0]);
		break;
	case 132:	/* evaluated while DONE still has its old value */
		evaluate(f);
		l.flags |= KOVA_F_DONE;
		break;
	case 133:
		l.flags |= KOVA_F_CONTROL;
		f.ct_changed = 1;
		break;
	}
}

int Model::flow_command(unsigned nr, const tarv_flow_desc &d)
{
	if (nr == 134) {	/* re-evaluate every labelled IPv4 and IPv6 flow */
		for (Flow &f : flows_)
			if (f.live && f.has_label && addr_len(f.orig.l3num & 0xff))
				evaluate(f);
		return 0;
	}

	if (address_only(d.proto)) {
		/* Every entry of an address-only protocol between the two addresses. */
		const unsigned len = addr_len(d.family);
		const auto eq = [len](const uint8_t *a, const addr_t &b) { return std::memcmp(a, b.data(), len) == 0; };

		for (Flow &f : flows_) {
			if (!f.live || (f.orig.l3num & 0xff) != d.family || !address_only(f.orig.proto) || !len)
				continue;
			const bool match =
				(eq(d.src_addr, f.orig.src) && eq(d.dst_addr, f.orig.dst)) ||
				(eq(d.src_addr, f.orig.dst) && eq(d.dst_addr, f.orig.src)) ||
				(eq(d.src_addr, f.reply.src) && eq(d.dst_addr, f.reply.dst)) ||
				(eq(d.src_addr, f.reply.dst) && eq(d.dst_addr, f.reply.src));
			if (match && f.has_label)
				apply(nr, f, d);
		}
		return 0;
	}

	/* One flow: the descriptor's orientation first, then the ends exchanged. */
	Flow *found = nullptr;
	for (int orientation = 1; orientation >= 0 && !found; orientation--) {
		const unsigned len = addr_len(d.family);
		if (!len) {
			if (ratelimit(RL_L3, "tarv_get_ct"))
				log(3, "unsupported l3proto " + std::to_string(d.family) + "\n");
			continue;
		}
		if (d.proto != 6 && d.proto != 17) {
			if (ratelimit(RL_L4, "tarv_get_ct"))
				log(3, "unsupported l4proto " + std::to_string(d.proto) + "\n");
			continue;
		}
		Tuple t{};
		t.l3num = d.family;
		t.proto = d.proto;
		std::memcpy(t.src.data(), orientation ? d.src_addr : d.dst_addr, len);
		std::memcpy(t.dst.data(), orientation ? d.dst_addr : d.src_addr, len);
		t.sport = orientation ? d.src_port : d.dst_port;
		t.dport = orientation ? d.dst_port : d.src_port;
		const auto same = [](const Tuple &a, const Tuple &b) {
			return a.l3num == b.l3num && a.proto == b.proto && a.src == b.src && a.dst == b.dst &&
			       a.sport == b.sport && a.dport == b.dport;
		};
		for (Flow &f : flows_) {
			if (f.live && (same(t, f.orig) || same(t, f.reply))) {
				found = &f;
				break;
			}
		}
	}
	if (!found)
		return -ENOENT;
	if (!found->has_label) {
		if (ratelimit(RL_LABEL, "tarv_marking_flow_single"))
			log(3, "unable to find kova label\n");
		return -EFAULT;
	}
	apply(nr, *found, d);
	return 0;
}

/* --- What can be observed ------------------------------------------------------ */

std::string Model::listing() const
{
	return tk::listing_text(sets_);
}

size_t Model::item_elements() const
{
	size_t n = 0;
	for (const Set &s : sets_)
		n += s.apps.size() + s.groups.size() + s.ifaces.size();
	return n;
}

size_t Model::mac_elements() const
{
	size_t n = 0;
	for (const Set &s : sets_)
		n += s.macs.size();
	return n;
}

size_t Model::nonempty_tables() const
{
	size_t n = 0;
	for (const Set &s : sets_)
		n += !s.apps.empty() + !s.groups.empty() + !s.ifaces.empty() + !s.macs.empty();
	return n;
}

size_t Model::index_records() const
{
	std::map<mac_t, size_t> macs;
	std::map<uint32_t, size_t> ifaces;
	for (const Set &s : sets_) {
		for (const mac_t &m : std::set<mac_t>(s.macs.begin(), s.macs.end()))
			macs[m]++;
		for (uint32_t v : std::set<uint32_t>(s.ifaces.begin(), s.ifaces.end()))
			ifaces[v]++;
	}
	size_t records = macs.size() + ifaces.size();
	for (const auto &k : macs)
		records += index_chunks(k.second);
	for (const auto &k : ifaces)
		records += index_chunks(k.second);
	return records;
}

size_t Model::index_tables() const
{
	bool macs = false, ifaces = false;
	for (const Set &s : sets_) {
		macs = macs || !s.macs.empty();
		ifaces = ifaces || !s.ifaces.empty();
	}
	return macs + ifaces;
}

} // namespace model
