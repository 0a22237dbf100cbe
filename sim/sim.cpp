// SPDX-License-Identifier: GPL-2.0
/*
 * The simulated kernel behind tarv_platform.h.  See sim.h for the model.
 *
 * One internal mutex guards the sim's bookkeeping; it is never held while
 * the core runs (show routines, iteration callbacks, file operations and
 * hooks are called without it), so the core may call back into the sim.
 */
#include "sim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

/* --- Kernel objects --- */

struct kmem_cache {
	std::string name;
	size_t size;
	bool destroyed;
};

struct proc_dir_entry {
	std::string path;
	bool dir;
	bool removed;
};

struct seq_file {
	int (*show)(seq_file *m, void *v);
	void *data;
	std::vector<char> buf;
	size_t size;		/* buffer size: one page, doubled on overflow */
	size_t count;		/* bytes used; == size after an overflow */
	bool in_show;
	std::string text;	/* what the last complete show produced */
	bool built;
	size_t pos;
	unsigned runs;
};

struct inode {
	unsigned int major, minor;
};

struct file {
	enum { dev, proc } kind;
	bool open;
	inode node;
	seq_file *seq;
};

struct tarv_pl_rwlock {
	std::shared_mutex mu;
	std::atomic<unsigned> readers;
	std::atomic<bool> writer;
};

struct tarv_pl_rwlock set_lock;

namespace sim {
namespace {

constexpr unsigned rl_interval = 5 * hz;
constexpr int rl_burst = 10;

struct rl_state {
	uint64_t begin;
	int printed;
	int missed;
};

struct region {
	unsigned long start;
	std::vector<uint8_t> bytes;
};

struct fail_plan {
	bool armed;
	counter which;
	unsigned countdown;
	unsigned times;
};

struct state {
	/* faults */
	std::vector<std::string> faults;
	std::function<void(const std::string &)> handler;

	/* memory */
	std::vector<std::unique_ptr<kmem_cache>> caches;
	std::map<void *, kmem_cache *> cache_objs;
	std::map<const void *, size_t> kz_blocks;
	std::vector<kzalloc_record> kz_log;
	std::vector<std::string> failing_caches;
	fail_plan plan;

	/* log */
	std::vector<log_record> log;
	uint64_t jiffies;
	rl_state rl[TARV_RL_COUNT];

	/* user memory */
	std::vector<region> regions;
	unsigned long next_user;
	unsigned user_checks;
	unsigned user_copies;

	/* chrdev */
	std::vector<chrdev_reg> chrdevs;
	std::vector<chrdev_reg> occupied;
	int chrdev_fail;
	std::vector<std::unique_ptr<file>> files;

	/* proc */
	std::vector<std::unique_ptr<proc_dir_entry>> proc;
	bool fail_mkdir;
	bool fail_create;

	/* conntrack */
	std::vector<std::unique_ptr<nf_conn>> cts;

