// SPDX-License-Identifier: GPL-2.0
/*
 * The Linux side of the platform boundary (tarv_platform.h): with the
 * platform form, the only code of the module that includes kernel headers.
 * Builds for 4.9 and for 6.1.
 *
 * The flow classification records and the platform's calls are not here:
 * they are the platform form's (platform/kova.c for a router kernel, the
 * shipped form; the VM tests link a stand-in form of their own).
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/version.h>
#include <linux/fs.h>
#include <linux/uaccess.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/lockdep.h>
#include <linux/ratelimit.h>
#include <linux/string.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_core.h>
#include <net/netfilter/nf_conntrack_tuple.h>
#include <net/netfilter/nf_conntrack_zones.h>

#include "tarv_platform.h"

/* --- User memory --- */

int tarv_pl_access_ok(unsigned long uaddr, size_t size)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 0, 0)
	return access_ok(VERIFY_READ, (const void __user *)uaddr, size);
#else
	return access_ok((const void __user *)uaddr, size);
#endif
}

size_t tarv_pl_copy_from_user(void *dst, unsigned long uaddr, size_t size)
{
	return copy_from_user(dst, (const void __user *)uaddr, size);
}

/* --- Control device --- */

static const struct file_operations tarv_ioctl_fops_ = {
	.owner		= THIS_MODULE,
	.open		= tarv_open,
	.release	= tarv_release,
	.unlocked_ioctl	= tarv_ioctl,
};

/* The file operations are the static table above; ops hands over the same functions. */
int tarv_pl_register_chrdev(unsigned int major, unsigned int first,
			    unsigned int count, const char *name,
			    const struct tarv_pl_chrdev_ops *ops)
{
	if (WARN_ON_ONCE(ops->open != tarv_open || ops->release != tarv_release ||
			 ops->ioctl != tarv_ioctl))
		return -EINVAL;
	return __register_chrdev(major, first, count, name, &tarv_ioctl_fops_);
}

void tarv_pl_unregister_chrdev(unsigned int major, unsigned int first,
			       unsigned int count, const char *name)
{
	__unregister_chrdev(major, first, count, name);
}

/* --- procfs and seq_file --- */

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
static const struct file_operations fops_sets = {
	.open		= tarv_proc_open_sets_,
	.read		= seq_read,
	.llseek		= seq_lseek,
	.release	= single_release,
};
#else
static const struct proc_ops fops_sets = {
	.proc_open	= tarv_proc_open_sets_,
	.proc_read	= seq_read,
	.proc_lseek	= seq_lseek,
	.proc_release	= single_release,
};
#endif

struct proc_dir_entry *tarv_pl_proc_mkdir(const char *path)
{
	return proc_mkdir(path, NULL);
}

/* The operations are the static fops_sets; open is the routine they name. */
struct proc_dir_entry *tarv_pl_proc_create_sets(const char *name,
						unsigned short mode,
						struct proc_dir_entry *parent,
						int (*open)(struct inode *inode,
							    struct file *file))
{
	if (WARN_ON_ONCE(open != tarv_proc_open_sets_))
		return NULL;
	return proc_create_data(name, mode, parent, &fops_sets, NULL);
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
static const struct file_operations fops_flows = {
	.open		= tarv_proc_open_flows_,
	.read		= seq_read,
	.llseek		= seq_lseek,
	.release	= single_release,
};
#else
static const struct proc_ops fops_flows = {
	.proc_open	= tarv_proc_open_flows_,
	.proc_read	= seq_read,
	.proc_lseek	= seq_lseek,
	.proc_release	= single_release,
};
#endif

/* The operations are the static fops_flows; open is the routine they name. */
struct proc_dir_entry *tarv_pl_proc_create_flows(const char *name,
						 unsigned short mode,
						 struct proc_dir_entry *parent,
						 int (*open)(struct inode *inode,
							     struct file *file))
{
	if (WARN_ON_ONCE(open != tarv_proc_open_flows_))
		return NULL;
	return proc_create_data(name, mode, parent, &fops_flows, NULL);
}

void tarv_pl_remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	remove_proc_entry(name, parent);
}

int tarv_pl_single_open_size(struct file *file,
			     int (*show)(struct seq_file *m, void *v), void *data,
			     size_t size)
{
	return single_open_size(file, show, data, size);
}

int tarv_pl_single_open(struct file *file,
			int (*show)(struct seq_file *m, void *v), void *data)
{
	return single_open(file, show, data);
}

