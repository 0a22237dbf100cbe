// SPDX-License-Identifier: MIT
// The C interface of the flow listing: the C++ parser's entries as plain
// structs behind an opaque handle.  No exception leaves it.
#include "libtarv/tarv.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libtarv/flows.hpp"

// Holds either the parsed entries or the reason there are none. Errors of this listing live here
// and are not passed to libtarv_message().
struct libtarv_flows {
	std::vector<libtarv_flow_entry> entries;
	std::string error;
	size_t error_line = 0;
	int err = 0;
};

namespace {

libtarv_flow_entry to_c(const tarv::flow_entry &e)
{
	libtarv_flow_entry c;
	// Zeroes padding as well as the device fields, which stay 0 when the entry has no device.
	// has_device tells that case from a device whose id really is 0.
	std::memset(&c, 0, sizeof(c));
	c.family = e.family;
	c.protocol = e.protocol;
	c.os = e.os;
	c.flags = e.flags;
	c.src_port = e.src_port;
	c.dst_port = e.dst_port;
	std::memcpy(c.src, e.src.bytes.data(), 16);
	std::memcpy(c.dst, e.dst.bytes.data(), 16);
	c.app = e.app;
	c.group = e.group;
	if (e.device) {
		c.has_device = 1;
		c.dev_id = e.device->id;
		c.dev_iface = e.device->iface;
		std::memcpy(c.mac, e.device->mac.data(), 6);
	}
	c.attrs = e.attrs;
	return c;
}

libtarv_error parse_into(libtarv_flows *f, std::string_view text)
{
	auto err = tarv::for_each_flow(text, [f](const tarv::flow_entry &e) {
		f->entries.push_back(to_c(e));
		return true;
	});
	if (!err)
		return LIBTARV_OK;
	f->entries.clear();
	f->error_line = err->line;
	f->error = "line " + std::to_string(err->line) + ": " + err->message;
	return LIBTARV_E_INVALID_ARGUMENT;
}

} // namespace

extern "C" {

libtarv_error libtarv_flows_parse(const char *text, size_t len, libtarv_flows **out)
{
	if (!out)
		return LIBTARV_E_INVALID_ARGUMENT;
	*out = nullptr;
	try {
		// Handed out before parsing so that the caller can read the error from it. It must
		// therefore be freed after a failure too, unless the pointer is null because this
		// allocation failed.
		auto *f = new libtarv_flows;
		*out = f;
		if (!text && len) {
			f->error = "no text";
			return LIBTARV_E_INVALID_ARGUMENT;
		}
		// Null text with a length of 0 is parsed as an empty listing.
		return parse_into(f, std::string_view(text ? text : "", len));
	} catch (const std::bad_alloc &) {
		// Drops entries collected before memory ran out, as a partial listing must not look
		// complete.
		if (*out)
			(*out)->entries.clear();
		return LIBTARV_E_OUT_OF_MEMORY;
	}
}

libtarv_error libtarv_flows_read(const char *path, libtarv_flows **out)
{
	if (!out)
		return LIBTARV_E_INVALID_ARGUMENT;
	*out = nullptr;
	try {
		auto *f = new libtarv_flows;
		*out = f;
		const std::string p = path ? path : tarv::default_flows_listing;
		std::string text;
		if (auto ec = tarv::read_flows_text(p, text)) {
			// The number is saved before the message is built, and errno is set last, since
			// building the strings could change it.
			f->err = ec.value();
			f->error = p + ": " + ec.message();
			errno = f->err;
			return LIBTARV_E_SYSTEM;
		}
		const libtarv_error r = parse_into(f, text);
		if (r != LIBTARV_OK)
			f->error = p + ": " + f->error;
		return r;
	} catch (const std::bad_alloc &) {
		if (*out)
			(*out)->entries.clear();
		return LIBTARV_E_OUT_OF_MEMORY;
	}
}

void libtarv_flows_free(libtarv_flows *flows)
{
	delete flows;
}

size_t libtarv_flows_count(const libtarv_flows *flows)
{
	return flows ? flows->entries.size() : 0;
}

// The entry belongs to the handle and is valid until libtarv_flows_free().
const struct libtarv_flow_entry *libtarv_flows_get(const libtarv_flows *flows, size_t i)
{
	return flows && i < flows->entries.size() ? &flows->entries[i] : nullptr;
}

const char *libtarv_flows_error(const libtarv_flows *flows)
{
	return flows ? flows->error.c_str() : "no flows handle";
}

size_t libtarv_flows_error_line(const libtarv_flows *flows)
{
	return flows ? flows->error_line : 0;
}

int libtarv_flows_errno(const libtarv_flows *flows)
{
	return flows ? flows->err : 0;
}

// Stops at the first nonzero result of the callback and returns it. A 0 means every entry was
// visited or there was nothing to do, including a null argument.
int libtarv_flows_iterate(const libtarv_flows *flows,
			  int (*fn)(const struct libtarv_flow_entry *entry, void *data), void *data)
{
	if (!flows || !fn)
		return 0;
	for (const libtarv_flow_entry &e : flows->entries)
		if (int r = fn(&e, data))
			return r;
	return 0;
}

// Parses a single line without a handle, so a failure gives only a code and no text. The caller's
// struct is written only on success.
libtarv_error libtarv_flow_entry_parse(const char *line, size_t len, struct libtarv_flow_entry *out)
{
	if (!line || !out)
		return LIBTARV_E_INVALID_ARGUMENT;
	try {
		auto e = tarv::parse_flow_line(std::string_view(line, len));
		if (!e)
			return LIBTARV_E_INVALID_ARGUMENT;
		*out = to_c(*e);
		return LIBTARV_OK;
	} catch (const std::bad_alloc &) {
		return LIBTARV_E_OUT_OF_MEMORY;
	}
}

} // extern "C"
