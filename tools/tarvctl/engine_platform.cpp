// A small platform for tarvctl's copy of the set code: heap memory for the
// slab caches and kzalloc, a lock that checks its use (tarvctl is single
// threaded), a string for seq_file and the log, and one stand-in flow.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine_core.h"

#include "core_names.h"
#include "tarv_core.h"

// Lets the kernel's set code run inside an ordinary process. The extern "C" functions answer the
// kernel calls that code makes, and the engine functions at the end build request records and hand
// them to it. The lock, the log, the object count and the listing callback are file-level state,
// so one process holds one engine and calls must not run in parallel. Call start first, create a
// set before filling it, then use check and listing, and call stop last, as it releases the sets.
struct kmem_cache {
	size_t size;
};

struct seq_file {
	std::string text;
};

struct proc_dir_entry {
	int unused;
};

// The stand-in flow: only its device record and ct_changed are read or written.
struct nf_conn {
	vrel_entry vrel;
	uint8_t ct_changed;
};

struct tarv_pl_rwlock {
	int readers;
	bool writer;
};

tarv_pl_rwlock set_lock;

namespace {

std::string log_text;
// Counts caches, cache objects and kzalloc blocks together. start does not reset it, so an object
// left over from one run still shows after the next stop.
size_t live;
proc_dir_entry proc_dir, proc_file;
// Stored by tarv_pl_single_open and called by listing, which takes the place of a read of the
// /proc file.
int (*show_fn)(seq_file *, void *);

// Must not return: the %p case of format_into would otherwise run on into the '%' case.
[[noreturn]] void misuse(const char *what)
{
	std::fprintf(stderr, "tarvctl: internal error in the policy engine: %s\n", what);
	std::abort();
}

// The kernel's %pM and the few conversions the set code uses.
void format_into(std::string &out, const char *fmt, va_list ap)
{
	for (const char *p = fmt; *p; p++) {
		if (*p != '%') {
			out += *p;
			continue;
		}
		char buf[32];
		// A format that ends in a lone % brings the terminating null here, which aborts before the
		// loop can step past the end.
		switch (*++p) {
		case 'u':
			std::snprintf(buf, sizeof(buf), "%u", va_arg(ap, unsigned int));
			out += buf;
			break;
		case 'd':
			std::snprintf(buf, sizeof(buf), "%d", va_arg(ap, int));
			out += buf;
			break;
		case 's':
			out += va_arg(ap, const char *);
			break;
		case 'p':
			// With p on the 'p', the p++ below moves to the 'M' and the loop's own step moves past
			// it, so "%pM," goes on at the comma.
			if (p[1] == 'M') {
				const auto *m = va_arg(ap, const unsigned char *);
				std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1],
					      m[2], m[3], m[4], m[5]);
				out += buf;
				p++;
				break;
			}
			misuse("unsupported %p conversion");
		case '%':
			out += '%';
			break;
		default:
			misuse("unsupported printf conversion");
		}
	}
}

} // namespace

extern "C" {

int tarv_pl_access_ok(unsigned long, size_t) { return 0; }
// The kernel's convention is to return the number of bytes not copied, so returning size reports
// that nothing arrived.
size_t tarv_pl_copy_from_user(void *, unsigned long, size_t size) { return size; }
int tarv_pl_register_chrdev(unsigned int, unsigned int, unsigned int, const char *) { return -EBUSY; }
void tarv_pl_unregister_chrdev(unsigned int, unsigned int, unsigned int, const char *) {}

// Not null, because the kernel's proc calls report failure with null; no entry is really made.
proc_dir_entry *tarv_pl_proc_mkdir(const char *) { return &proc_dir; }
proc_dir_entry *tarv_pl_proc_create_sets(const char *, unsigned short, proc_dir_entry *)
{
	return &proc_file;
}
void tarv_pl_remove_proc_entry(const char *, proc_dir_entry *) {}

int tarv_pl_single_open(file *, int (*show)(seq_file *, void *), void *)
{
	show_fn = show;
	return 0;
}

void tarv_pl_seq_printf(seq_file *m, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	format_into(m->text, fmt, ap);
	va_end(ap);
}

void tarv_pl_seq_puts(seq_file *m, const char *s) { m->text += s; }

kmem_cache *tarv_pl_cache_create(const char *, size_t size)
{
	live++;
	return new kmem_cache{size};
}

void tarv_pl_cache_destroy(kmem_cache *cache)
{
	if (cache)
		live--;
	delete cache;
}

void *tarv_pl_cache_alloc_atomic(kmem_cache *cache)
{
	void *p = std::calloc(1, cache->size);
	if (p)
		live++;
	return p;
}

void tarv_pl_cache_free(kmem_cache *, void *obj)
{
	if (obj)
		live--;
	std::free(obj);
}

void *tarv_pl_kzalloc(size_t size, unsigned int flags)
{
	// Kernel code may not sleep while it holds a spinning lock, so an allocation that lacks the
	// atomic flag aborts here while set_lock is held for writing.
	if (!(flags & TARV_PL_GFP_ATOMIC) && set_lock.writer)
		misuse("sleeping allocation under set_lock");
	void *p = std::calloc(1, size);
	if (p)
		live++;
	return p;
}

void tarv_pl_kfree(const void *ptr)
{
	if (ptr)
		live--;
	std::free(const_cast<void *>(ptr));
}

void tarv_pl_assert_read_held(tarv_pl_rwlock *lock)
{
	if (lock->readers <= 0)
		misuse("set_lock not held for reading");
}

void tarv_pl_assert_write_held(tarv_pl_rwlock *lock)
{
	if (!lock->writer)
		misuse("set_lock not held for writing");
}

void tarv_pl_read_lock_bh(tarv_pl_rwlock *lock)
{
	if (lock->writer)
		misuse("read lock while write-locked");
	lock->readers++;
}

void tarv_pl_read_unlock_bh(tarv_pl_rwlock *lock)
{
	// Tests the count from before the decrement: 1 passes and leaves 0, while 0 aborts.
	if (lock->readers-- <= 0)
		misuse("read unlock without lock");
}

void tarv_pl_write_lock_bh(tarv_pl_rwlock *lock)
{
	// With one thread, waiting for a lock that is already held would never end, so this aborts
	// instead of blocking.
	if (lock->writer || lock->readers)
		misuse("write lock while locked");
	lock->writer = true;
}

void tarv_pl_write_unlock_bh(tarv_pl_rwlock *lock)
{
	if (!lock->writer)
		misuse("write unlock without lock");
	lock->writer = false;
}

void tarv_pl_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	// Drop the level prefix (KERN_SOH and a digit).
	if (fmt[0] == '\001' && fmt[1])
		fmt += 2;
	format_into(log_text, fmt, ap);
	va_end(ap);
}