	std::vector<event> events;
	hook_set hooks;
	bool concurrent;
};

std::mutex mu;
state st;

/* Per thread: how set_lock is held, recursion to skip, and whether the
 * thread is inside an iteration callback (atomic context). */
thread_local hold tl_hold = hold::none;
thread_local unsigned tl_skip_unlock;
thread_local int tl_atomic;
thread_local std::vector<std::pair<int, std::vector<uint8_t>>> tl_label_snapshot;

void fault(std::string what)
{
	std::function<void(const std::string &)> handler;

	{
		std::lock_guard<std::mutex> g(mu);
		st.faults.push_back(what);
		handler = st.handler;
	}
	if (handler)
		handler(what);
}

bool atomic_context()
{
	return tl_hold != hold::none || tl_atomic > 0;
}

/* A call that may sleep: never under set_lock or inside an iteration callback. */
void may_sleep(const char *what)
{
	if (atomic_context())
		fault(std::string(what) + " may sleep but was called in atomic context" +
		      (tl_hold != hold::none ? " (set_lock held)" : " (conntrack iteration)"));
}

void no_set_lock(const char *what)
{
	if (tl_hold != hold::none)
		fault(std::string(what) + " called with set_lock held");
}

/* Caller holds mu. */
void push_event(event e)
{
	e.lock = tl_hold;
	st.events.push_back(std::move(e));
}

/* Caller holds mu. */
void push_ct_event(ev kind, const nf_conn *ct, bool hit = false)
{
	event e{};

	e.kind = kind;
	e.ct = ct ? ct->id : -1;
	e.hit = hit;
	if (ct && !st.concurrent) {
		e.has_label = ct->has_label;
		e.label = ct->label;
		e.ct_changed = ct->ct_changed;
	}
	push_event(e);
}

/* Caller holds mu. */
bool alloc_fails(counter kind)
{
	fail_plan &p = st.plan;

	if (!p.armed || (p.which != counter::any && p.which != kind))
		return false;
	if (--p.countdown != 0)
		return false;
	if (--p.times > 0)
		p.countdown = 1;
	else
		p.armed = false;
	return true;
}

/* --- printf subset of the kernel's vsnprintf, with %pM --- */

std::string kvformat(const char *fmt, va_list ap)
{
	std::string out;

	for (const char *p = fmt; *p; p++) {
		if (*p != '%') {
			out += *p;
			continue;
		}
		std::string conv_fmt = "%";
		p++;
		while (*p && std::strchr("-+ #0", *p))
			conv_fmt += *p++;
		if (*p == '*') {
			conv_fmt += std::to_string(va_arg(ap, int));
			p++;
		}
		while (*p >= '0' && *p <= '9')
			conv_fmt += *p++;
		if (*p == '.') {
			conv_fmt += *p++;
			if (*p == '*') {
				conv_fmt += std::to_string(va_arg(ap, int));
				p++;
			}
			while (*p >= '0' && *p <= '9')
				conv_fmt += *p++;
		}
		std::string len;
		while (*p && std::strchr("hlzt", *p))
			len += *p++;
		char buf[128];
		const char conv = *p;

		switch (conv) {
		case '%':
			out += '%';
			break;
		case 'd':
		case 'i': {
			long long v;
			if (len == "ll")
				v = va_arg(ap, long long);
			else if (len == "l")
				v = va_arg(ap, long);
			else if (len == "z" || len == "t")
				v = va_arg(ap, ptrdiff_t);
			else
				v = va_arg(ap, int);
			if (len == "h")
				v = static_cast<short>(v);
			else if (len == "hh")
				v = static_cast<signed char>(v);
			std::snprintf(buf, sizeof(buf), (conv_fmt + "lld").c_str(), v);
			out += buf;
			break;
		}
		case 'u':
		case 'x':
		case 'X':
		case 'o': {
			unsigned long long v;
			if (len == "ll")
				v = va_arg(ap, unsigned long long);
			else if (len == "l")
				v = va_arg(ap, unsigned long);
			else if (len == "z" || len == "t")
				v = va_arg(ap, size_t);
			else
				v = va_arg(ap, unsigned int);
			if (len == "h")
				v = static_cast<unsigned short>(v);
			else if (len == "hh")
				v = static_cast<unsigned char>(v);
			std::snprintf(buf, sizeof(buf), (conv_fmt + "ll" + conv).c_str(), v);
			out += buf;
			break;
		}
		case 'c':
			std::snprintf(buf, sizeof(buf), (conv_fmt + "c").c_str(), va_arg(ap, int));
			out += buf;
			break;
		case 's': {
			const char *s = va_arg(ap, const char *);
			std::vector<char> big(std::strlen(s ? s : "(null)") + 256);
			std::snprintf(big.data(), big.size(), (conv_fmt + "s").c_str(), s ? s : "(null)");
			out += big.data();
			break;
		}
		case 'p': {
			const void *ptr = va_arg(ap, const void *);
			if (p[1] == 'M' || p[1] == 'm') {
				const auto *b = static_cast<const uint8_t *>(ptr);
				const bool colons = p[1] == 'M';
				for (int i = 0; i < 6; i++) {
					std::snprintf(buf, sizeof(buf), "%02x", b[i]);
					if (i && colons)
						out += ':';
					out += buf;
				}
				p++;
			} else {
				std::snprintf(buf, sizeof(buf), "%p", ptr);
				out += buf;
			}
			break;
		}
		default:
			fault(std::string("unsupported conversion in format \"") + fmt + "\"");
			return out;
		}
	}
	return out;
}

/* Caller holds mu. */
void log_line(int level, std::string text)
{
	event e{};

	e.kind = ev::printk;
	e.text = text;
	push_event(e);
	st.log.push_back({ level, std::move(text) });
}

/* Caller holds mu. */
const region *find_region(unsigned long addr)
{
	/* A later mapping replaces what it overlaps, as with MAP_FIXED. */
	for (auto it = st.regions.rbegin(); it != st.regions.rend(); ++it)
		if (addr >= it->start && addr - it->start < it->bytes.size())
			return &*it;
	return nullptr;
}

bool ranges_overlap(const chrdev_reg &a, unsigned int major, unsigned int first, unsigned int count)
{
	return a.major == major && first < a.first + a.count && a.first < first + count;
}

/* Caller holds mu. */
proc_dir_entry *proc_find(const std::string &path)
{
	for (auto &e : st.proc)
		if (!e->removed && e->path == path)
			return e.get();
	return nullptr;
}

std::string parent_of(const std::string &path)
{
	const size_t slash = path.rfind('/');
	return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

/* Caller holds mu. */
void add_builtin_proc_dir(const std::string &path)
{
	st.proc.push_back(std::unique_ptr<proc_dir_entry>(new proc_dir_entry{ path, true, false }));
}

bool tuple_equal(const ct_tuple &a, const ct_tuple &b)
{
	return std::memcmp(a.src.b, b.src.b, 16) == 0 && a.src_port == b.src_port &&
	       a.l3num == b.l3num && std::memcmp(a.dst.b, b.dst.b, 16) == 0 &&
	       a.dst_port == b.dst_port && a.protonum == b.protonum;
}

/* Caller holds mu: the label bytes and ct_changed of every entry. */
std::vector<std::pair<int, std::vector<uint8_t>>> label_snapshot()
{
	std::vector<std::pair<int, std::vector<uint8_t>>> snap;

	for (auto &ct : st.cts) {
		std::vector<uint8_t> bytes(sizeof(kova_label) + 1);
		std::memcpy(bytes.data(), &ct->label, sizeof(kova_label));
		bytes.back() = ct->ct_changed;
		snap.emplace_back(ct->id, std::move(bytes));
	}
	return snap;
}

void check_live(const nf_conn *ct, const char *what)
{
	if (!ct) {
		fault(std::string(what) + " called with a null entry");
		// Every caller reads the entry next: stop here rather than crash in it.
		std::fprintf(stderr, "sim: %s called with a null entry\n", what);
		std::abort();
	}
	if (ct->freed)
		fault(std::string(what) + " used entry " + std::to_string(ct->id) + " after it was destroyed");
}

/*
 * What a test leaked stays allocated (and reachable, for the leak checker):
 * a module that kept pointers to it must not turn one failure into a crash
 * of every later test.
 */
std::vector<void *> graveyard;

void bury_all_memory()
{
	for (auto &o : st.cache_objs)
		graveyard.push_back(o.first);
	st.cache_objs.clear();
	for (auto &b : st.kz_blocks)
		graveyard.push_back(const_cast<void *>(b.first));
	st.kz_blocks.clear();
	for (auto &f : st.files)
		if (f->seq)
			delete f->seq;
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Control API                                                              */

void reset()
{
	std::lock_guard<std::mutex> g(mu);

	bury_all_memory();
	auto handler = std::move(st.handler);
	st = state{};
	st.handler = std::move(handler);
	st.jiffies = 100000;
	st.next_user = 0x00400000UL;
	add_builtin_proc_dir("driver");
	add_builtin_proc_dir("net");
	set_lock.readers = 0;
	set_lock.writer = false;
	tl_hold = hold::none;
	tl_skip_unlock = 0;
	tl_atomic = 0;
	tl_label_snapshot.clear();
}

std::vector<std::string> faults()
{
	std::lock_guard<std::mutex> g(mu);
	return st.faults;
}

void clear_faults()
{
	std::lock_guard<std::mutex> g(mu);
	st.faults.clear();
}

void set_fault_handler(std::function<void(const std::string &)> handler)
{
	std::lock_guard<std::mutex> g(mu);
	st.handler = std::move(handler);
}

void set_concurrent_callers(bool on)
{
	std::lock_guard<std::mutex> g(mu);
	st.concurrent = on;
}

void fail_alloc(unsigned nth, counter which, unsigned times)
{
	std::lock_guard<std::mutex> g(mu);
	st.plan = { nth > 0 && times > 0, which, nth, times };
}

void fail_cache_create(const std::string &name)
{
	std::lock_guard<std::mutex> g(mu);
	st.failing_caches.push_back(name);
}

bool cache_exists(const std::string &name)
{
	std::lock_guard<std::mutex> g(mu);
	for (auto &c : st.caches)
		if (!c->destroyed && c->name == name)
			return true;
	return false;
}

size_t live_cache_objects(const std::string &name)
{
	std::lock_guard<std::mutex> g(mu);
	size_t n = 0;

	for (auto &o : st.cache_objs)
		n += o.second->name == name;
	return n;
}

size_t live_kzalloc_blocks()
{
	std::lock_guard<std::mutex> g(mu);
	return st.kz_blocks.size();
}

std::vector<kzalloc_record> kzallocs()
{
	std::lock_guard<std::mutex> g(mu);
	return st.kz_log;
}

hold set_lock_held()
{
	return tl_hold;
}

unsigned set_lock_readers()
{
	return set_lock.readers;
}

bool set_lock_writer()
{
	return set_lock.writer;
}

std::vector<log_record> log()
{
	std::lock_guard<std::mutex> g(mu);
	return st.log;
}

void clear_log()
{
	std::lock_guard<std::mutex> g(mu);
	st.log.clear();
}

void advance_ms(uint64_t ms)
{
	std::lock_guard<std::mutex> g(mu);
	st.jiffies += ms * hz / 1000;
}

uint64_t jiffies()
{
	std::lock_guard<std::mutex> g(mu);
	return st.jiffies;
}

unsigned long user_map(const void *data, size_t len)
{
	std::lock_guard<std::mutex> g(mu);
	const unsigned long pages = std::max<unsigned long>(1, (len + user_page - 1) / user_page);
	const unsigned long start = st.next_user + pages * user_page - len;
	region r{ start, std::vector<uint8_t>(len) };

	if (len)
		std::memcpy(r.bytes.data(), data, len);
	st.regions.push_back(std::move(r));
	st.next_user += (pages + 1) * user_page;	/* and one unmapped page */
	return start;
}

void user_map_at(unsigned long addr, const void *data, size_t len)
{
	std::lock_guard<std::mutex> g(mu);
	region r{ addr, std::vector<uint8_t>(len) };

	if (len)
		std::memcpy(r.bytes.data(), data, len);
	st.regions.push_back(std::move(r));
}

unsigned user_accesses()
{
	std::lock_guard<std::mutex> g(mu);
	return st.user_checks + st.user_copies;
}

unsigned user_checks()
{
	std::lock_guard<std::mutex> g(mu);
	return st.user_checks;
}

unsigned user_copies()
{
	std::lock_guard<std::mutex> g(mu);
	return st.user_copies;
}

void clear_user_accesses()
{
	std::lock_guard<std::mutex> g(mu);
	st.user_checks = 0;
	st.user_copies = 0;
}

std::vector<chrdev_reg> chrdevs()
{
	std::lock_guard<std::mutex> g(mu);
	return st.chrdevs;
}

void fail_register_chrdev(int err)
{
	std::lock_guard<std::mutex> g(mu);
	st.chrdev_fail = err;
}

void occupy_chrdev(unsigned int major, unsigned int first, unsigned int count, const std::string &name)
{
	std::lock_guard<std::mutex> g(mu);
	st.occupied.push_back({ major, first, count, name });
}

file *dev_open(unsigned int major, unsigned int minor, int *err)
{
	file *f;

	{
		std::lock_guard<std::mutex> g(mu);
		bool served = false;

		for (const chrdev_reg &r : st.chrdevs)
			served |= ranges_overlap(r, major, minor, 1);
		if (!served) {
			if (err)
				*err = -ENXIO;
			return nullptr;
		}
		st.files.push_back(std::unique_ptr<file>(new file{ file::dev, true, { major, minor }, nullptr }));
		f = st.files.back().get();
	}
	const int ret = tarv_open(&f->node, f);
	if (err)
		*err = ret;
	if (ret) {
		f->open = false;
		return nullptr;
	}
	return f;
}

long dev_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
	if (!f || !f->open || f->kind != file::dev) {
		fault("ioctl on a file that is not an open device node");
		return -EBADF;
	}
	return tarv_ioctl(f, cmd, arg);
}

int dev_close(file *f)
{
	if (!f || !f->open || f->kind != file::dev) {
		fault("close of a file that is not an open device node");
		return -EBADF;
	}
	const int ret = tarv_release(&f->node, f);
	f->open = false;
	return ret;
}

unsigned open_files()
{
	std::lock_guard<std::mutex> g(mu);
	unsigned n = 0;

	for (auto &f : st.files)
		n += f->open;
	return n;
}

std::vector<proc_entry_info> proc_entries()
{
	std::lock_guard<std::mutex> g(mu);
	std::vector<proc_entry_info> out;

	for (auto &e : st.proc)
		if (!e->removed && e->path != "driver" && e->path != "net")
			out.push_back({ e->path, e->dir, static_cast<unsigned short>(e->dir ? 0555 : 0444) });
	return out;
}

bool proc_exists(const std::string &path)
{
	std::lock_guard<std::mutex> g(mu);
	return proc_find(path) != nullptr;
}

void fail_proc_mkdir()
{
	std::lock_guard<std::mutex> g(mu);
	st.fail_mkdir = true;
}

void fail_proc_create()
{
	std::lock_guard<std::mutex> g(mu);
	st.fail_create = true;
}

file *proc_open(const std::string &path, int *err)
{
	file *f;

	{
		std::lock_guard<std::mutex> g(mu);
		proc_dir_entry *e = proc_find(path);

		if (!e || e->dir || path != "driver/tarv/sets") {
			if (err)
				*err = -ENOENT;
			return nullptr;
		}
		st.files.push_back(std::unique_ptr<file>(new file{ file::proc, true, { 0, 0 }, nullptr }));
		f = st.files.back().get();
	}
	const int ret = tarv_proc_open_sets_(&f->node, f);
	if (err)
		*err = ret;
	if (ret) {
		f->open = false;
		return nullptr;
	}
	if (!f->seq) {
		fault("proc open succeeded without single_open");
		f->open = false;
		return nullptr;
	}
	return f;
}

std::string proc_read(file *f, size_t n)
{
	if (!f || !f->open || !f->seq) {
		fault("read of a file that is not an open listing");
		return {};
	}
	seq_file *m = f->seq;

	if (!m->built) {
		/* seq_read: show into one page; on overflow double and run show again. */
		m->size = TARV_PL_PAGE_SIZE;
		for (;;) {
			m->buf.assign(m->size, 0);
			m->count = 0;
			m->in_show = true;
			m->runs++;
			const int ret = m->show(m, reinterpret_cast<void *>(1));
			m->in_show = false;
			if (ret < 0) {
				fault("show routine failed with " + std::to_string(ret));
				return {};
			}
			if (m->count < m->size)
				break;
			m->size *= 2;
		}
		m->text.assign(m->buf.data(), m->count);
		m->built = true;
		m->pos = 0;
	}
	std::string out = m->text.substr(std::min(m->pos, m->text.size()), n);
	m->pos += out.size();
	return out;
}

void proc_lseek0(file *f)
{
	if (!f || !f->open || !f->seq) {
		fault("seek on a file that is not an open listing");
		return;
	}
	f->seq->built = false;
	f->seq->pos = 0;
}

int proc_close(file *f)
{
	if (!f || !f->open || !f->seq) {
		fault("close of a file that is not an open listing");
		return -EBADF;
	}
	delete f->seq;	/* single_release */
	f->seq = nullptr;
	f->open = false;
	return 0;
}

unsigned proc_show_runs(file *f)
{
	return f && f->seq ? f->seq->runs : 0;
}

std::string proc_read_all(const std::string &path, size_t chunk)
{
	int err = 0;
	file *f = proc_open(path, &err);
	std::string text;

	if (!f) {
		fault("cannot open /proc/" + path + ": " + std::to_string(err));
		return {};
	}
	for (;;) {
		std::string part = proc_read(f, chunk);
		if (part.empty())
			break;
		text += part;
	}
	proc_close(f);
	return text;
}

hook_set &hooks()
{
	return st.hooks;
}

ct_tuple tuple4(uint8_t proto, const uint8_t src[4], uint16_t sport, const uint8_t dst[4], uint16_t dport)
{
	ct_tuple t{};

	std::memcpy(t.src.b, src, 4);
	std::memcpy(t.dst.b, dst, 4);
	t.src_port = static_cast<uint16_t>((sport << 8) | (sport >> 8));
	t.dst_port = static_cast<uint16_t>((dport << 8) | (dport >> 8));
	t.l3num = 2;
	t.protonum = proto;
	return t;
}

ct_tuple tuple6(uint8_t proto, const uint8_t src[16], uint16_t sport, const uint8_t dst[16], uint16_t dport)
{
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

int ct_add(const ct_tuple &orig, std::optional<ct_tuple> reply, std::optional<kova_label> label,
	   std::optional<vrel_entry> vrel)
{
	std::lock_guard<std::mutex> g(mu);
	auto ct = std::unique_ptr<nf_conn>(new nf_conn{});

	ct->id = static_cast<int>(st.cts.size());
	ct->tuplehash[0] = orig;
	ct->tuplehash[0].dir = 0;
	ct->tuplehash[1] = reply ? *reply : invert(orig);
	ct->tuplehash[1].dir = 1;
	ct->use = 1;
	ct->hashed = true;
	ct->has_label = label.has_value();
	if (label)
		ct->label = *label;
	ct->has_vrel = vrel.has_value();
	if (vrel)
		ct->vrel = *vrel;
	st.cts.push_back(std::move(ct));
	return st.cts.back()->id;
}

nf_conn &ct(int id)
{
	std::lock_guard<std::mutex> g(mu);
	return *st.cts.at(static_cast<size_t>(id));
}

void ct_destroy(int id)
{
	std::lock_guard<std::mutex> g(mu);
	nf_conn &c = *st.cts.at(static_cast<size_t>(id));

	c.hashed = false;
	if (--c.use == 0) {
		c.freed = true;
		push_ct_event(ev::ct_destroyed, &c);
	}
}

std::vector<event> events()
{
	std::lock_guard<std::mutex> g(mu);
	return st.events;
}

void clear_events()
{
	std::lock_guard<std::mutex> g(mu);
	st.events.clear();
}

} // namespace sim

/* ------------------------------------------------------------------------ */
/* The platform boundary                                                    */

using namespace sim;

extern "C" {

int tarv_pl_access_ok(unsigned long uaddr, size_t size)
{
	std::lock_guard<std::mutex> g(mu);

	st.user_checks++;
	return size <= task_size && uaddr <= task_size - size;
}

size_t tarv_pl_copy_from_user(void *dst, unsigned long uaddr, size_t size)
{
	std::lock_guard<std::mutex> g(mu);
	auto *out = static_cast<uint8_t *>(dst);
	size_t done = 0;

	st.user_copies++;
	if (size <= task_size && uaddr <= task_size - size) {
		/* Byte by byte up to the first unmapped one, like a faulting copy. */
		for (; done < size; done++) {
			const region *r = find_region(uaddr + done);
			if (!r)
				break;
			out[done] = r->bytes[uaddr + done - r->start];
		}
	}
	/* The kernel zeroes what it could not copy. */
	std::memset(out + done, 0, size - done);
	return size - done;
}

int tarv_pl_register_chrdev(unsigned int major, unsigned int first, unsigned int count, const char *name)
{
	may_sleep("register_chrdev");
	{
		std::lock_guard<std::mutex> g(mu);

		if (st.chrdev_fail) {
			const int err = st.chrdev_fail;
			st.chrdev_fail = 0;
			return err;
		}
		for (const chrdev_reg &r : st.occupied)
			if (ranges_overlap(r, major, first, count))
				return -EBUSY;
		for (const chrdev_reg &r : st.chrdevs)
			if (ranges_overlap(r, major, first, count))
				return -EBUSY;
		st.chrdevs.push_back({ major, first, count, name ? name : "" });
	}
	if (st.hooks.after_register_chrdev)
		st.hooks.after_register_chrdev();
	return 0;
}

void tarv_pl_unregister_chrdev(unsigned int major, unsigned int first, unsigned int count, const char *name)
{
	may_sleep("unregister_chrdev");
	if (st.hooks.before_unregister_chrdev)
		st.hooks.before_unregister_chrdev();
	{
		std::lock_guard<std::mutex> g(mu);

		for (auto it = st.chrdevs.begin(); it != st.chrdevs.end(); ++it) {
			if (it->major == major && it->first == first && it->count == count &&
			    it->name == (name ? name : "")) {
				st.chrdevs.erase(it);
				return;
			}
		}
	}
	fault("unregister_chrdev of a range that is not registered: " + std::to_string(major));
}

struct proc_dir_entry *tarv_pl_proc_mkdir(const char *path)
{
	std::string why;

	may_sleep("proc_mkdir");
	{
		std::lock_guard<std::mutex> g(mu);

		if (st.fail_mkdir)
			return nullptr;
		const std::string p = path;
		if (proc_find(p)) {
			why = "proc_mkdir: /proc/" + p + " already registered";
		} else if (!parent_of(p).empty() && !proc_find(parent_of(p))) {
			return nullptr;
		} else {
			st.proc.push_back(std::unique_ptr<proc_dir_entry>(new proc_dir_entry{ p, true, false }));
			return st.proc.back().get();
		}
	}
	fault(why);
	return nullptr;
}

struct proc_dir_entry *tarv_pl_proc_create_sets(const char *name, unsigned short mode,
						struct proc_dir_entry *parent)
{
	std::string why;

	may_sleep("proc_create_data");
	if (mode != 0 && (mode & 0444) != 0444)
		fault("proc_create_data: listing not readable by everybody");
	{
		std::lock_guard<std::mutex> g(mu);

		if (st.fail_create)
			return nullptr;
		if (parent && (parent->removed || !parent->dir)) {
			why = "proc_create_data with a parent that is not a live directory";
		} else {
			const std::string p = parent ? parent->path + "/" + name : std::string(name);
			if (proc_find(p)) {
				why = "proc_create_data: /proc/" + p + " already registered";
			} else {
				st.proc.push_back(std::unique_ptr<proc_dir_entry>(new proc_dir_entry{ p, false, false }));
				return st.proc.back().get();
			}
		}
	}
	fault(why);
	return nullptr;
}

void tarv_pl_remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	std::string why;

	may_sleep("remove_proc_entry");
	if (st.hooks.before_remove_proc)
		st.hooks.before_remove_proc();
	{
		std::lock_guard<std::mutex> g(mu);

		if (parent && parent->removed) {
			why = "remove_proc_entry with a removed parent";
		} else {
			const std::string p = parent ? parent->path + "/" + name : std::string(name);
			proc_dir_entry *e = proc_find(p);

			if (!e) {
				why = "remove_proc_entry: name '" + p + "' not found";
			} else {
				for (auto &c : st.proc)
					if (!c->removed && parent_of(c->path) == p)
						why = "remove_proc_entry: removing non-empty directory '" + p + "'";
				e->removed = true;
				if (why.empty())
					return;
			}
		}
	}
	fault(why);
}

int tarv_pl_single_open(struct file *f, int (*show)(struct seq_file *m, void *v), void *data)
{
	may_sleep("single_open");
	if (!f || f->kind != file::proc || f->seq) {
		fault("single_open on a file that is not a fresh listing file");
		return -EINVAL;
	}
	f->seq = new seq_file{ show, data, {}, 0, 0, false, {}, false, 0, 0 };
	return 0;
}

void tarv_pl_seq_printf(struct seq_file *m, const char *fmt, ...)
{
	if (!m || !m->in_show) {
		fault("seq_printf outside a show routine");
		return;
	}
	va_list ap;
	va_start(ap, fmt);
	const std::string s = kvformat(fmt, ap);
	va_end(ap);

	/* seq_vprintf: the text and its terminating NUL must fit. */
	if (m->count < m->size && m->count + s.size() < m->size) {
		std::memcpy(m->buf.data() + m->count, s.data(), s.size());
		m->count += s.size();
	} else {
		m->count = m->size;
	}
}

void tarv_pl_seq_puts(struct seq_file *m, const char *s)
{
	if (!m || !m->in_show) {
		fault("seq_puts outside a show routine");
		return;
	}
	const size_t len = std::strlen(s);

	if (m->count + len >= m->size) {
		m->count = m->size;
		return;
	}
	std::memcpy(m->buf.data() + m->count, s, len);
	m->count += len;
}

struct kmem_cache *tarv_pl_cache_create(const char *name, size_t size)
{
	std::string why;
	kmem_cache *c = nullptr;

	may_sleep("kmem_cache_create");
	{
		std::lock_guard<std::mutex> g(mu);

		if (std::find(st.failing_caches.begin(), st.failing_caches.end(), name) != st.failing_caches.end())
			return nullptr;
		for (auto &e : st.caches)
			if (!e->destroyed && e->name == name)
				why = std::string("kmem_cache_create: duplicate cache ") + name;
		if (why.empty()) {
			st.caches.push_back(std::unique_ptr<kmem_cache>(new kmem_cache{ name, size, false }));
			c = st.caches.back().get();
		}
	}
	if (!c) {
		fault(why);
		return nullptr;
	}
	if (st.hooks.after_cache_create)
		st.hooks.after_cache_create();
	return c;
}

void tarv_pl_cache_destroy(struct kmem_cache *cache)
{
	std::string why;

	if (!cache)
		return;
	may_sleep("kmem_cache_destroy");
	{
		std::lock_guard<std::mutex> g(mu);
		size_t live = 0;

		if (cache->destroyed) {
			why = "kmem_cache_destroy of " + cache->name + " twice";
		} else {
			for (auto &o : st.cache_objs)
				live += o.second == cache;
			cache->destroyed = true;
			if (live)
				why = "kmem_cache_destroy " + cache->name + ": Slab cache still has objects (" +
				      std::to_string(live) + ")";
		}
	}
	if (!why.empty())
		fault(why);
}

void *tarv_pl_cache_alloc_atomic(struct kmem_cache *cache)
{
	std::string why;
	void *obj = nullptr;

	{
		std::lock_guard<std::mutex> g(mu);
		event e{};

		e.kind = ev::cache_alloc;
		if (!cache || cache->destroyed) {
			why = "kmem_cache_alloc from a cache that does not exist";
		} else {
			e.text = cache->name;
			if (!alloc_fails(counter::cache)) {
				obj = std::malloc(cache->size);
				/* Slab objects are not zeroed: poison so reliance on zero shows. */
				std::memset(obj, 0xa5, cache->size);
				st.cache_objs[obj] = cache;
			}
			e.hit = obj != nullptr;
		}
		push_event(e);
	}
	if (!why.empty())
		fault(why);
	return obj;
}

void tarv_pl_cache_free(struct kmem_cache *cache, void *obj)
{
	std::string why;

	{
		std::lock_guard<std::mutex> g(mu);
		auto it = st.cache_objs.find(obj);
		event e{};

		e.kind = ev::cache_free;
		e.text = cache ? cache->name : "";
		push_event(e);
		if (!obj)
			why = "kmem_cache_free of NULL";
		else if (it == st.cache_objs.end())
			why = "kmem_cache_free of an object that is not allocated (double free?)";
		else if (it->second != cache)
			why = "kmem_cache_free of a " + it->second->name + " object to " +
			      (cache ? cache->name : std::string("NULL"));
		else {
			std::free(obj);
			st.cache_objs.erase(it);
		}
	}
	if (!why.empty())
		fault(why);
}

void *tarv_pl_kzalloc(size_t size, unsigned int flags)
{
	void *p = nullptr;

	if (!(flags & TARV_PL_GFP_ATOMIC))
		may_sleep("kzalloc(GFP_KERNEL)");
	{
		std::lock_guard<std::mutex> g(mu);
		event e{};
		const bool fails = alloc_fails(counter::kzalloc);

		if (!fails)
			p = std::calloc(1, size ? size : 1);
		st.kz_log.push_back({ p, size, flags, tl_hold });
		if (p)
			st.kz_blocks[p] = size;
		e.kind = ev::kzalloc;
		e.hit = p != nullptr;
		push_event(e);
	}
	return p;
}

void tarv_pl_kfree(const void *ptr)
{
	std::string why;

	if (!ptr)
		return;
	{
		std::lock_guard<std::mutex> g(mu);
		auto it = st.kz_blocks.find(ptr);
		event e{};

		e.kind = ev::kfree;
		push_event(e);
		if (it == st.kz_blocks.end()) {
			why = "kfree of a block that is not allocated (double free?)";
		} else {
			std::free(const_cast<void *>(ptr));
			st.kz_blocks.erase(it);
		}
	}
	if (!why.empty())
		fault(why);
}

static bool lock_usable(struct tarv_pl_rwlock *lock, const char *what)
{
	if (lock != &set_lock) {
		fault(std::string(what) + " of a lock other than set_lock");
		return false;
	}
	return true;
}

static void take(struct tarv_pl_rwlock *lock, hold mode)
{
	const char *what = mode == hold::read ? "read_lock_bh" : "write_lock_bh";

	if (!lock_usable(lock, what))
		return;
	if (tl_hold != hold::none) {
		/* Taking it again would deadlock (write) or nest (read): never done. */
		fault(std::string(what) + ": set_lock taken recursively");
		tl_skip_unlock++;
		return;
	}
	if (mode == hold::read) {
		lock->mu.lock_shared();
		lock->readers++;
	} else {
		lock->mu.lock();
		lock->writer = true;
	}
	tl_hold = mode;
	std::lock_guard<std::mutex> g(mu);
	event e{};
	e.kind = mode == hold::read ? ev::lock_read : ev::lock_write;
	push_event(e);
	if (!st.concurrent)
		tl_label_snapshot = label_snapshot();
}

static void release(struct tarv_pl_rwlock *lock, hold mode)
{
	const char *what = mode == hold::read ? "read_unlock_bh" : "write_unlock_bh";
	std::string why;

	if (!lock_usable(lock, what))
		return;
	if (tl_skip_unlock) {
		tl_skip_unlock--;
		return;
	}
	if (tl_hold != mode) {
		fault(std::string(what) + " without holding set_lock that way");
		return;
	}
	{
		std::lock_guard<std::mutex> g(mu);
		event e{};

		/* Labels belong to the platform: never written under set_lock. */
		if (!st.concurrent && label_snapshot() != tl_label_snapshot)
			why = "a label or ct_changed was written while set_lock was held";
		tl_label_snapshot.clear();
		e.kind = mode == hold::read ? ev::unlock_read : ev::unlock_write;
		tl_hold = hold::none;
		push_event(e);
	}
	if (mode == hold::read) {
		lock->readers--;
		lock->mu.unlock_shared();
	} else {
		lock->writer = false;
		lock->mu.unlock();
	}
	if (!why.empty())
		fault(why);
}

/* lockdep_assert_held_read / _write */
static void assert_held(struct tarv_pl_rwlock *lock, hold mode)
{
	const char *what = mode == hold::read ? "lockdep_assert_held_read" : "lockdep_assert_held_write";

	if (lock_usable(lock, what) && tl_hold != mode)
		fault(std::string(what) + ": set_lock not held " +
		      (mode == hold::read ? "for reading" : "for writing"));
}

void tarv_pl_assert_read_held(struct tarv_pl_rwlock *lock)
{
	assert_held(lock, hold::read);
}

void tarv_pl_assert_write_held(struct tarv_pl_rwlock *lock)
{
	assert_held(lock, hold::write);
}

void tarv_pl_read_lock_bh(struct tarv_pl_rwlock *lock)
{
	take(lock, hold::read);
}

void tarv_pl_read_unlock_bh(struct tarv_pl_rwlock *lock)
{
	release(lock, hold::read);
}

void tarv_pl_write_lock_bh(struct tarv_pl_rwlock *lock)
{
	take(lock, hold::write);
}

void tarv_pl_write_unlock_bh(struct tarv_pl_rwlock *lock)
{
	release(lock, hold::write);
}

void tarv_pl_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string text = kvformat(fmt, ap);
	va_end(ap);
	int level = default_loglevel;

	/* KERN_SOH and a digit select the level; without one it is the default. */
	if (text.size() >= 2 && text[0] == '\001' && text[1] >= '0' && text[1] <= '7') {
		level = text[1] - '0';
		text.erase(0, 2);
	}
	std::lock_guard<std::mutex> g(mu);
	log_line(level, std::move(text));
}

int tarv_pl_ratelimit(enum tarv_pl_ratelimit which, const char *func)
{
	if (static_cast<unsigned>(which) >= TARV_RL_COUNT) {
		fault("ratelimit with an unknown state");
		return 0;
	}
	std::lock_guard<std::mutex> g(mu);
	rl_state &rs = st.rl[which];

	/* ___ratelimit with the default interval and burst. */
	if (!rs.begin)
		rs.begin = st.jiffies;
	if (st.jiffies > rs.begin + rl_interval) {
		if (rs.missed) {
			log_line(4, std::string(func) + ": " + std::to_string(rs.missed) +
					    " callbacks suppressed\n");
			rs.missed = 0;
		}
		rs.begin = st.jiffies;
		rs.printed = 0;
	}
	if (rs.printed < rl_burst) {
		rs.printed++;
		return 1;
	}
	rs.missed++;
	return 0;
}

struct nf_conn *tarv_pl_ct_find_get(const struct tarv_pl_tuple *pt)
{
	no_set_lock("nf_conntrack_find_get");
	std::lock_guard<std::mutex> g(mu);
	ct_tuple t;
	nf_conn *found = nullptr;

