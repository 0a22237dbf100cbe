// SPDX-License-Identifier: GPL-2.0
/*
 * The lean benchmark kernel behind tarv_platform.h: see bench_platform.h.
 */
#include "bench_platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

// Backs the tarv core's platform calls with malloc, atomics and plain buffers, and gives
// benchmarks the functions to drive them. The core enters through the extern "C" functions. Its
// caches and the benchmarks' own share one free-list allocator, but slab_bytes counts just those
// in core_caches. To produce a listing, the core stores its show routine in a file, and
// listing_build runs that routine over a growing buffer until the text fits. Device, proc and
// conntrack calls give fixed answers. Caches and accounting take no lock here, so callers must
// serialise their use.
struct kmem_cache {
	size_t size;		/* object size, aligned as SLUB aligns it (a word) */
	void *free_list;
	std::vector<void *> chunks;
	size_t live;
};

struct seq_file {
	char *buf;
	size_t size;
	size_t count;
};

struct file {
	int (*show)(seq_file *m, void *v);
	void *data;
	seq_file seq;
};

struct tarv_pl_rwlock {
	std::atomic<uint32_t> cnts;
};

// Static storage starts cnts at zero, the unlocked state, so no init call is needed.
struct tarv_pl_rwlock set_lock;

namespace {

// The low byte of cnts belongs to the writer and the bits above it count readers: two readers make
// 0x200, a writer alone 0xff.
constexpr uint32_t writer_locked = 0xff;
constexpr uint32_t reader_bias = 0x100;

thread_local int bh_disabled;	/* local_bh_disable's count */

inline void barrier()
{
	asm volatile("" ::: "memory");
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#else
	barrier();
#endif
}

bool accounting_on;
std::unordered_map<const void *, size_t> kmalloc_live;
size_t kmalloc_total;
size_t seq_last;

/* kmalloc's size classes on SLUB; beyond two pages the page allocator's orders. */
size_t kmalloc_class(size_t size)
{
	static const size_t classes[] = { 8, 16, 32, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096, 8192 };

	for (size_t c : classes)
		if (size <= c)
			return c;
	size_t pages = TARV_PL_PAGE_SIZE;
	// With 4096-byte pages a request of 9000 passes 8192 and ends at 16384.
	while (pages < size)
		pages <<= 1;
	return pages;
}

constexpr size_t slab_chunk = 64 * 1024;

} // namespace

namespace bench {

void core_start()
{
	if (tarv_marking_init() != 0) {
		std::fprintf(stderr, "bench: tarv_marking_init failed\n");
		std::abort();
	}
}

void core_stop()
{
	tarv_marking_exit();
}

int kvsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	// Advances for characters that do not fit too, so the result is the length the full text
	// needs: "12345" into size 4 stores "123" and a terminator and returns 5.
	size_t pos = 0;
	auto put = [&](char c) {
		if (pos + 1 < size)
			buf[pos] = c;
		pos++;
	};
	auto put_unsigned = [&](unsigned long long v, unsigned base) {
		static const char digits[] = "0123456789abcdef";
		// Holds the digits lowest first, to be put in reverse; a 64-bit value has at most 20 in
		// decimal.
		char tmp[24];
		int n = 0;

		do {
			tmp[n++] = digits[v % base];
			v /= base;
		} while (v);
		while (n)
			put(tmp[--n]);
	};