int tarv_pl_seq_write(struct seq_file *m, const void *data, size_t len)
{
	return seq_write(m, data, len);
}

size_t tarv_pl_seq_get_buf(struct seq_file *m, char **bufp)
{
	return seq_get_buf(m, bufp);
}

void tarv_pl_seq_commit(struct seq_file *m, int num)
{
	seq_commit(m, num);
}

/* --- Memory --- */

struct kmem_cache *tarv_pl_cache_create(const char *name, size_t size)
{
	return kmem_cache_create(name, size, 0, 0, NULL);
}

void tarv_pl_cache_destroy(struct kmem_cache *cache)
{
	kmem_cache_destroy(cache);
}

void *tarv_pl_cache_alloc_atomic(struct kmem_cache *cache)
{
	return kmem_cache_alloc(cache, GFP_ATOMIC);
}

void tarv_pl_cache_free(struct kmem_cache *cache, void *obj)
{
	kmem_cache_free(cache, obj);
}

void *tarv_pl_kzalloc(size_t size, unsigned int flags)
{
	gfp_t gfp = (flags & TARV_PL_GFP_ATOMIC) ? GFP_ATOMIC : GFP_KERNEL;

	if (flags & TARV_PL_GFP_NOWARN)
		gfp |= __GFP_NOWARN;
	if (flags & TARV_PL_GFP_NORETRY)
		gfp |= __GFP_NORETRY;
	return kzalloc(size, gfp);
}

void tarv_pl_kfree(const void *ptr)
{
	kfree(ptr);
}

/* --- set_lock --- */

struct tarv_pl_rwlock {
	rwlock_t lock;
};

/*
 * Guards the core's set list, every set and every member table; always
 * taken with bottom halves disabled.  Statically initialised, so it is
 * usable from load on and lockdep gives it a class of its own.
 */
struct tarv_pl_rwlock set_lock = {
	.lock = __RW_LOCK_UNLOCKED(set_lock),
};

#ifdef TARV_PL_CHECK_LOCKS
/* 4.9's lockdep tells only whether a lock is held, not how. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 1, 0)
#define lockdep_assert_held_read(l)	lockdep_assert_held(l)
#define lockdep_assert_held_write(l)	lockdep_assert_held(l)
#endif

void tarv_pl_assert_read_held(struct tarv_pl_rwlock *lock)
{
	lockdep_assert_held_read(&lock->lock);
}

void tarv_pl_assert_write_held(struct tarv_pl_rwlock *lock)
{
	lockdep_assert_held_write(&lock->lock);
}
#endif

#ifdef TARV_PL_RWLOCK_CALLS
/*
 * The core calls _raw_read_lock_bh and _raw_read_unlock_bh on set_lock
 * itself, which is what read_lock_bh and read_unlock_bh are without
 * PREEMPT_RT: they must be the kernel's exported functions (not the macros
 * of a kernel that inlines them or of a uniprocessor one), and take the
 * rwlock_t at the start of struct tarv_pl_rwlock.
 */
#if defined(_raw_read_lock_bh) || defined(_raw_read_unlock_bh) || defined(CONFIG_PREEMPT_RT)
#error "TARV_PL_RWLOCK_CALLS: this kernel has no out-of-line _raw_read_lock_bh/_raw_read_unlock_bh; build without it (module/Kbuild)"
#endif
static inline void tarv_check_rwlock_calls(void)
{
	BUILD_BUG_ON(offsetof(struct tarv_pl_rwlock, lock) != 0);
	BUILD_BUG_ON(!__same_type(&_raw_read_lock_bh, void (*)(rwlock_t *)));
	BUILD_BUG_ON(!__same_type(&_raw_read_unlock_bh, void (*)(rwlock_t *)));
}
#else
static inline void tarv_check_rwlock_calls(void)
{
}

void tarv_pl_read_lock_bh(struct tarv_pl_rwlock *lock)
	__acquires(&lock->lock)
{
	read_lock_bh(&lock->lock);
}

void tarv_pl_read_unlock_bh(struct tarv_pl_rwlock *lock)
	__releases(&lock->lock)
{
	read_unlock_bh(&lock->lock);
}
#endif

void tarv_pl_write_lock_bh(struct tarv_pl_rwlock *lock)
	__acquires(&lock->lock)
{
	write_lock_bh(&lock->lock);
}

