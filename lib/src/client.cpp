// SPDX-License-Identifier: MIT
// Typed calls: records built here, results translated here.
#include "libtarv/client.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tarv {
namespace {

// Reads to the end of the stream instead of asking for the size first, since files under /proc
// commonly report a size of 0. On failure text is left unchanged.
std::error_code read_file(const std::string &path, std::string &text)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return {errno ? errno : ENOENT, std::system_category()};
	std::ostringstream ss;
	ss << in.rdbuf();
	text = ss.str();
	return {};
}

// Sends values in requests of at most `per` values; stops at the first refusal.
template <typename T, typename Send>
batch_result in_batches(const std::vector<T> &values, size_t per, Send send)
{
	// With 23 values and per = 10 the requests hold 10, 10 and 3. If the second is refused,
	// applied is 10 and total 23: earlier requests stay in force and nothing of the refused one is
	// counted. An empty list sends nothing and succeeds.
	batch_result r;
	r.total = values.size();
	for (size_t i = 0; i < values.size(); i += per) {
		const size_t n = std::min(per, values.size() - i);
		r.error = send(&values[i], n);
		if (r.error)
			return r;
		r.applied += n;
	}
	return r;
}

} // namespace

// --- Transports ----------------------------------------------------------------

device_transport::~device_transport()
{
	::close(fd_);
}

std::unique_ptr<device_transport> device_transport::open(const std::string &node,
							 const std::string &listing,
							 std::error_code &ec)
{
	// O_CLOEXEC keeps the descriptor out of programs that this process executes.
	const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		ec = {errno, std::system_category()};
		return nullptr;
	}
	ec.clear();
	return std::unique_ptr<device_transport>(new device_transport(fd, listing));
}

int device_transport::ioctl(unsigned long cmd, void *record, size_t)
{
	// The C library returns -1 and sets errno; this restores the 0 or -errno form that
	// kernel_error() expects. The size goes unused because the system call has no parameter for
	// it.
	return ::ioctl(fd_, cmd, record) < 0 ? -errno : 0;
}

std::error_code device_transport::read_listing(std::string &text)
{
	return read_file(listing_, text);
}

// Reports the first finding as words that follow the node's name, or an empty string. It asks the
// open descriptor, not the path, so the answer is about the node really in use even if the path
// has since been replaced.
std::string device_transport::exposure() const
{
	struct stat st;
	if (::fstat(fd_, &st) != 0)
		return {};
	if (!S_ISCHR(st.st_mode))
		return "is not a character device";
	if (major(st.st_rdev) != TARV_MAJOR)
		return "has major " + std::to_string(major(st.st_rdev)) + ", not " + std::to_string(TARV_MAJOR);
	if (st.st_uid != 0)
		return "is owned by uid " + std::to_string(st.st_uid) + ", not root";
	// Any group or other permission bit counts: 0600 passes, while 0660 gives "has mode 0660".
	if (st.st_mode & (S_IRWXG | S_IRWXO)) {
		char mode[8];
		std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
		return std::string("has mode ") + mode + ": users other than root can open it";
	}
	return {};
}

int listing_transport::ioctl(unsigned long, void *, size_t)
{
	// There is no device behind this transport, so every command fails as on a bad descriptor,
	// while reading the sets still works.
	return -EBADF;
}

std::error_code listing_transport::read_listing(std::string &text)
{
	return read_file(path_, text);
}

// --- Flow commands ---------------------------------------------------------------

std::error_code client::flow_command(unsigned long cmd, const flow &f, tarv_flow_desc d)
{
	// The one place where flows are checked for all mark commands. A refused flow returns before
	// the ioctl, so the module never sees it.
	if (std::error_code ec = validate(f))
		return ec;
	return kernel_error(t_.ioctl(cmd, &d, sizeof(d)), cmd);
}

std::error_code client::mark_app_group(const flow &f, uint32_t app, uint32_t group)
{
	tarv_flow_desc d = descriptor(f);
	d.value.words[0] = app;
	d.value.words[1] = group;
	return flow_command(TARV_IOC_MARK_APP_GRP, f, d);
}

std::error_code client::mark_attrs(const flow &f, uint64_t attrs)
{
	// An attribute mask has 48 bits: 0xffffffffffff passes, 0x1000000000000 is refused. This comes
	// before the flow check, so a bad value is reported first.
	if (attrs >> 48)
		return errc::value_out_of_range;
	tarv_flow_desc d = descriptor(f);
	d.value.attrs = attrs;
	return flow_command(TARV_IOC_MARK_ATTRS, f, d);
}

std::error_code client::mark_os(const flow &f, uint32_t os)
{
	// The request has a 32-bit word for it, but an OS id is at most 255; 256 is refused here,
	// before anything is sent.
	if (os > 0xff)
		return errc::value_out_of_range;
	tarv_flow_desc d = descriptor(f);
	d.value.words[0] = os;
	return flow_command(TARV_IOC_MARK_OS, f, d);
}

std::error_code client::mark_done(const flow &f)
{
	return flow_command(TARV_IOC_MARK_DONE, f, descriptor(f));
}

std::error_code client::mark_control(const flow &f)
{
	return flow_command(TARV_IOC_MARK_CONTROL, f, descriptor(f));
}

