/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The platform boundary: everything the tarv core needs of a kernel.
 *
 * The core (tarv_ioctl.cpp, the set files, tarv_module.cpp) is freestanding
 * C++ and includes no kernel header; it reaches the kernel only through the
 * functions below.  Two implementations exist: tarv_linux.c with a
 * platform form (platform/kova.c: the conntrack extension's records and
 * calls) for real kernels, and sim/ for the user-space tests and
 * benchmarks.  A platform calls into the core only through module init and
 * exit and the file operations the core hands it at registration.  Kernel
 * objects the core only passes around are declared here as incomplete
 * types under their kernel names.
 */
#ifndef TARV_PLATFORM_H
#define TARV_PLATFORM_H

#if defined(__KERNEL__) && !defined(__cplusplus)
#include <linux/types.h>
#else
#include <stdint.h>
#include <stddef.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TARV_PL_PRINTF(a, b) __attribute__((format(printf, a, b)))

/* Kernel log levels, as the kernel spells them (KERN_SOH + digit). */
#define TARV_KERN_EMERG	"\0010"
#define TARV_KERN_ERR	"\0013"
#define TARV_KERN_INFO	"\0016"

struct file;
struct inode;
struct seq_file;
struct kmem_cache;
struct proc_dir_entry;
struct nf_conn;

/* --- Records the platform's flow classification extension attaches --- */

/*
 * A platform kernel whose headers declare these itself keeps its own in the
 * C layer (module/Kbuild defines TARV_PLATFORM_HAS_<name> there, and the
 * platform form checks their layout against this one); the core always
 * uses the declarations below.
 */
#ifndef KOVA_F_DONE
#define KOVA_F_DONE	0x01
#endif
#ifndef KOVA_F_CONTROL
#define KOVA_F_CONTROL	0x02
#endif
#ifndef KOVA_F_BLOCKED
#define KOVA_F_BLOCKED	0x04
#endif

#ifndef TARV_PLATFORM_HAS_KOVA_LABEL
/* The flow's label: read and written by the module. */
struct kova_label {
	uint32_t app;		/* 0: not yet known */
	uint32_t group;		/* 0: not yet known */
	uint8_t  os;
	uint8_t  flags;		/* KOVA_F_*; other bits belong to the platform */
	uint8_t  attrs[6];	/* 48-bit mask, least significant byte first */
};
#endif

#ifndef TARV_PLATFORM_HAS_VREL_ENTRY
/* The flow's device record: read only. */
struct vrel_entry {
	int32_t id;		/* evaluated only when >= 1 */
	int32_t iface;		/* interface id, >= 1 */
	uint8_t mac[6];		/* client MAC address */
};
#endif

/*
 * Start-only and stop-only code of the core, placed where the kernel puts
 * __init and __exit code: start code is freed once the module is loaded.
 * Nothing but start code may call TARV_INIT functions, and start code may
 * not call TARV_EXIT ones (modpost checks both).
 */
#ifdef __KERNEL__
#define TARV_INIT __attribute__((__section__(".init.text"), __cold__))
#define TARV_EXIT __attribute__((__section__(".exit.text"), __cold__, \
				 __no_instrument_function__))
#else
#define TARV_INIT
#define TARV_EXIT
#endif

/* --- Functions the core provides and the platform calls --- */

int  tarv_marking_init(void);
void tarv_marking_exit(void);

/*
 * The file operations.  The core hands them over when it registers the
 * device and the listing, and a platform calls them only through what it
 * was handed; they have names as well because the Linux layer's
 * file_operations and proc_ops are static tables that must name them.
 */
int  tarv_open(struct inode *inode, struct file *file);
int  tarv_release(struct inode *inode, struct file *file);
long tarv_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int  tarv_proc_open_sets_(struct inode *inode, struct file *file);
int  tarv_proc_open_flows_(struct inode *inode, struct file *file);

/* --- User memory --- */

/* Nonzero when [uaddr, uaddr + size) lies in the caller's address space. */
int tarv_pl_access_ok(unsigned long uaddr, size_t size);
/* Returns the number of bytes that could not be copied. */
size_t tarv_pl_copy_from_user(void *dst, unsigned long uaddr, size_t size);

/* --- Control device: registered with the module's file operations --- */

