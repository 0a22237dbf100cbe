/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Open files of the device node and of the /proc listing, and the
 * seq_file of a listing.  The records live until reset, so that a test
 * that keeps a closed file's pointer reads "not open" rather than freed
 * memory.
 */
#ifndef TARV_SIM_FILE_H
#define TARV_SIM_FILE_H

#include <cstddef>
#include <memory>

#include "sim.h"

struct seq_file {
	int (*show)(seq_file *m, void *v);
	void *data;
	std::unique_ptr<char[]> buf;
	size_t alloc;		/* bytes allocated at buf */
	size_t size;		/* buffer size: one page, doubled on overflow */
	size_t count;		/* bytes used; == size after an overflow */
	bool in_show;
	bool built;		/* buf holds the text of a complete show */
	size_t pos;		/* read position in that text */
	unsigned runs;		/* show routine runs since open */
	size_t first;		/* the first buffer's size: one page, or single_open_size's */
};

struct inode {
	unsigned int major, minor;
};

struct file {
	enum kind_t { dev, proc } kind;
	bool open;
	inode node;
	const tarv_pl_chrdev_ops *fops;	/* device files: the registered operations */
	std::unique_ptr<seq_file> seq;
};

namespace sim {

/* A new open file record, owned by the registry. */
file *new_file(file::kind_t kind, inode node, const tarv_pl_chrdev_ops *fops = nullptr);

} // namespace sim

#endif /* TARV_SIM_FILE_H */
