// SPDX-License-Identifier: MIT
// The C interface: each call converts its arguments, calls the C++ library
// and folds the error_code into libtarv_error, keeping the message for
// libtarv_message().  No exception leaves it.
#include "libtarv/tarv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "c_api_internal.hpp"
#include "libtarv/client.hpp"
#include "libtarv/evaluation.hpp"
#include "libtarv/policy_file.hpp"
#include "libtarv/session.hpp"

// Member order matters: members are destroyed in reverse, so the session goes before the transport
// that wrap_transport() gave it by reference.
struct libtarv_handle {
	std::unique_ptr<tarv::transport> transport;	// null: the session opened the node
	std::unique_ptr<tarv::session> session;
	tarv::change_options change;
	// Written only by fold() when a system error arrives; a later success does not clear it.
	int last_errno = 0;
};

struct libtarv_sets {
	tarv::policy sets;
};

struct libtarv_evaluation {
	tarv::evaluation e;
};

namespace {

// fold() and libtarv_flow_parse() cast tarv::errc values straight to libtarv_error, so both enums
// must keep the same numbers. Only these three are checked here.
static_assert(static_cast<int>(tarv::errc::port_not_allowed) == LIBTARV_E_PORT_NOT_ALLOWED &&
		      static_cast<int>(tarv::errc::bad_policy_file) == LIBTARV_E_BAD_POLICY_FILE &&
		      static_cast<int>(tarv::errc::lock_held) == LIBTARV_E_LOCK_HELD,
	      "libtarv_error and tarv::errc share their values");

// Upper bound of the codes libtarv_strerror() looks up in its table. A new last code has to move
// this and add a message there.
constexpr int last_tarv_error = LIBTARV_E_LOCK_HELD;

// The message of this thread's last call.
thread_local std::string last_message;

// Sorts an error_code three ways. Success gives LIBTARV_OK and an empty message, and a code of the
// library's own category is returned by value. Anything else becomes LIBTARV_E_SYSTEM, with its
// number left in errno and, if there is a handle, in last_errno. Pass a null handle where none
// exists yet.
libtarv_error fold(libtarv_handle *h, const std::error_code &ec)
{
	last_message = ec ? ec.message() : std::string();
	if (!ec)
		return LIBTARV_OK;
	if (ec.category() == tarv::tarv_category())
		return static_cast<libtarv_error>(ec.value());
	if (h)
		h->last_errno = ec.value();
	errno = ec.value();
	return LIBTARV_E_SYSTEM;
}

// An outcome of the library's rules: its message kept, its code folded.
libtarv_error report(libtarv_handle *h, const tarv::outcome &o)
{
	// Has to come first: fold() overwrites last_message with the code's generic text, which the
	// outcome's own message, if it has one, then replaces.
	const libtarv_error e = fold(h, o.error);
	if (!o.message.empty())
		last_message = o.message;
	return e;
}

// For arguments refused before any work is done. Sets the message but leaves errno and last_errno
// as they were.
libtarv_error invalid(const char *why)
{
	last_message = why;
	return LIBTARV_E_INVALID_ARGUMENT;
}

// Runs a call; an allocation that fails is ENOMEM, never an exception.
template <typename Call>
libtarv_error guarded(libtarv_handle *h, Call call)
{
	try {
		return call();
	} catch (const std::bad_alloc &) {
		// The generic category is not the library's own, so this comes back as LIBTARV_E_SYSTEM
		// with errno ENOMEM, not as the library's out_of_memory code.
		return fold(h, std::make_error_code(std::errc::not_enough_memory));
	}
}

// Shared path of the mark calls: converts the C flow, refuses a bad one, then hands the session's
// raw client to the call and folds the error_code it returns. The handle's change options play no
// part here.
template <typename Call>
libtarv_error on_flow(libtarv_handle *h, const libtarv_flow *f, Call call)
{
	auto flow = tarv::detail::to_flow(f);
	if (!h || !flow)
		return invalid(!h ? "no handle" : "not a flow: family is neither 2 nor 10");
	return guarded(h, [&] { return fold(h, call(*h->session->raw(), *flow)); });
}

// Takes an int because a C caller can put any number in the enum. An unknown one gives nullopt,
// which ids() refuses and libtarv_sets_values() answers with no values.
std::optional<tarv::table> to_table(int t)
{
	switch (t) {
	case LIBTARV_APPS:
		return tarv::table::apps;
	case LIBTARV_GROUPS:
		return tarv::table::groups;
	case LIBTARV_IFACES:
		return tarv::table::ifaces;
	}
	return std::nullopt;
}

// Shared by add and remove. A null values pointer is accepted only with a count of 0, which makes
// an empty batch. It allocates, so callers run it inside guarded().
libtarv_error ids(libtarv_handle *h, bool add, uint32_t id, int table, const uint32_t *values, size_t count,
		  size_t *applied)
{
	auto t = to_table(table);
	if (!h || !t || (count && !values))
		return invalid(!h ? "no handle" : !t ? "not a table: LIBTARV_APPS, LIBTARV_GROUPS or LIBTARV_IFACES"
						       : "no values");
	const std::vector<uint32_t> v(values, values + count);
	tarv::batch_result r;
	const tarv::outcome o = add ? h->session->add(id, *t, v, h->change, &r) : h->session->remove(id, *t, v, h->change, &r);
	// Copied out whether or not the batch succeeded, so that a caller can see how far a failed one
	// got. An argument refused above leaves it untouched.
	if (applied)
		*applied = r.applied;
	return report(h, o);
}

// The MAC counterpart of ids(). The caller's array is count rows of 6 bytes with no gaps, so a
// count of 2 reads 12 bytes.
libtarv_error macs(libtarv_handle *h, bool add, uint32_t id, const uint8_t (*m)[6], size_t count, size_t *applied)
{
	if (!h || (count && !m))
		return invalid(!h ? "no handle" : "no MAC addresses");
	std::vector<tarv::mac_address> v(count);
	for (size_t i = 0; i < count; i++)
		std::memcpy(v[i].data(), m[i], 6);
	tarv::batch_result r;
	const tarv::outcome o =
		add ? h->session->add_macs(id, v, h->change, &r) : h->session->remove_macs(id, v, h->change, &r);
	if (applied)
		*applied = r.applied;
	return report(h, o);
}

// A copy for the caller to free with libtarv_free.
char *c_string(const std::string &s)
{
	// Uses malloc because libtarv_free() calls free(). The extra byte holds the terminating NUL:
	// "ab" takes 3 bytes. A failed allocation throws, so this may only be called inside guarded().
	char *p = static_cast<char *>(std::malloc(s.size() + 1));
	if (!p)
		throw std::bad_alloc();
	std::memcpy(p, s.c_str(), s.size() + 1);
	return p;
}

// Gives null for null sets or an index past the end, so the accessors below need just one check.
// The pointer aims into the sets and is good only while they live.
const tarv::policy_set *set_at(const libtarv_sets *s, size_t i)
{
	return s && i < s->sets.size() ? &s->sets[i] : nullptr;
}

} // namespace

