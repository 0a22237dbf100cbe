// SPDX-License-Identifier: GPL-2.0
/*
 * Slab caches and kzalloc.
 *
 * Checked (the default): every object is its own heap block, poisoned on
 * allocation and looked up on free, so that double frees, frees to the
 * wrong cache, reliance on zeroed slab memory and caches destroyed with
 * live objects show, and the sanitizers see every object.
 *
 * Lean (sim::set_lean, one calling thread): a cache carves its objects
 * from 64 KiB chunks onto a free list, as a slab's fast path does, and a
 * kzalloc block carries its kmalloc size class in a header in front of it,
 * for the accounting; nothing is looked up.  A cache keeps the mode it was
 * created in; kzalloc follows the mode of the moment, which changes only
 * while no block is live (see sim::set_lean).
 */
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "context.h"
#include "events.h"
#include "fault.h"
#include "parts.h"
#include "report.h"
#include "sim.h"

struct kmem_cache {
	/* What an allocation reads, in one cache line. */
	void *free_list;	/* lean */
	size_t object_size;	/* aligned to a word, as SLUB aligns it */
	size_t live;
	bool lean;
	bool destroyed;
	size_t size;		/* as created */
	std::string name;
	std::vector<void *> chunks;	/* lean */
};

namespace sim {
namespace {

constexpr size_t chunk_size = 64 * 1024;

std::mutex mu;	/* guards everything below, and checked caches */
std::vector<std::unique_ptr<kmem_cache>> caches;
std::map<void *, kmem_cache *> objects;		/* checked caches' live objects */
std::map<const void *, size_t> blocks;		/* live kzalloc blocks and their sizes */
std::vector<kzalloc_record> kz_log;

/* Lean kzalloc blocks: the header in front of each, and their totals. */
struct lean_header {
	alignas(16) size_t class_size;
};
size_t lean_blocks;
size_t lean_bytes;

/*
 * What a test leaked stays allocated (and reachable, for the leak checker):
 * a module that kept pointers to it must not turn one failure into a crash
 * of every later test.
 */
std::vector<void *> graveyard;

/*
 * kmalloc's size classes on SLUB: the powers of two from 8 and, between
 * them, 96 and 192; beyond two pages the page allocator's orders, which
 * are powers of two as well.
 */
size_t kmalloc_class(size_t size)
{
	if (size <= 8)
		return 8;
	if (size > 64 && size <= 96)
		return 96;
	if (size > 128 && size <= 192)
		return 192;
	return size_t(1) << (sizeof(unsigned long) * 8 - __builtin_clzl(size - 1));
}

void *lean_alloc(kmem_cache *c)
{
	if (!c->free_list) {
		auto *chunk = static_cast<char *>(std::malloc(chunk_size));
		if (!chunk)
			return nullptr;
		c->chunks.push_back(chunk);
		for (size_t off = 0; off + c->object_size <= chunk_size; off += c->object_size) {
			*reinterpret_cast<void **>(chunk + off) = c->free_list;
			c->free_list = chunk + off;
		}
	}
	void *obj = c->free_list;
	c->free_list = *static_cast<void **>(obj);
	c->live++;
	return obj;
}

void lean_free(kmem_cache *c, void *obj)
{
	*static_cast<void **>(obj) = c->free_list;
	c->free_list = obj;
	c->live--;
}

/* A lean cache's memory goes back once no object is live; else it is buried. */
void release_chunks(kmem_cache *c)
{
	for (void *chunk : c->chunks) {
		if (c->live)
			graveyard.push_back(chunk);
		else
			std::free(chunk);
	}
	c->chunks.clear();
	c->free_list = nullptr;
}

void *lean_kzalloc(size_t size)
{
	auto *h = static_cast<lean_header *>(std::calloc(1, sizeof(lean_header) + size));

	if (!h)
		return nullptr;
	h->class_size = kmalloc_class(size);
	lean_blocks++;
	lean_bytes += h->class_size;
	return h + 1;
}

void lean_kfree(const void *ptr)
{
	auto *h = static_cast<lean_header *>(const_cast<void *>(ptr)) - 1;

	lean_blocks--;
	lean_bytes -= h->class_size;
	std::free(h);
}

} // namespace

void reset_slab()
{
	std::lock_guard<std::mutex> g(mu);

	for (auto &o : objects)
		graveyard.push_back(o.first);
	objects.clear();
	for (auto &b : blocks)
		graveyard.push_back(const_cast<void *>(b.first));
	blocks.clear();
	for (auto &c : caches)
		release_chunks(c.get());
	caches.clear();
	kz_log.clear();
	lean_blocks = lean_bytes = 0;	/* what leaked stays allocated, unreachable */
}

bool cache_exists(const std::string &name)
{
	std::lock_guard<std::mutex> g(mu);

	for (auto &c : caches)
		if (!c->destroyed && c->name == name)
			return true;
	return false;
}

size_t live_cache_objects(const std::string &name)
{
	std::lock_guard<std::mutex> g(mu);
	size_t n = 0;

	for (auto &c : caches)
		if (c->name == name)
			n += c->live;
	return n;
}

size_t live_kzalloc_blocks()
{
	std::lock_guard<std::mutex> g(mu);
	return blocks.size() + lean_blocks;
}

std::vector<kzalloc_record> kzallocs()
{
	std::lock_guard<std::mutex> g(mu);
	return kz_log;
}

size_t slab_bytes()
{
	std::lock_guard<std::mutex> g(mu);
	size_t n = 0;

	for (auto &c : caches)
		n += c->live * c->object_size;
	return n;
}

size_t kmalloc_bytes()
{
	std::lock_guard<std::mutex> g(mu);
	size_t n = 0;

	for (auto &b : blocks)
		n += kmalloc_class(b.second);
	return n + lean_bytes;
}

namespace {

/*
 * The checked paths of the four allocator calls, apart from their lean fast
 * paths so that those stay a few instructions without a frame to set up.
 */
[[gnu::noinline]] void *checked_cache_alloc(struct kmem_cache *cache)
{
	std::string why;
	void *obj = nullptr;
	event e{};

	e.kind = ev::cache_alloc;
	if (!cache || cache->destroyed) {
		why = "kmem_cache_alloc from a cache that does not exist";
	} else {
		e.text = cache->name;
		if (!fault::alloc_fails(counter::cache)) {
			std::lock_guard<std::mutex> g(mu);

			obj = std::malloc(cache->size);
			/* Slab objects are not zeroed: poison so reliance on zero shows. */
			std::memset(obj, 0xa5, cache->size);
			objects[obj] = cache;
			cache->live++;
		}
		e.hit = obj != nullptr;
	}
	record(std::move(e));
	if (!why.empty())
		report(why);
	return obj;
}

[[gnu::noinline]] void checked_cache_free(struct kmem_cache *cache, void *obj)
{
	std::string why;
	event e{};

	e.kind = ev::cache_free;
	e.text = cache ? cache->name : "";
	record(std::move(e));
	{
		std::lock_guard<std::mutex> g(mu);
		auto it = objects.find(obj);

		if (!obj) {
			why = "kmem_cache_free of NULL";
		} else if (it == objects.end()) {
			why = "kmem_cache_free of an object that is not allocated (double free?)";
		} else if (it->second != cache) {
			why = "kmem_cache_free of a " + it->second->name + " object to " +
			      (cache ? cache->name : std::string("NULL"));
		} else {
			std::free(obj);
			objects.erase(it);
			cache->live--;
		}
	}
	if (!why.empty())
		report(why);
}

[[gnu::noinline]] void *checked_kzalloc(size_t size, unsigned int flags)
{
	void *p = nullptr;
	event e{};

	if (!(flags & TARV_PL_GFP_ATOMIC))
		context::may_sleep("kzalloc(GFP_KERNEL)");
	const bool fails = fault::alloc_fails(counter::kzalloc);
	{
		std::lock_guard<std::mutex> g(mu);

		if (!fails)
			p = std::calloc(1, size ? size : 1);
		kz_log.push_back({ p, size, flags, context::set_lock_hold() });
		if (p)
			blocks[p] = size;
	}
	e.kind = ev::kzalloc;
	e.hit = p != nullptr;
	record(std::move(e));
	return p;
}

[[gnu::noinline]] void checked_kfree(const void *ptr)
{
	std::string why;
	event e{};

	e.kind = ev::kfree;
	record(std::move(e));
	{
		std::lock_guard<std::mutex> g(mu);
		auto it = blocks.find(ptr);

		if (it == blocks.end()) {
			why = "kfree of a block that is not allocated (double free?)";
		} else {
			std::free(const_cast<void *>(ptr));
			blocks.erase(it);
		}
	}
	if (!why.empty())
		report(why);
}

} // namespace
} // namespace sim

