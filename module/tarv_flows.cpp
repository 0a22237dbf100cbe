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
#include "tarv_text.h"
#include "tarv_flows.h"

namespace {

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

/*
 * A line's text composed front to back: each step writes at p and returns
 * the end of what it wrote.  The pointer stays in a register, as it could
 * not if it were an object's member that every character stored through it
 * might alias.
 */
constexpr char tarv_hex[] = "0123456789abcdef";

template <size_t N>
inline char *tarv_put(char *p, const char (&s)[N])
{
	__builtin_memcpy(p, s, N - 1);
	return p + N - 1;
}

inline char *tarv_put_u32(char *p, uint32_t v)
{
	const size_t n = tarv_u32_digits(v);

	tarv_u32_before(p + n, v);
	return p + n;
}

inline char *tarv_put_s32(char *p, int32_t v)
{
	if (v >= 0)
		return tarv_put_u32(p, static_cast<uint32_t>(v));
	*p++ = '-';
	return tarv_put_u32(p, 0u - static_cast<uint32_t>(v));
}

inline char *tarv_put_hex2(char *p, uint8_t v)
{
	p[0] = tarv_hex[v >> 4];
	p[1] = tarv_hex[v & 15];
	return p + 2;
}

/* A 16-bit group without leading zeros. */
inline char *tarv_put_hex16(char *p, unsigned int v)
{
	int shift = 12;

	while (shift && !((v >> shift) & 15))
		shift -= 4;
	for (; shift >= 0; shift -= 4)
		*p++ = tarv_hex[(v >> shift) & 15];
	return p;
}

inline char *tarv_put_ipv4(char *p, const uint8_t *a)
{
	p = tarv_put_u32(p, a[0]);
	for (int i = 1; i < 4; i++) {
		*p++ = '.';
		p = tarv_put_u32(p, a[i]);
	}
	return p;
}

/* The shortest form: the first longest run of two or more zero groups as "::". */
char *tarv_put_ipv6(char *p, const uint8_t *a)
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
			p = tarv_put(p, "::");
			i += best_len - 1;
			continue;
		}
		if (i && i != best + best_len)
			*p++ = ':';
		p = tarv_put_hex16(p, g[i]);
	}
	return p;
}

inline char *tarv_put_mac(char *p, const uint8_t *m)
{
	p = tarv_put_hex2(p, m[0]);
	for (size_t i = 1; i < TARV_MAC_LEN; i++) {
		*p++ = ':';
		p = tarv_put_hex2(p, m[i]);
	}
	return p;
}

/* The module's bits by name, then the platform's in hex; "-" for none. */
inline char *tarv_put_flags(char *p, uint8_t f)
{
	const uint8_t platform = f & static_cast<uint8_t>(~(KOVA_F_DONE | KOVA_F_CONTROL | KOVA_F_BLOCKED));
	char *const start = p;

	if (!f) {
		*p++ = '-';
		return p;
	}
	if (f & KOVA_F_DONE)
		p = tarv_put(p, ",done");
	if (f & KOVA_F_CONTROL)
		p = tarv_put(p, ",control");
	if (f & KOVA_F_BLOCKED)
		p = tarv_put(p, ",blocked");
	if (platform)
		p = tarv_put_hex2(tarv_put(p, ",0x"), platform);
	/* Every name went in after a comma: the first one moves back over its own. */
	__builtin_memmove(start, start + 1, static_cast<size_t>(p - start - 1));
	return p - 1;
}

inline char *tarv_put_address(char *p, uint8_t family, const uint8_t *a)
{
	if (family == TARV_AF_INET)
		return tarv_put_ipv4(p, a);
	if (family == TARV_AF_INET6)
		return tarv_put_ipv6(p, a);
	*p++ = '-';
	return p;
}

/* The entry's line at p, which has room for tarv_flow_line_max bytes; returns its end. */
char *tarv_put_entry(char *p, const tarv_flow_snap &s)
{
	if (s.family == TARV_AF_INET) {
		p = tarv_put(p, "ipv4 ");
	} else if (s.family == TARV_AF_INET6) {
		p = tarv_put(p, "ipv6 ");
	} else {
		p = tarv_put_u32(p, s.family);
		*p++ = ' ';
	}
	p = tarv_put_u32(p, s.proto);
	*p++ = ' ';
	p = tarv_put_address(p, s.family, s.src);
	*p++ = ' ';
	p = tarv_put_u32(p, s.sport);
	*p++ = ' ';
	p = tarv_put_address(p, s.family, s.dst);
	*p++ = ' ';
	p = tarv_put_u32(p, s.dport);
	*p++ = ' ';
	p = tarv_put_u32(p, s.app);
	*p++ = ' ';
	p = tarv_put_u32(p, s.group);
	*p++ = ' ';
	p = tarv_put_u32(p, s.os);
	*p++ = ' ';
	p = tarv_put_flags(p, s.flags);
	p = tarv_put(p, " 0x");
	for (int i = 5; i >= 0; i--)
		p = tarv_put_hex2(p, s.attrs[i]);
	if (!s.has_dev)
		return tarv_put(p, " - - -\n");
	*p++ = ' ';
	p = tarv_put_s32(p, s.dev_id);
	*p++ = ' ';
	p = tarv_put_s32(p, s.dev_iface);
	*p++ = ' ';
	p = tarv_put_mac(p, s.mac);
	*p++ = '\n';
	return p;
}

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
		w->pos = tarv_put_entry(w->pos, s);
		return 0;
	}
	/* Near the end: composed aside, kept if it fits. */
	char tmp[tarv_flow_line_max];
	const size_t n = static_cast<size_t>(tarv_put_entry(tmp, s) - tmp);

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
