// SPDX-License-Identifier: GPL-2.0
/*
 * unload_test: unloading tarv while it holds many sets, each with members
 * in all four tables.
 *
 *   unload_test TESTPLAT.ko TARV.ko NODE [SETS]
 *
 * Round one fills SETS sets (default 1000), checks the listing against the
 * model and unloads with all of them in place; round two reloads, fills
 * them again, deletes every other set and unloads.  Each unload must log
 * nothing at warning level or worse (SLUB reports a cache destroyed with
 * live objects when slab_nomerge keeps the caches apart), remove both
 * element caches, and, where the kernel has kmemleak, leave no unreferenced
 * object that came from tarv or tarv_testplat.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "reliab.h"
#include "tvlib.h"

using namespace tv;

namespace {

bool leaks_checked;

/* Active objects of a slab cache per /proc/slabinfo; -1 when it is not listed. */
long slab_active(const std::string &cache)
{
	std::istringstream in(read_file("/proc/slabinfo", 65536));
	std::string line;
	while (std::getline(in, line)) {
		if (line.compare(0, cache.size() + 1, cache + " ") != 0)
			continue;
		std::istringstream f(line.substr(cache.size()));
		long active = -1;
		f >> active;
		return active;
	}
	return -1;
}

uint32_t set_id_of(int i)
{
	/* Spread over the id space, 0 and the largest id included. */
	return i == 0 ? 0u : i == 1 ? 0xffffffffu : static_cast<uint32_t>(i) * 2654435761u;
}

/* Fills the module with nsets sets, described in sets as they are made. */
void fill_sets(int fd, std::vector<tk::set_desc> &sets, int nsets)
{
	unsigned int failed = 0;
	auto expect0 = [&](long r, const std::string &what) {
		if (r != 0 && failed++ < 10)
			TV_CHECK_EQ_MSG(r, 0l, what);
	};
	for (int i = 0; i < nsets; i++) {
		const uint32_t id = set_id_of(i);
		const uint32_t flags = (i % 2 ? TARV_SET_DENY : 0) | (i % 3 ? 0 : TARV_SET_INACTIVE);
		const uint32_t u = static_cast<uint32_t>(i);
		expect0(set_create(fd, id, flags), "create " + show(id));
		std::vector<uint32_t> apps = { u, u + 100000, u * 7 }, groups = { u % 64, u % 64 },
				      ifaces = { 1 + u % 8 };
		tarv_items_req r = items_req(id, TARV_ITEMS_APPS, apps);
		expect0(call(fd, TARV_IOC_SET_FILL, &r), "apps of " + show(id));
		r = items_req(id, TARV_ITEMS_GROUPS, groups);
		expect0(call(fd, TARV_IOC_SET_FILL, &r), "groups of " + show(id));
		r = items_req(id, TARV_ITEMS_IFACES, ifaces);
		expect0(call(fd, TARV_IOC_SET_FILL, &r), "interfaces of " + show(id));
		std::vector<mac_addr> macs = {
			mac_addr{ 0x02, 0x00, 0x5e, static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
				  static_cast<uint8_t>(u) },
			mac_addr{ 0x02, 0x01, 0x00, 0x00, 0x00, static_cast<uint8_t>(u % 5) },
		};
		expect0(set_macs(fd, id, macs), "MACs of " + show(id));
		sets.push_back(tk::set_desc{ id, flags, apps, groups, ifaces, macs });
	}
	TV_CHECK_EQ_MSG(failed, 0u, "every fill request accepted");
}

void check_leaks(const std::string &when)
{
	if (!kmemleak_available())
		return;
	leaks_checked = true;
	bool ok = false;
	std::vector<std::string> objs = kmemleak_report(&ok);
	TV_CHECK_MSG(ok, when + ": kmemleak scanned and read");
	size_t ours = 0;
	for (const std::string &o : objs)
		if (kmemleak_ours(o) && ours++ < 5)
			TV_CHECK_MSG(false, when + ": leak from tarv: " + o);
	note(when + ": kmemleak reports " + std::to_string(objs.size()) + " object(s), " + std::to_string(ours) +
	     " from tarv");
	TV_CHECK_EQ_MSG(ours, static_cast<size_t>(0), when + ": no leak from tarv");
}

