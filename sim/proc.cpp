// SPDX-License-Identifier: GPL-2.0
/*
 * procfs and seq_file: the tree of entries below /proc (with "driver" and
 * "net" there from boot), files created with their open routine, and
 * single_open listings read as seq_read does: the show routine runs into
 * one page, and on overflow into a buffer twice the size, until the whole
 * text fits.  The routine writes with seq_write, or into the buffer that
 * seq_get_buf gives and keeps it with seq_commit.
 */
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "context.h"
#include "events.h"
#include "fault.h"
#include "file.h"
#include "format.h"
#include "parts.h"
#include "report.h"
#include "sim.h"

// An entry of the tree, keyed by its path below /proc without a leading slash. Removal just sets
// removed and keeps the record until reset_proc(), so a stale parent pointer can be recognised and
// reported.
struct proc_dir_entry {
	std::string path;
	bool dir;
	bool removed;
	int (*open)(struct inode *inode, struct file *file);	/* files only */
	unsigned short mode;	/* permission bits */
};

namespace sim {
namespace {

std::mutex mu;	/* guards entries */
std::vector<std::unique_ptr<proc_dir_entry>> entries;

bool builtin(const std::string &path)
{
	// Present from boot, so proc_entries() leaves them out and lists only what was created later.
	return path == "driver" || path == "net";
}

/* Caller holds mu. */
proc_dir_entry *find(const std::string &path)
{
	// Removed records are skipped, so a path can be registered again after its removal.
	for (auto &e : entries)
		if (!e->removed && e->path == path)
			return e.get();
	return nullptr;
}

/* Caller holds mu. */
proc_dir_entry *add(std::string path, bool dir, int (*open)(struct inode *, struct file *))
{
	entries.push_back(std::unique_ptr<proc_dir_entry>(
		new proc_dir_entry{ std::move(path), dir, false, open, static_cast<unsigned short>(dir ? 0555 : 0444) }));
	return entries.back().get();
}

std::string parent_of(const std::string &path)
{
	// "driver/a/b" gives "driver/a"; a name without a slash gives the empty string, which stands
	// for /proc itself.
	const size_t slash = path.rfind('/');
	return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool open_listing(const file *f, const char *what)
{
	if (!f || !f->open || !f->seq) {
		report(std::string(what) + " a file that is not an open listing");
		return false;
	}
	return true;
}

void record_kind(ev kind)
{
	event e{};

	e.kind = kind;
	record(std::move(e));
}

bool in_show(const seq_file *m, const char *what)
{
	if (!m || !m->in_show) {
		report(std::string(what) + " outside a show routine");
		return false;
	}
	return true;
}

} // namespace

void reset_proc()
{
	std::lock_guard<std::mutex> g(mu);
	entries.clear();
	add("driver", true, nullptr);
	add("net", true, nullptr);
}

std::vector<proc_entry_info> proc_entries()
{
	std::lock_guard<std::mutex> g(mu);
	std::vector<proc_entry_info> out;

	for (auto &e : entries)
		if (!e->removed && !builtin(e->path))
			out.push_back({ e->path, e->dir, e->mode });
	return out;
}

bool proc_exists(const std::string &path)
{
	std::lock_guard<std::mutex> g(mu);
	return find(path) != nullptr;
}

// Returns null on any failure. Test the pointer rather than err, which stays 0 when the open
// routine succeeds without setting up a listing.
file *proc_open(const std::string &path, int *err)
{
	int (*open)(struct inode *, struct file *) = nullptr;

	{
		// Held just long enough to copy the routine's pointer; the routine runs unlocked, so it
		// may use functions that lock mu.
		std::lock_guard<std::mutex> g(mu);
		const proc_dir_entry *e = find(path);

		if (e && !e->dir)
			open = e->open;
	}
	if (!open) {
		if (err)
			*err = -ENOENT;
		return nullptr;
	}
	file *f = new_file(file::proc, { 0, 0 });
	const int ret = open(&f->node, f);
	if (err)
		*err = ret;
	if (ret) {
		f->open = false;
		return nullptr;
	}
	if (!f->seq) {
		report("proc open succeeded without single_open");
		f->open = false;
		return nullptr;
	}
	return f;
}

// Runs the show routine from the start into ever larger buffers until the text fits. From a first
// size of 4096, 10000 bytes of text take three runs, at 4096, 8192 and 16384. The returned text
// points into the file's buffer, which a later larger fill or the close frees.
seq_fill proc_fill(file *f, size_t first)
{
	if (!open_listing(f, "read of"))
		return {};
	seq_file *m = f->seq.get();
	unsigned runs = 0;

	for (m->size = first ? first : m->first;; m->size *= 2) {
		// A buffer that is big enough is reused; otherwise its old text is dropped, since the
		// routine writes everything again.
		if (m->alloc < m->size) {
			m->buf.reset(new char[m->size]);
			m->alloc = m->size;
		}
		m->count = 0;
		// The seq_* calls are accepted only while this is set.
		m->in_show = true;
		m->runs++;
		runs++;
		const int ret = m->show(m, reinterpret_cast<void *>(1));	/* SEQ_START_TOKEN */
		m->in_show = false;
		if (ret < 0) {
			report("show routine failed with " + std::to_string(ret));
			m->count = 0;
			m->built = false;
			return {};
		}
		// A count equal to size is the overflow mark, so even a text that fills the buffer exactly
		// causes another run.
		if (m->count < m->size)
			break;
	}
	m->built = true;
	m->pos = 0;
	return { m->buf.get(), m->count, m->size, runs };
}

std::string proc_read(file *f, size_t n)
{
	if (!open_listing(f, "read of"))
		return {};
	seq_file *m = f->seq.get();

	// The text is built once and later reads continue in it, so they see one consistent listing.
	// After a failed show built stays false, and the next read tries again.
	if (!m->built && !proc_fill(f, m->first).text)
		return {};
	// Clamped to the text: with 10 bytes, position 8 and n 4, this read gives 2 bytes and the next
	// gives none. An empty result therefore means the end, a failure or an n of 0.
	const size_t at = std::min(m->pos, m->count);
	const size_t len = std::min(n, m->count - at);

	m->pos = at + len;
	return std::string(m->buf.get() + at, len);
}

void proc_lseek0(file *f)
{
	if (!open_listing(f, "seek on"))
		return;
	// The next read runs the show routine again and so picks up the current state.
	f->seq->built = false;
	f->seq->pos = 0;
}

int proc_close(file *f)
{
	if (!open_listing(f, "close of"))
		return -EBADF;
	// Frees the text and the run count, so proc_show_runs() gives 0 from here on. The file record
	// itself stays, and a second close is reported and returns -EBADF.
	f->seq.reset();	/* single_release */
	f->open = false;
	return 0;
}

unsigned proc_show_runs(file *f)
{
	return f && f->seq ? f->seq->runs : 0;
}

std::string proc_read_all(const std::string &path, size_t chunk)
{
	int err = 0;
	file *f = proc_open(path, &err);
	std::string text;

	if (!f) {
		report("cannot open /proc/" + path + ": " + std::to_string(err));
		return {};
	}
	for (;;) {
		std::string part = proc_read(f, chunk);
		// A chunk of 0 ends the loop at once, with empty text.
		if (part.empty())
			break;
		text += part;
	}
	proc_close(f);
	return text;
}

/*
 * proc_create_data's registration, for both listings: name may be a path
 * below a null parent, whose directory must exist (procfs finds none else).
 */
static struct proc_dir_entry *create_listing(const char *name, struct proc_dir_entry *parent,
					     int (*open)(struct inode *inode, struct file *file), bool (*fails)())
{
	// Set under mu and reported after the lock is released. An injected failure or a missing
	// directory returns null without a report.
	std::string why;

	if (!open) {
		report("proc_create_data without an open routine");
		return nullptr;
	}
	if (fails())
		return nullptr;
	{
		std::lock_guard<std::mutex> g(mu);

		if (parent && (parent->removed || !parent->dir)) {
			why = "proc_create_data with a parent that is not a live directory";
		} else {
			// With a parent, the name is appended to its path: parent "net" and name "x" give
			// "net/x".
			const std::string p = parent ? parent->path + "/" + name : std::string(name);

			if (find(p))
				why = "proc_create_data: /proc/" + p + " already registered";
			else if (!parent && !parent_of(p).empty() && !find(parent_of(p)))
				return nullptr;
			else
				return add(p, false, open);
		}
	}
	report(why);
	return nullptr;
}

} // namespace sim

using namespace sim;

extern "C" {

struct proc_dir_entry *tarv_pl_proc_mkdir(const char *path)
{
	std::string why;

	// Checked before the injected failure, so a call from atomic context is reported even when the
	// mkdir is planned to fail.
	context::may_sleep("proc_mkdir");
	if (fault::proc_mkdir_fails())
		return nullptr;
	{
		std::lock_guard<std::mutex> g(mu);
		const std::string p = path;

		// Parents are not created on the way: "a/b" needs a live "a".
		if (find(p))
			why = "proc_mkdir: /proc/" + p + " already registered";
		else if (!parent_of(p).empty() && !find(parent_of(p)))
			return nullptr;
		else
			return add(p, true, nullptr);
	}
	report(why);
	return nullptr;
}

struct proc_dir_entry *tarv_pl_proc_create_sets(const char *name, unsigned short mode,
						struct proc_dir_entry *parent,
						int (*open)(struct inode *inode, struct file *file))
{
	context::may_sleep("proc_create_data");
	// The mode is only checked: 0440 is reported, 0 passes as the default, and the entry is
	// created with 0444 either way.
	if (mode != 0 && (mode & 0444) != 0444)
		report("proc_create_data: listing not readable by everybody");
	return create_listing(name, parent, open, fault::proc_create_fails);
}

/* As proc_create_data with a mode of permission bits (0 gives 0444). */
struct proc_dir_entry *tarv_pl_proc_create_flows(const char *name, unsigned short mode,
						 struct proc_dir_entry *parent,
						 int (*open)(struct inode *inode, struct file *file))
{
	context::may_sleep("proc_create_data");
	proc_dir_entry *e = create_listing(name, parent, open, fault::proc_create_flows_fails);

	// Keeps the permission bits and drops any file type bits: 0100600 gives 0600.
	if (e)
		e->mode = static_cast<unsigned short>(mode & 07777 ? mode & 07777 : 0444);
	return e;
}

void tarv_pl_remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	std::string why;

	context::may_sleep("remove_proc_entry");
	// Runs before mu is taken, so the hook can itself open, read or list entries.
	if (hooks().before_remove_proc)
		hooks().before_remove_proc();
	{
		std::lock_guard<std::mutex> g(mu);

		if (parent && parent->removed) {
			why = "remove_proc_entry with a removed parent";
		} else {
			const std::string p = parent ? parent->path + "/" + name : std::string(name);
			proc_dir_entry *e = find(p);

			if (!e) {
				why = "remove_proc_entry: name '" + p + "' not found";
			} else {
				// Looks for live direct children. A directory that has some is reported but still
				// marked removed, and the children's records stay as they are.
				for (auto &c : entries)
					if (!c->removed && parent_of(c->path) == p)
						why = "remove_proc_entry: removing non-empty directory '" + p + "'";
				e->removed = true;
				if (why.empty())
					return;
			}
		}
	}
	report(why);
}

int tarv_pl_single_open(struct file *f, int (*show)(struct seq_file *m, void *v), void *data)
{
	context::may_sleep("single_open");
	if (!f || f->kind != file::proc || f->seq) {
		report("single_open on a file that is not a fresh listing file");
		return -EINVAL;
	}
	// No buffer is allocated yet; the first proc_fill() does that, starting from the last value
	// here, one page.
	f->seq.reset(new seq_file{ show, data, nullptr, 0, 0, 0, false, false, 0, 0, TARV_PL_PAGE_SIZE });
	return 0;
}

int tarv_pl_single_open_size(struct file *f, int (*show)(struct seq_file *m, void *v), void *data,
			     size_t size)
{
	context::may_sleep("single_open_size");
	/* The kernel's seq_read doubles the buffer from this size: 0 would never grow. */
	if (size < TARV_PL_PAGE_SIZE) {
		report("single_open_size with " + std::to_string(size) + " bytes, less than a page");
		return -EINVAL;
	}
	const int ret = tarv_pl_single_open(f, show, data);
	// Replaces the one-page default; proc_fill() starts from this size unless its caller passes
	// another.
	if (!ret)
		f->seq->first = size;
	return ret;
}

/* As the kernel's: the bytes must leave one to spare, else the buffer has overflowed. */
int tarv_pl_seq_write(struct seq_file *m, const void *data, size_t len)
{
	if (!in_show(m, "seq_write"))
		return -1;
	// One byte must stay free: with size 4096 and count 4000, 95 bytes fit and 96 overflow.
	// Nothing is copied then, and count set to size makes later writes fail too and proc_fill()
	// retry with a larger buffer.
	if (m->count + len >= m->size) {
		m->count = m->size;
		return -1;
	}
	std::memcpy(m->buf.get() + m->count, data, len);
	m->count += len;
	record_kind(ev::seq_write);
	return 0;
}

/* As the kernel's: the free part of the buffer; count beyond size is a BUG. */
size_t tarv_pl_seq_get_buf(struct seq_file *m, char **bufp)
{
	if (!in_show(m, "seq_get_buf")) {
		*bufp = nullptr;
		return 0;
	}
	if (m->count > m->size)
		report("seq_get_buf: count beyond the buffer");
	*bufp = m->count < m->size ? m->buf.get() + m->count : nullptr;
	// A full buffer gives 0 bytes and a null pointer, so the caller must check before writing.
	return m->size - m->count;
}

/* As the kernel's: num < 0 marks an overflow; committing more than is free is a BUG. */
void tarv_pl_seq_commit(struct seq_file *m, int num)
{
	if (!in_show(m, "seq_commit"))
		return;
	record_kind(ev::seq_commit);
	if (num < 0) {
		// Makes proc_fill() double the buffer and run the routine again.
		m->count = m->size;
	} else if (m->count + static_cast<size_t>(num) > m->size) {
		report("seq_commit: " + std::to_string(num) + " bytes, more than the buffer's " +
		       std::to_string(m->size - m->count) + " free");
		m->count = m->size;
	} else {
		// Committing all the free bytes makes count equal size, which proc_fill() also takes as an
		// overflow.
		m->count += static_cast<size_t>(num);
	}
}

} // extern "C"
