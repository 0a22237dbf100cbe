// SPDX-License-Identifier: GPL-2.0
/*
 * Helpers of the reliability programs (badinput, stress, unload, leakcheck):
 * records placed against unmapped memory, conntrack entries with their
 * platform state, the sets listing cut into per-set blocks, and kmemleak.
 * Header only, so that the programs that do not need it do not link it.
 */
#ifndef TARV_GUEST_RELIAB_H
#define TARV_GUEST_RELIAB_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tvlib.h"

namespace tv {

inline size_t page_size()
{
	return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

/* A mapped page followed by an unmapped one. */
class edge_page {
public:
	edge_page()
	{
		const size_t page = page_size();
		void *p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED) {
			std::perror("mmap");
			std::abort();
		}
		base_ = static_cast<unsigned char *>(p);
		munmap(base_ + page, page);
	}
	~edge_page() { munmap(base_, page_size()); }
	edge_page(const edge_page &) = delete;
	edge_page &operator=(const edge_page &) = delete;

	/* Puts the record so that its last `missing` bytes fall on the unmapped page. */
	unsigned long place(const void *rec, size_t size, size_t missing)
	{
		unsigned char *at = base_ + page_size() - size + missing;
		std::memcpy(at, rec, size - missing);
		return reinterpret_cast<unsigned long>(at);
	}

private:
	unsigned char *base_;
};

inline unsigned long unmapped_address()
{
	void *p = mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	munmap(p, page_size());
	return reinterpret_cast<unsigned long>(p);
}

/* A read-only mapping: the module only reads records, so this must work. */
class readonly_page {
public:
	explicit readonly_page(const void *rec, size_t size)
	{
		void *p = mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED) {
			std::perror("mmap");
			std::abort();
		}
		base_ = static_cast<unsigned char *>(p);
		std::memcpy(base_, rec, size);
		mprotect(base_, page_size(), PROT_READ);
	}
	~readonly_page() { munmap(base_, page_size()); }
	readonly_page(const readonly_page &) = delete;
	readonly_page &operator=(const readonly_page &) = delete;
	unsigned long addr() const { return reinterpret_cast<unsigned long>(base_); }

private:
	unsigned char *base_;
};

/* ------------------------------------------------------------------------ */
/* Conntrack entries and their platform state                               */

/* What a request could change of an entry: label, device record, ct_changed, propagation count. */
inline std::string platform_state(int tp, const tarvtp_flow &flow)
{
	tarvtp_state st;
	int r = tp_get(tp, flow, &st);
	if (r != 0)
		return "tp_get " + std::to_string(r);
	return "matches " + std::to_string(st.matches) + " label " + std::to_string(st.has_label) +
	       " [" + hex(st.label, sizeof(st.label)) + "] vrel " + std::to_string(st.has_vrel) +
	       " [" + hex(st.vrel, sizeof(st.vrel)) + "] changed " + std::to_string(st.ct_changed) +
	       " updates " + std::to_string(st.updates);
}

/* ------------------------------------------------------------------------ */
/* The listing, set by set                                                  */

/* The blocks of the listing in order: (set id, the block's text). Empty on a malformed text. */
inline bool listing_blocks(const std::string &text, std::vector<std::pair<uint32_t, std::string>> *out,
			   std::string *why)
{
	static const char *const titles[] = { "Applications", "Groups", "Interfaces", "MACs" };
	out->clear();
	size_t pos = 0;
	auto line_at = [&](size_t p, size_t *next) {
		size_t nl = text.find('\n', p);
		if (nl == std::string::npos) {
			*next = std::string::npos;
			return std::string();
		}
		*next = nl + 1;
		return text.substr(p, nl - p);
	};
	while (pos < text.size()) {
		size_t start = pos, next;
		std::string head = line_at(pos, &next);
		unsigned long id;
		char kind[16], act[16];
		if (next == std::string::npos || std::sscanf(head.c_str(), "Set %lu, %15[a-z], %15[a-z]", &id, kind, act) != 3 ||
		    (std::strcmp(kind, "deny") && std::strcmp(kind, "allow")) ||
		    (std::strcmp(act, "active") && std::strcmp(act, "inactive"))) {
			*why = "bad set line at byte " + std::to_string(pos) + ": " + quote(head);
			return false;
		}
		pos = next;
		for (const char *t : titles) {
			std::string l = line_at(pos, &next);
			if (next == std::string::npos || l != std::string(" -> ") + t) {
				*why = "set " + std::to_string(id) + ": want title " + t + ", got " + quote(l);
				return false;
			}
			pos = next;
			for (;;) {
				l = line_at(pos, &next);
				if (next == std::string::npos) {
					*why = "set " + std::to_string(id) + ": text ends inside " + t;
					return false;
				}
				pos = next;
				if (l.empty())
					break;
				if (l.compare(0, 4, "    ") != 0 || l.size() < 5) {
					*why = "set " + std::to_string(id) + ": bad member line " + quote(l);
					return false;
				}
			}
		}
		out->emplace_back(static_cast<uint32_t>(id), text.substr(start, pos - start));
	}
	return true;
}

/* ------------------------------------------------------------------------ */
/* kmemleak                                                                 */

constexpr const char *kmemleak_path = "/sys/kernel/debug/kmemleak";

inline bool kmemleak_available()
{
	if (!path_exists("/sys/kernel/debug/kmemleak"))
		mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr);
	return path_exists(kmemleak_path);
}

inline bool kmemleak_command(const char *cmd)
{
	int fd = open(kmemleak_path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = write(fd, cmd, std::strlen(cmd)) == static_cast<ssize_t>(std::strlen(cmd));
	close(fd);
	return ok;
}

/*
 * Two scans with a pause between them (an object must stay unreferenced
 * over a scan and be older than kmemleak's minimum age to be reported),
 * then the report: one string per unreferenced object.
 */
inline std::vector<std::string> kmemleak_report(bool *ok)
{
	std::vector<std::string> objs;
	*ok = kmemleak_command("scan");
	sleep(6);
	*ok = kmemleak_command("scan") && *ok;
	int err = 0;
	std::string text = read_file(kmemleak_path, 65536, &err);
	*ok = *ok && err == 0;
	size_t pos = 0;
	while ((pos = text.find("unreferenced object", pos)) != std::string::npos) {
		size_t end = text.find("unreferenced object", pos + 1);
		objs.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
		pos = end == std::string::npos ? text.size() : end;
	}
	return objs;
}

/*
 * Whether a reported object came from our modules: a frame in one of them
 * while loaded ("[tarv]", "[tarv_testplat]"), or, once they are unloaded, a
 * frame the kernel can no longer name ("0xffffffffc0123456"): only our own
 * modules are unloaded in these boots.
 */
inline bool kmemleak_ours(const std::string &obj)
{
	return obj.find("[tarv") != std::string::npos || obj.find("] 0x") != std::string::npos;
}

} // namespace tv

#endif