	/* The platform zeroes the whole tuple before filling it in. */
	std::memset(&t, 0, sizeof(t));
	std::memcpy(t.src.b, pt->src, 16);
	std::memcpy(t.dst.b, pt->dst, 16);
	t.src_port = pt->src_port;
	t.dst_port = pt->dst_port;
	t.l3num = pt->l3num;
	t.protonum = pt->protonum;
	t.dir = pt->dir;

	for (auto &ct : st.cts) {
		if (!ct->hashed || ct->freed)
			continue;
		if (tuple_equal(t, ct->tuplehash[0]) || tuple_equal(t, ct->tuplehash[1])) {
			found = ct.get();
			found->use++;
			break;
		}
	}
	event e{};
	e.kind = ev::ct_find;
	e.ct = found ? found->id : -1;
	e.tuple = t;
	e.hit = found != nullptr;
	push_event(e);
	return found;
}

void tarv_pl_ct_put(struct nf_conn *ct)
{
	std::string why;

	no_set_lock("nf_ct_put");
	check_live(ct, "nf_ct_put");
	if (!ct || ct->freed)
		return;
	{
		std::lock_guard<std::mutex> g(mu);

		push_ct_event(ev::ct_put, ct);
		if (--ct->use == 0) {
			ct->freed = true;
			push_ct_event(ev::ct_destroyed, ct);
			if (ct->hashed)
				why = "nf_ct_put dropped the last reference of entry " + std::to_string(ct->id) +
				      " while it is in the table (reference released twice)";
		}
	}
	if (!why.empty())
		fault(why);
}

void tarv_pl_ct_get_view(const struct nf_conn *ct, struct tarv_pl_ct_view *view)
{
	check_live(ct, "ct view");
	view->l3num = ct->tuplehash[0].l3num;
	view->protonum = ct->tuplehash[0].protonum;
	view->orig_src = ct->tuplehash[0].src.b;
	view->orig_dst = ct->tuplehash[0].dst.b;
	view->reply_src = ct->tuplehash[1].src.b;
	view->reply_dst = ct->tuplehash[1].dst.b;
}

struct kova_label *tarv_pl_ct_label(struct nf_conn *ct)
{
	check_live(ct, "label lookup");
	std::lock_guard<std::mutex> g(mu);
	push_ct_event(ev::ct_label, ct, ct->has_label);
	return ct->has_label ? &ct->label : nullptr;
}

const struct vrel_entry *tarv_pl_ct_vrel(const struct nf_conn *ct)
{
	check_live(ct, "device record lookup");
	std::lock_guard<std::mutex> g(mu);
	push_ct_event(ev::ct_vrel, ct, ct->has_vrel);
	return ct->has_vrel ? &ct->vrel : nullptr;
}

void tarv_pl_ct_set_changed(struct nf_conn *ct)
{
	no_set_lock("ct_changed store");
	check_live(ct, "ct_changed store");
	std::lock_guard<std::mutex> g(mu);
	ct->ct_changed = 1;
	push_ct_event(ev::ct_changed, ct);
}

void tarv_pl_kova_update(struct nf_conn *ct)
{
	no_set_lock("nf_kova_update_sc_ct");
	check_live(ct, "nf_kova_update_sc_ct");
	std::lock_guard<std::mutex> g(mu);
	push_ct_event(ev::kova_update, ct);
}

void tarv_pl_ct_iterate(int (*fn)(struct nf_conn *ct, void *data), void *data)
{
	std::vector<nf_conn *> entries;

	no_set_lock("nf_ct_interate");
	if (tl_atomic)
		fault("nf_ct_interate called from inside an iteration callback");
	{
		std::lock_guard<std::mutex> g(mu);
		event e{};

		e.kind = ev::iterate_begin;
		push_event(e);
		for (auto &ct : st.cts)
			if (ct->hashed && !ct->freed)
				entries.push_back(ct.get());
	}
	for (nf_conn *ct : entries) {
		tl_atomic++;	/* the bucket lock is held, bottom halves off */
		const int ret = fn(ct, data);
		tl_atomic--;
		if (ret)
			fault("iteration callback returned " + std::to_string(ret) + ": the entry would be deleted");
	}
	std::lock_guard<std::mutex> g(mu);
	event e{};
	e.kind = ev::iterate_end;
	push_event(e);
}

} // extern "C"
