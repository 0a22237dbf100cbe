/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Declarations shared by the core files.  Freestanding C++17: no
 * exceptions, RTTI, library or global constructors; the kernel is reached
 * only through tarv_platform.h.
 */
#ifndef TARV_CORE_H
#define TARV_CORE_H

#include <stdint.h>
#include <stddef.h>
#include <asm-generic/errno-base.h>

#include "tarv.h"
#include "tarv_platform.h"

static_assert(sizeof(kova_label) == 16, "label is 16 bytes");
static_assert(offsetof(kova_label, group) == 4, "label group offset");
static_assert(offsetof(kova_label, os) == 8, "label os offset");
static_assert(offsetof(kova_label, flags) == 9, "label flags offset");
static_assert(offsetof(kova_label, attrs) == 10, "label attrs offset");
static_assert(offsetof(vrel_entry, iface) == 4, "device record iface offset");
static_assert(offsetof(vrel_entry, mac) == 8, "device record mac offset");

inline constexpr uint8_t TARV_AF_INET = 2;
inline constexpr uint8_t TARV_AF_INET6 = 10;

/* --- Intrusive list, laid out and used like the kernel's list_head --- */

struct list_head {
	list_head *next;
	list_head *prev;
};

inline void list_add_tail(list_head *entry, list_head *head)
{
	entry->prev = head->prev;
	entry->next = head;
	head->prev->next = entry;
	head->prev = entry;
}

inline void list_del(list_head *entry)
{
	entry->prev->next = entry->next;
	entry->next->prev = entry->prev;
	entry->next = nullptr;
	entry->prev = nullptr;
}

inline bool list_empty(const list_head *head)
{
	return head->next == head;
}

/* --- Scoped holds of set_lock --- */

class tarv_read_guard {
public:
	explicit tarv_read_guard(tarv_pl_rwlock *lock) : lock_(lock) { tarv_pl_read_lock_bh(lock_); }
	~tarv_read_guard() { tarv_pl_read_unlock_bh(lock_); }
	tarv_read_guard(const tarv_read_guard &) = delete;
	tarv_read_guard &operator=(const tarv_read_guard &) = delete;

private:
	tarv_pl_rwlock *lock_;
};

class tarv_write_guard {
public:
	explicit tarv_write_guard(tarv_pl_rwlock *lock) : lock_(lock) { tarv_pl_write_lock_bh(lock_); }
	~tarv_write_guard() { tarv_pl_write_unlock_bh(lock_); }
	tarv_write_guard(const tarv_write_guard &) = delete;
	tarv_write_guard &operator=(const tarv_write_guard &) = delete;

private:
	tarv_pl_rwlock *lock_;
};

/*
 * Label fields belong to the platform and are written without a lock:
 * single-width accesses keep the compiler from tearing or caching them.
 */
inline uint8_t tarv_label_flags(const kova_label *label)
{
	return __atomic_load_n(&label->flags, __ATOMIC_RELAXED);
}

/*
 * The flags byte holds the platform's bits beside the module's, and the
 * platform may change them at any time: the module's bits are set and
 * cleared by a compare-and-swap on the aligned 32-bit word that holds the
 * byte (label bytes 8-11), so a concurrent change to any other bit of that
 * word is never lost.  No CPU of the module's targets has a byte-wide CAS
 * (MIPS32 has word ll/sc only); a word one is inline everywhere.
 */
namespace tarv_label_word {

typedef uint32_t word __attribute__((__may_alias__));

constexpr size_t offset = offsetof(kova_label, flags) & ~size_t(3);
constexpr unsigned byte = offsetof(kova_label, flags) & 3;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned shift = 8 * byte;
#else
constexpr unsigned shift = 8 * (3 - byte);
#endif
static_assert(offset == 8 && alignof(kova_label) >= 4, "flags lies in the label's aligned word 8-11");

} // namespace tarv_label_word

inline void tarv_label_change_flags(kova_label *label, uint8_t set, uint8_t clear)
{
	using namespace tarv_label_word;
	word *w = reinterpret_cast<word *>(reinterpret_cast<unsigned char *>(label) + offset);
	uint32_t old = __atomic_load_n(w, __ATOMIC_RELAXED);
	uint32_t val;

	do {
		val = (old & ~(uint32_t(clear) << shift)) | (uint32_t(set) << shift);
		if (val == old)
			return;
	} while (!__atomic_compare_exchange_n(w, &old, val, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

inline void tarv_label_set_flags(kova_label *label, uint8_t bits)
{
	tarv_label_change_flags(label, bits, 0);
}

inline void tarv_label_clear_flags(kova_label *label, uint8_t bits)
{
	tarv_label_change_flags(label, 0, bits);
}

/* --- Byte order: descriptor ports are host order, tuple ports network order --- */

constexpr uint16_t tarv_htons(uint16_t v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	return static_cast<uint16_t>((v << 8) | (v >> 8));
#else
	return v;
#endif
}

/* --- Control device (tarv_ioctl.cpp) --- */

int  tarv_init_ioctl();
void tarv_exit_ioctl();
/* Requests are refused until start has completed and after stop has begun. */
void tarv_ioctl_set_ready(bool ready);

/* --- Policy sets (tarv_sets.h: tarv_registry.cpp, tarv_eval.cpp, tarv_set_init.cpp) --- */

int  tarv_init_set();
void tarv_exit_set();
int  tarv_set_create(const tarv_set_req *req);
int  tarv_set_delete(const tarv_set_req *req);
int  tarv_set_fill(const tarv_items_req *req);
int  tarv_set_remove(const tarv_items_req *req);
int  tarv_set_match_macs(const tarv_macs_req *req);
int  tarv_set_match_macs_remove(const tarv_macs_req *req);
/* Evaluates the flow's device record, if it has one, and sets or clears its blocked flag. */
void tarv_set_check(nf_conn *ct, kova_label *label);
/* The same for a flow whose label and device record are both found. */
void tarv_set_evaluate(nf_conn *ct, kova_label *label, const vrel_entry *dev);

/* --- Flow marking (tarv_module.cpp) --- */

int tarv_marking_flow_app_grp(const tarv_flow_desc *desc);
int tarv_marking_flow_attrs(const tarv_flow_desc *desc);
int tarv_marking_flow_os(const tarv_flow_desc *desc);
int tarv_marking_flow_done(const tarv_flow_desc *desc);
int tarv_marking_flow_control(const tarv_flow_desc *desc);
int tarv_update_flows();

#endif /* TARV_CORE_H */
