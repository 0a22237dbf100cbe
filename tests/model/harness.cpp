// SPDX-License-Identifier: GPL-2.0
/* The side-by-side runner of the module and the reference model: see harness.h. */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "sim.h"
#include "tarv.h"
#include "text.h"

namespace rel {

/* --- Sources ------------------------------------------------------------------ */

uint32_t ByteSource::below(uint32_t bound)
{
	// Takes one, two or four bytes depending on the bound, low byte first. The modulo leaves a
	// value already below the bound unchanged, which is why bytes written by RecordingSource
	// decode to the same choice. The bound must not be zero.
	uint32_t v = byte();

	if (bound > 256)
		v |= uint32_t(byte()) << 8;
	if (bound > 65536)
		v |= (uint32_t(byte()) << 16) | (uint32_t(byte()) << 24);
	return v % bound;
}

uint32_t ByteSource::u32()
{
	// Low byte first, the order in which RecordingSource::u32() writes its four bytes.
	uint32_t v = 0;
	for (int i = 0; i < 4; i++)
		v |= uint32_t(byte()) << (8 * i);
	return v;
}

void RecordingSource::put(uint32_t v, int n)
{
	for (int i = 0; i < n; i++)
		out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t RecordingSource::below(uint32_t bound)
{
	const uint32_t v = rnd_.below(bound);
	// The widths must match those ByteSource::below() reads. A bound of 256 takes one byte, 257
	// two and 65537 four; one mismatch would shift every later choice in the recorded input.
	put(v, bound > 65536 ? 4 : bound > 256 ? 2 : 1);
	return v;
}

uint32_t RecordingSource::u32()
{
	const uint32_t v = rnd_.u32();
	put(v, 4);
	return v;
}

namespace {

using model::addr_t;
using model::Mapping;
using model::Tuple;

// The three command arrays run in parallel, so one index gives number, record size and name. The
// code below also relies on the numbering: up to 134 the record is a flow descriptor, 135 and 136
// carry set flags, 137 and 138 ids, 139 and 140 MACs.
constexpr unsigned command_nrs[] = { 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140 };
constexpr unsigned command_sizes[] = { 48, 48, 48, 48, 48, 48, 12, 12, 56, 56, 72, 72 };
const char *const command_names[] = {
	"MARK_APP_GRP", "MARK_ATTRS", "MARK_OS", "MARK_DONE", "MARK_CONTROL", "UPDATE_FLOWS",
	"SET_CREATE", "SET_DELETE", "SET_FILL", "SET_REMOVE", "SET_MATCH_MACS", "SET_MATCH_MACS_REMOVE",
};

uint32_t command(unsigned i)
{
	return _IOC(_IOC_WRITE, 'm', command_nrs[i], command_sizes[i]);
}

// Compares the whole command word, so a command whose direction, type or size was altered gives -1
// unless the change happens to form another listed command.
int command_index(uint32_t cmd)
{
	for (unsigned i = 0; i < 12; i++)
		if (command(i) == cmd)
			return static_cast<int>(i);
	return -1;
}

/* Small pools, so that values meet: the same ids, addresses and MACs recur. */
const uint8_t ip4_pool[][4] = { { 10, 0, 0, 1 }, { 10, 0, 0, 2 }, { 192, 168, 1, 7 }, { 192, 168, 1, 8 } };
const uint8_t ip6_pool[][16] = {
	{ 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 },
	{ 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 },
	{ 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1 },	/* differs from the first in byte 14 */
	{ 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 },
};
const uint8_t mac_pool[][6] = {
	{ 2, 0x11, 0x22, 0x33, 0x44, 0x55 }, { 0x0a, 0, 0, 0, 0, 1 },
	{ 0x0a, 0, 0, 0, 0, 2 }, { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff },
};
const uint32_t set_id_pool[] = { 0, 1, 2, 3, 0xffffffffu };
const uint32_t value_pool[] = { 0, 1, 2, 3, 4, 1000, 0xffffffffu };
const uint16_t port_pool[] = { 80, 443, 5000, 0 };
const uint8_t proto_pool[] = { 6, 6, 17, 17, 1, 47, 58, 59, 132 };

addr_t gen_addr(Source &src, unsigned family)
{
	// Zeroed first, so an IPv4 address occupies the first four bytes and the other twelve are
	// zero. Any family but 10 is treated as IPv4.
	addr_t a{};
	if (family == 10)
		std::memcpy(a.data(), ip6_pool[src.below(4)], 16);
	else
		std::memcpy(a.data(), ip4_pool[src.below(4)], 4);
	return a;
}

void put32(uint8_t *p, uint32_t v)
{
	// memcpy keeps host byte order and works at any offset in the byte array; get32() and get16()
	// read the values back the same way.
	std::memcpy(p, &v, 4);
}

void put16(uint8_t *p, uint16_t v)
{
	std::memcpy(p, &v, 2);
}

uint32_t get32(const uint8_t *p)
{
	uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}

uint16_t get16(const uint8_t *p)
{
	uint16_t v;
	std::memcpy(&v, p, 2);
	return v;
}

/* A flow descriptor that names an existing entry (either end first, either tuple) or none. */
void gen_flow_desc(Source &src, const std::vector<model::Flow> &flows, uint8_t *rec)
{
	tarv_flow_desc d{};

	if (!flows.empty() && src.chance(80)) {
		const model::Flow &f = flows[src.below(static_cast<uint32_t>(flows.size()))];
		const Tuple &t = src.chance(70) ? f.orig : f.reply;
		// Addresses and ports are swapped together, so the descriptor still names the same flow
		// seen from its other end. Swapping one pair alone would name a different flow.
		const bool swap = src.chance(40);

		std::memcpy(d.src_addr, (swap ? t.dst : t.src).data(), 16);
		std::memcpy(d.dst_addr, (swap ? t.src : t.dst).data(), 16);
		d.src_port = swap ? t.dport : t.sport;
		d.dst_port = swap ? t.sport : t.dport;
		d.proto = src.chance(85) ? t.proto : src.pick(proto_pool);
		// The cast keeps the low byte: an l3num of 0x102 from gen_entry() becomes family 2.
		d.family = static_cast<uint8_t>(t.l3num);
		// A near miss: the source port moves up by one, so 5000 becomes 5001, while the rest still
		// fits the entry.
		if (src.chance(5))
			d.src_port = static_cast<uint16_t>(d.src_port + 1);
	} else {
		d.family = src.chance(50) ? 2 : 10;
		// The two addresses are drawn one after the other in declaration order. As arguments of
		// one call their order would be unspecified, and the same input could decode differently
		// under another compiler.
		const addr_t s = gen_addr(src, d.family), t = gen_addr(src, d.family);
		std::memcpy(d.src_addr, s.data(), 16);
		std::memcpy(d.dst_addr, t.data(), 16);
		d.src_port = src.pick(port_pool);
		d.dst_port = src.pick(port_pool);
		d.proto = src.pick(proto_pool);
	}
	// Applied after both branches, so a descriptor that names a real entry can also carry an odd
	// family. 7 is neither of the two families used here, while the random byte may still land on
	// 2 or 10.
	if (src.chance(5))
		d.family = src.chance(50) ? 7 : static_cast<uint8_t>(src.below(256));
	if (d.family == 2 && src.chance(20)) {
		/* IPv4 ignores bytes 4-15 of the address fields. */
		for (int i = 4; i < 16; i++) {
			d.src_addr[i] = static_cast<uint8_t>(src.below(256));
			d.dst_addr[i] = static_cast<uint8_t>(src.below(256));
		}
	}
	d.version = TARV_VERSION;
	d.reserved = static_cast<uint8_t>(src.below(256));
	// Pool values repeat between requests, so a later request can store the same value again; the
	// 64-bit draw covers the wide range instead.
	if (src.chance(70)) {
		d.value.words[0] = src.pick(value_pool);
		d.value.words[1] = src.pick(value_pool);
	} else {
		d.value.attrs = src.u64();
	}
	std::memcpy(rec, &d, sizeof(d));
}

void gen_set_record(Source &src, unsigned nr, uint8_t *rec)
{
	// The set records share their start: version in byte 0, set id in bytes 4 to 7. What follows
	// depends on the command number.
	rec[0] = TARV_VERSION;
	rec[1] = static_cast<uint8_t>(src.below(256));	/* not read; create stores it */
	put32(rec + 4, src.pick(set_id_pool));

	if (nr == 135 || nr == 136) {
		static const uint32_t flags_pool[] = { 0, 0x10, 0x20, 0x30, 0x10, 0 };
		put32(rec + 8, src.chance(90) ? src.pick(flags_pool) : src.u32());
		return;
	}
	/* Counts: mostly within the record, sometimes beyond it. */
	uint32_t count = src.below(11);
	// These draws override one another in order: first 0 to 10, then often 0 to 3 to favour short
	// lists, then rarely 11 to 13 or any 32-bit number.
	if (src.chance(40))
		count = src.below(4);
	if (src.chance(4))
		count = src.chance(50) ? 11 + src.below(3) : src.u32();

	if (nr == 137 || nr == 138) {
		static const uint32_t type_pool[] = { 2, 4, 8, 2, 4, 8, 6, 12, 0x18, 1, 16, 0 };
		put32(rec + 8, src.chance(95) ? src.pick(type_pool) : src.u32());
		// The id count has 16 bits, so an oversized draw is cut: 0x10003 is stored as 3.
		put16(rec + 12, static_cast<uint16_t>(count));
		// All ten slots are filled whatever the count says, so a reader that goes past the count
		// would pick up values the model does not add.
		for (int i = 0; i < 10; i++)
			put32(rec + 16 + 4 * i, src.chance(90) ? src.pick(value_pool) : src.u32());
	} else {
		// Here the count takes 32 bits and the MACs follow at byte 12. Ten of six bytes end at
		// byte 72, the full record size of these commands.
		put32(rec + 8, count);
		for (int i = 0; i < 10; i++) {
			if (src.chance(90)) {
				std::memcpy(rec + 12 + 6 * i, mac_pool[src.below(4)], 6);
			} else {
				for (int b = 0; b < 6; b++)
					rec[12 + 6 * i + b] = static_cast<uint8_t>(src.below(256));
			}
		}
	}
}

/* A request: mostly well formed, sometimes any command number and any bytes. */
void gen_request(Source &src, const std::vector<model::Flow> &flows, Step &s)
{
	// The index decides the record's layout even when the command word is altered below, so a
	// changed command can arrive with a record built for another one.
	const unsigned ci = src.below(12);

	s.cmd = command(ci);
	if (src.chance(6)) {
		/* Another direction, size or type, or any number at all. */
		switch (src.below(4)) {
		// Flips both direction bits, so write (01) becomes read (10).
		case 0: s.cmd ^= 0xc0000000u; break;
		// The mask clears the size field, bits 16 to 29, before another record size goes in. The
		// pick may equal the old size, which leaves the command valid.
		case 1: s.cmd = (s.cmd & 0xc000ffffu) | (uint32_t(src.pick(command_sizes)) << 16); break;
		case 2: s.cmd ^= 1u << src.below(32); break;
		default: s.cmd = src.u32(); break;
		}
	}
	if (src.chance(8)) {
		/* Any bytes at all. */
		for (auto &b : s.rec)
			b = static_cast<uint8_t>(src.below(256));
		// Random bytes match the version just once in 256 tries, so half of these records get it
		// set. It lies at byte 37 of a flow descriptor and at byte 0 of a set record.
		if (src.chance(50))
			s.rec[command_nrs[ci] <= 134 ? 37 : 0] = TARV_VERSION;
	} else if (command_nrs[ci] <= 134) {
		gen_flow_desc(src, flows, s.rec.data());
	} else {
		gen_set_record(src, command_nrs[ci], s.rec.data());
	}
	// Runs last, so it also hits well-formed records. The random byte may happen to be the right
	// version.
	if (src.chance(4))
		s.rec[command_nrs[ci] <= 134 ? 37 : 0] = static_cast<uint8_t>(src.below(256));

	const unsigned m = src.below(100);
	// Out of 100 draws, 90 map the whole record, 4 cut it short, and a null pointer, a range past
	// user space and one ending at its limit get 2 each.
	s.map = m < 90 ? Mapping::full : m < 94 ? Mapping::short_map : m < 96 ? Mapping::null_ptr :
		m < 98 ? Mapping::beyond : Mapping::at_limit;
	// The short length runs from 0 up to and including the command's size: a 12-byte record gets 0
	// to 12 mapped bytes, and 12 is the boundary case where the record still fits.
	s.mapped_len = s.map == Mapping::short_map ? src.below(command_sizes[ci] + 1) : 72;

	// 8 draws in 100 plan a cache allocation failure and 5 a kzalloc failure; the others leave the
	// step's plan as it was.
	const unsigned f = src.below(100);
	if (f < 8)
		s.plan = { model::AllocPlan::cache, 1 + src.below(4) };
	else if (f < 13)
		/*
		 * Up to the sixth: a MAC or interface add to an empty table makes
		 * the table and its buckets, then the device index's reference,
		 * key record, table and buckets.
		 */
		s.plan = { model::AllocPlan::kzalloc, 1 + src.below(6) };
}

Tuple gen_tuple(Source &src)
{
	Tuple t{};
	// Both addresses are drawn for the one family chosen here, so a tuple does not mix IPv4 and
	// IPv6.
	t.l3num = src.chance(50) ? 2 : 10;
	t.proto = src.pick(proto_pool);
	t.src = gen_addr(src, t.l3num);
	t.dst = gen_addr(src, t.l3num);
	t.sport = src.pick(port_pool);
	t.dport = src.pick(port_pool);
	return t;
}

using tk::hex;

std::string addr_text(const addr_t &a, unsigned family)
{
	char buf[64];
	// Masks like this are needed because gen_entry() may set bit 0x100 in l3num; 0x102 still
	// prints in dotted form.
	if ((family & 0xff) == 2) {
		std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
		return buf;
	}
	return hex(a.data(), 16);
}

std::string tuple_text(const Tuple &t)
{
	return "l3 " + std::to_string(t.l3num) + " proto " + std::to_string(t.proto) + " " +
	       addr_text(t.src, t.l3num) + ":" + std::to_string(t.sport) + " > " + addr_text(t.dst, t.l3num) +
	       ":" + std::to_string(t.dport);
}

const char *mapping_name(Mapping m)
{
	switch (m) {
	case Mapping::full: return "mapped";
	case Mapping::short_map: return "short";
	case Mapping::null_ptr: return "null";
	case Mapping::beyond: return "beyond-user-space";
	case Mapping::at_limit: return "at-user-space-limit";
	}
	return "?";
}

std::string request_text(const Step &s)
{
	std::ostringstream o;
	const int ci = command_index(s.cmd);
	const uint8_t *r = s.rec.data();

	// With an unknown command the record's layout cannot be told, so all 72 bytes are dumped raw.
	if (ci < 0) {
		char buf[32];
		std::snprintf(buf, sizeof(buf), "cmd 0x%08x", s.cmd);
		o << buf << " record " << hex(r, 72);
	} else {
		const unsigned nr = command_nrs[ci];
		o << command_names[ci] << " {";
		if (nr <= 134) {
			tarv_flow_desc d;
			std::memcpy(&d, r, sizeof(d));
			// The one-byte fields are widened to unsigned because a stream would print a uint8_t
			// as a character.
			o << "family " << unsigned(d.family) << " proto " << unsigned(d.proto) << " "
			  << hex(d.src_addr, 16) << ":" << d.src_port << " > " << hex(d.dst_addr, 16) << ":"
			  << d.dst_port << " version " << unsigned(d.version) << " value " << hex(r + 40, 8);
		} else {
			o << "version " << unsigned(r[0]) << " set " << get32(r + 4);
			if (nr <= 136) {
				// The hex mode sticks to the stream, so it is switched back before the mapped
				// length and failure number are printed in decimal.
				o << " flags 0x" << std::hex << get32(r + 8) << std::dec;
			} else if (nr <= 138) {
				o << " type " << get32(r + 8) << " count " << get16(r + 12) << " ids";
				// All ten slots are shown, also those past the count, so the text describes the
				// entire record.
				for (int i = 0; i < 10; i++)
					o << " " << get32(r + 16 + 4 * i);
			} else {
				o << " count " << get32(r + 8) << " macs";
				for (int i = 0; i < 10; i++)
					o << " " << hex(r + 12 + 6 * i, 6);
			}
		}
		o << "}";
	}
	o << " " << mapping_name(s.map);
	if (s.map == Mapping::short_map)
		o << "(" << s.mapped_len << ")";
	if (s.plan.kind != model::AllocPlan::none)
		o << (s.plan.kind == model::AllocPlan::cache ? " fail-cache-alloc#" : " fail-kzalloc#") << s.plan.nth;
	return o.str();
}

/* The sim's conntrack tuple of one direction of an entry. */
sim::ct_tuple sim_tuple(const Tuple &t, uint8_t dir)
{
	sim::ct_tuple st{};
	std::memcpy(st.src.b, t.src.data(), 16);
	std::memcpy(st.dst.b, t.dst.data(), 16);
	// The sim's tuple takes each port with its two bytes swapped: 80 (0x0050) becomes 0x5000. The
	// model keeps the unswapped value, so both sides must be built from the same Tuple.
	st.src_port = static_cast<uint16_t>((t.sport << 8) | (t.sport >> 8));
	st.dst_port = static_cast<uint16_t>((t.dport << 8) | (t.dport >> 8));
	st.l3num = t.l3num;
	st.protonum = t.proto;
	st.dir = dir;
	return st;
}

std::string log_text(const std::vector<model::LogLine> &lines)
{
	std::string out;
	for (const auto &l : lines) {
		std::string t = l.text;
		// Line ends become '|', which keeps each log entry on one line of the report.
		std::replace(t.begin(), t.end(), '\n', '|');
		out += "\n      <" + std::to_string(l.level) + "> " + t;
	}
	return lines.empty() ? " (none)" : out;
}

std::vector<model::LogLine> sim_log()
{
	std::vector<model::LogLine> out;
	for (const auto &r : sim::log())
		out.push_back({ r.level, r.text });
	// Reading also empties the log, so each comparison sees just the lines written since the
	// previous one.
	sim::clear_log();
	return out;
}

std::string label_text(bool has, const kova_label &l, uint8_t changed)
{
	if (!has)
		return "no label, ct_changed " + std::to_string(changed);
	// The string made by hex() lives until the snprintf call has finished, so its c_str() is valid
	// there; moving the pointer into a variable first would leave it dangling.
	char buf[160];
	std::snprintf(buf, sizeof(buf), "app %u group %u os %u flags 0x%02x attrs %s ct_changed %u", l.app, l.group,
		      l.os, l.flags, hex(l.attrs, 6).c_str(), changed);
	return buf;
}

} // namespace

/* --- Generation ----------------------------------------------------------------- */

Entry gen_entry(Source &src)
{
	Entry e{};

	e.orig = gen_tuple(src);
	if (src.chance(3))
		e.orig.l3num = static_cast<uint16_t>(e.orig.l3num | 0x100);	/* only the low byte is the family */
	// The reply starts as the exact mirror of the original direction, and the two draws below may
	// then change its source address and its destination port.
	e.reply = e.orig;
	std::swap(e.reply.src, e.reply.dst);
	std::swap(e.reply.sport, e.reply.dport);
	// Without the mask an l3num of 0x10a would not equal 10, and an IPv6 entry would get an IPv4
	// reply address.
	if (src.chance(20))
		e.reply.src = gen_addr(src, e.orig.l3num & 0xff);	/* NAT: the reply comes from elsewhere */
	if (src.chance(10))
		e.reply.dport = src.pick(port_pool);

	e.has_label = src.chance(85);
	if (e.has_label) {
		e.label.app = src.chance(50) ? 0 : src.pick(value_pool);
		e.label.group = src.chance(50) ? 0 : src.pick(value_pool);
		e.label.os = static_cast<uint8_t>(src.below(256));
		/* Bits other than DONE, CONTROL and BLOCKED are the platform's. */
		e.label.flags = static_cast<uint8_t>(src.chance(50) ? src.below(256) : 0);
		for (auto &b : e.label.attrs)
			b = static_cast<uint8_t>(src.below(256));
	}
	e.has_vrel = src.chance(90);
	if (e.has_vrel) {
		static const int32_t ids[] = { 1, 1, 1, 7, 0, -1 };
		static const int32_t ifaces[] = { 1, 2, 3, 1, 2, 0, -2 };
		e.vrel.id = src.pick(ids);
		e.vrel.iface = src.pick(ifaces);
		std::memcpy(e.vrel.mac, mac_pool[src.below(4)], 6);
	}
	return e;
}

std::vector<Entry> gen_table(Source &src, unsigned n)
{
	std::vector<Entry> t;
	for (unsigned i = 0; i < n; i++)
		t.push_back(gen_entry(src));
	return t;
}

Step gen_step(Source &src, const std::vector<model::Flow> &flows, const GenOptions &opt)
{
	Step s;
	// Of 1000 draws, 880 are requests, 40 listing reads, 30 clock steps, 15 reloads, 25 new
	// conntrack entries and 10 destroyed ones.
	const unsigned k = src.below(1000);

	if (k < 880) {
		s.kind = Step::ioctl;
		gen_request(src, flows, s);
	} else if (k < 920) {
		s.kind = Step::listing;
		// Tiny chunks split the text within a line, and the largest can take a short listing in
		// one read.
		static const unsigned chunks[] = { 1, 7, 64, 100, 4096, 65536 };
		s.chunk = src.pick(chunks);
		s.reread = src.chance(30);
	} else if (k < 950) {
		s.kind = Step::clock;
		// The values sit closely around 5000 ms, and steps add up: 4999 followed by 1 reaches
		// exactly 5000.
		static const uint32_t ms[] = { 1, 100, 4999, 5000, 5004, 5005, 6000, 60000 };
		s.ms = src.pick(ms);
	} else if (k < 965) {
		s.kind = Step::reload;
		// The chain sets at most one fault per reload. Without permanent_start_faults a draw from
		// 8 to 19 leaves the start without a fault.
		const unsigned f = src.below(100);
		if (f < 8)
			s.faults.chrdev_err = src.chance(50) ? -EBUSY : -static_cast<int>(1 + src.below(200));
		else if (opt.permanent_start_faults && f < 12)
			s.faults.items_cache = true;
		else if (opt.permanent_start_faults && f < 16)
			s.faults.macs_cache = true;
		else if (opt.permanent_start_faults && f < 18)
			s.faults.proc_mkdir = true;
		else if (opt.permanent_start_faults && f < 20)
			s.faults.proc_create = true;
		s.request_during_start = src.chance(50);
		if (s.request_during_start)
			gen_request(src, flows, s);
		// gen_request() may have planned an allocation failure, but run_reload() arms none; left
		// in place, the plan would show up in the step's description without having happened.
		s.plan = {};
	} else if (k < 990) {
		s.kind = Step::ct_add;
		s.entry = gen_entry(src);
		if (!flows.empty() && src.chance(30)) {
			/* Same addresses as an existing entry, another protocol or ports. */
			const model::Flow &f = flows[src.below(static_cast<uint32_t>(flows.size()))];
			s.entry.orig.l3num = f.orig.l3num;
			s.entry.orig.src = f.orig.src;
			s.entry.orig.dst = f.orig.dst;
			// The addresses changed, so the reply is mirrored again from the new original
			// direction. Protocol and ports stay those of the fresh entry, and any reply address
			// or port gen_entry() had altered is dropped.
			s.entry.reply = s.entry.orig;
			std::swap(s.entry.reply.src, s.entry.reply.dst);
			std::swap(s.entry.reply.sport, s.entry.reply.dport);
		}
	} else {
		s.kind = Step::ct_destroy;
		// Any number will do, since step() reduces it modulo the table size. The step therefore
		// stays usable when shrinking removes earlier additions.
		s.index = src.u32();
	}
	return s;
}

std::string describe(const Step &s)
{
	switch (s.kind) {
	case Step::ioctl:
		return "ioctl " + request_text(s);
	case Step::listing:
		return "read listing in chunks of " + std::to_string(s.chunk) + (s.reread ? ", seek back, read again" : "");
	case Step::clock:
		return "advance clock " + std::to_string(s.ms) + " ms";
	case Step::reload: {
		std::string t = "unload and load";
		if (s.faults.chrdev_err)
			t += ", device registration fails with " + std::to_string(s.faults.chrdev_err);
		if (s.faults.items_cache)
			t += ", tarv_items cache cannot be created";
		if (s.faults.macs_cache)
			t += ", tarv_macs cache cannot be created";
		if (s.faults.proc_mkdir)
			t += ", proc_mkdir fails";
		if (s.faults.proc_create)
			t += ", proc_create fails";
		if (s.request_during_start)
			t += ", request during start: " + request_text(s);
		return t;
	}
	case Step::ct_add: {
		// The report in diff_main.cpp skips the prefix "conntrack add " by its length, so that
		// wording must change in both places.
		std::string t = "conntrack add " + tuple_text(s.entry.orig) + " reply " + tuple_text(s.entry.reply);
		t += s.entry.has_label ? ", " + label_text(true, s.entry.label, 0) : ", no label";
		if (s.entry.has_vrel)
			t += ", device id " + std::to_string(s.entry.vrel.id) + " iface " + std::to_string(s.entry.vrel.iface) +
			     " mac " + hex(s.entry.vrel.mac, 6);
		else
			t += ", no device record";
		return t;
	}
	case Step::ct_destroy:
		return "conntrack destroy entry #" + std::to_string(s.index) + " (mod table size)";
	}
	return "?";
}

/* --- Running ----------------------------------------------------------------------- */

bool abort_on_sim_fault = false;

namespace {
/* The sim is one kernel: two harnesses at once would share (and corrupt) it. */
int live_harnesses;
} // namespace

// Boots both sides in step: the sim is reset, the table goes in through step() so that sim and
// model get the same entries, then module and model start. A constructor has no result to return,
// so a difference is kept in boot_error_, which step() and finish() hand out.
Harness::Harness(const std::vector<Entry> &table)
{
	// The increment yields the old count, so anything but zero means another harness is still
	// alive.
	if (live_harnesses++) {
		std::fprintf(stderr, "harness: a second harness while one is running\n");
		std::abort();
	}
	// The handler is set either way, because one installed by an earlier harness would otherwise
	// remain.
	if (abort_on_sim_fault)
		sim::set_fault_handler([](const std::string &what) {
			std::fprintf(stderr, "sim fault: %s\n", what.c_str());
			std::abort();
		});
	else
		sim::set_fault_handler(nullptr);
	sim::reset();
	for (const Entry &e : table) {
		Step s;
		s.kind = Step::ct_add;
		s.entry = e;
		// Every later step reports the first thing that went wrong here.
		const std::string why = step(s);
		// Once an error is stored, step() returns it for each remaining entry; the second test
		// keeps the first text from being wrapped again.
		if (!why.empty() && boot_error_.empty())
			boot_error_ = "boot table: " + why;
	}
	const int ret = tarv_marking_init();
	const int expected = model_.start({});
	if (ret != expected && boot_error_.empty())
		boot_error_ = "module start returned " + std::to_string(ret);
	// The start's log lines are dropped on both sides, so the first step compares its own lines
	// alone.
	sim::clear_log();
	model_.take_log();
}

Harness::~Harness()
{
	// Covers a run given up after a difference, where finish() was not called: the module is
	// unloaded before the next harness resets the sim.
	if (!finished_ && model_.loaded())
		tarv_marking_exit();
	sim::hooks() = sim::hook_set{};
	live_harnesses--;
}

// Returns the address to pass as the ioctl argument. The size is the one the command word asks
// for, which may differ from the record that was generated.
unsigned long Harness::map_request(const Step &s, unsigned size)
{
	switch (s.map) {
	case Mapping::full:
		return sim::user_map(s.rec.data(), s.rec.size());
	case Mapping::short_map:
		return sim::user_map(s.rec.data(), s.mapped_len);
	case Mapping::null_ptr:
		return 0;
	case Mapping::beyond: {
		/* The last byte of the range is the first one past user space. */
		const unsigned n = size ? size : 1;
		// For 48 bytes the range starts at task_size - 47, so its last byte lies at task_size
		// itself. With size 0 the address is task_size.
		return sim::task_size - n + 1;
	}
	case Mapping::at_limit: {
		// The counterpart of the case above: the last byte lies at task_size - 1, so the whole
		// range is still inside user space.
		const unsigned n = size ? size : 72;
		sim::user_map_at(sim::task_size - n, s.rec.data(), n);
		return sim::task_size - n;
	}
	}
	return 0;
}

std::string Harness::run_ioctl(const Step &s)
{
	const unsigned size = model::Model::record_size(s.cmd);
	const unsigned long arg = map_request(s, size);

	// The failure is armed after the record is mapped and right before the call, so the count
	// starts with the module's own allocations.
	switch (s.plan.kind) {
	case model::AllocPlan::cache: sim::fail_alloc(s.plan.nth, sim::counter::cache); break;
	case model::AllocPlan::kzalloc: sim::fail_alloc(s.plan.nth, sim::counter::kzalloc); break;
	case model::AllocPlan::none: break;
	}
	const long ret = tarv_ioctl(nullptr, s.cmd, arg);
	// Disarmed at once: a planned fourth failure in a request with two allocations would otherwise
	// stay pending and could hit the listing read or a later step.
	sim::fail_alloc(0);

	const std::vector<model::LogLine> lines = sim_log();
	// The model returns every result it accepts, each with its return value, log and the state
	// that follows.
	auto outcomes = model_.ioctl(s.cmd, s.rec.data(), s.map, s.mapped_len, s.plan);
	/* The listing tells the outcomes apart; check_state compares it in any case. */
	const bool read = model_.loaded() && outcomes.size() > 1;
	const std::string text = read ? sim::proc_read_all("driver/tarv/sets") : std::string();

	/* Several outcomes only after an allocation failure inside the hash table. */
	for (auto &o : outcomes) {
		// Return value, log and, where it was read, the listing must all fit the same outcome.
		// That outcome's state becomes the model, so later steps follow the path the module really
		// took.
		if (o.ret == ret && o.log == lines && (!read || o.after.listing() == text)) {
			model_ = std::move(o.after);
			return check_state("after the request");
		}
	}
	// With no match, the report compares against the first outcome alone, even if there were
	// several.
	const auto &o = outcomes.front();
	std::string why;
	if (o.ret != ret)
		why += "\n    result: module " + std::to_string(ret) + ", model " + std::to_string(o.ret);
	if (o.log != lines)
		why += "\n    log: module" + log_text(lines) + "\n    model" + log_text(o.log);
	if (read && o.after.listing() != text)
		why += "\n    listing: module\n" + text + "    model\n" + o.after.listing();
	if (why.empty())
		why = "\n    (no outcome of the model matches)";
	return "request differs:" + why;
}

std::string Harness::run_reload(const Step &s)
{
	// The value 1 marks a hook that did not run. The expected result below cannot be 1, since a
	// decode result of 1 is turned into -EAGAIN, so a skipped request shows up as a difference.
	long during = 1;
	unsigned long arg = 0;

	// An earlier reload may have failed to start, and then there is nothing to unload.
	if (model_.loaded()) {
		tarv_marking_exit();
		model_.stop();
	}
	// The faults are armed between unload and load, so they meet the new start.
	if (s.faults.chrdev_err)
		sim::fail_register_chrdev(s.faults.chrdev_err);
	if (s.faults.items_cache)
		sim::fail_cache_create("tarv_items");
	if (s.faults.macs_cache)
		sim::fail_cache_create("tarv_macs");
	if (s.faults.proc_mkdir)
		sim::fail_proc_mkdir();
	if (s.faults.proc_create)
		sim::fail_proc_create();
	if (s.request_during_start) {
		arg = map_request(s, model::Model::record_size(s.cmd));
		// The hook runs the request from inside tarv_marking_init(), after the device is
		// registered. It holds references to local variables and is therefore removed as soon as
		// the start returns.
		sim::hooks().after_register_chrdev = [&] { during = tarv_ioctl(nullptr, s.cmd, arg); };
	}
	const int ret = tarv_marking_init();
	sim::hooks().after_register_chrdev = nullptr;
	const int expected = model_.start(s.faults);
	// These lines cover the unload and the load together, because neither log was emptied in
	// between.
	const std::vector<model::LogLine> lines = sim_log();
	const std::vector<model::LogLine> want = model_.take_log();
	std::string why;

	if (ret != expected)
		why += "\n    start: module " + std::to_string(ret) + ", model " + std::to_string(expected);
	if (lines != want)
		why += "\n    log: module" + log_text(lines) + "\n    model" + log_text(want);
	// If registration itself fails, no request is expected. With a later fault, such as
	// proc_mkdir, the request has already run and is still checked.
	if (s.request_during_start && s.faults.chrdev_err == 0) {
		/* Registered but not started: a request that passes decoding is refused. */
		int d = model::Model::decode(s.cmd, s.rec.data(), s.map, s.mapped_len);
		if (d == 1)
			d = -EAGAIN;
		if (during != d)
			why += "\n    request during start: module " + std::to_string(during) + ", model " + std::to_string(d);
	}
	if (!why.empty())
		return "reload differs:" + why;
	return check_state("after the reload");
}

// Compares everything visible outside the module with the model and collects all differences, not
// just the first. An empty result means agreement.
std::string Harness::check_state(const std::string &what)
{
	std::string why;
	const auto faults = sim::faults();

	for (const auto &f : faults)
		why += "\n    sim fault: " + f;
	// Cleared after copying, so a fault is reported with the step that caused it and not again
	// with the next.
	sim::clear_faults();
	sim::clear_events();

	const auto &flows = model_.flows();
	for (size_t i = 0; i < flows.size(); i++) {
		const model::Flow &m = flows[i];
		// Index i means the same entry on both sides, because entries are added to both in the
		// same order and destroyed ones keep their place in the model's list.
		const nf_conn &c = sim::ct(static_cast<int>(i));
		// The labels are compared byte for byte, but just when both sides have one.
		const bool label_ok = c.has_label == m.has_label &&
				      (!m.has_label || std::memcmp(&c.label, &m.label, sizeof(kova_label)) == 0);
		if (!label_ok || c.ct_changed != m.ct_changed)
			why += "\n    flow #" + std::to_string(i) + ": module " +
			       label_text(c.has_label, c.label, c.ct_changed) + "\n             model  " +
			       label_text(m.has_label, m.label, m.ct_changed);
		// A higher count means a request kept a reference to the entry, a lower one that it
		// dropped one too many.
		if (m.live && c.use != 1)
			why += "\n    flow #" + std::to_string(i) + ": reference count " + std::to_string(c.use) +
			       " (the table's own reference only expected)";
	}

	const bool loaded = model_.loaded();
	// All four traces must agree with the model: a failed start has to leave none of them behind,
	// a successful one has to leave them all.
	if (sim::proc_exists("driver/tarv/sets") != loaded || sim::cache_exists("tarv_items") != loaded ||
	    sim::cache_exists("tarv_macs") != loaded || sim::chrdevs().size() != (loaded ? 1u : 0u))
		why += std::string("\n    the module should be ") + (loaded ? "loaded" : "not loaded") +
		       ": /proc entry, caches and device registration disagree";

	/* Every member is one element of its cache; a set is one block, a table two. */
	const size_t items = sim::live_cache_objects("tarv_items"), macs = sim::live_cache_objects("tarv_macs");
	if (items != model_.item_elements() || macs != model_.mac_elements())
		why += "\n    elements: module " + std::to_string(items) + " ids and " + std::to_string(macs) +
		       " MACs allocated, model " + std::to_string(model_.item_elements()) + " and " +
		       std::to_string(model_.mac_elements());
	const size_t blocks = sim::live_kzalloc_blocks();
	const size_t index = sim::live_cache_objects("tarv_index_chunks") + sim::live_cache_objects("tarv_index_keys");
	if (index != model_.index_records())
		why += "\n    device index: module " + std::to_string(index) + " records, model " +
		       std::to_string(model_.index_records());
	// Two sets with three non-empty tables and one index table give 2 + 2 * 3 + 2 * 1 = 10 blocks.
	// An empty table counts for nothing, so one whose last member is removed must give up both its
	// blocks.
	const size_t want = model_.sets().size() + 2 * model_.nonempty_tables() + 2 * model_.index_tables();
	if (blocks != want)
		why += "\n    allocated blocks: " + std::to_string(blocks) + ", expected " + std::to_string(want) +
		       " (one per set, a table record and a bucket array per non-empty table, the device index's)";

	if (listing_every_step && loaded) {
		const std::string text = sim::proc_read_all("driver/tarv/sets", 4096);
		if (text != model_.listing())
			why += "\n    listing: module\n" + text + "    model\n" + model_.listing();
	}
	return why.empty() ? "" : what + ":" + why;
}

// Carries out one step on both sides and returns the difference as text, or an empty string if
// they agree.
std::string Harness::step(const Step &s)
{
	if (!boot_error_.empty())
		return boot_error_;

	switch (s.kind) {
	case Step::ioctl:
		return run_ioctl(s);
	case Step::reload:
		return run_reload(s);
	case Step::listing: {
		if (!model_.loaded()) {
			int err = 0;
			if (sim::proc_open("driver/tarv/sets", &err))
				return "listing: the file exists while the module is not loaded";
			return check_state("after the listing");
		}
		int err = 0;
		file *f = sim::proc_open("driver/tarv/sets", &err);
		if (!f)
			return "listing: open failed with " + std::to_string(err);
		std::string text, part;
		// An empty part marks the end of the file; until then the parts are joined, so the chunk
		// size must not influence the text.
		while (!(part = sim::proc_read(f, s.chunk)).empty())
			text += part;
		std::string again;
		if (s.reread) {
			sim::proc_lseek0(f);
			while (!(part = sim::proc_read(f, s.chunk)).empty())
				again += part;
		}
		// Closed before the comparison, so the file is not left open when a difference is
		// returned.
		sim::proc_close(f);
		const std::string want = model_.listing();
		if (text != want || (s.reread && again != want))
			return "listing differs: module\n" + text + (s.reread ? "  (again)\n" + again : "") + "  model\n" + want;
		return check_state("after the listing");
	}
	case Step::clock:
		// Both clocks advance by the same amount, or anything that depends on time would drift
		// apart.
		sim::advance_ms(s.ms);
		model_.advance_ms(s.ms);
		return check_state("after the clock step");
	case Step::ct_add: {
		const Entry &e = s.entry;
		std::optional<kova_label> label;
		std::optional<vrel_entry> vrel;
		if (e.has_label)
			label = e.label;
		if (e.has_vrel)
			vrel = e.vrel;
		// The original tuple gets direction 0 and the reply 1. Missing records are passed as empty
		// optionals, not as zeroed ones.
		sim::ct_add(sim_tuple(e.orig, 0), sim_tuple(e.reply, 1), label, vrel);
		model::Flow f{};
		f.orig = e.orig;
		f.reply = e.reply;
		f.has_label = e.has_label;
		f.label = e.has_label ? e.label : kova_label{};
		f.has_vrel = e.has_vrel;
		f.vrel = e.vrel;
		f.live = true;
		model_.add_flow(f);
		return check_state("after adding a conntrack entry");
	}
	case Step::ct_destroy: {
		const auto &flows = model_.flows();
		// Guards the modulo below against an empty table.
		if (flows.empty())
			return "";
		const size_t i = s.index % flows.size();
		// With ten entries, index 23 picks entry 3. If that one is already destroyed, neither side
		// changes and just the state is compared.
		if (flows[i].live) {
			sim::ct_destroy(static_cast<int>(i));
			model_.destroy_flow(i);
		}
		return check_state("after destroying a conntrack entry");
	}
	}
	return "";
}

std::string Harness::finish()
{
	std::string why;

	finished_ = true;
	if (!boot_error_.empty())
		return boot_error_;
	if (model_.loaded()) {
		tarv_marking_exit();
		model_.stop();
	}
	// As in run_reload(), the unload must have logged the same lines on both sides.
	const auto lines = sim_log();
	const auto want = model_.take_log();
	if (lines != want)
		why += "\n    log: module" + log_text(lines) + "\n    model" + log_text(want);
	const std::string state = check_state("at unload");
	if (!state.empty())
		why += "\n    " + state;
	// check_state() measures against the model's own counts; this test demands zero whatever the
	// model says.
	if (sim::live_cache_objects("tarv_items") || sim::live_cache_objects("tarv_macs") ||
	    sim::live_cache_objects("tarv_index_keys") || sim::live_cache_objects("tarv_index_chunks") ||
	    sim::live_kzalloc_blocks())
		why += "\n    memory left allocated after unload";
	// check_state() looks for the sets file, this line for the directory above it.
	if (sim::proc_exists("driver/tarv"))
		why += "\n    /proc/driver/tarv left after unload";
	return why.empty() ? "" : "unload:" + why;
}

/* --- Replay and shrinking ----------------------------------------------------------- */

long replay(const std::vector<Entry> &table, const std::vector<Step> &steps, std::string *why)
{
	// Each replay boots its own harness, so the caller must not hold one. The result is the index
	// of the failing step, steps.size() if just the unload differs, or -1 if all agrees.
	Harness h(table);

	for (size_t i = 0; i < steps.size(); i++) {
		std::string d = h.step(steps[i]);
		if (!d.empty()) {
			if (why)
				*why = d;
			return static_cast<long>(i);
		}
	}
	std::string d = h.finish();
	if (!d.empty()) {
		if (why)
			*why = d;
		return static_cast<long>(steps.size());
	}
	return -1;
}

std::vector<Step> shrink(const std::vector<Entry> &table, std::vector<Step> steps)
{
	/* Nothing after the first failing step matters. */
	const long first = replay(table, steps, nullptr);
	// A sequence that does not fail when replayed cannot be shortened and comes back unchanged.
	if (first < 0)
		return steps;
	// A failure at index 4 keeps five steps. If the unload failed, first equals the size and all
	// steps stay.
	if (static_cast<size_t>(first) < steps.size())
		steps.resize(static_cast<size_t>(first) + 1);

	/* ddmin over the steps: drop ever smaller chunks while the run still fails. */
	size_t n = 2;
	while (steps.size() >= 2) {
		// Rounded up, so n chunks cover everything: 10 steps with n = 4 give chunks of 3, 3, 3 and
		// 1.
		const size_t chunk = (steps.size() + n - 1) / n;
		bool reduced = false;

		for (size_t start = 0; start < steps.size(); start += chunk) {
			// rest is the sequence without the chunk that begins at start; min() keeps the last,
			// shorter chunk within the vector.
			std::vector<Step> rest(steps.begin(), steps.begin() + static_cast<long>(start));
			rest.insert(rest.end(), steps.begin() + static_cast<long>(std::min(start + chunk, steps.size())),
				    steps.end());
			const long f = replay(table, rest, nullptr);
			// Any failure counts, even one that differs from the first, so the final sequence may
			// end in another difference.
			if (f >= 0) {
				if (static_cast<size_t>(f) < rest.size())
					rest.resize(static_cast<size_t>(f) + 1);
				steps = std::move(rest);
				// One chunk is gone, so one fewer keeps the chunk size about the same. The scan
				// then restarts, as start refers to the old sequence.
				n = std::max<size_t>(n - 1, 2);
				reduced = true;
				break;
			}
		}
		if (!reduced) {
			// At this point the chunks were single steps and none could be dropped, so the search
			// is done.
			if (n >= steps.size())
				break;
			// The cap makes sure a round with single steps is reached: 5 steps go through n = 2, 4
			// and 5.
			n = std::min(n * 2, steps.size());
		}
	}
	return steps;
}

} // namespace rel