	for (const char *p = fmt; *p; p++) {
		if (*p != '%') {
			put(*p);
			continue;
		}
		p++;
		int longs = 0;
		bool size_t_len = false;
		while (*p == 'l') {
			longs++;
			p++;
		}
		if (*p == 'z') {
			size_t_len = true;
			p++;
		}
		switch (*p) {
		case '%':
			put('%');
			break;
		case 'c':
			put(static_cast<char>(va_arg(ap, int)));
			break;
		case 's': {
			const char *s = va_arg(ap, const char *);
			if (!s)
				s = "(null)";
			while (*s)
				put(*s++);
			break;
		}
		case 'd':
		case 'i': {
			long long v = longs > 1 ? va_arg(ap, long long)
				    : longs ? va_arg(ap, long) : size_t_len ? va_arg(ap, long) : va_arg(ap, int);
			unsigned long long u = static_cast<unsigned long long>(v);
			if (v < 0) {
				put('-');
				// Negates in unsigned arithmetic, because the magnitude of the most negative value
				// does not fit a long long.
				u = 0 - u;
			}
			put_unsigned(u, 10);
			break;
		}
		case 'u':
		case 'x': {
			unsigned long long v = longs > 1 ? va_arg(ap, unsigned long long)
					     : (longs || size_t_len) ? va_arg(ap, unsigned long)
					     : va_arg(ap, unsigned int);
			put_unsigned(v, *p == 'u' ? 10 : 16);
			break;
		}
		case 'p': {
			const void *ptr = va_arg(ap, const void *);
			if (p[1] == 'M') {
				static const char hex[] = "0123456789abcdef";
				const auto *mac = static_cast<const uint8_t *>(ptr);

				// Consumes the M, which the loop would otherwise print as text.
				p++;
				for (int i = 0; i < 6; i++) {
					if (i)
						put(':');
					put(hex[mac[i] >> 4]);
					put(hex[mac[i] & 15]);
				}
			} else {
				put('0');
				put('x');
				put_unsigned(reinterpret_cast<uintptr_t>(ptr), 16);
			}
			break;
		}
		// A % that ends the format leaves p on the terminator; stepping back lets the loop's p++
		// land there again and stop instead of running past it.
		default:
			/* Not a conversion the core uses: print it as it stands. */
			put('%');
			if (*p)
				put(*p);
			else
				p--;
			break;
		}
	}
	if (size)
		buf[pos < size ? pos : size - 1] = '\0';
	return static_cast<int>(pos);
}

int ksnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int n = kvsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

kmem_cache *cache_create(const char *, size_t size)
{
	auto *c = new kmem_cache{};

	// Rounding to a word gives each free object room for an aligned link pointer: with 8-byte
	// pointers 20 becomes 24.
	c->size = (size + sizeof(void *) - 1) & ~(sizeof(void *) - 1);
	return c;
}

void *cache_alloc(kmem_cache *c)
{
	if (!c->free_list) {
		auto *chunk = static_cast<char *>(std::malloc(slab_chunk));
		if (!chunk)
			return nullptr;
		c->chunks.push_back(chunk);
		// Threads each whole object of the chunk onto the free list; 24-byte objects give 2730
		// with 16 bytes left over. The last one carved is handed out first.
		for (size_t off = 0; off + c->size <= slab_chunk; off += c->size) {
			*reinterpret_cast<void **>(chunk + off) = c->free_list;
			c->free_list = chunk + off;
		}
	}
	// Pops the head without clearing it, so callers get uninitialised memory.
	void *obj = c->free_list;
	c->free_list = *static_cast<void **>(obj);
	c->live++;
	return obj;
}

// Overwrites the object's first word with the link and makes it the next one allocated. The object
// must come from this same cache, as nothing here checks it.
void cache_free(kmem_cache *c, void *obj)
{
	*static_cast<void **>(obj) = c->free_list;
	c->free_list = obj;
	c->live--;
}

listing *listing_open()
{
	auto *l = new listing{};

	l->f = new file{};
	if (tarv_proc_open_sets_(nullptr, l->f) != 0) {
		std::fprintf(stderr, "bench: opening the listing failed\n");
		std::abort();
	}
	return l;
}

void listing_build(listing *l, size_t first_size)
{
	seq_file &m = l->f->seq;

	// A buffer grown by an earlier build is kept when large enough, so a repeat build may need
	// just one show run.
	if (!m.buf || m.size < first_size) {
		std::free(m.buf);
		m.size = first_size;
		m.buf = static_cast<char *>(std::malloc(m.size));
	}
	l->shows = 0;
	for (;;) {
		m.count = 0;
		l->shows++;
		l->f->show(&m, l->f->data);
		// A count equal to size is the overflow mark, so text that fits must end below it.
		if (m.count < m.size)
			break;
		/* seq_read: overflowed, so a buffer twice the size and the whole text again. */
		std::free(m.buf);
		m.size <<= 1;
		m.buf = static_cast<char *>(std::malloc(m.size));
	}
	// The listing only borrows the buffer: f->seq owns it, and a later build may free and replace
	// it.
	l->buf = m.buf;
	l->size = m.size;
	l->count = m.count;
	seq_last = m.size;
}