struct tarv_pl_chrdev_ops {
	int  (*open)(struct inode *inode, struct file *file);
	int  (*release)(struct inode *inode, struct file *file);
	long (*ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
};

int  tarv_pl_register_chrdev(unsigned int major, unsigned int first,
			     unsigned int count, const char *name,
			     const struct tarv_pl_chrdev_ops *ops);
void tarv_pl_unregister_chrdev(unsigned int major, unsigned int first,
			       unsigned int count, const char *name);

/* --- procfs and seq_file --- */

struct proc_dir_entry *tarv_pl_proc_mkdir(const char *path);
/* Creates the sets listing file; open is its open routine (it calls single_open). */
struct proc_dir_entry *tarv_pl_proc_create_sets(const char *name,
						unsigned short mode,
						struct proc_dir_entry *parent,
						int (*open)(struct inode *inode,
							    struct file *file));
/*
 * Creates the flow listing file (mode as proc_create_data takes it); open is
 * its open routine.  name may be a path below /proc with a null parent.
 */
struct proc_dir_entry *tarv_pl_proc_create_flows(const char *name,
						 unsigned short mode,
						 struct proc_dir_entry *parent,
						 int (*open)(struct inode *inode,
							     struct file *file));
void tarv_pl_remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int  tarv_pl_single_open(struct file *file,
			 int (*show)(struct seq_file *m, void *v), void *data);
/*
 * single_open_size: single_open with a first buffer of size bytes (at least
 * a page) instead of one page; may sleep, so never under set_lock.
 */
int  tarv_pl_single_open_size(struct file *file,
			      int (*show)(struct seq_file *m, void *v), void *data,
			      size_t size);
/*
 * seq_write: appends len bytes to the show routine's text; -1 when they do
 * not fit (the buffer has overflowed, and seq_read runs the routine again
 * into a larger one), else 0.
 */
int  tarv_pl_seq_write(struct seq_file *m, const void *data, size_t len);
/*
 * seq_get_buf: the free part of the show routine's buffer, at *bufp (NULL
 * when there is none), and its size.  The routine may write there and keep
 * what it wrote with seq_commit: num bytes, which must leave one of the
 * free bytes to spare for the text to stand, or num < 0 for an overflow
 * (seq_read runs the routine again into a larger buffer).
 */
size_t tarv_pl_seq_get_buf(struct seq_file *m, char **bufp);
void tarv_pl_seq_commit(struct seq_file *m, int num);

/* --- Memory --- */

#define TARV_PL_GFP_ATOMIC	0x1u
#define TARV_PL_GFP_NOWARN	0x2u
#define TARV_PL_GFP_NORETRY	0x4u
#define TARV_PL_PAGE_SIZE	4096u

struct kmem_cache *tarv_pl_cache_create(const char *name, size_t size);
void  tarv_pl_cache_destroy(struct kmem_cache *cache);
/* Non-sleeping allocation of one object. */
void *tarv_pl_cache_alloc_atomic(struct kmem_cache *cache);
void  tarv_pl_cache_free(struct kmem_cache *cache, void *obj);
/* Zeroed allocation; flags are TARV_PL_GFP_*. */
void *tarv_pl_kzalloc(size_t size, unsigned int flags);
void  tarv_pl_kfree(const void *ptr);

/* --- The module's reader-writer lock, always taken with bottom halves off --- */

/*
 * set_lock guards the core's sets.  Its storage is the kernel's rwlock_t,
 * so the platform defines it, statically initialised: the core only takes
 * its address and never initialises it.
 */
struct tarv_pl_rwlock;
extern struct tarv_pl_rwlock set_lock;

#if defined(__cplusplus) && defined(TARV_PL_RWLOCK_CALLS)
/*
 * Where the kernel's read_lock_bh and read_unlock_bh are calls of its
 * out-of-line _raw_read_lock_bh and _raw_read_unlock_bh (module/Kbuild
 * defines TARV_PL_RWLOCK_CALLS for such a kernel: SMP, neither inlined, not
 * PREEMPT_RT), the core makes those calls itself rather than through a
 * wrapper, on set_lock's rwlock_t, the first member of struct
 * tarv_pl_rwlock.  tarv_linux.c checks all of it at build time.  Every
 * evaluation takes the read side once, so this is a call less each time.
 */
void _raw_read_lock_bh(struct tarv_pl_rwlock *lock);
void _raw_read_unlock_bh(struct tarv_pl_rwlock *lock);

static inline void tarv_pl_read_lock_bh(struct tarv_pl_rwlock *lock)
{
	_raw_read_lock_bh(lock);
}

static inline void tarv_pl_read_unlock_bh(struct tarv_pl_rwlock *lock)
{
	_raw_read_unlock_bh(lock);
}
#else
void tarv_pl_read_lock_bh(struct tarv_pl_rwlock *lock);
void tarv_pl_read_unlock_bh(struct tarv_pl_rwlock *lock);
#endif
void tarv_pl_write_lock_bh(struct tarv_pl_rwlock *lock);
void tarv_pl_write_unlock_bh(struct tarv_pl_rwlock *lock);

/*
 * Where the core says "caller holds set_lock": complain unless the calling
 * thread holds it for reading (or writing).  Checked in user space and on
 * lock-debugging kernels (TARV_PL_CHECK_LOCKS, from CONFIG_LOCKDEP); a
 * no-op in production kernels.
 */
#if defined(__KERNEL__) && !defined(TARV_PL_CHECK_LOCKS)
static inline void tarv_pl_assert_read_held(struct tarv_pl_rwlock *lock) { (void)lock; }
static inline void tarv_pl_assert_write_held(struct tarv_pl_rwlock *lock) { (void)lock; }
#else
void tarv_pl_assert_read_held(struct tarv_pl_rwlock *lock);
void tarv_pl_assert_write_held(struct tarv_pl_rwlock *lock);
#endif

/* --- Kernel log --- */

void tarv_pl_printk(const char *fmt, ...) TARV_PL_PRINTF(1, 2);

/*
 * One rate-limit state per message, at the kernel's default interval and
 * burst.  A message's state is declared here only, as a line of the list:
 * the enum below and every platform's states follow from it.
 */
#define TARV_PL_RATELIMITS(X)	\
	X(L3PROTO)		\
	X(L4PROTO)		\
	X(NO_LABEL)

#define TARV_PL_RL_ENUM(name)	TARV_RL_##name,
enum tarv_pl_ratelimit {
	TARV_PL_RATELIMITS(TARV_PL_RL_ENUM)
	TARV_RL_COUNT
};
#undef TARV_PL_RL_ENUM

/*
 * Nonzero when the message may be printed; func names it in the limiter's
 * report.  Call it as tarv_pl_ratelimited(), which passes the caller's name.
 */
int tarv_pl_ratelimit(enum tarv_pl_ratelimit which, const char *func);
#define tarv_pl_ratelimited(which)	tarv_pl_ratelimit((which), __func__)

/* --- Connection tracking and the flow classification extension --- */

/*
 * A conntrack tuple, laid out as the kernel's struct nf_conntrack_tuple
 * (tarv_linux.c checks every offset at build time), so that the core builds
 * it once, zeroed and filled, and the Linux layer hands it to the lookup as
 * it is instead of copying it into a tuple of its own.
 */
struct tarv_pl_tuple {
	uint8_t  src[16];	/* IPv4 uses the first 4 bytes, the rest stays 0 */
	uint16_t src_port;	/* network byte order */
	uint16_t l3num;
	uint8_t  dst[16];
	uint16_t dst_port;	/* network byte order */
	uint8_t  protonum;
	uint8_t  dir;		/* 0 original, 1 reply */
} __attribute__((__aligned__(4)));

/* An entry's family, protocol and the addresses of both directions. */
struct tarv_pl_ct_view {
	uint16_t l3num;
	uint8_t  protonum;
	const uint8_t *orig_src;	/* 16 bytes each: the tuple's address union */
	const uint8_t *orig_dst;
	const uint8_t *reply_src;
	const uint8_t *reply_dst;
};

/* nf_conntrack_find_get in the initial namespace, default zone; holds a reference. */
struct nf_conn *tarv_pl_ct_find_get(const struct tarv_pl_tuple *tuple);
/* nf_ct_put */
void tarv_pl_ct_put(struct nf_conn *ct);
void tarv_pl_ct_get_view(const struct nf_conn *ct, struct tarv_pl_ct_view *view);
/* The original direction's source and destination ports (src.u.all, dst.u.all), network order. */
void tarv_pl_ct_get_ports(const struct nf_conn *ct, uint16_t *src_port, uint16_t *dst_port);
/* The number of conntrack entries in the initial namespace now. */
size_t tarv_pl_ct_count(void);
/* The entry's label and device record, or NULL when it has none. */
struct kova_label *tarv_pl_ct_label(struct nf_conn *ct);
const struct vrel_entry *tarv_pl_ct_vrel(const struct nf_conn *ct);
/*
 * The entry's label, NULL when it has none, and in *dev its device record
 * (NULL when it has none or no label): tarv_pl_ct_label and tarv_pl_ct_vrel
 * in one call.
 */
struct kova_label *tarv_pl_ct_flow(struct nf_conn *ct, const struct vrel_entry **dev);
/* Stores 1 in the entry's ct_changed byte. */
void tarv_pl_ct_set_changed(struct nf_conn *ct);
/* nf_kova_update_sc_ct: tells the platform the label changed. */
void tarv_pl_kova_update(struct nf_conn *ct);
/* tarv_pl_kova_update, then tarv_pl_ct_put, in one call. */
void tarv_pl_ct_update_put(struct nf_conn *ct);
/* nf_ct_interate: calls fn with every entry; process context, may sleep between entries. */
void tarv_pl_ct_iterate(int (*fn)(struct nf_conn *ct, void *data), void *data);
/*
 * nf_ct_interate over the flows policy applies to: calls fn with every IPv4
 * or IPv6 entry (the low byte of the original tuple's l3num) that has both a
 * label and a device record, looked up in that order as tarv_pl_ct_label and
 * tarv_pl_ct_vrel would; other entries are passed over.  The per-entry step
 * is the platform's, so an entry costs the core no call but fn.
 */
typedef void (*tarv_pl_flow_fn)(struct nf_conn *ct, struct kova_label *label,
				const struct vrel_entry *dev);
void tarv_pl_ct_iterate_flows(tarv_pl_flow_fn fn);

#ifdef __cplusplus
}
#endif

#endif /* TARV_PLATFORM_H */
