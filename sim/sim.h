/* SPDX-License-Identifier: GPL-2.0 */
/*
 * A user-space kernel for the tarv core: implements tarv_platform.h and
 * gives tests control over it.
 *
 * The model keeps the kernel's behaviour where a fault of the core would
 * show: failing and counted allocations, a real reader-writer lock that
 * knows who holds it, printk levels and rate limiting on a test clock, a
 * user address space with unmapped pages, seq_file's grow-and-retry reads,
 * chrdev and procfs registration, and a conntrack table with references,
 * labels, device records and an ordered log of what the core did to it.
 * It calls the core only through what the core handed it: the file
 * operations at device registration, the open routine of the listing.
 * Each service is a file of its own (sim/parts.h lists them).
 *
 * Misuse of a kernel interface (double free, unlock without lock, a cache
 * destroyed with live objects, a sleeping call under set_lock, ...) is a
 * fault: it is recorded and passed to the fault handler, which the tests
 * turn into a test failure.
 */
#ifndef TARV_SIM_H
#define TARV_SIM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarv_platform.h"

namespace sim {

/* nf_inet_addr: IPv4 uses the first 4 bytes, the rest stay zero. */
union inet_addr {
	uint8_t b[16];
	uint32_t all[4];
};

/* The kernel's nf_conntrack_tuple, flattened: ports in network order. */
struct ct_tuple {
	inet_addr src;
	uint16_t src_port;	/* src.u.all */
	uint16_t l3num;		/* src.l3num */
	inet_addr dst;
	uint16_t dst_port;	/* dst.u.all */
	uint8_t protonum;	/* dst.protonum */
	uint8_t dir;		/* dst.dir: not compared by lookups */
};

enum class hold { none, read, write };

} // namespace sim

/* Kernel objects the core passes around as incomplete types. */
struct nf_conn {
	/* What an evaluation reads first, in one cache line. */
	bool has_label;
	bool has_vrel;
	uint8_t ct_changed;
	kova_label label;
	vrel_entry vrel;
	int id;
	int use;			/* reference count; the table holds one */
	bool hashed;			/* still in the table */
	bool freed;			/* destroyed: any further use is a fault */
	sim::ct_tuple tuplehash[2];	/* [0] original, [1] reply */
};

struct kmem_cache;
struct proc_dir_entry;
struct seq_file;
struct file;