namespace tarv::detail {

// Builds a handle around a transport the caller already has, without the session->open() step of
// libtarv_open(). The handle takes ownership; if it cannot be allocated, the transport is
// destroyed on return and the result is null.
libtarv_handle *wrap_transport(std::unique_ptr<transport> t)
{
	auto *h = new (std::nothrow) libtarv_handle;
	if (!h)
		return nullptr;
	h->transport = std::move(t);
	h->session = std::make_unique<session>(*h->transport);
	return h;
}

} // namespace tarv::detail

extern "C" {

const char *libtarv_strerror(libtarv_error e)
{
	switch (e) {
	case LIBTARV_OK:
		return "success";
	case LIBTARV_E_INVALID_ARGUMENT:
		return "invalid argument to libtarv";
	case LIBTARV_E_SYSTEM:
		return "system error (see libtarv_errno)";
	case LIBTARV_E_UNKNOWN_NAME:
		return "no such name (see libtarv_names_why)";
	case LIBTARV_E_AMBIGUOUS_NAME:
		return "ambiguous name (see libtarv_names_why)";
	case LIBTARV_E_BAD_NAMES_FILE:
		return "names file unreadable or wrong (see libtarv_names_why)";
	default:
		break;
	}
	// The switch has dealt with the codes that have fixed texts. This bound keeps every other
	// value from indexing outside the table below, whose entry 0 is only padding.
	if (e < LIBTARV_E_NO_SUCH_SET || e > last_tarv_error)
		return "unknown libtarv error";
	// The category's messages, kept for the life of the process.
	static const std::string messages[] = {
		"",
		tarv::make_error_code(tarv::errc::no_such_set).message(),
		tarv::make_error_code(tarv::errc::flow_not_found).message(),
		tarv::make_error_code(tarv::errc::flow_has_no_label).message(),
		tarv::make_error_code(tarv::errc::bad_version_or_command).message(),
		tarv::make_error_code(tarv::errc::invalid_table_type).message(),
		tarv::make_error_code(tarv::errc::out_of_memory).message(),
		tarv::make_error_code(tarv::errc::not_ready).message(),
		tarv::make_error_code(tarv::errc::bad_address).message(),
		tarv::make_error_code(tarv::errc::value_out_of_range).message(),
		tarv::make_error_code(tarv::errc::protocol_family_mismatch).message(),
		tarv::make_error_code(tarv::errc::port_not_allowed).message(),
		tarv::make_error_code(tarv::errc::bad_policy_file).message(),
		tarv::make_error_code(tarv::errc::module_not_loaded).message(),
		tarv::make_error_code(tarv::errc::no_device_node).message(),
		tarv::make_error_code(tarv::errc::stale_device_node).message(),
		tarv::make_error_code(tarv::errc::not_a_tarv_node).message(),
		tarv::make_error_code(tarv::errc::set_exists).message(),
		tarv::make_error_code(tarv::errc::empty_policy).message(),
		tarv::make_error_code(tarv::errc::lock_held).message(),
	};
	// The table is indexed by the code itself: 20 entries mean the last code must be 19. This
	// catches a missing or extra entry but not two in the wrong order.
	static_assert(std::size(messages) == last_tarv_error + 1);
	return messages[e].c_str();
}

// Points into this thread's own string, so copy the text before the next libtarv call on the
// thread replaces it. Another thread's failure is not visible here.
const char *libtarv_message(void)
{
	return last_message.c_str();
}

libtarv_error libtarv_open(const char *node, libtarv_handle **out)
{
	if (!out)
		return invalid("no place for the handle");
	*out = nullptr;
	// There is no handle to give back on failure, so errors are folded with a null one, and the
	// caller has just the return code, libtarv_message() and errno.
	return guarded(nullptr, [&] {
		auto h = std::make_unique<libtarv_handle>();
		tarv::session_options o;
		if (node)
			o.device = node;
		// The open's own errno, which the diagnosis that follows keeps.
		tarv::system_access system = tarv::real_system();
		int open_errno = 0;
		// The capture copies the original open_device before the assignment replaces it, so the
		// wrapper calls the real function and not itself. It records the open's error number, 0 if
		// the open succeeded.
		system.open_device = [open = system.open_device, &open_errno](const std::string &n, const std::string &l,
									       std::string &warning, std::error_code &ec) {
			auto t = open(n, l, warning, ec);
			open_errno = ec.value();
			return t;
		};
		h->session = std::make_unique<tarv::session>(o, system);
		const tarv::outcome opened = h->session->open();
		if (!opened) {
			const libtarv_error e = report(nullptr, opened);
			// Set after report(), because fold() may itself write errno. The caller thus sees the
			// number from the open even when the returned code is one of the library's own.
			errno = open_errno;
			return e;
		}
		*out = h.release();
		// Reporting an empty outcome also clears the message left by an earlier call.
		return report(nullptr, {});
	});
}

// Null is fine, as delete ignores it. Pointers taken from the handle's session must not be used
// afterwards.
void libtarv_close(libtarv_handle *h)
{
	delete h;
}

// Gives the number of the handle's latest system error, even if later calls succeeded, so read it
// only after LIBTARV_E_SYSTEM.
int libtarv_errno(const libtarv_handle *h)
{
	return h ? h->last_errno : 0;
}

libtarv_error libtarv_set_lock(libtarv_handle *h, const char *path, double wait_seconds)
{
	// Written as a negated comparison so that NaN is refused too: NaN >= 0 is false, just as -1 >=
	// 0 is, while 0 passes.
	if (!h || !(wait_seconds >= 0))
		return invalid(!h ? "no handle" : "the wait is a number of seconds, 0 or more");
	return guarded(h, [&] {
		h->session->options().lock = path ? path : "";
		h->session->options().wait = wait_seconds;
		return report(h, {});
	});
}

libtarv_error libtarv_hold_lock(libtarv_handle *h)
{
	return h ? guarded(h, [&] { return report(h, h->session->hold_lock()); }) : invalid("no handle");
}

// Counterpart of libtarv_hold_lock(). It reports nothing and leaves the last message alone.
void libtarv_release_lock(libtarv_handle *h)
{
	if (h)
		h->session->release_lock();
}

libtarv_error libtarv_set_reevaluate(libtarv_handle *h, int on)
{
	if (!h)
		return invalid("no handle");
	// Kept on the handle and used by later set edits and by libtarv_policy_sync(). The raw create
	// and libtarv_policy_restore() do not look at it.
	h->change.reevaluate = on != 0;
	return report(h, {});
}

libtarv_error libtarv_flow_parse(const char *protocol, const char *src, const char *dst, struct libtarv_flow *out)
{
	if (!protocol || !src || !dst || !out)
		return invalid("a protocol, two ends and a place for the flow are needed");
	return guarded(nullptr, [&] {
		std::error_code ec;
		std::string why;
		auto f = tarv::parse_flow(protocol, src, dst, &why, &ec);
		// The parser's explanation is stored directly, without fold(), so errno stays unchanged. A
		// code from outside the library's category becomes LIBTARV_E_INVALID_ARGUMENT. In either
		// case the caller's struct has not been written.
		if (!f) {
			last_message = why;
			return ec.category() == tarv::tarv_category() ? static_cast<libtarv_error>(ec.value())
								      : LIBTARV_E_INVALID_ARGUMENT;
		}
		// Clears padding and any field not assigned below, so the struct holds no stale bytes. All
		// 16 address bytes are copied whatever the family.
		std::memset(out, 0, sizeof(*out));
		out->protocol = f->protocol;
		out->family = static_cast<uint8_t>(f->src.fam);
		out->src_port = f->src_port;
		out->dst_port = f->dst_port;
		std::memcpy(out->src, f->src.bytes.data(), 16);
		std::memcpy(out->dst, f->dst.bytes.data(), 16);
		return report(nullptr, {});
	});
}

libtarv_error libtarv_mark_app_group(libtarv_handle *h, const struct libtarv_flow *f, uint32_t app, uint32_t group)
{
	return on_flow(h, f, [&](tarv::client &c, const tarv::flow &fl) { return c.mark_app_group(fl, app, group); });
}

libtarv_error libtarv_mark_attrs(libtarv_handle *h, const struct libtarv_flow *f, uint64_t attrs)
{
	return on_flow(h, f, [&](tarv::client &c, const tarv::flow &fl) { return c.mark_attrs(fl, attrs); });
}

libtarv_error libtarv_mark_os(libtarv_handle *h, const struct libtarv_flow *f, uint32_t os)
{
	return on_flow(h, f, [&](tarv::client &c, const tarv::flow &fl) { return c.mark_os(fl, os); });
}

libtarv_error libtarv_mark_done(libtarv_handle *h, const struct libtarv_flow *f)
{
	return on_flow(h, f, [&](tarv::client &c, const tarv::flow &fl) { return c.mark_done(fl); });
}

libtarv_error libtarv_mark_control(libtarv_handle *h, const struct libtarv_flow *f)
{
	return on_flow(h, f, [&](tarv::client &c, const tarv::flow &fl) { return c.mark_control(fl); });
}

libtarv_error libtarv_reevaluate(libtarv_handle *h)
{
	return h ? guarded(h, [&] { return report(h, h->session->reevaluate()); }) : invalid("no handle");
}

libtarv_error libtarv_set_create(libtarv_handle *h, uint32_t id, int deny, int inactive)
{
	if (!h)
		return invalid("no handle");
	return guarded(h, [&] { return report(h, h->session->create(id, {deny != 0, inactive != 0}, h->change)); });
}

libtarv_error libtarv_set_create_or_update_raw(libtarv_handle *h, uint32_t id, int deny, int inactive)
{
	if (!h)
		return invalid("no handle");
	// Goes to the raw client instead of the session's create(), so the handle's change options are
	// not passed and only an error_code comes back.
	return guarded(h, [&] { return fold(h, h->session->raw()->set_create_raw(id, {deny != 0, inactive != 0})); });
}

// A negative argument means "leave this part as it is": deny 1 with inactive -1 passes true and
// nullopt, so only deny is given a new value. Two negatives would change nothing and are refused.
libtarv_error libtarv_set_mode(libtarv_handle *h, uint32_t id, int deny, int inactive)
{
	if (!h || (deny < 0 && inactive < 0))
		return invalid(!h ? "no handle" : "set mode needs the new mode: deny, inactive or both");
	auto part = [](int v) { return v < 0 ? std::nullopt : std::optional<bool>(v != 0); };
	return guarded(h, [&] { return report(h, h->session->set_mode(id, part(deny), part(inactive), h->change)); });
}

libtarv_error libtarv_set_delete(libtarv_handle *h, uint32_t id)
{
	if (!h)
		return invalid("no handle");
	return guarded(h, [&] { return report(h, h->session->destroy(id, h->change)); });
}

libtarv_error libtarv_set_add(libtarv_handle *h, uint32_t id, enum libtarv_table table, const uint32_t *values,
			      size_t count, size_t *applied)
{
	const int t = table;	// any int may come from C
	return guarded(h, [&] { return ids(h, true, id, t, values, count, applied); });
}

libtarv_error libtarv_set_remove(libtarv_handle *h, uint32_t id, enum libtarv_table table, const uint32_t *values,
				 size_t count, size_t *applied)
{
	const int t = table;
	// The guard covers the copying of the values as well as the session call, since ids() builds a
	// vector before it touches the session.
	return guarded(h, [&] { return ids(h, false, id, t, values, count, applied); });
}

libtarv_error libtarv_set_add_macs(libtarv_handle *h, uint32_t id, const uint8_t (*m)[6], size_t count,
				   size_t *applied)
{
	return guarded(h, [&] { return macs(h, true, id, m, count, applied); });
}

libtarv_error libtarv_set_remove_macs(libtarv_handle *h, uint32_t id, const uint8_t (*m)[6], size_t count,
				      size_t *applied)
{
	return guarded(h, [&] { return macs(h, false, id, m, count, applied); });
}

// --- Sets in user space ---------------------------------------------------------

libtarv_error libtarv_sets_running(libtarv_handle *h, libtarv_sets **out)
{
	if (!h || !out)
		return invalid(!h ? "no handle" : "no place for the sets");
	*out = nullptr;
	return guarded(h, [&] {
		auto s = std::make_unique<libtarv_sets>();
		// The sets stay in the unique_ptr until they are complete, so a failure frees them and
		// leaves the caller's pointer null.
		if (tarv::outcome o = h->session->running(s->sets); !o)
			return report(h, o);
		*out = s.release();
		return report(h, {});
	});
}

// Needs no handle: the sets come from the file alone. The caller frees them with
// libtarv_sets_free().
libtarv_error libtarv_sets_from_file(const char *path, libtarv_sets **out)
{
	if (!path || !out)
		return invalid(!path ? "no policy file named" : "no place for the sets");
	*out = nullptr;
	return guarded(nullptr, [&] {
		tarv::policy_file f;
		if (tarv::outcome o = tarv::read_policy_file(path, f); !o)
			return report(nullptr, o);
		*out = new libtarv_sets{std::move(f.sets)};
		return report(nullptr, {});
	});
}

size_t libtarv_sets_count(const libtarv_sets *s)
{
	return s ? s->sets.size() : 0;
}

// Each of id, deny and inactive may be null if the caller does not want it. Nothing is written
// when the index is out of range.
libtarv_error libtarv_sets_get(const libtarv_sets *s, size_t i, uint32_t *id, int *deny, int *inactive)
{
	const tarv::policy_set *set = set_at(s, i);
	if (!set)
		return invalid("no set at that index");
	if (id)
		*id = set->id;
	if (deny)
		*deny = set->mode.deny;
	if (inactive)
		*inactive = set->mode.inactive;
	return LIBTARV_OK;
}

// Lends a pointer into the sets, valid until libtarv_sets_free(); the caller must not free it. A
// result of 0 can mean an empty table, a bad index or an unknown table.
size_t libtarv_sets_values(const libtarv_sets *s, size_t i, enum libtarv_table table, const uint32_t **values)
{
	const tarv::policy_set *set = set_at(s, i);
	auto t = to_table(table);
	if (!set || !t) {
		if (values)
			*values = nullptr;
		return 0;
	}
	const std::vector<uint32_t> &v = set->ids(*t);
	if (values)
		*values = v.data();
	return v.size();
}

size_t libtarv_sets_macs(const libtarv_sets *s, size_t i, const uint8_t (**macs)[6])
{
	// The cast below presents the vector's storage as rows of 6 bytes, which works only if
	// mac_address has no padding.
	static_assert(sizeof(tarv::mac_address) == 6);
	const tarv::policy_set *set = set_at(s, i);
	if (macs)
		*macs = set ? reinterpret_cast<const uint8_t(*)[6]>(set->macs.data()) : nullptr;
	return set ? set->macs.size() : 0;
}

void libtarv_sets_free(libtarv_sets *s)
{
	delete s;
}

// Judges one device and one app and group pair against sets held in user space, with no handle
// involved. The result is a separate object for libtarv_evaluation_free().
libtarv_error libtarv_evaluate(const libtarv_sets *s, const uint8_t mac[6], int32_t iface, uint32_t app,
			       uint32_t group, libtarv_evaluation **out)
{
	if (!s || !mac || !out)
		return invalid(!s ? "no sets" : !mac ? "no MAC address" : "no place for the evaluation");
	*out = nullptr;
	return guarded(nullptr, [&] {
		tarv::device_record dev;
		dev.iface = iface;
		std::memcpy(dev.mac.data(), mac, 6);
		*out = new libtarv_evaluation{tarv::evaluate(s->sets, dev, app, group)};
		return report(nullptr, {});
	});
}

int libtarv_evaluation_evaluated(const libtarv_evaluation *e)
{
	return e && e->e.evaluated;
}

int libtarv_evaluation_blocked(const libtarv_evaluation *e)
{
	return e && e->e.blocked;
}

// Answers -1 both for a null evaluation and when no set is named as the decider.
long libtarv_evaluation_by(const libtarv_evaluation *e)
{
	return e && e->e.by ? static_cast<long>(*e->e.by) : -1;
}

// Returns null past the last set, so a caller can count i up from 0 until it sees null. The text
// belongs to the evaluation, and blocks is written only for a valid index.
const char *libtarv_evaluation_reason(const libtarv_evaluation *e, size_t i, int *blocks)
{
	if (!e || i >= e->e.sets.size())
		return nullptr;
	if (blocks)
		*blocks = e->e.sets[i].blocks;
	return e->e.sets[i].reason.c_str();
}

void libtarv_evaluation_free(libtarv_evaluation *e)
{
	delete e;
}

// --- Policy files -----------------------------------------------------------------

libtarv_error libtarv_policy_check(const char *path, unsigned flags)
{
	if (!path)
		return invalid("no policy file named");
	return guarded(nullptr, [&] {
		tarv::policy_file f;
		if (tarv::outcome o = tarv::read_policy_file(path, f); !o)
			return report(nullptr, o);
		// No session is at hand to ask what is running, so running_unknown is passed. The flag
		// decides whether an empty policy is acceptable.
		return report(nullptr, tarv::refuse_empty_policy(f, tarv::running_unknown,
								  flags & LIBTARV_SYNC_ALLOW_EMPTY));
	});
}

libtarv_error libtarv_policy_sync(libtarv_handle *h, const char *path, unsigned flags, char **changes)
{
	if (!h || !path)
		return invalid(!h ? "no handle" : "no policy file named");
	// Cleared before the file is read, so a file that fails to load leaves null here and nothing
	// to free.
	if (changes)
		*changes = nullptr;
	return guarded(h, [&] {
		tarv::policy_file f;
		if (tarv::outcome o = tarv::read_policy_file(path, f); !o)
			return report(h, o);
		tarv::sync_options so;
		so.dry_run = flags & LIBTARV_SYNC_DRY_RUN;
		so.allow_empty = flags & LIBTARV_SYNC_ALLOW_EMPTY;
		so.reevaluate = h->change.reevaluate;
		tarv::sync_report r;
		const tarv::outcome o = h->session->sync(f, so, &r);
		if (changes) {
			std::string text;
			// A dry run lists the whole plan; a real run lists only what was applied. If a plan of
			// 5 commands stops after 3, the text has 3 lines, and it is written even though the
			// sync failed. With no changes it is an empty string that still has to be freed.
			const size_t n = so.dry_run ? r.plan.size() : r.applied;
			for (size_t i = 0; i < n; i++)
				text += tarv::format_command(r.plan[i]) + "\n";
			*changes = c_string(text);
		}
		return report(h, o);
	});
}

libtarv_error libtarv_policy_restore(libtarv_handle *h, const char *path, enum libtarv_restore_mode mode,
				     size_t *applied)
{
	// The range check comes before the cast to tarv::restore_mode further down, as C can pass any
	// number for the enum.
	if (!h || !path || mode < LIBTARV_RESTORE_FRESH || mode > LIBTARV_RESTORE_MERGE)
		return invalid(!h ? "no handle" : !path ? "no policy file named" : "not a restore mode");
	// Zeroed first, so a file that cannot be read reports 0 commands applied. After the restore
	// has run, the real count is stored even on failure.
	if (applied)
		*applied = 0;
	return guarded(h, [&] {
		tarv::policy_file f;
		if (tarv::outcome o = tarv::read_policy_file(path, f, tarv::file_use::commands); !o)
			return report(h, o);
		tarv::restore_report r;
		const tarv::outcome o = h->session->restore(f, static_cast<tarv::restore_mode>(mode), &r);
		if (applied)
			*applied = r.applied;
		return report(h, o);
	});
}

// Hands the text over as a malloc'd copy for libtarv_free(). On failure the caller's pointer is
// null.
libtarv_error libtarv_policy_save(libtarv_handle *h, char **text)
{
	if (!h || !text)
		return invalid(!h ? "no handle" : "no place for the text");
	*text = nullptr;
	return guarded(h, [&] {
		std::string t;
		if (tarv::outcome o = h->session->save(t); !o)
			return report(h, o);
		*text = c_string(t);
		return report(h, {});
	});
}

// Only for strings this interface allocates, from libtarv_policy_save() and libtarv_policy_sync().
// Handles, sets and evaluations are C++ objects with their own release functions.
void libtarv_free(void *p)
{
	std::free(p);
}

} // extern "C"
