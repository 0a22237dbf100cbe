// SPDX-License-Identifier: GPL-2.0
/*
 * Shared helpers of the in-guest tests: tarv requests built from the
 * records of tarv.h, module loading with a single finit_module(2), the
 * kernel log read back through /dev/kmsg, the sets listing, the test
 * platform's control device, and a small check/report layer.
 *
 * The programs run as children of the guest's init, as root, with nothing
 * but busybox around them; they are linked statically.
 */
#ifndef TARV_GUEST_TVLIB_H
#define TARV_GUEST_TVLIB_H

#include <array>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "tarv.h"
#include "tarv_testplat_ioctl.h"
#include "testkit.h"

namespace tv {

/* ------------------------------------------------------------------------ */
/* Checks and the closing report                                            */

std::string quote(const std::string &s);

template <typename T>
std::string show(const T &v)
{
	if constexpr (std::is_same_v<T, std::string>) {
		return quote(v);
	} else if constexpr (std::is_convertible_v<T, const char *>) {
		return quote(std::string(v));
	} else if constexpr (std::is_same_v<T, bool>) {
		return v ? "true" : "false";
	} else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
		return std::to_string(static_cast<long long>(v));
	} else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
		std::ostringstream o;
		unsigned long long u = static_cast<unsigned long long>(v);
		o << u;
		if (u > 9)
			o << " (0x" << std::hex << u << ")";
		return o.str();
	} else {
		std::ostringstream o;
		o << v;
		return o.str();
	}
}

/* Records one check; a failure prints one line with file:line and the detail. */
bool check(bool ok, const char *file, int line, const std::string &what);

/* Prints "N passed, M failed"; returns the exit code for main. */
int finish();

/* A label put in front of every failure reported while it lives. */
class scope {
public:
	explicit scope(const std::string &label);
	~scope();
	scope(const scope &) = delete;
	scope &operator=(const scope &) = delete;
};

/* Prints a progress line (not a check). */
void note(const std::string &line);

} // namespace tv