namespace sim {

/* Back to a freshly booted kernel: no module state survives in the sim. */
void reset();

/* --- Faults --- */

std::vector<std::string> faults();
void clear_faults();
/* Called for every fault as it happens (tests make it a failure). */
void set_fault_handler(std::function<void(const std::string &)> handler);

/*
 * Several threads call into the core at once.  Labels are then written by
 * other threads, correctly without set_lock, while one thread holds it, so
 * the sim neither snapshots labels around a hold to prove none was written
 * under the lock nor copies them into events: both would only observe
 * other threads' lock-free writes.
 */
void set_concurrent_callers(bool on);

/*
 * Lean mode, for benchmarks of the core with one calling thread: the
 * services do their work at the cost of the kernel's fast paths and check
 * and record nothing (no events, no misuse checks of the lock, the slab or
 * conntrack, no injected failures); slab caches created in it allocate
 * from free lists, and user addresses are the caller's own pointers.  Set
 * it after reset() and before the core starts (it is refused while kzalloc
 * blocks are live); reset() ends it.
 */
void set_lean(bool on);

/* --- Memory --- */

enum class counter { any, cache, kzalloc };

/*
 * The nth allocation from now (1 = the next one) of the counted kind fails,
 * and so do the following times - 1 allocations of that kind.
 */
void fail_alloc(unsigned nth, counter which = counter::any, unsigned times = 1);
/* kmem_cache_create with this name returns NULL. */
void fail_cache_create(const std::string &name);

bool cache_exists(const std::string &name);
/* Live objects allocated from the named cache (created now or earlier). */
size_t live_cache_objects(const std::string &name);
size_t live_kzalloc_blocks();

struct kzalloc_record {
	const void *ptr;	/* NULL when it failed; may be freed since */
	size_t size;
	unsigned int flags;	/* TARV_PL_GFP_* */
	hold lock;		/* how the calling thread held set_lock */
};
std::vector<kzalloc_record> kzallocs();

/* Live memory in kernel terms: slab objects at their word-aligned size,
 * kzalloc blocks rounded up to kmalloc's size classes. */
size_t slab_bytes();
size_t kmalloc_bytes();

/* --- set_lock --- */

/* How the calling thread holds set_lock. */
hold set_lock_held();
/* Holders over all threads. */
unsigned set_lock_readers();
bool set_lock_writer();

/* --- Kernel log --- */

constexpr int default_loglevel = 4;
constexpr unsigned hz = 250;	/* the target's jiffies rate */

struct log_record {
	int level;
	std::string text;
};
std::vector<log_record> log();
void clear_log();
/* The clock of the rate limiter. */
void advance_ms(uint64_t ms);
uint64_t jiffies();

/* --- User memory --- */

constexpr unsigned long user_page = 4096;
constexpr unsigned long task_size = 0x7fff8000UL;	/* MIPS32 TASK_SIZE */

/*
 * Maps len bytes so that they end at the end of a page; the page after is
 * never mapped.  Returns the user address of the first byte.
 */
unsigned long user_map(const void *data, size_t len);
/* Maps len bytes at addr exactly (for ranges at the task size limit). */
void user_map_at(unsigned long addr, const void *data, size_t len);
/* access_ok and copy_from_user calls since reset or the last clear. */
unsigned user_accesses();
unsigned user_checks();		/* access_ok only */
unsigned user_copies();		/* copy_from_user only */
void clear_user_accesses();

/* --- Character devices --- */

struct chrdev_reg {
	unsigned int major, first, count;
	std::string name;
};
std::vector<chrdev_reg> chrdevs();
/* The next registration fails with err (negative). */
void fail_register_chrdev(int err);
/* Another driver holds a range: registrations that overlap it get -EBUSY. */
void occupy_chrdev(unsigned int major, unsigned int first, unsigned int count,
		   const std::string &name);

/* Opens the node (major, minor) through the file operations registered for
 * it; NULL with *err set when nothing serves it or the open failed. */
file *dev_open(unsigned int major, unsigned int minor, int *err = nullptr);
long dev_ioctl(file *f, unsigned int cmd, unsigned long arg);
int dev_close(file *f);
unsigned open_files();

/* --- procfs --- */

struct proc_entry_info {
	std::string path;	/* below /proc, e.g. "driver/tarv/sets" */
	bool dir;
	unsigned short mode;	/* effective mode */
};
std::vector<proc_entry_info> proc_entries();
bool proc_exists(const std::string &path);
void fail_proc_mkdir();
void fail_proc_create();
/* Only the flow listing's file cannot be created. */
void fail_proc_create_flows();

/* Opens a file through the open routine it was created with. */
file *proc_open(const std::string &path, int *err = nullptr);
/* One read(2) of up to n bytes. */
std::string proc_read(file *f, size_t n);
/*
 * seq_read's fill of the buffer: the show routine into first bytes, then
 * twice that, until the text fits; the reads that follow return this text.
 * text is NULL when the file is no open listing or the show failed.
 */
struct seq_fill {
	const char *text;
	size_t count;		/* bytes of text */
	size_t size;		/* the buffer that held it */
	unsigned runs;		/* show routine runs of this fill */
};
/* first 0: the size the open gave (one page, or single_open_size's). */
seq_fill proc_fill(file *f, size_t first = TARV_PL_PAGE_SIZE);
void proc_lseek0(file *f);
int proc_close(file *f);
/* How often the show routine ran for this open file. */
unsigned proc_show_runs(file *f);
/* Open, read to the end in chunks, close. */
std::string proc_read_all(const std::string &path, size_t chunk = 4096);

/* --- Points where a test may act in the middle of start or stop --- */

struct hook_set {
	std::function<void()> after_register_chrdev;
	std::function<void()> after_cache_create;
	std::function<void()> before_remove_proc;
	std::function<void()> before_unregister_chrdev;
	/* Called by the thread that released set_lock's read side, just after. */
	std::function<void()> after_read_unlock;
};
hook_set &hooks();

/* --- Conntrack --- */

ct_tuple tuple4(uint8_t proto, const uint8_t src[4], uint16_t sport,
		const uint8_t dst[4], uint16_t dport);
ct_tuple tuple6(uint8_t proto, const uint8_t src[16], uint16_t sport,
		const uint8_t dst[16], uint16_t dport);
/* The reply of an un-NATed flow: ends exchanged, direction 1. */
ct_tuple invert(const ct_tuple &t);

/* Adds an entry (reference count 1, the table's); returns its id. */
int ct_add(const ct_tuple &orig, std::optional<ct_tuple> reply = std::nullopt,
	   std::optional<kova_label> label = std::nullopt,
	   std::optional<vrel_entry> vrel = std::nullopt);
nf_conn &ct(int id);
/* Unhashes the entry and drops the table's reference. */
void ct_destroy(int id);

enum class ev {
	lock_read, unlock_read, lock_write, unlock_write,
	ct_find, ct_put, ct_destroyed, ct_label, ct_vrel, ct_changed, kova_update,
	iterate_begin, iterate_end,
	cache_alloc, cache_free, kzalloc, kfree, printk,
	seq_write, seq_commit,
};

struct event {
	ev kind;
	int ct = -1;		/* entry id, -1 when none */
	bool has_label;		/* the entry's label at the time */
	kova_label label;
	uint8_t ct_changed;
	ct_tuple tuple;		/* ct_find: the tuple looked up */
	bool hit;		/* ct_find found, ct_label/ct_vrel present */
	hold lock;		/* how the thread held set_lock */
	std::string text;	/* printk text, cache name */
};
std::vector<event> events();
void clear_events();

} // namespace sim

#endif /* TARV_SIM_H */