std::error_code client::update_flows()
{
	// The command concerns no single flow, so the record carries just the version, and validate()
	// is not involved.
	tarv_flow_desc d{};
	d.version = TARV_VERSION;
	return kernel_error(t_.ioctl(TARV_IOC_UPDATE_FLOWS, &d, sizeof(d)), TARV_IOC_UPDATE_FLOWS);
}

// --- Set commands ----------------------------------------------------------------

std::error_code client::set_create_raw(uint32_t id, set_mode mode)
{
	tarv_set_req r{};
	r.version = TARV_VERSION;
	r.set_id = id;
	r.set_flags = mode.flags();
	return kernel_error(t_.ioctl(TARV_IOC_SET_CREATE, &r, sizeof(r)), TARV_IOC_SET_CREATE);
}

std::error_code client::set_delete(uint32_t id)
{
	tarv_set_req r{};
	r.version = TARV_VERSION;
	r.set_id = id;
	return kernel_error(t_.ioctl(TARV_IOC_SET_DELETE, &r, sizeof(r)), TARV_IOC_SET_DELETE);
}

std::error_code client::items_request(unsigned long cmd, uint32_t id, uint32_t type,
				      const uint32_t *ids, uint16_t count)
{
	tarv_items_req r{};
	// Must come before the copy below, which writes count values into the fixed array of the
	// record.
	if (count > TARV_MAX_ITEMS)
		return errc::value_out_of_range;
	r.version = TARV_VERSION;
	r.set_id = id;
	r.type = type;
	r.count = count;
	std::copy(ids, ids + count, r.ids);
	// The type goes along because it decides what EINVAL means for an item command.
	return kernel_error(t_.ioctl(cmd, &r, sizeof(r)), cmd, type);
}

static batch_result id_batches(client &c, unsigned long cmd, uint32_t id, table t,
			       const std::vector<uint32_t> &ids)
{
	// MACs have a request record of their own and no item type, so this table is refused with
	// nothing sent and applied left at 0.
	if (t == table::macs) {
		batch_result r;
		r.total = ids.size();
		r.error = make_error_code(std::errc::invalid_argument);
		return r;
	}
	return in_batches(ids, TARV_MAX_ITEMS, [&](const uint32_t *v, size_t n) {
		return c.items_request(cmd, id, items_type(t), v, static_cast<uint16_t>(n));
	});
}

batch_result client::add(uint32_t id, table t, const std::vector<uint32_t> &ids)
{
	return id_batches(*this, TARV_IOC_SET_FILL, id, t, ids);
}

batch_result client::remove(uint32_t id, table t, const std::vector<uint32_t> &ids)
{
	return id_batches(*this, TARV_IOC_SET_REMOVE, id, t, ids);
}

static batch_result mac_batches(transport &t, unsigned long cmd, uint32_t id,
				const std::vector<mac_address> &macs)
{
	return in_batches(macs, TARV_MAX_MACS, [&](const mac_address *m, size_t n) {
		// A fresh zeroed record for each request, so a short last batch carries no addresses from
		// the one before.
		tarv_macs_req r{};
		r.version = TARV_VERSION;
		r.set_id = id;
		r.count = static_cast<uint32_t>(n);
		for (size_t i = 0; i < n; i++)
			std::memcpy(r.mac_addrs[i], m[i].data(), TARV_MAC_LEN);
		return kernel_error(t.ioctl(cmd, &r, sizeof(r)), cmd);
	});
}

batch_result client::add_macs(uint32_t id, const std::vector<mac_address> &macs)
{
	return mac_batches(t_, TARV_IOC_SET_MATCH_MACS, id, macs);
}

batch_result client::remove_macs(uint32_t id, const std::vector<mac_address> &macs)
{
	return mac_batches(t_, TARV_IOC_SET_MATCH_MACS_REMOVE, id, macs);
}

batch_result client::execute(const set_command &c)
{
	batch_result r;
	switch (c.what) {
	case verb::create:
	case verb::mode:
		r.total = 1;
		r.error = set_create_raw(c.set_id, c.mode);
		break;
	case verb::destroy:
		r.total = 1;
		r.error = set_delete(c.set_id);
		break;
	case verb::add:
		return c.tbl == table::macs ? add_macs(c.set_id, c.macs) : add(c.set_id, c.tbl, c.ids);
	case verb::del:
		return c.tbl == table::macs ? remove_macs(c.set_id, c.macs) : remove(c.set_id, c.tbl, c.ids);
	}
	r.applied = r.error ? 0 : 1;
	return r;
}

// Failures come in two kinds: the read error of the transport, with why untouched, or bad_message
// for text that does not parse, with the place and reason in why.
std::error_code client::sets(policy &out, parse_error *why)
{
	std::string text;
	if (auto ec = t_.read_listing(text))
		return ec;
	if (auto e = parse_listing(text, out)) {
		if (why)
			*why = *e;
		return make_error_code(std::errc::bad_message);
	}
	return {};
}

// Stops at the first failure and undoes nothing. done is then also the index of the failed
// command, and failed tells how many of its values were applied: if the third command fails, done
// is 2.
run_result run(client &c, const std::vector<set_command> &commands)
{
	run_result r;
	for (const set_command &cmd : commands) {
		batch_result b = c.execute(cmd);
		if (b.error) {
			r.failed = b;
			return r;
		}
		r.done++;
	}
	return r;
}

} // namespace tarv