void listing_close(listing *l)
{
	std::free(l->f->seq.buf);
	delete l->f;
	delete l;
}

// Covers blocks allocated while it is on: earlier ones have no entry, and switching off forgets
// the rest.
void accounting(bool on)
{
	accounting_on = on;
	if (!on) {
		kmalloc_live.clear();
		kmalloc_total = 0;
	}
}

size_t kmalloc_bytes()
{
	return kmalloc_total;
}

size_t seq_bytes()
{
	return seq_last;
}

} // namespace bench

namespace {
std::vector<kmem_cache *> core_caches;
}

// Counts objects handed out, not chunk memory: 10 live objects of 24 bytes give 240, though a
// whole chunk is held.
size_t bench::slab_bytes()
{
	size_t n = 0;

	for (kmem_cache *c : core_caches)
		n += c->live * c->size;
	return n;
}

extern "C" {

int tarv_pl_access_ok(unsigned long, size_t)
{
	return 1;
}

// User addresses are addresses in this same process, so memcpy can read them; zero means no bytes
// were left uncopied.
size_t tarv_pl_copy_from_user(void *dst, unsigned long uaddr, size_t size)
{
	std::memcpy(dst, reinterpret_cast<const void *>(uaddr), size);
	return 0;
}

int tarv_pl_register_chrdev(unsigned int, unsigned int, unsigned int, const char *)
{
	return 0;
}

void tarv_pl_unregister_chrdev(unsigned int, unsigned int, unsigned int, const char *)
{
}

// Two distinct non-null addresses that serve as proc entry handles; nothing here reads through
// them.
static char proc_dummy[2];

struct proc_dir_entry *tarv_pl_proc_mkdir(const char *)
{
	return reinterpret_cast<proc_dir_entry *>(&proc_dummy[0]);
}

struct proc_dir_entry *tarv_pl_proc_create_sets(const char *, unsigned short, struct proc_dir_entry *)
{
	return reinterpret_cast<proc_dir_entry *>(&proc_dummy[1]);
}

void tarv_pl_remove_proc_entry(const char *, struct proc_dir_entry *)
{
}

int tarv_pl_single_open(struct file *f, int (*show)(struct seq_file *m, void *v), void *data)
{
	f->show = show;
	f->data = data;
	return 0;
}

void tarv_pl_seq_printf(struct seq_file *m, const char *fmt, ...)
{
	if (m->count < m->size) {
		va_list ap;
		va_start(ap, fmt);
		const size_t len = static_cast<size_t>(bench::kvsnprintf(m->buf + m->count, m->size - m->count, fmt, ap));
		va_end(ap);
		// Text that would exactly fill the buffer counts as overflow too: 4090 plus 6 in 4096
		// bytes is refused, since the terminator needs a byte.
		if (m->count + len < m->size) {
			m->count += len;
			return;
		}
	}
	m->count = m->size;
}

// Copies no terminator, so readers of the buffer must go by count. Text that does not fit is
// dropped whole and marks overflow.
void tarv_pl_seq_puts(struct seq_file *m, const char *s)
{
	const size_t len = std::strlen(s);

	if (m->count + len >= m->size) {
		m->count = m->size;
		return;
	}
	std::memcpy(m->buf + m->count, s, len);
	m->count += len;
}

struct kmem_cache *tarv_pl_cache_create(const char *name, size_t size)
{
	kmem_cache *c = bench::cache_create(name, size);

	core_caches.push_back(c);
	return c;
}

void tarv_pl_cache_destroy(struct kmem_cache *c)
{
	if (!c)
		return;
	for (size_t i = 0; i < core_caches.size(); i++)
		if (core_caches[i] == c)
			core_caches.erase(core_caches.begin() + static_cast<long>(i));
	for (void *chunk : c->chunks)
		std::free(chunk);
	delete c;
}

void *tarv_pl_cache_alloc_atomic(struct kmem_cache *c)
{
	return bench::cache_alloc(c);
}

void tarv_pl_cache_free(struct kmem_cache *c, void *obj)
{
	bench::cache_free(c, obj);
}

void *tarv_pl_kzalloc(size_t size, unsigned int)
{
	// Asks for at least one byte, so a zero size still yields a pointer that can be told from
	// failure.
	void *p = std::calloc(1, size ? size : 1);

	if (accounting_on && p) {
		const size_t c = kmalloc_class(size);
		kmalloc_live[p] = c;
		kmalloc_total += c;
	}
	return p;
}

void tarv_pl_kfree(const void *ptr)
{
	if (!ptr)
		return;
	if (accounting_on) {
		auto it = kmalloc_live.find(ptr);
		// A block allocated while accounting was off has no entry and must leave the total alone.
		if (it != kmalloc_live.end()) {
			kmalloc_total -= it->second;
			kmalloc_live.erase(it);
		}
	}
	std::free(const_cast<void *>(ptr));
}

/* Lock assertions cost nothing in a production kernel: none here either. */
void tarv_pl_assert_read_held(struct tarv_pl_rwlock *) {}
void tarv_pl_assert_write_held(struct tarv_pl_rwlock *) {}

void tarv_pl_read_lock_bh(struct tarv_pl_rwlock *lock)
{
	bh_disabled++;
	barrier();
	for (;;) {
		const uint32_t v = lock->cnts.fetch_add(reader_bias, std::memory_order_acquire);
		if (!(v & writer_locked))
			return;
		// A writer was in, so the reader takes its bias back and then waits with plain loads,
		// which avoids writing to the contended word.
		lock->cnts.fetch_sub(reader_bias, std::memory_order_relaxed);
		while (lock->cnts.load(std::memory_order_relaxed) & writer_locked)
			cpu_relax();
	}
}

void tarv_pl_read_unlock_bh(struct tarv_pl_rwlock *lock)
{
	lock->cnts.fetch_sub(reader_bias, std::memory_order_release);
	barrier();
	bh_disabled--;
}

void tarv_pl_write_lock_bh(struct tarv_pl_rwlock *lock)
{
	bh_disabled++;
	barrier();
	uint32_t expected = 0;
	while (!lock->cnts.compare_exchange_weak(expected, writer_locked, std::memory_order_acquire,
						 std::memory_order_relaxed)) {
		// A failed exchange stores the current count in expected; without the reset the next try
		// could succeed over active readers and wipe their count.
		expected = 0;
		cpu_relax();
	}
}

void tarv_pl_write_unlock_bh(struct tarv_pl_rwlock *lock)
{
	// Subtracts instead of storing zero, because a waiting reader may have its bias in cnts for a
	// moment; losing it would make that reader's own subtraction wrap.
	lock->cnts.fetch_sub(writer_locked, std::memory_order_release);
	barrier();
	bh_disabled--;
}

void tarv_pl_printk(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	bench::kvsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	// A leading \001 and the character after it form the kernel's log level prefix, which is left
	// out.
	std::fprintf(stderr, "bench kernel log: %s\n", buf[0] == '\001' ? buf + 2 : buf);
}

int tarv_pl_ratelimit(enum tarv_pl_ratelimit, const char *)
{
	return 1;
}

struct nf_conn *tarv_pl_ct_find_get(const struct tarv_pl_tuple *)
{
	return nullptr;
}

void tarv_pl_ct_put(struct nf_conn *)
{
}

void tarv_pl_ct_get_view(const struct nf_conn *, struct tarv_pl_ct_view *view)
{
	// Static because the view keeps pointers to it after the call returns.
	static const uint8_t zero[16] = {};

	view->l3num = 2;
	view->protonum = 6;
	view->orig_src = view->orig_dst = view->reply_src = view->reply_dst = zero;
}

struct kova_label *tarv_pl_ct_label(struct nf_conn *ct)
{
	return ct->has_label ? &ct->label : nullptr;
}

const struct vrel_entry *tarv_pl_ct_vrel(const struct nf_conn *ct)
{
	return ct->has_vrel ? &ct->vrel : nullptr;
}

void tarv_pl_ct_set_changed(struct nf_conn *ct)
{
	ct->ct_changed = 1;
}

void tarv_pl_kova_update(struct nf_conn *)
{
}

void tarv_pl_ct_iterate(int (*)(struct nf_conn *ct, void *data), void *)
{
}

} // extern "C"
