// SPDX-License-Identifier: MIT
// The names catalog for C: a handle over tarv::names and the message of its
// last failure.  No exception leaves it.
#include "libtarv/tarv.h"

#include <cstring>
#include <new>
#include <string>

#include "libtarv/names.hpp"

struct libtarv_names {
	tarv::names names;
	std::string why;
};

namespace {

tarv::name_kind to_kind(libtarv_name_kind k)
{
	switch (k) {
	case LIBTARV_NAME_GROUP:
		return tarv::name_kind::group;
	case LIBTARV_NAME_IFACE:
		return tarv::name_kind::iface;
	case LIBTARV_NAME_APP:
		break;
	}
	return tarv::name_kind::app;
}

bool known_kind(int k)
{
	return k == LIBTARV_NAME_APP || k == LIBTARV_NAME_GROUP || k == LIBTARV_NAME_IFACE;
}

libtarv_error failed(libtarv_names *n, std::string why)
{
	const bool ambiguous = why.find(" is ambiguous ") != std::string::npos;
	n->why = std::move(why);
	return ambiguous ? LIBTARV_E_AMBIGUOUS_NAME : LIBTARV_E_UNKNOWN_NAME;
}

} // namespace

extern "C" {

libtarv_error libtarv_names_load(const char *catalog, const char *ethers, libtarv_names **out)
{
	if (!out)
		return LIBTARV_E_INVALID_ARGUMENT;
	*out = nullptr;
	try {
		auto *n = new libtarv_names;
		tarv::names_files files = tarv::names_files_from_env();
		if (catalog) {
			files.catalog = catalog;
			files.catalog_given = true;
		}
		if (ethers) {
			files.ethers = ethers;
			files.ethers_given = true;
		}
		*out = n;
		if (auto e = tarv::load_names(files, n->names)) {
			n->why = *e;
			return LIBTARV_E_BAD_NAMES_FILE;
		}
		return LIBTARV_OK;
	} catch (const std::bad_alloc &) {
		delete *out;
		*out = nullptr;
		return LIBTARV_E_OUT_OF_MEMORY;
	}
}

void libtarv_names_free(libtarv_names *n)
{
	delete n;
}

const char *libtarv_names_why(const libtarv_names *n)
{
	return n ? n->why.c_str() : "no names handle";
}

const char *libtarv_names_name(const libtarv_names *n, enum libtarv_name_kind kind, uint32_t id)
{
	if (!n || !known_kind(kind))
		return nullptr;
	const std::string *s = n->names.name_of(to_kind(kind), id);
	return s ? s->c_str() : nullptr;
}

const char *libtarv_names_host(const libtarv_names *n, const uint8_t mac[6])
{
	if (!n || !mac)
		return nullptr;
	tarv::mac_address m;
	std::memcpy(m.data(), mac, m.size());
	const std::string *s = n->names.host_of(m);
	return s ? s->c_str() : nullptr;
}

libtarv_error libtarv_names_id(libtarv_names *n, enum libtarv_name_kind kind, const char *word, uint32_t *id)
{
	if (!n || !word || !id || !known_kind(kind))
		return LIBTARV_E_INVALID_ARGUMENT;
	try {
		std::string why;
		auto v = n->names.resolve(to_kind(kind), word, &why);
		if (!v)
			return failed(n, std::move(why));
		*id = *v;
		return LIBTARV_OK;
	} catch (const std::bad_alloc &) {
		return LIBTARV_E_OUT_OF_MEMORY;
	}
}

libtarv_error libtarv_names_mac(libtarv_names *n, const char *word, uint8_t mac[6])
{
	if (!n || !word || !mac)
		return LIBTARV_E_INVALID_ARGUMENT;
	try {
		std::string why;
		auto v = n->names.resolve_mac(word, &why);
		if (!v)
			return failed(n, std::move(why));
		std::memcpy(mac, v->data(), v->size());
		return LIBTARV_OK;
	} catch (const std::bad_alloc &) {
		return LIBTARV_E_OUT_OF_MEMORY;
	}
}

} // extern "C"