// Nonzero means "go ahead" in the kernel's convention, so no message is held back.
int tarv_pl_ratelimit(enum tarv_pl_ratelimit, const char *) { return 1; }

nf_conn *tarv_pl_ct_find_get(const tarv_pl_tuple *) { return nullptr; }
void tarv_pl_ct_put(nf_conn *) {}
void tarv_pl_ct_get_view(const nf_conn *, tarv_pl_ct_view *view) { *view = {}; }
kova_label *tarv_pl_ct_label(nf_conn *) { return nullptr; }
const vrel_entry *tarv_pl_ct_vrel(const nf_conn *ct) { return &ct->vrel; }
void tarv_pl_ct_set_changed(nf_conn *ct) { ct->ct_changed = 1; }
void tarv_pl_kova_update(nf_conn *) {}
void tarv_pl_ct_iterate(int (*)(nf_conn *, void *), void *) {}

} // extern "C"

namespace tarvctl::engine {

int start()
{
	log_text.clear();
	return tarv_init_set();
}

void stop()
{
	tarv_exit_set();
}

int create(uint32_t id, uint32_t flags)
{
	tarv_set_req r{};
	r.version = TARV_VERSION;
	r.set_id = id;
	r.set_flags = flags;
	return tarv_set_create(&r);
}

int fill(uint32_t id, uint32_t type, const uint32_t *ids, uint16_t count)
{
	tarv_items_req r{};
	r.version = TARV_VERSION;
	r.set_id = id;
	r.type = type;
	r.count = count;
	// The copy is clamped to the record's array but r.count is not, so the set code sees the count
	// the caller gave.
	std::memcpy(r.ids, ids, sizeof(uint32_t) * (count < TARV_MAX_ITEMS ? count : TARV_MAX_ITEMS));
	return tarv_set_fill(&r);
}

int add_macs(uint32_t id, const uint8_t (*macs)[6], uint32_t count)
{
	tarv_macs_req r{};
	r.version = TARV_VERSION;
	r.set_id = id;
	r.count = count;
	std::memcpy(r.mac_addrs, macs, TARV_MAC_LEN * (count < TARV_MAX_MACS ? count : TARV_MAX_MACS));
	return tarv_set_match_macs(&r);
}

bool check(int32_t dev_id, int32_t iface, const uint8_t mac[6], uint32_t app, uint32_t group)
{
	// Both records start zeroed, so the blocked bit read at the end can only come from
	// tarv_set_check.
	nf_conn ct{};
	kova_label label{};

	ct.vrel.id = dev_id;
	ct.vrel.iface = iface;
	std::memcpy(ct.vrel.mac, mac, TARV_MAC_LEN);
	label.app = app;
	label.group = group;
	tarv_set_check(&ct, &label);
	return (label.flags & KOVA_F_BLOCKED) != 0;
}

std::string listing()
{
	seq_file m;
	// Cleared first, so that a callback kept from an earlier call cannot pass for one set by this
	// open.
	show_fn = nullptr;
	if (tarv_proc_open_sets_(nullptr, nullptr) != 0 || !show_fn)
		return {};
	show_fn(&m, nullptr);
	return m.text;
}

std::string log()
{
	return log_text;
}

size_t live_objects()
{
	return live;
}

} // namespace tarvctl::engine