#define TV_CHECK(cond) tv::check(static_cast<bool>(cond), __FILE__, __LINE__, #cond)
#define TV_CHECK_MSG(cond, msg) tv::check(static_cast<bool>(cond), __FILE__, __LINE__, (msg))
#define TV_CHECK_EQ(a, b)                                                            \
	do {                                                                         \
		const auto &tv_a_ = (a);                                             \
		const auto &tv_b_ = (b);                                             \
		tv::check(tv_a_ == tv_b_, __FILE__, __LINE__,                        \
			  std::string(#a " == " #b ": got ") + tv::show(tv_a_) +     \
				  ", want " + tv::show(tv_b_));                      \
	} while (0)
#define TV_CHECK_EQ_MSG(a, b, msg)                                                   \
	do {                                                                         \
		const auto &tv_a_ = (a);                                             \
		const auto &tv_b_ = (b);                                             \
		tv::check(tv_a_ == tv_b_, __FILE__, __LINE__,                        \
			  std::string(msg) + ": got " + tv::show(tv_a_) + ", want " + \
				  tv::show(tv_b_));                                  \
	} while (0)

namespace tv {

/* ------------------------------------------------------------------------ */
/* Requests                                                                 */

using mac_addr = tk::mac_addr;

/* "02:11:22:33:44:55"; aborts the program on anything else. */
mac_addr parse_mac(const char *text);
using tk::format_mac;

using tk::items_req;
using tk::macs_req;
using tk::set_req;
using tk::update_req;
using tk::with_value;

/* Addresses in their text form; family 2 or 10 by the address. */
tarv_flow_desc flow_desc(const char *src, uint16_t sport, const char *dst, uint16_t dport,
			 uint8_t proto);

/* ioctl(2): the call's result, or -errno when it failed. */
long call(int fd, unsigned long cmd, const void *arg);
long call_addr(int fd, unsigned long cmd, unsigned long addr);

/* The twelve commands by name, for tables and messages. */
struct command {
	const char *name;
	unsigned long number;
	size_t size;
	size_t version_at;
};
extern const command commands[12];
const command &command_by_number(unsigned long number);

/* Convenience wrappers on an open control node. */
long set_create(int fd, uint32_t set_id, uint32_t flags);
long set_delete(int fd, uint32_t set_id);
long set_fill(int fd, uint32_t set_id, uint32_t type, const std::vector<uint32_t> &ids);
long set_remove(int fd, uint32_t set_id, uint32_t type, const std::vector<uint32_t> &ids);
long set_macs(int fd, uint32_t set_id, const std::vector<mac_addr> &macs);
long set_macs_remove(int fd, uint32_t set_id, const std::vector<mac_addr> &macs);

/* ------------------------------------------------------------------------ */
/* Modules                                                                  */

/* The test platform's path where the kernel has the platform built in. */
constexpr const char *builtin_platform = "-";

/* One finit_module(2) call: 0 or -errno.  builtin_platform loads nothing:
 * 0 when the built-in platform's control device exists. */
int load_module(const std::string &path, const std::string &params = "");
/* delete_module(2) with O_NONBLOCK: 0 or -errno; 0 for a built-in
 * tarv_testplat. */
int unload_module(const std::string &name);
bool module_listed(const std::string &name);

/* ------------------------------------------------------------------------ */
/* Kernel log                                                               */

struct log_record {
	int level;	/* priority & 7 */
	int facility;	/* priority >> 3; 0 for the kernel's own messages */
	uint64_t seq;
	std::string text;	/* without the trailing newline, \xNN escapes undone */
};

/*
 * The kernel's records from the moment of construction (or of the last
 * take()).  take() first writes a marker record: a message printed without
 * a trailing newline stays in the kernel's line buffer until the next
 * record arrives, and the marker is that record.  Clock and entropy
 * messages the kernel may print at any moment are left out.
 */
class kmsg_window {
public:
	kmsg_window();
	~kmsg_window();
	kmsg_window(const kmsg_window &) = delete;
	kmsg_window &operator=(const kmsg_window &) = delete;

	/* Kernel records (facility 0) since the start or the previous take(). */
	std::vector<log_record> take();

private:
	int fd_;
};

/* Records of the window whose text is exactly text. */
size_t count_text(const std::vector<log_record> &recs, const std::string &text);
/* Records whose text contains part. */
size_t count_containing(const std::vector<log_record> &recs, const std::string &part);
size_t count_level(const std::vector<log_record> &recs, int level);
std::string describe(const std::vector<log_record> &recs);
/* Checks the level of every record whose text is exactly text. */
void check_level(const std::vector<log_record> &recs, const std::string &text, int level);

/* ------------------------------------------------------------------------ */
/* Files                                                                    */

/* Reads a file to its end in reads of chunk bytes; err gets 0 or -errno. */
std::string read_file(const std::string &path, size_t chunk, int *err = nullptr);
bool path_exists(const std::string &path);
/* Lines of /proc/devices in the character section, e.g. "239 tarv". */
bool chrdev_listed(unsigned int major, const std::string &name);
bool slab_listed(const std::string &cache);

constexpr const char *sets_path = "/proc/driver/tarv/sets";

/* ------------------------------------------------------------------------ */
/* Test platform control device                                             */

constexpr const char *testplat_dev = "/dev/tarv_testplat";

/* A conntrack entry a suite makes: conntrack -I arguments ("" for loopback
 * traffic) and its original direction, as the platform finds it. */
struct ct_entry {
	const char *name;
	const char *cli;
	tarvtp_flow flow;
};

/* Bytes as space-separated hex pairs, for failure messages. */
inline std::string hex(const uint8_t *p, size_t n)
{
	return tk::hex(p, n, " ");
}

tarvtp_flow tp_flow(const char *src, uint16_t sport, const char *dst, uint16_t dport,
		    uint8_t proto);
/* TARVTP_IOC_GET: 0 or -errno; st->flow is filled from flow. */
int tp_get(int fd, const tarvtp_flow &flow, tarvtp_state *st);
/* TARVTP_IOC_SET with st as given (flow and set filled in by the caller). */
int tp_set(int fd, tarvtp_state *st);
int tp_labels(int fd, bool on);

/* Puts the device record (id, interface, MAC) in st->vrel and adds
 * TARVTP_SET_VREL to st->set, beside whatever else st sets. */
void put_device(tarvtp_state *st, int32_t id, int32_t iface, const mac_addr &mac);
/* Attaches that device record to flow's entry and changes nothing else: 0 or -errno. */
int tp_attach_device(int fd, const tarvtp_flow &flow, int32_t id, int32_t iface, const mac_addr &mac);

/* The entry made with conntrack -I and a timeout of seconds; a check. */
bool insert(const ct_entry &e, unsigned int seconds = 86400);
/* tp_attach_device on the entry; a check. */
bool attach_device(int fd, const ct_entry &e, int32_t id, int32_t iface, const mac_addr &mac);

/* ------------------------------------------------------------------------ */
/* Misc                                                                     */

/* Runs a command line through /bin/sh; returns its exit status (or -1). */
int run(const std::string &cmdline, std::string *output = nullptr);

} // namespace tv

#endif
