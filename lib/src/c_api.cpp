// SPDX-License-Identifier: MIT
// The C interface: each call converts its arguments, calls the C++ client and
// folds the error_code into libtarv_error.  No exception leaves it.
#include "libtarv/tarv.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "c_api_internal.hpp"
#include "libtarv/client.hpp"

struct libtarv_handle {
	std::unique_ptr<tarv::transport> transport;
	tarv::client client;
	int last_errno = 0;

	explicit libtarv_handle(std::unique_ptr<tarv::transport> t) : transport(std::move(t)), client(*transport) {}
};

namespace {

static_assert(static_cast<int>(tarv::errc::port_not_allowed) == LIBTARV_E_PORT_NOT_ALLOWED,
	      "libtarv_error and tarv::errc share their values");

libtarv_error fold(libtarv_handle *h, const std::error_code &ec)
{
	if (!ec)
		return LIBTARV_OK;
	if (ec.category() == tarv::tarv_category())
		return static_cast<libtarv_error>(ec.value());
	if (h)
		h->last_errno = ec.value();
	errno = ec.value();
	return LIBTARV_E_SYSTEM;
}

std::optional<tarv::flow> to_flow(const libtarv_flow *f)
{
	if (!f || (f->family != 2 && f->family != 10))
		return std::nullopt;
	tarv::flow out;
	out.protocol = f->protocol;
	out.src.fam = out.dst.fam = static_cast<tarv::family>(f->family);
	std::memcpy(out.src.bytes.data(), f->src, 16);
	std::memcpy(out.dst.bytes.data(), f->dst, 16);
	out.src_port = f->src_port;
	out.dst_port = f->dst_port;
	return out;
}

template <typename Call>
libtarv_error on_flow(libtarv_handle *h, const libtarv_flow *f, Call call)
{
	auto flow = to_flow(f);
	if (!h || !flow)
		return LIBTARV_E_INVALID_ARGUMENT;
	return fold(h, call(*flow));
}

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

libtarv_error batch(libtarv_handle *h, const tarv::batch_result &r, size_t *applied)
{
	if (applied)
		*applied = r.applied;
	return fold(h, r.error);
}

libtarv_error ids(libtarv_handle *h, bool add, uint32_t id, int table, const uint32_t *values, size_t count,
		  size_t *applied)
{
	auto t = to_table(table);
	if (!h || !t || (count && !values))
		return LIBTARV_E_INVALID_ARGUMENT;
	const std::vector<uint32_t> v(values, values + count);
	return batch(h, add ? h->client.add(id, *t, v) : h->client.remove(id, *t, v), applied);
}

libtarv_error macs(libtarv_handle *h, bool add, uint32_t id, const uint8_t (*m)[6], size_t count, size_t *applied)
{
	if (!h || (count && !m))
		return LIBTARV_E_INVALID_ARGUMENT;
	std::vector<tarv::mac_address> v(count);
	for (size_t i = 0; i < count; i++)
		std::memcpy(v[i].data(), m[i], 6);
	return batch(h, add ? h->client.add_macs(id, v) : h->client.remove_macs(id, v), applied);
}

} // namespace

namespace tarv::detail {

libtarv_handle *wrap_transport(std::unique_ptr<transport> t)
{
	return new (std::nothrow) libtarv_handle(std::move(t));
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
	if (e < LIBTARV_E_NO_SUCH_SET || e > LIBTARV_E_PORT_NOT_ALLOWED)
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
	};
	return messages[e].c_str();
}

libtarv_error libtarv_open(const char *node, libtarv_handle **out)
{
	if (!out)
		return LIBTARV_E_INVALID_ARGUMENT;
	*out = nullptr;
	std::error_code ec;
	try {
		auto t = tarv::device_transport::open(node ? node : tarv::default_device, tarv::default_listing, ec);
		if (!t)
			return fold(nullptr, ec);
		*out = tarv::detail::wrap_transport(std::move(t));
	} catch (const std::bad_alloc &) {
	}
	if (!*out) {
		errno = ENOMEM;
		return LIBTARV_E_SYSTEM;
	}
	return LIBTARV_OK;
}

void libtarv_close(libtarv_handle *h)
{
	delete h;
}

int libtarv_errno(const libtarv_handle *h)
{
	return h ? h->last_errno : 0;
}

