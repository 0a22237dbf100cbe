// SPDX-License-Identifier: GPL-2.0
/*
 * Character devices: registrations with the file operations they were
 * given, ranges held by other drivers, and opening the node (major, minor)
 * through whatever registration serves it.
 */
#include <cerrno>
#include <mutex>
#include <vector>

#include "context.h"
#include "fault.h"
#include "file.h"
#include "parts.h"
#include "report.h"
#include "sim.h"

namespace sim {
namespace {

// The operations table is kept by pointer, not copied, so the caller's table has to stay valid
// while the range is registered.
struct registration {
	chrdev_reg range;
	const tarv_pl_chrdev_ops *ops;
};

std::mutex mu;	/* guards everything below */
std::vector<registration> registered;
std::vector<chrdev_reg> occupied;

// Both ranges are half-open. With a covering minors 0 to 3 (first 0, count 4), a request for minor
// 3 overlaps, while one starting at 4 fails 4 < 0 + 4 and does not.
bool overlaps(const chrdev_reg &a, unsigned int major, unsigned int first, unsigned int count)
{
	return a.major == major && first < a.first + a.count && a.first < first + count;
}

bool open_device(const file *f, const char *what)
{
	if (!f || !f->open || f->kind != file::dev) {
		report(std::string(what) + " a file that is not an open device node");
		return false;
	}
	return true;
}

} // namespace

void reset_chrdev()
{
	std::lock_guard<std::mutex> g(mu);
	registered.clear();
	occupied.clear();
}

std::vector<chrdev_reg> chrdevs()
{
	std::lock_guard<std::mutex> g(mu);
	std::vector<chrdev_reg> out;

	for (const registration &r : registered)
		out.push_back(r.range);
	return out;
}

// Held ranges only make registration fail with -EBUSY. dev_open() does not search them, so opening
// a minor in one gives -ENXIO unless a registration also covers it.
void occupy_chrdev(unsigned int major, unsigned int first, unsigned int count, const std::string &name)
{
	std::lock_guard<std::mutex> g(mu);
	occupied.push_back({ major, first, count, name });
}

file *dev_open(unsigned int major, unsigned int minor, int *err)
{
	const tarv_pl_chrdev_ops *ops = nullptr;

	{
		// Only the lookup runs under mu. The lock is dropped before the driver's open is called,
		// since mu is not recursive and a handler that registers or unregisters a range would
		// deadlock.
		std::lock_guard<std::mutex> g(mu);

		for (const registration &r : registered)
			if (overlaps(r.range, major, minor, 1))
				ops = r.ops;
	}
	if (!ops) {
		if (err)
			*err = -ENXIO;
		return nullptr;
	}
	file *f = new_file(file::dev, { major, minor }, ops);
	// A driver without an open handler counts as a successful open, and err then receives 0.
	const int ret = ops->open ? ops->open(&f->node, f) : 0;
	if (err)
		*err = ret;
	if (ret) {
		// After a refused open the file is marked closed and release is not called.
		f->open = false;
		return nullptr;
	}
	return f;
}

long dev_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
	if (!open_device(f, "ioctl on"))
		return -EBADF;
	// -ENOTTY means the driver has no ioctl handler; -EBADF means the file itself was unusable.
	return f->fops->ioctl ? f->fops->ioctl(f, cmd, arg) : -ENOTTY;
}

int dev_close(file *f)
{
	if (!open_device(f, "close of"))
		return -EBADF;
	// Release runs while the file still counts as open. Its result is returned, but the file is
	// closed whatever that result is, so a second close gets -EBADF.
	const int ret = f->fops->release ? f->fops->release(&f->node, f) : 0;
	f->open = false;
	return ret;
}

} // namespace sim

using namespace sim;

extern "C" int tarv_pl_register_chrdev(unsigned int major, unsigned int first, unsigned int count,
				       const char *name, const struct tarv_pl_chrdev_ops *ops)
{
	context::may_sleep("register_chrdev");
	if (!ops) {
		report("register_chrdev without file operations");
		return -EINVAL;
	}
	if (const int err = fault::register_chrdev_error())
		return err;
	{
		// The checks and the insertion share one lock hold, so two callers racing for the same
		// minors cannot both succeed.
		std::lock_guard<std::mutex> g(mu);

		for (const chrdev_reg &r : occupied)
			if (overlaps(r, major, first, count))
				return -EBUSY;
		for (const registration &r : registered)
			if (overlaps(r.range, major, first, count))
				return -EBUSY;
		registered.push_back({ { major, first, count, name ? name : "" }, ops });
	}
	// The hook runs with mu released and the range already in the list, so it can open the new
	// device.
	if (hooks().after_register_chrdev)
		hooks().after_register_chrdev();
	return 0;
}

extern "C" void tarv_pl_unregister_chrdev(unsigned int major, unsigned int first, unsigned int count,
					  const char *name)
{
	context::may_sleep("unregister_chrdev");
	if (hooks().before_unregister_chrdev)
		hooks().before_unregister_chrdev();
	{
		std::lock_guard<std::mutex> g(mu);

		for (auto it = registered.begin(); it != registered.end(); ++it) {
			const chrdev_reg &r = it->range;
			// Only an exact match is removed: with minors 0 to 3 registered, unregistering 0 to 1
			// removes nothing and is reported. A null name matches the empty name stored at
			// registration.
			if (r.major == major && r.first == first && r.count == count &&
			    r.name == (name ? name : "")) {
				registered.erase(it);
				return;
			}
		}
	}
	report("unregister_chrdev of a range that is not registered: " + std::to_string(major));
}
