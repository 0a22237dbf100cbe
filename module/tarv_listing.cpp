// SPDX-License-Identifier: GPL-2.0
/*
 * The listing, /proc/driver/tarv/sets: every set's line and members as
 * text, composed by hand, from raw records copied under the read side of
 * set_lock.
 */
#include "tarv_text.h"
#include "tarv_sets.h"

static proc_dir_entry *proc_root;
static const char tarv_proc_dir[] = "driver/tarv";
static const char tarv_proc_sets[] = "sets";

namespace {

/* A set's sections in listing order, each after its heading and before an empty line. */
constexpr char tarv_heading_apps[] = " -> Applications\n";
constexpr char tarv_heading_groups[] = " -> Groups\n";
constexpr char tarv_heading_ifaces[] = " -> Interfaces\n";
constexpr char tarv_heading_macs[] = " -> MACs\n";

/* The longest and shortest lines of the listing, from the texts it prints. */
constexpr size_t tarv_set_line_max = tarv_text_len("Set 4294967295, allow, inactive\n");
constexpr size_t tarv_set_line_min = tarv_text_len("Set 0, deny, active\n");
constexpr size_t tarv_sections_len = tarv_text_len(tarv_heading_apps) + tarv_text_len(tarv_heading_groups) +
				     tarv_text_len(tarv_heading_ifaces) + tarv_text_len(tarv_heading_macs) +
				     4 * tarv_text_len("\n");
constexpr size_t tarv_id_line_max = tarv_text_len("    4294967295\n");
constexpr size_t tarv_id_line_min = tarv_text_len("    0\n");
constexpr size_t tarv_mac_line_len = tarv_text_len("    00:00:00:00:00:00\n");
constexpr size_t tarv_line_max = tarv_set_line_max > tarv_mac_line_len ? tarv_set_line_max : tarv_mac_line_len;
static_assert(tarv_line_max >= tarv_id_line_max, "no line is longer");

/*
 * Where composed text goes.  An output gives room(n), where the next n bytes
 * of a line (n <= tarv_line_max) go, and is told wrote(n) once they are
 * there; stopped() says that it takes no more text, so that its producer
 * may stop early.
 *
 * tarv_chunk_out collects the text in a chunk on the stack and hands each
 * full chunk to seq_file with one seq_write.  Once seq_file's buffer has
 * overflowed it stops: seq_read runs the show routine again into a larger
 * buffer.  The last chunk is handed over by the destructor.
 */
class tarv_chunk_out {
public:
	explicit tarv_chunk_out(seq_file *m) : m_(m) {}
	~tarv_chunk_out() { flush(); }
	tarv_chunk_out(const tarv_chunk_out &) = delete;
	tarv_chunk_out &operator=(const tarv_chunk_out &) = delete;

	bool stopped() const { return overflowed_; }

	char *room(size_t n)
	{
		if (len_ + n > chunk)
			flush();
		return buf_ + len_;
	}

	void wrote(size_t n) { len_ += n; }

private:
	/* Longer than any line, so that a line is never split between chunks. */
	static constexpr size_t chunk = 256;
	static_assert(chunk >= tarv_line_max, "a line fits in a chunk");

	void flush()
	{
		if (len_ && !overflowed_ && tarv_pl_seq_write(m_, buf_, len_) < 0)
			overflowed_ = true;
		len_ = 0;
	}

	seq_file *m_;
	size_t len_ = 0;
	bool overflowed_ = false;
	char buf_[chunk];
};

/*
 * Straight into a buffer, front to back, never past a limit the producer
 * moves forward: the first byte still to be read of what lies ahead in the
 * same buffer.  A line that would pass it stops the output, and what is
 * written after that goes to a scratch line and is lost.
 */
class tarv_buf_out {
public:
	tarv_buf_out(char *buf, const char *limit) : p_(buf), limit_(limit) {}
	tarv_buf_out(const tarv_buf_out &) = delete;
	tarv_buf_out &operator=(const tarv_buf_out &) = delete;

	bool stopped() const { return stopped_; }
	/* The end of the text; meaningful while not stopped. */
	const char *end() const { return p_; }

	void limit(const char *limit)
	{
		if (!stopped_)
			limit_ = limit;
	}

	char *room(size_t n)
	{
		if (__builtin_expect(n > static_cast<size_t>(limit_ - p_), 0)) {
			stopped_ = true;
			p_ = scratch_;
			limit_ = scratch_ + sizeof(scratch_);
		}
		return p_;
	}

	void wrote(size_t n) { p_ += n; }

private:
	char *p_;
	const char *limit_;
	bool stopped_ = false;
	char scratch_[tarv_line_max];
};

/*
 * The listing's lines, composed by hand into an output (Out above):
 * seq_printf would parse its format in vsnprintf for every line.  Numbers
 * and MACs come out as "%u" and "%pM" print them.
 */
template <typename Out>
class tarv_listing_text : public Out {
public:
	using Out::Out;