void tarv_pl_write_unlock_bh(struct tarv_pl_rwlock *lock)
	__releases(&lock->lock)
{
	write_unlock_bh(&lock->lock);
}

/* --- Kernel log --- */

void tarv_pl_printk(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

#define TARV_RL_STATE(name)							\
	[TARV_RL_##name] = RATELIMIT_STATE_INIT(tarv_ratelimits[TARV_RL_##name],	\
						DEFAULT_RATELIMIT_INTERVAL,		\
						DEFAULT_RATELIMIT_BURST),

static struct ratelimit_state tarv_ratelimits[TARV_RL_COUNT] = {
	TARV_PL_RATELIMITS(TARV_RL_STATE)
};
#undef TARV_RL_STATE

int tarv_pl_ratelimit(enum tarv_pl_ratelimit which, const char *func)
{
	if ((unsigned int)which >= TARV_RL_COUNT)
		return 0;
	return ___ratelimit(&tarv_ratelimits[which], func);
}

/* --- Connection tracking --- */

#define TARV_TUPLE_FIELD(pl, k)						\
	BUILD_BUG_ON(offsetof(struct tarv_pl_tuple, pl) !=			\
		     offsetof(struct nf_conntrack_tuple, k) ||			\
		     sizeof(((struct tarv_pl_tuple *)0)->pl) !=			\
		     sizeof(((struct nf_conntrack_tuple *)0)->k))

/* The core's tuple is the kernel's, field for field: it goes to the lookup as it is. */
struct nf_conn *tarv_pl_ct_find_get(const struct tarv_pl_tuple *pt)
{
	const struct nf_conntrack_tuple_hash *h;

	BUILD_BUG_ON(sizeof(*pt) != sizeof(struct nf_conntrack_tuple));
	BUILD_BUG_ON(__alignof__(*pt) < __alignof__(struct nf_conntrack_tuple));
	TARV_TUPLE_FIELD(src, src.u3);
	TARV_TUPLE_FIELD(src_port, src.u.all);
	TARV_TUPLE_FIELD(l3num, src.l3num);
	TARV_TUPLE_FIELD(dst, dst.u3);
	TARV_TUPLE_FIELD(dst_port, dst.u.all);
	TARV_TUPLE_FIELD(protonum, dst.protonum);
	TARV_TUPLE_FIELD(dir, dst.dir);

	h = nf_conntrack_find_get(&init_net, &nf_ct_zone_dflt,
				  (const struct nf_conntrack_tuple *)pt);
	return h ? nf_ct_tuplehash_to_ctrack(h) : NULL;
}

void tarv_pl_ct_put(struct nf_conn *ct)
{
	nf_ct_put(ct);
}

void tarv_pl_ct_get_view(const struct nf_conn *ct, struct tarv_pl_ct_view *view)
{
	const struct nf_conntrack_tuple *orig = &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
	const struct nf_conntrack_tuple *reply = &ct->tuplehash[IP_CT_DIR_REPLY].tuple;

	view->l3num = orig->src.l3num;
	view->protonum = orig->dst.protonum;
	view->orig_src = (const u8 *)&orig->src.u3;
	view->orig_dst = (const u8 *)&orig->dst.u3;
	view->reply_src = (const u8 *)&reply->src.u3;
	view->reply_dst = (const u8 *)&reply->dst.u3;
}

void tarv_pl_ct_get_ports(const struct nf_conn *ct, uint16_t *src_port, uint16_t *dst_port)
{
	const struct nf_conntrack_tuple *orig = &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;

	*src_port = (__force u16)READ_ONCE(orig->src.u.all);
	*dst_port = (__force u16)READ_ONCE(orig->dst.u.all);
}

size_t tarv_pl_ct_count(void)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 15, 0)
	return atomic_read(&init_net.ct.count);
#else
	return nf_conntrack_count(&init_net);
#endif
}

/* --- Module glue --- */

static int __init tarv_linux_init(void)
{
	tarv_check_rwlock_calls();
	return tarv_marking_init();
}

static void __exit tarv_linux_exit(void)
{
	tarv_marking_exit();
}

module_init(tarv_linux_init);
module_exit(tarv_linux_exit);

MODULE_LICENSE("GPL");
MODULE_VERSION(TARV_MODULE_VERSION);
MODULE_DESCRIPTION("KOVA flow marker: classifier verdicts and policy sets for conntrack flows");
