// SPDX-License-Identifier: GPL-2.0
/*
 * lifecycle_test: tarv's load and unload, and loads that must fail.
 *
 *   lifecycle_test chrdev|proc TESTPLAT.ko TARV.ko BLOCKER.ko NODE
 *
 * chrdev: repeated load and unload cycles, then a load while major 239 is
 *         held by tarv_blocker (take=chrdev).
 * proc:   a load while /proc/driver/tarv exists (tarv_blocker take=proc).
 *         The kernel WARNs in proc_register on the duplicate name, so this
 *         runs in a boot of its own that allows exactly one warning.
 * Both end with a successful load and unload once the blocker is gone.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tvlib.h"

using namespace tv;

namespace {

struct paths {
	std::string testplat, tarv, blocker, node;
};

const char loaded_msg[] = "KOVA flow marker loaded";
const char unloaded_msg[] = "KOVA flow marker unloaded";

bool is_dir(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int open_result(const std::string &node)
{
	int fd = open(node.c_str(), O_RDWR);
	if (fd < 0)
		return -errno;
	close(fd);
	return 0;
}

/* Nothing of tarv is left: no module, major, /proc entries or caches. */
void check_nothing_left(bool proc_dir_held_by_blocker)
{
	TV_CHECK_MSG(!module_listed("tarv"), "tarv not in /proc/modules");
	TV_CHECK_MSG(!chrdev_listed(TARV_MAJOR, "tarv"), "239 tarv not in /proc/devices");
	TV_CHECK_MSG(!slab_listed("tarv_items"), "no tarv_items cache in /proc/slabinfo");
	TV_CHECK_MSG(!slab_listed("tarv_macs"), "no tarv_macs cache in /proc/slabinfo");
	TV_CHECK_MSG(!path_exists(sets_path), "no /proc/driver/tarv/sets");
	if (!proc_dir_held_by_blocker)
		TV_CHECK_MSG(!path_exists("/proc/driver/tarv"), "no /proc/driver/tarv");
}

/* A load that succeeds and an unload, with their messages and traces. */
void load_unload_cycle(const paths &p, const std::string &label)
{
	scope s(label);
	kmsg_window log;
	TV_CHECK_EQ_MSG(load_module(p.tarv), 0, "load");
	std::vector<log_record> recs = log.take();
	TV_CHECK_EQ_MSG(count_text(recs, loaded_msg), 1u, "load message once in " + describe(recs));
	check_level(recs, loaded_msg, 6);
	TV_CHECK_EQ_MSG(count_containing(recs, "unable to"), 0u, "no failure message");
	TV_CHECK_MSG(chrdev_listed(TARV_MAJOR, "tarv"), "239 tarv in /proc/devices");
	TV_CHECK_MSG(path_exists(sets_path), "sets listing exists");
	TV_CHECK_MSG(slab_listed("tarv_items") && slab_listed("tarv_macs"), "caches exist");
	TV_CHECK_EQ_MSG(open_result(p.node), 0, "node opens");

	int fd = open(p.node.c_str(), O_RDWR);
	if (fd >= 0) {
		TV_CHECK_EQ(set_create(fd, 1, 0), 0);
		TV_CHECK_EQ(set_fill(fd, 1, TARV_ITEMS_APPS, { 1 }), 0);
		TV_CHECK_EQ_MSG(read_file(sets_path, 4096).substr(0, 21), std::string("Set 1, allow, active\n"),
				"a set is listed");
		close(fd);
	}

	/* The module is already there: no second init, no second message. */
	TV_CHECK_EQ_MSG(load_module(p.tarv), -EEXIST, "a second load");
	recs = log.take();
	TV_CHECK_EQ_MSG(count_text(recs, loaded_msg), 0u, "no load message for the second load");

	TV_CHECK_EQ_MSG(unload_module("tarv"), 0, "unload");
	recs = log.take();
	TV_CHECK_EQ_MSG(count_text(recs, unloaded_msg), 1u, "unload message once in " + describe(recs));
	check_level(recs, unloaded_msg, 6);
	check_nothing_left(false);
	TV_CHECK_EQ_MSG(open_result(p.node), -ENXIO, "node has no driver after unload");
	TV_CHECK_EQ_MSG(unload_module("tarv"), -ENOENT, "unloading again");
}