	/* A text of the listing's own, its length known here. */
	template <size_t N>
	void put(const char (&s)[N])
	{
		static_assert(N - 1 <= tarv_line_max, "a text fits in a line");
		__builtin_memcpy(this->room(N - 1), s, N - 1);
		this->wrote(N - 1);
	}

	void set_line(uint32_t id, uint32_t flags)
	{
		put("Set ");
		put_u32(id);
		if (flags & TARV_SET_DENY)
			put(", deny");
		else
			put(", allow");
		if (flags & TARV_SET_INACTIVE)
			put(", inactive\n");
		else
			put(", active\n");
	}

	/* One room for the whole line: its length is known once the digits are counted. */
	void id_line(uint32_t v)
	{
		const size_t n = tarv_u32_digits(v);
		char *p = this->room(n + 5);

		__builtin_memcpy(p, "    ", 4);
		tarv_u32_before(p + 4 + n, v);
		p[4 + n] = '\n';
		this->wrote(n + 5);
	}

	void mac_line(const uint8_t *mac)
	{
		static constexpr char hex[] = "0123456789abcdef";
		char *p = this->room(tarv_mac_line_len);

		for (int i = 0; i < 4; i++)
			*p++ = ' ';
		for (size_t i = 0; i < TARV_MAC_LEN; i++) {
			if (i)
				*p++ = ':';
			*p++ = hex[mac[i] >> 4];
			*p++ = hex[mac[i] & 15];
		}
		*p = '\n';
		this->wrote(tarv_mac_line_len);
	}

private:
	void put_u32(uint32_t v)
	{
		const size_t n = tarv_u32_digits(v);
		char *p = this->room(n);

		tarv_u32_before(p + n, v);
		this->wrote(n);
	}
};

/*
 * One set's text: its line, then each section under its heading.  Members
 * gives the set's id and flags and writes a section's lines: from the live
 * tables (tarv_live_members) or from the raw records copied out of them
 * (tarv_raw_members).  The id sections are numbered in listing order.
 */
enum tarv_id_section { tarv_sec_apps, tarv_sec_groups, tarv_sec_ifaces, tarv_id_sections };

template <typename Text, typename Members>
void tarv_listing_set(Text &out, Members &set)
{
	out.set_line(set.id(), set.flags());
	out.put(tarv_heading_apps);
	set.id_lines(out, tarv_sec_apps);
	out.put("\n");
	out.put(tarv_heading_groups);
	set.id_lines(out, tarv_sec_groups);
	out.put("\n");
	out.put(tarv_heading_ifaces);
	set.id_lines(out, tarv_sec_ifaces);
	out.put("\n");
	out.put(tarv_heading_macs);
	set.mac_lines(out);
	out.put("\n");
}

const tarv_item *tarv_id_table(const tarv_set *set, unsigned int section)
{
	return section == tarv_sec_apps ? set->apps : section == tarv_sec_groups ? set->groups : set->ifaces;
}

template <typename T>
size_t tarv_table_count(const T *head)
{
	return head ? head->hh.tbl->num_items : 0;
}

class tarv_live_members {
public:
	explicit tarv_live_members(const tarv_set *set) : set_(set) {}

	uint32_t id() const { return set_->req.set_id; }
	uint32_t flags() const { return set_->req.set_flags; }

	template <typename Text>
	void id_lines(Text &out, unsigned int section) const
	{
		for (const tarv_item *el = tarv_id_table(set_, section); el && !out.stopped();
		     el = static_cast<const tarv_item *>(el->hh.next))
			out.id_line(el->value);
	}