using namespace sim;

extern "C" {

struct kmem_cache *tarv_pl_cache_create(const char *name, size_t size)
{
	std::string why;
	kmem_cache *c = nullptr;

	context::may_sleep("kmem_cache_create");
	if (fault::cache_create_fails(name))
		return nullptr;
	{
		std::lock_guard<std::mutex> g(mu);

		for (auto &e : caches)
			if (!e->destroyed && e->name == name)
				why = std::string("kmem_cache_create: duplicate cache ") + name;
		if (why.empty()) {
			const size_t word = sizeof(void *);
			const size_t object_size = size < word ? word : (size + word - 1) & ~(word - 1);

			caches.push_back(std::unique_ptr<kmem_cache>(
				new kmem_cache{ nullptr, object_size, 0, context::lean(), false, size, name, {} }));
			c = caches.back().get();
		}
	}
	if (!c) {
		report(why);
		return nullptr;
	}
	if (hooks().after_cache_create)
		hooks().after_cache_create();
	return c;
}

void tarv_pl_cache_destroy(struct kmem_cache *cache)
{
	std::string why;

	if (!cache)
		return;
	context::may_sleep("kmem_cache_destroy");
	{
		std::lock_guard<std::mutex> g(mu);

		if (cache->destroyed) {
			why = "kmem_cache_destroy of " + cache->name + " twice";
		} else {
			cache->destroyed = true;
			if (cache->live)
				why = "kmem_cache_destroy " + cache->name + ": Slab cache still has objects (" +
				      std::to_string(cache->live) + ")";
			else
				release_chunks(cache);
		}
	}
	if (!why.empty())
		report(why);
}

void *tarv_pl_cache_alloc_atomic(struct kmem_cache *cache)
{
	if (cache && cache->lean && !cache->destroyed)
		return lean_alloc(cache);
	return checked_cache_alloc(cache);
}

void tarv_pl_cache_free(struct kmem_cache *cache, void *obj)
{
	if (cache && cache->lean && obj)
		return lean_free(cache, obj);
	checked_cache_free(cache, obj);
}

void *tarv_pl_kzalloc(size_t size, unsigned int flags)
{
	if (context::lean())
		return lean_kzalloc(size);
	return checked_kzalloc(size, flags);
}

void tarv_pl_kfree(const void *ptr)
{
	if (!ptr)
		return;
	if (context::lean())
		return lean_kfree(ptr);
	checked_kfree(ptr);
}

} // extern "C"
