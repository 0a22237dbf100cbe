// SPDX-License-Identifier: GPL-2.0
/* The registry of open files: see file.h. */
#include "file.h"

#include <memory>
#include <mutex>
#include <vector>

#include "parts.h"

namespace sim {
namespace {

std::mutex mu;	/* guards files */
std::vector<std::unique_ptr<file>> files;

} // namespace

file *new_file(file::kind_t kind, inode node, const tarv_pl_chrdev_ops *fops)
{
	std::lock_guard<std::mutex> g(mu);

	files.push_back(std::unique_ptr<file>(new file{ kind, true, node, fops, nullptr }));
	return files.back().get();
}

void reset_files()
{
	std::lock_guard<std::mutex> g(mu);
	files.clear();
}

unsigned open_files()
{
	std::lock_guard<std::mutex> g(mu);
	unsigned n = 0;

	for (auto &f : files)
		n += f->open;
	return n;
}

} // namespace sim