	template <typename Text>
	void mac_lines(Text &out) const
	{
		for (const tarv_mac *el = set_->macs; el && !out.stopped(); el = static_cast<const tarv_mac *>(el->hh.next))
			out.mac_line(el->mac);
	}

private:
	const tarv_set *set_;
};

/*
 * The raw records of the listing: per set in creation order, its header
 * (below), then the values of its members in listing order, 4 bytes an id
 * and TARV_MAC_LEN a MAC, at any alignment.  They are what the text needs
 * and no more, so that copying them is all the read side has to cover.
 */
struct tarv_raw_header {
	uint32_t id;
	uint32_t flags;
	uint32_t ids[tarv_id_sections];	/* members of each id section */
	uint32_t macs;
};

/* The raw bytes of a set as its tables stand. */
size_t tarv_raw_len(const tarv_set *set)
{
	return sizeof(tarv_raw_header) +
	       sizeof(uint32_t) * (tarv_table_count(set->apps) + tarv_table_count(set->groups) +
				   tarv_table_count(set->ifaces)) +
	       TARV_MAC_LEN * tarv_table_count(set->macs);
}

/* Caller holds set_lock; p has room for tarv_raw_len(set) bytes.  Returns their end. */
char *tarv_raw_copy(char *p, const tarv_set *set)
{
	tarv_pl_assert_read_held(&set_lock);
	tarv_raw_header h;

	h.id = set->req.set_id;
	h.flags = set->req.set_flags;
	for (unsigned int s = 0; s < tarv_id_sections; s++)
		h.ids[s] = static_cast<uint32_t>(tarv_table_count(tarv_id_table(set, s)));
	h.macs = static_cast<uint32_t>(tarv_table_count(set->macs));
	__builtin_memcpy(p, &h, sizeof(h));
	p += sizeof(h);
	for (unsigned int s = 0; s < tarv_id_sections; s++) {
		for (const tarv_item *el = tarv_id_table(set, s); el; el = static_cast<const tarv_item *>(el->hh.next)) {
			__builtin_memcpy(p, &el->value, sizeof(el->value));
			p += sizeof(el->value);
		}
	}
	for (const tarv_mac *el = set->macs; el; el = static_cast<const tarv_mac *>(el->hh.next)) {
		__builtin_memcpy(p, el->mac, TARV_MAC_LEN);
		p += TARV_MAC_LEN;
	}
	return p;
}

/*
 * Every record's text is at least as long as the record: a set's line and
 * headings against its header, a member's line against its value.  That
 * is what lets the text be composed into the buffer the records occupy.
 */
static_assert(tarv_set_line_min + tarv_sections_len >= sizeof(tarv_raw_header), "a header's text covers it");
static_assert(tarv_id_line_min >= sizeof(uint32_t), "an id's line covers its value");
static_assert(tarv_mac_line_len >= TARV_MAC_LEN, "a MAC's line covers its value");

/*
 * The raw records read back front to back, a set at a time: next_set, then
 * that set's sections.  Each record is read whole before any of its text is
 * written, and then the output's limit moves past it: the text may
 * overwrite it from then on.
 */
class tarv_raw_members {
public:
	tarv_raw_members(const char *raw, const char *end) : p_(raw), end_(end) {}

	bool more() const { return p_ < end_; }

	/* The next set's header. */
	void next_set(tarv_buf_out &out)
	{
		__builtin_memcpy(&h_, p_, sizeof(h_));
		p_ += sizeof(h_);
		out.limit(p_);
	}

	uint32_t id() const { return h_.id; }
	uint32_t flags() const { return h_.flags; }

	template <typename Text>
	void id_lines(Text &out, unsigned int section)
	{
		for (uint32_t n = h_.ids[section]; n && !out.stopped(); n--) {
			uint32_t v;

			__builtin_memcpy(&v, p_, sizeof(v));
			p_ += sizeof(v);
			out.limit(p_);
			out.id_line(v);
		}
	}

	template <typename Text>
	void mac_lines(Text &out)
	{
		for (uint32_t n = h_.macs; n && !out.stopped(); n--) {
			uint8_t mac[TARV_MAC_LEN];

			__builtin_memcpy(mac, p_, TARV_MAC_LEN);
			p_ += TARV_MAC_LEN;
			out.limit(p_);
			out.mac_line(mac);
		}
	}

private:
	const char *p_;
	const char *end_;
	tarv_raw_header h_;
};

/* seq_commit takes an int. */
constexpr size_t tarv_commit_max = 0x7fffffff;

} // namespace

/*
 * The show routine holds the read side of set_lock only to copy the raw
 * records into the tail of seq_file's buffer; the text is composed from
 * them after the release, front to back in the same buffer, and committed.
 * Every set command is thus wholly in the text or wholly out of it, and a
 * writer waits for the copy only.
 *
 * Why the text never overwrites a record not yet read.  Let the buffer hold
 * S bytes, the records R_1 .. R_n of r_i bytes lie at [S - R, S) with
 * R = r_1 + ... + r_n, and the text of record i (its lines, and for a
 * header its set's headings and empty lines) be t_i >= r_i bytes (the
 * static assertions above), T in all.  Once records 1 .. k are read, the
 * text written is at most t_1 + ... + t_k, and the first record still to be
 * read starts at S - (r_(k+1) + ... + r_n).  The text stays short of that
 * record if t_1 + ... + t_k + r_(k+1) + ... + r_n <= S, which holds for
 * every k whenever T <= S, since each r_i <= t_i.  So when the whole text
 * fits, composing in place overwrites only records already read.  When it
 * does not (the sets grew since the open sized the buffer), the lines would
 * catch up with the records still to be read and then run past the buffer:
 * tarv_buf_out checks every line against the next unread record, a
 * comparison a line, and stops at the first that would pass it, which by
 * the same sums happens only if T > S.  Nothing is lost but this run:
 * committing an overflow makes seq_read run the show routine again into a
 * buffer twice the size, as a seq_write that does not fit would.  seq_file
 * needs a byte to spare as well, so a text of exactly S bytes overflows too.
 *
 * When the records themselves do not fit, the text is composed under the
 * lock in chunks handed to seq_write: it fits, or seq_file's buffer
 * overflows and the routine runs again into a larger one.
 */