void unload_checked(const std::string &when)
{
	kmsg_window log;
	TV_CHECK_EQ_MSG(unload_module("tarv"), 0, when + ": unloading tarv");
	std::vector<log_record> recs = log.take();
	TV_CHECK_EQ_MSG(count_text(recs, "KOVA flow marker unloaded"), 1u, when + ": unload message");
	for (const log_record &r : recs)
		TV_CHECK_MSG(r.level > 4, when + ": nothing at warning level or worse: " + describe(recs));
	TV_CHECK_EQ_MSG(count_containing(recs, "Objects remaining"), 0u, when + ": no objects left in a cache");
	TV_CHECK_MSG(!slab_listed("tarv_items") && !slab_listed("tarv_macs"), when + ": element caches destroyed");
	TV_CHECK_MSG(!path_exists(sets_path), when + ": listing gone");
}

bool load_tarv(const char *ko, int *fd, const char *node)
{
	int r = load_module(ko);
	TV_CHECK_EQ_MSG(r, 0, "loading tarv");
	if (r != 0)
		return false;
	*fd = open(node, O_RDWR | O_CLOEXEC);
	return TV_CHECK_MSG(*fd >= 0, "open " + std::string(node));
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::fprintf(stderr, "usage: %s TESTPLAT.ko TARV.ko NODE [SETS]\n", argv[0]);
		return 2;
	}
	const int nsets = argc > 4 ? std::atoi(argv[4]) : 1000;
	TV_CHECK_EQ_MSG(load_module(argv[1]), 0, "loading tarv_testplat");
	if (kmemleak_available()) {
		/* Whatever the boot left is not ours to judge: start from a clean report. */
		bool ok;
		kmemleak_report(&ok);
		kmemleak_command("clear");
	}

	int fd = -1;
	if (!load_tarv(argv[2], &fd, argv[3]))
		return finish();
	{
		scope s("all sets at unload");
		std::vector<tk::set_desc> sets;
		fill_sets(fd, sets, nsets);
		const std::string text = read_file(sets_path, 65536), want = tk::listing_text(sets);
		TV_CHECK_MSG(text == want, "listing of " + std::to_string(nsets) + " sets as filled (" +
						   std::to_string(text.size()) + " bytes, want " +
						   std::to_string(want.size()) + ")");
		TV_CHECK_MSG(slab_active("tarv_items") >= 6l * nsets, "tarv_items holds the ids: " +
										std::to_string(slab_active("tarv_items")));
		TV_CHECK_MSG(slab_active("tarv_macs") >= 2l * nsets, "tarv_macs holds the MACs: " +
									    std::to_string(slab_active("tarv_macs")));
		close(fd);
		unload_checked("round one");
		check_leaks("round one");
	}
	if (!load_tarv(argv[2], &fd, argv[3]))
		return finish();
	{
		scope s("half deleted, then unload");
		TV_CHECK_EQ_MSG(read_file(sets_path, 4096), std::string(), "a new load starts with no sets");
		std::vector<tk::set_desc> sets;
		fill_sets(fd, sets, nsets);
		unsigned int failed = 0;
		for (int i = 0; i < nsets; i += 2) {
			long r = set_delete(fd, set_id_of(i));
			if (r != 0 && failed++ < 10)
				TV_CHECK_EQ_MSG(r, 0l, "delete " + show(set_id_of(i)));
		}
		std::vector<tk::set_desc> kept;
		for (size_t i = 1; i < sets.size(); i += 2)
			kept.push_back(sets[i]);
		TV_CHECK_MSG(read_file(sets_path, 65536) == tk::listing_text(kept), "listing after deleting every other set");
		close(fd);
		unload_checked("round two");
	}
	TV_CHECK_EQ_MSG(unload_module("tarv_testplat"), 0, "unloading tarv_testplat");
	check_leaks("after tarv_testplat");
	if (!leaks_checked)
		note("no kmemleak in this kernel: leaks not checked");
	return finish();
}
