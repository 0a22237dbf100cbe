// SPDX-License-Identifier: GPL-2.0
/*
 * User memory: a sparse address space of mapped regions below the task
 * size; the page after every user_map() stays unmapped.  In lean mode a
 * user address is the caller's own pointer.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "context.h"
#include "parts.h"
#include "sim.h"

namespace sim {
namespace {

struct region {
	unsigned long start;
	std::vector<uint8_t> bytes;
};

constexpr unsigned long first_user = 0x00400000UL;

std::mutex mu;	/* guards everything below */
std::vector<region> regions;
unsigned long next_user = first_user;
unsigned checks;
unsigned copies;

/* Caller holds mu. */
const region *find_region(unsigned long addr)
{
	/* A later mapping replaces what it overlaps, as with MAP_FIXED. */
	for (auto it = regions.rbegin(); it != regions.rend(); ++it)
		if (addr >= it->start && addr - it->start < it->bytes.size())
			return &*it;
	return nullptr;
}

bool below_task_size(unsigned long uaddr, size_t size)
{
	return size <= task_size && uaddr <= task_size - size;
}

/* The checked copy, apart from the lean fast path. */
[[gnu::noinline]] size_t checked_copy(uint8_t *out, unsigned long uaddr, size_t size)
{
	std::lock_guard<std::mutex> g(mu);
	size_t done = 0;

	copies++;
	if (below_task_size(uaddr, size)) {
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

} // namespace

void reset_usermem()
{
	std::lock_guard<std::mutex> g(mu);
	regions.clear();
	next_user = first_user;
	checks = copies = 0;
}

unsigned long user_map(const void *data, size_t len)
{
	std::lock_guard<std::mutex> g(mu);
	const unsigned long pages = std::max<unsigned long>(1, (len + user_page - 1) / user_page);
	const unsigned long start = next_user + pages * user_page - len;
	region r{ start, std::vector<uint8_t>(len) };

	if (len)
		std::memcpy(r.bytes.data(), data, len);
	regions.push_back(std::move(r));
	next_user += (pages + 1) * user_page;	/* and one unmapped page */
	return start;
}

void user_map_at(unsigned long addr, const void *data, size_t len)
{
	std::lock_guard<std::mutex> g(mu);
	region r{ addr, std::vector<uint8_t>(len) };

	if (len)
		std::memcpy(r.bytes.data(), data, len);
	regions.push_back(std::move(r));
}

unsigned user_accesses()
{
	std::lock_guard<std::mutex> g(mu);
	return checks + copies;
}

unsigned user_checks()
{
	std::lock_guard<std::mutex> g(mu);
	return checks;
}

unsigned user_copies()
{
	std::lock_guard<std::mutex> g(mu);
	return copies;
}

void clear_user_accesses()
{
	std::lock_guard<std::mutex> g(mu);
	checks = copies = 0;
}

} // namespace sim

using namespace sim;

extern "C" int tarv_pl_access_ok(unsigned long uaddr, size_t size)
{
	if (context::lean())
		return 1;	/* any address of the process */
	std::lock_guard<std::mutex> g(mu);
	checks++;
	return below_task_size(uaddr, size);
}

extern "C" size_t tarv_pl_copy_from_user(void *dst, unsigned long uaddr, size_t size)
{
	if (context::lean()) {
		std::memcpy(dst, reinterpret_cast<const void *>(uaddr), size);
		return 0;
	}
	return checked_copy(static_cast<uint8_t *>(dst), uaddr, size);
}