static int tarv_proc_show_sets_(seq_file *m, void *)
{
	char *buf;
	size_t size = tarv_pl_seq_get_buf(m, &buf);
	size_t raw_len = 0;
	char *raw;

	if (size > tarv_commit_max)
		size = tarv_commit_max;
	{
		/* Declared first: its last chunk goes to seq_file after the release. */
		tarv_listing_text<tarv_chunk_out> locked(m);
		tarv_read_guard guard(&set_lock);

		tarv_find_set([&raw_len](const tarv_set *set) {
			raw_len += tarv_raw_len(set);
			return false;
		});
		if (raw_len > size) {
			tarv_find_set([&locked](const tarv_set *set) {
				tarv_live_members members(set);

				tarv_listing_set(locked, members);
				return locked.stopped();
			});
			return 0;
		}
		raw = buf + (size - raw_len);
		char *p = raw;
		tarv_find_set([&p](const tarv_set *set) {
			p = tarv_raw_copy(p, set);
			return false;
		});
	}

	tarv_listing_text<tarv_buf_out> out(buf, raw);
	tarv_raw_members in(raw, buf + size);

	while (in.more() && !out.stopped()) {
		in.next_set(out);
		tarv_listing_set(out, in);
	}
	int kept = -1;	/* an overflow */
	if (!out.stopped() && static_cast<size_t>(out.end() - buf) < size)
		kept = static_cast<int>(out.end() - buf);
	tarv_pl_seq_commit(m, kept);
	return 0;
}

namespace {

/*
 * At least the length of the listing now, from the counts the tables keep:
 * every set line and id at its longest, so that no element is visited.
 */
size_t tarv_listing_bound()
{
	tarv_read_guard guard(&set_lock);
	size_t len = 0;

	tarv_find_set([&len](const tarv_set *set) {
		len += tarv_set_line_max + tarv_sections_len +
		       tarv_id_line_max * (tarv_table_count(set->apps) + tarv_table_count(set->groups) +
					   tarv_table_count(set->ifaces)) +
		       tarv_mac_line_len * tarv_table_count(set->macs);
		return false;
	});
	return len;
}

} // namespace

/*
 * single_open_size rather than single_open: the first buffer holds the
 * whole text as the sets are at open (seq_file needs one byte to spare), so
 * the show routine normally runs once, instead of once per doubling from a
 * page.  A set command between open and read may make the text longer; the
 * seq_file layer then doubles the buffer and calls the routine again, which
 * builds the complete text anew under one read-side hold as always.  The
 * buffer is allocated after the lock is released (it may sleep); when so
 * large a buffer cannot be had, the listing starts from a page as before.
 */
extern "C" int tarv_proc_open_sets_(struct inode *, struct file *file)
{
	const size_t bound = tarv_listing_bound() + 1;
	int ret;

	if (bound <= TARV_PL_PAGE_SIZE)
		return tarv_pl_single_open_size(file, tarv_proc_show_sets_, nullptr, TARV_PL_PAGE_SIZE);
	ret = tarv_pl_single_open_size(file, tarv_proc_show_sets_, nullptr, bound);
	if (ret == -ENOMEM)
		ret = tarv_pl_single_open(file, tarv_proc_show_sets_, nullptr);
	return ret;
}

TARV_INIT int tarv_proc_init()
{
	proc_root = tarv_pl_proc_mkdir(tarv_proc_dir);
	if (!proc_root) {
		tarv_pl_printk(TARV_KERN_EMERG "unable to create /proc/%s", tarv_proc_dir);
		return -1;
	}
	if (!tarv_pl_proc_create_sets(tarv_proc_sets, 0, proc_root, tarv_proc_open_sets_)) {
		tarv_pl_printk(TARV_KERN_EMERG "unable to create /proc/%s/%s",
			       tarv_proc_dir, tarv_proc_sets);
		tarv_pl_remove_proc_entry(tarv_proc_dir, nullptr);
		proc_root = nullptr;
		return -1;
	}
	return 0;
}

TARV_EXIT void tarv_proc_exit()
{
	tarv_pl_remove_proc_entry(tarv_proc_sets, proc_root);
	tarv_pl_remove_proc_entry(tarv_proc_dir, nullptr);
	proc_root = nullptr;
}