libtarv_error libtarv_flow_parse(const char *protocol, const char *src, const char *dst, struct libtarv_flow *out)
{
	if (!protocol || !src || !dst || !out)
		return LIBTARV_E_INVALID_ARGUMENT;
	try {
		std::error_code ec;
		auto f = tarv::parse_flow(protocol, src, dst, nullptr, &ec);
		if (!f)
			return ec.category() == tarv::tarv_category() ? static_cast<libtarv_error>(ec.value())
								      : LIBTARV_E_INVALID_ARGUMENT;
		std::memset(out, 0, sizeof(*out));
		out->protocol = f->protocol;
		out->family = static_cast<uint8_t>(f->src.fam);
		out->src_port = f->src_port;
		out->dst_port = f->dst_port;
		std::memcpy(out->src, f->src.bytes.data(), 16);
		std::memcpy(out->dst, f->dst.bytes.data(), 16);
		return LIBTARV_OK;
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
		return LIBTARV_E_SYSTEM;
	}
}

libtarv_error libtarv_mark_app_group(libtarv_handle *h, const struct libtarv_flow *f, uint32_t app, uint32_t group)
{
	return on_flow(h, f, [&](const tarv::flow &fl) { return h->client.mark_app_group(fl, app, group); });
}

libtarv_error libtarv_mark_attrs(libtarv_handle *h, const struct libtarv_flow *f, uint64_t attrs)
{
	return on_flow(h, f, [&](const tarv::flow &fl) { return h->client.mark_attrs(fl, attrs); });
}

libtarv_error libtarv_mark_os(libtarv_handle *h, const struct libtarv_flow *f, uint32_t os)
{
	return on_flow(h, f, [&](const tarv::flow &fl) { return h->client.mark_os(fl, os); });
}

libtarv_error libtarv_mark_done(libtarv_handle *h, const struct libtarv_flow *f)
{
	return on_flow(h, f, [&](const tarv::flow &fl) { return h->client.mark_done(fl); });
}

libtarv_error libtarv_mark_control(libtarv_handle *h, const struct libtarv_flow *f)
{
	return on_flow(h, f, [&](const tarv::flow &fl) { return h->client.mark_control(fl); });
}

libtarv_error libtarv_reevaluate(libtarv_handle *h)
{
	return h ? fold(h, h->client.update_flows()) : LIBTARV_E_INVALID_ARGUMENT;
}

libtarv_error libtarv_set_create(libtarv_handle *h, uint32_t id, int deny, int inactive)
{
	return h ? fold(h, h->client.set_create(id, {deny != 0, inactive != 0})) : LIBTARV_E_INVALID_ARGUMENT;
}

libtarv_error libtarv_set_delete(libtarv_handle *h, uint32_t id)
{
	return h ? fold(h, h->client.set_delete(id)) : LIBTARV_E_INVALID_ARGUMENT;
}

libtarv_error libtarv_set_add(libtarv_handle *h, uint32_t id, enum libtarv_table table, const uint32_t *values,
			      size_t count, size_t *applied)
{
	try {
		return ids(h, true, id, table, values, count, applied);
	} catch (const std::bad_alloc &) {
		return fold(h, std::make_error_code(std::errc::not_enough_memory));
	}
}

libtarv_error libtarv_set_remove(libtarv_handle *h, uint32_t id, enum libtarv_table table, const uint32_t *values,
				 size_t count, size_t *applied)
{
	try {
		return ids(h, false, id, table, values, count, applied);
	} catch (const std::bad_alloc &) {
		return fold(h, std::make_error_code(std::errc::not_enough_memory));
	}
}

libtarv_error libtarv_set_add_macs(libtarv_handle *h, uint32_t id, const uint8_t (*m)[6], size_t count,
				   size_t *applied)
{
	try {
		return macs(h, true, id, m, count, applied);
	} catch (const std::bad_alloc &) {
		return fold(h, std::make_error_code(std::errc::not_enough_memory));
	}
}

libtarv_error libtarv_set_remove_macs(libtarv_handle *h, uint32_t id, const uint8_t (*m)[6], size_t count,
				      size_t *applied)
{
	try {
		return macs(h, false, id, m, count, applied);
	} catch (const std::bad_alloc &) {
		return fold(h, std::make_error_code(std::errc::not_enough_memory));
	}
}

} // extern "C"
