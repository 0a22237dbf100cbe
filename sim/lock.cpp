// SPDX-License-Identifier: GPL-2.0
/*
 * set_lock: a reader-writer lock shaped like the kernel's queued rwlock
 * (one atomic word: a writer byte, a waiting bit and the reader count
 * above them; a writer that finds it taken announces itself so that new
 * readers hold back), with bottom halves off as the only mode.
 *
 * Checked (the default), the sim also knows who holds it: misuse (taken
 * recursively, released without being held, a lock other than set_lock,
 * an assertion that it is held that does not hold) is reported, every take and release is an
 * event, and a label or ct_changed written while it was held is reported
 * at the release.  Lean, only the lock itself runs.
 */
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "conntrack.h"
#include "context.h"
#include "events.h"
#include "parts.h"
#include "report.h"
#include "sim.h"

struct tarv_pl_rwlock {
	std::atomic<uint32_t> cnts;
	std::mutex wait_lock;			/* orders writers that found it taken */
	/* checked mode: */
	std::atomic<unsigned> readers;
	std::atomic<bool> writer;
};

struct tarv_pl_rwlock set_lock;

namespace sim {
namespace {

constexpr uint32_t writer_locked = 0xff;
constexpr uint32_t writer_waiting = 0x100;
constexpr uint32_t reader_bias = 0x200;

/* Spins as a CPU would, then lets other threads run: callers may outnumber cores. */
void relax(unsigned &spins)
{
	if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
		__builtin_ia32_pause();
#endif
	} else {
		std::this_thread::yield();
	}
}

void raw_read_lock(tarv_pl_rwlock *lock)
{
	for (;;) {
		const uint32_t v = lock->cnts.fetch_add(reader_bias, std::memory_order_acquire);
		if (!(v & (writer_locked | writer_waiting)))
			return;
		lock->cnts.fetch_sub(reader_bias, std::memory_order_relaxed);
		unsigned spins = 0;
		while (lock->cnts.load(std::memory_order_relaxed) & (writer_locked | writer_waiting))
			relax(spins);
	}
}

void raw_read_unlock(tarv_pl_rwlock *lock)
{
	lock->cnts.fetch_sub(reader_bias, std::memory_order_release);
}

void raw_write_lock(tarv_pl_rwlock *lock)
{
	uint32_t expected = 0;

	if (lock->cnts.compare_exchange_strong(expected, writer_locked, std::memory_order_acquire,
					       std::memory_order_relaxed))
		return;
	std::lock_guard<std::mutex> g(lock->wait_lock);
	lock->cnts.fetch_or(writer_waiting, std::memory_order_relaxed);
	for (unsigned spins = 0;; relax(spins)) {
		expected = writer_waiting;
		if (lock->cnts.compare_exchange_weak(expected, writer_locked, std::memory_order_acquire,
						     std::memory_order_relaxed))
			return;
	}
}

void raw_write_unlock(tarv_pl_rwlock *lock)
{
	lock->cnts.fetch_sub(writer_locked, std::memory_order_release);
}

/* Per thread: takes to skip the release of (recursive takes were not taken),
 * and the labels at the take. */
thread_local unsigned skip_unlock;
thread_local std::vector<std::pair<int, std::vector<uint8_t>>> labels_at_take;

bool usable(tarv_pl_rwlock *lock, const char *what)
{
	if (lock != &set_lock) {
		report(std::string(what) + " of a lock other than set_lock");
		return false;
	}
	return true;
}

/* The checked takes and releases, apart from the lean fast paths. */
[[gnu::noinline]] void take(tarv_pl_rwlock *lock, hold mode)
{
	const char *what = mode == hold::read ? "read_lock_bh" : "write_lock_bh";
	event e{};

	if (!usable(lock, what))
		return;
	if (context::set_lock_hold() != hold::none) {
		/* Taking it again would deadlock (write) or nest (read): never done. */
		report(std::string(what) + ": set_lock taken recursively");
		skip_unlock++;
		return;
	}
	if (mode == hold::read) {
		raw_read_lock(lock);
		lock->readers++;
	} else {
		raw_write_lock(lock);
		lock->writer = true;
	}
	context::set_set_lock_hold(mode);
	e.kind = mode == hold::read ? ev::lock_read : ev::lock_write;
	record(std::move(e));
	if (!context::concurrent())
		labels_at_take = label_snapshot();
}

[[gnu::noinline]] void release(tarv_pl_rwlock *lock, hold mode)
{
	const char *what = mode == hold::read ? "read_unlock_bh" : "write_unlock_bh";
	bool written = false;
	event e{};

	if (!usable(lock, what))
		return;
	if (skip_unlock) {
		skip_unlock--;
		return;
	}
	if (context::set_lock_hold() != mode) {
		report(std::string(what) + " without holding set_lock that way");
		return;
	}
	/* Labels belong to the platform: never written under set_lock. */
	if (!context::concurrent())
		written = label_snapshot() != labels_at_take;
	labels_at_take.clear();
	context::set_set_lock_hold(hold::none);
	e.kind = mode == hold::read ? ev::unlock_read : ev::unlock_write;
	record(std::move(e));
	if (mode == hold::read) {
		lock->readers--;
		raw_read_unlock(lock);
	} else {
		lock->writer = false;
		raw_write_unlock(lock);
	}
	if (written)
		report("a label or ct_changed was written while set_lock was held");
}

} // namespace

void reset_lock()
{
	set_lock.cnts = 0;
	set_lock.readers = 0;
	set_lock.writer = false;
	skip_unlock = 0;
	labels_at_take.clear();
}

hold set_lock_held()
{
	return context::set_lock_hold();
}

unsigned set_lock_readers()
{
	return set_lock.readers;
}

bool set_lock_writer()
{
	return set_lock.writer;
}

} // namespace sim

using namespace sim;

extern "C" {

/* lockdep_assert_held_read / _write: the calling thread holds set_lock that way. */
static void assert_held(struct tarv_pl_rwlock *lock, hold mode)
{
	const char *what = mode == hold::read ? "lockdep_assert_held_read" : "lockdep_assert_held_write";

	if (context::lean())
		return;
	if (usable(lock, what) && context::set_lock_hold() != mode)
		report(std::string(what) + ": set_lock not held " +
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
	if (context::lean())
		raw_read_lock(lock);
	else
		take(lock, hold::read);
}

void tarv_pl_read_unlock_bh(struct tarv_pl_rwlock *lock)
{
	if (context::lean()) {
		raw_read_unlock(lock);
		return;
	}
	release(lock, hold::read);
	if (hooks().after_read_unlock)
		hooks().after_read_unlock();
}

void tarv_pl_write_lock_bh(struct tarv_pl_rwlock *lock)
{
	if (context::lean())
		raw_write_lock(lock);
	else
		take(lock, hold::write);
}

void tarv_pl_write_unlock_bh(struct tarv_pl_rwlock *lock)
{
	if (context::lean())
		raw_write_unlock(lock);
	else
		release(lock, hold::write);
}

} // extern "C"
