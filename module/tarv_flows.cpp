// SPDX-License-Identifier: GPL-2.0
/*
 * The flow listing, /proc/driver/tarv/flows: one line per conntrack entry
 * that has a label, with the label and the device record (the format is
 * doc/flows-format.md's).
 *
 * The show routine walks the conntrack table once through the platform's
 * iteration and composes each entry's line straight into seq_file's buffer,
 * which the open sized for every entry the table holds.  It takes no lock of
 * the module: labels belong to the platform and are read without one, and
 * nothing of the sets is read, so set commands and evaluations never wait
 * for a listing.  Each line is composed from one copy of its entry's label
 * and device record, every field read once.
 */
#include "tarv_core.h"
#include "tarv_flows.h"

namespace {

constexpr size_t tarv_text_len(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

constexpr char tarv_flows_path[] = "driver/tarv/flows";
/* Root's alone: the lines name clients' MACs and their flows. */
constexpr unsigned short tarv_flows_mode = 0400;

constexpr char tarv_flows_header[] =
	"# tarv-flows 1 family proto src sport dst dport app group os flags attrs dev iface mac\n";
constexpr size_t tarv_flows_header_len = tarv_text_len(tarv_flows_header);

/* The longest lines, every field at its longest. */
constexpr size_t tarv_flow_line_v4_max =
	tarv_text_len("ipv4 255 255.255.255.255 65535 255.255.255.255 65535 4294967295 4294967295 255 "
		      "done,control,blocked,0xf8 0x000000000000 -2147483648 -2147483648 00:00:00:00:00:00\n");
constexpr size_t tarv_flow_line_max =
	tarv_text_len("ipv6 255 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 "
		      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 4294967295 4294967295 255 "
		      "done,control,blocked,0xf8 0x000000000000 -2147483648 -2147483648 00:00:00:00:00:00\n");

/* seq_commit takes an int. */
constexpr size_t tarv_commit_max = 0x7fffffff;

/* One entry as it was when visited: each field read once. */
struct tarv_flow_snap {
	uint8_t family;
	uint8_t proto;
	uint16_t sport, dport;	/* host order */
	uint8_t src[16], dst[16];
	uint32_t app, group;
	uint8_t os, flags;
	uint8_t attrs[6];
	bool has_dev;
	int32_t dev_id, dev_iface;
	uint8_t mac[TARV_MAC_LEN];
};

template <typename T>
inline T tarv_read_once(const T *p)
{
	return __atomic_load_n(p, __ATOMIC_RELAXED);
}

void tarv_flow_snapshot(nf_conn *ct, const kova_label *label, tarv_flow_snap &s)
{
	tarv_pl_ct_view view;
	uint16_t sport, dport;

	tarv_pl_ct_get_view(ct, &view);
	tarv_pl_ct_get_ports(ct, &sport, &dport);
	s.family = static_cast<uint8_t>(view.l3num);
	s.proto = view.protonum;
	s.sport = tarv_htons(sport);
	s.dport = tarv_htons(dport);
	__builtin_memcpy(s.src, view.orig_src, sizeof(s.src));
	__builtin_memcpy(s.dst, view.orig_dst, sizeof(s.dst));

	s.app = tarv_read_once(&label->app);
	s.group = tarv_read_once(&label->group);
	s.os = tarv_read_once(&label->os);
	s.flags = tarv_label_flags(label);
	for (size_t i = 0; i < sizeof(s.attrs); i++)
		s.attrs[i] = tarv_read_once(&label->attrs[i]);

	const vrel_entry *dev = tarv_pl_ct_vrel(ct);
	s.has_dev = dev != nullptr;
	if (dev) {
		s.dev_id = tarv_read_once(&dev->id);
		s.dev_iface = tarv_read_once(&dev->iface);
		for (size_t i = 0; i < TARV_MAC_LEN; i++)
			s.mac[i] = tarv_read_once(&dev->mac[i]);
	}
}

/* A line composed front to back at p, which has room for tarv_flow_line_max bytes. */
class tarv_flow_line {
public:
	explicit tarv_flow_line(char *p) : p_(p) {}

	char *end() const { return p_; }

	template <size_t N>
	void put(const char (&s)[N])
	{
		__builtin_memcpy(p_, s, N - 1);
		p_ += N - 1;
	}

	void ch(char c) { *p_++ = c; }

	void u32(uint32_t v)
	{
		char tmp[10];
		size_t n = 0;

		do {
			const uint32_t q = v / 10;

			tmp[n++] = static_cast<char>('0' + (v - q * 10));
			v = q;
		} while (v);
		while (n)
			*p_++ = tmp[--n];
	}

	void s32(int32_t v)
	{
		if (v < 0) {
			ch('-');
			u32(0u - static_cast<uint32_t>(v));
		} else {
			u32(static_cast<uint32_t>(v));
		}
	}

	void hex2(uint8_t v)
	{
		*p_++ = hex[v >> 4];
		*p_++ = hex[v & 15];
	}

	/* A 16-bit group without leading zeros. */
	void hex16(unsigned int v)
	{
		bool lead = true;

		for (int shift = 12; shift >= 0; shift -= 4) {
			const unsigned int d = (v >> shift) & 15;

			if (lead && d == 0 && shift)
				continue;
			lead = false;
			*p_++ = hex[d];
		}
	}

	void ipv4(const uint8_t *a)
	{
		for (int i = 0; i < 4; i++) {
			if (i)
				ch('.');
			u32(a[i]);
		}
	}

	/* The shortest form: the first longest run of two or more zero groups as "::". */
	void ipv6(const uint8_t *a)
	{
		unsigned int g[8];
		int best = -1, best_len = 0;

		for (int i = 0; i < 8; i++)
			g[i] = (unsigned int)a[2 * i] << 8 | a[2 * i + 1];
		for (int i = 0; i < 8;) {
			int j = i;

			while (j < 8 && g[j] == 0)
				j++;
			if (j - i > best_len && j - i >= 2) {
				best = i;
				best_len = j - i;
			}
			i = j > i ? j : i + 1;
		}
		for (int i = 0; i < 8; i++) {
			if (i == best) {
				put("::");
				i += best_len - 1;
				continue;
			}
			if (i && i != best + best_len)
				ch(':');
			hex16(g[i]);
		}
	}

	void mac(const uint8_t *m)
	{
		for (size_t i = 0; i < TARV_MAC_LEN; i++) {
			if (i)
				ch(':');
			hex2(m[i]);
		}
	}

	void flags(uint8_t f)
	{
		const uint8_t platform = f & static_cast<uint8_t>(~(KOVA_F_DONE | KOVA_F_CONTROL | KOVA_F_BLOCKED));
		bool first = true;
		auto sep = [this, &first] {
			if (!first)
				ch(',');
			first = false;
		};

		if (!f) {
			ch('-');
			return;
		}
		if (f & KOVA_F_DONE) {
			sep();
			put("done");
		}
		if (f & KOVA_F_CONTROL) {
			sep();
			put("control");
		}
		if (f & KOVA_F_BLOCKED) {
			sep();
			put("blocked");
		}
		if (platform) {
			sep();
			put("0x");
			hex2(platform);
		}
	}

	void entry(const tarv_flow_snap &s)
	{
		const bool v4 = s.family == TARV_AF_INET, v6 = s.family == TARV_AF_INET6;

		if (v4)
			put("ipv4 ");
		else if (v6)
			put("ipv6 ");
		else {
			u32(s.family);
			ch(' ');
		}
		u32(s.proto);
		ch(' ');
		address(s, s.src);
		ch(' ');
		u32(s.sport);
		ch(' ');
		address(s, s.dst);
		ch(' ');
		u32(s.dport);
		ch(' ');
		u32(s.app);
		ch(' ');
		u32(s.group);
		ch(' ');
		u32(s.os);
		ch(' ');
		flags(s.flags);
		put(" 0x");
		for (int i = 5; i >= 0; i--)
			hex2(s.attrs[i]);
		if (s.has_dev) {
			ch(' ');
			s32(s.dev_id);
			ch(' ');
			s32(s.dev_iface);
			ch(' ');
			mac(s.mac);
			ch('\n');
		} else {
			put(" - - -\n");
		}
	}

private:
	static constexpr char hex[] = "0123456789abcdef";

	void address(const tarv_flow_snap &s, const uint8_t *a)
	{
		if (s.family == TARV_AF_INET)
			ipv4(a);
		else if (s.family == TARV_AF_INET6)
			ipv6(a);
		else
			ch('-');
	}

	char *p_;
};

/*
 * The walk's place in seq_file's buffer: lines go at pos, never past end
 * (which leaves the byte seq_file needs to spare).  Once a line does not
 * fit the walk only passes over the remaining entries: the routine runs
 * again into a larger buffer.
 */
struct tarv_flows_walk {
	char *pos;
	char *end;
	bool overflowed;
};

/* One entry of the platform's iteration: always 0, which keeps the entry. */
int tarv_flows_entry(nf_conn *ct, void *data)
{
	tarv_flows_walk *w = static_cast<tarv_flows_walk *>(data);
	const kova_label *label;
	tarv_flow_snap s;

	if (w->overflowed)
		return 0;
	label = tarv_pl_ct_label(ct);
	if (!label)
		return 0;
	tarv_flow_snapshot(ct, label, s);
	if (static_cast<size_t>(w->end - w->pos) >= tarv_flow_line_max) {
		tarv_flow_line line(w->pos);

		line.entry(s);
		w->pos = line.end();
		return 0;
	}
	/* Near the end: composed aside, kept if it fits. */
	char tmp[tarv_flow_line_max];
	tarv_flow_line line(tmp);

	line.entry(s);
	const size_t n = static_cast<size_t>(line.end() - tmp);
	if (n > static_cast<size_t>(w->end - w->pos)) {
		w->overflowed = true;
		return 0;
	}
	__builtin_memcpy(w->pos, tmp, n);
	w->pos += n;
	return 0;
}

} // namespace

/*
 * The whole text in one pass, committed with seq_commit, or an overflow
 * committed (seq_read then runs the routine again into a buffer twice the
 * size) when it did not fit: the table grew since the open, or its lines
 * are longer than the open allowed for (IPv6).
 */
static int tarv_proc_show_flows_(seq_file *m, void *)
{
	char *buf;
	size_t size = tarv_pl_seq_get_buf(m, &buf);

	if (size > tarv_commit_max)
		size = tarv_commit_max;
	if (!buf || size <= tarv_flows_header_len) {
		tarv_pl_seq_commit(m, -1);
		return 0;
	}
	__builtin_memcpy(buf, tarv_flows_header, tarv_flows_header_len);
	tarv_flows_walk w = { buf + tarv_flows_header_len, buf + size - 1, false };

	tarv_pl_ct_iterate(tarv_flows_entry, &w);
	tarv_pl_seq_commit(m, w.overflowed ? -1 : static_cast<int>(w.pos - buf));
	return 0;
}

/*
 * The first buffer holds every entry the table has at open at its longest
 * IPv4 line, so that a router's listing is built in one pass; IPv6 lines
 * may need a second, into twice the size.  When so large a buffer cannot be
 * had, the listing starts from a page and grows as seq_read makes it.
 */
extern "C" int tarv_proc_open_flows_(struct inode *, struct file *file)
{
	const size_t fixed = tarv_flows_header_len + 1;
	size_t entries = tarv_pl_ct_count();
	int ret;

	if (entries > (tarv_commit_max - fixed) / tarv_flow_line_v4_max)
		entries = (tarv_commit_max - fixed) / tarv_flow_line_v4_max;
	const size_t bound = fixed + entries * tarv_flow_line_v4_max;
	if (bound <= TARV_PL_PAGE_SIZE)
		return tarv_pl_single_open_size(file, tarv_proc_show_flows_, nullptr, TARV_PL_PAGE_SIZE);
	ret = tarv_pl_single_open_size(file, tarv_proc_show_flows_, nullptr, bound);
	if (ret == -ENOMEM)
		ret = tarv_pl_single_open(file, tarv_proc_show_flows_, nullptr);
	return ret;
}

namespace {

/* Whether the file exists: a start that could not create it goes on without it. */
bool tarv_flows_created;

} // namespace

/*
 * The listing is an addition to the module: when it cannot be created the
 * module loads without it, as it would without the listing at all.
 */
TARV_INIT int tarv_init_flows()
{
	tarv_flows_created = tarv_pl_proc_create_flows(tarv_flows_path, tarv_flows_mode, nullptr,
						       tarv_proc_open_flows_) != nullptr;
	if (!tarv_flows_created) {
		tarv_pl_printk(TARV_KERN_ERR "unable to create /proc/%s, going on without it\n", tarv_flows_path);
		return -1;
	}
	return 0;
}

TARV_EXIT void tarv_exit_flows()
{
	if (tarv_flows_created)
		tarv_pl_remove_proc_entry(tarv_flows_path, nullptr);
	tarv_flows_created = false;
}