void scenario_chrdev(const paths &p)
{
	check_nothing_left(false);
	load_unload_cycle(p, "first cycle");
	load_unload_cycle(p, "second cycle");

	TV_CHECK_EQ_MSG(load_module(p.blocker, "take=chrdev"), 0, "blocker takes major 239");
	TV_CHECK_MSG(chrdev_listed(TARV_MAJOR, "tarv_blocker"), "239 tarv_blocker in /proc/devices");
	{
		scope s("load with major 239 taken");
		kmsg_window log;
		TV_CHECK_EQ_MSG(load_module(p.tarv), -EBUSY, "load fails with the registration's error");
		std::vector<log_record> recs = log.take();
		TV_CHECK_EQ_MSG(count_text(recs, "unable to register tarv"), 1u,
				"registration message once in " + describe(recs));
		check_level(recs, "unable to register tarv", 3);
		TV_CHECK_EQ_MSG(count_level(recs, 6), 0u, "nothing at KERN_INFO: " + describe(recs));
		TV_CHECK_EQ_MSG(count_text(recs, loaded_msg), 0u, "no load message");
		TV_CHECK_EQ_MSG(count_containing(recs, "/proc"), 0u, "set subsystem not started");
		TV_CHECK_EQ_MSG(recs.size(), 1u, "only the registration message: " + describe(recs));
		check_nothing_left(false);
		/* The failed load must not have released the blocker's registration. */
		TV_CHECK_MSG(chrdev_listed(TARV_MAJOR, "tarv_blocker"), "239 still held by the blocker");
		TV_CHECK_EQ_MSG(open_result(p.node), 0, "the node reaches the blocker");
	}
	TV_CHECK_EQ_MSG(unload_module("tarv_blocker"), 0, "blocker released");
	TV_CHECK_MSG(!chrdev_listed(TARV_MAJOR, "tarv_blocker"), "major 239 free");
	load_unload_cycle(p, "after the blocker");
}

void scenario_proc(const paths &p)
{
	TV_CHECK_EQ_MSG(load_module(p.blocker, "take=proc"), 0, "blocker creates /proc/driver/tarv");
	TV_CHECK_MSG(is_dir("/proc/driver/tarv"), "/proc/driver/tarv is the blocker's directory");
	{
		scope s("load with /proc/driver/tarv present");
		kmsg_window log;
		/* init returns -1, which finit_module reports as EPERM. */
		TV_CHECK_EQ_MSG(load_module(p.tarv), -EPERM, "load fails with -1");
		std::vector<log_record> recs = log.take();

		/*
		 * proc_mkdir of an existing name fails inside proc_register (the
		 * kernel's WARN), so the directory step fails and the file step is
		 * never reached.
		 */
		TV_CHECK_EQ_MSG(count_containing(recs, "proc_dir_entry 'driver/tarv' already registered"), 1u,
				"the kernel's duplicate-entry warning in " + describe(recs));
		TV_CHECK_EQ_MSG(count_text(recs, "unable to create /proc/driver/tarv"), 1u,
				"directory message once in " + describe(recs));
		check_level(recs, "unable to create /proc/driver/tarv", 0);
		TV_CHECK_EQ_MSG(count_text(recs, "unable to create /proc/driver/tarv/sets"), 0u,
				"no file message");
		TV_CHECK_EQ_MSG(count_text(recs, loaded_msg), 0u, "no load message");
		TV_CHECK_EQ_MSG(count_containing(recs, "unable to register"), 0u, "registration succeeded");
		TV_CHECK_EQ_MSG(count_containing(recs, "slab failed"), 0u, "caches were created");

		check_nothing_left(true);
		TV_CHECK_MSG(is_dir("/proc/driver/tarv"), "the blocker's directory is left alone");
		TV_CHECK_EQ_MSG(open_result(p.node), -ENXIO, "major 239 unregistered again");
	}
	TV_CHECK_EQ_MSG(unload_module("tarv_blocker"), 0, "blocker released");
	TV_CHECK_MSG(!path_exists("/proc/driver/tarv"), "directory gone with the blocker");
	load_unload_cycle(p, "after the blocker");
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 6) {
		std::fprintf(stderr, "usage: %s chrdev|proc TESTPLAT.ko TARV.ko BLOCKER.ko NODE\n", argv[0]);
		return 2;
	}
	const std::string which = argv[1];
	const paths p = { argv[2], argv[3], argv[4], argv[5] };

	TV_CHECK_EQ_MSG(load_module(p.testplat), 0, "loading tarv_testplat");
	if (which == "chrdev") {
		scenario_chrdev(p);
	} else if (which == "proc") {
		scenario_proc(p);
	} else {
		std::fprintf(stderr, "unknown scenario %s\n", which.c_str());
		return 2;
	}
	TV_CHECK_EQ_MSG(unload_module("tarv_testplat"), 0, "unloading tarv_testplat");
	return finish();
}
