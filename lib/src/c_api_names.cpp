// SPDX-License-Identifier: MIT
// The names catalog for C: a handle over tarv::names and the message of its
// last failure.  No exception leaves it.
#include "libtarv/tarv.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "c_api_internal.hpp"
#include "libtarv/inspect.hpp"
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

// The sets and the flows through their C handles' own calls.
tarv::policy policy_of(const libtarv_sets *s)
{
	tarv::policy p;
	for (size_t i = 0; i < libtarv_sets_count(s); i++) {
		tarv::policy_set set;
		int deny = 0, inactive = 0;
		libtarv_sets_get(s, i, &set.id, &deny, &inactive);
		set.mode = {deny != 0, inactive != 0};
		for (auto [c, t] : {std::pair{LIBTARV_APPS, tarv::table::apps}, std::pair{LIBTARV_GROUPS, tarv::table::groups},
				    std::pair{LIBTARV_IFACES, tarv::table::ifaces}}) {
			const uint32_t *values = nullptr;
			const size_t count = libtarv_sets_values(s, i, c, &values);
			set.ids(t).assign(values, values + count);
		}
		const uint8_t(*macs)[6] = nullptr;
		const size_t count = libtarv_sets_macs(s, i, &macs);
		for (size_t m = 0; m < count; m++) {
			tarv::mac_address mac;
			std::memcpy(mac.data(), macs[m], mac.size());
			set.macs.push_back(mac);
		}
		p.push_back(std::move(set));
	}
	return p;
}

tarv::flow_entry entry_of(const libtarv_flow_entry &c)
{
	tarv::flow_entry e;
	e.family = c.family;
	e.protocol = c.protocol;
	e.src.fam = e.dst.fam = c.family == 10 ? tarv::family::inet6 : tarv::family::inet;
	std::memcpy(e.src.bytes.data(), c.src, 16);
	std::memcpy(e.dst.bytes.data(), c.dst, 16);
	e.src_port = c.src_port;
	e.dst_port = c.dst_port;
	e.app = c.app;
	e.group = c.group;
	e.os = c.os;
	e.flags = c.flags;
	e.attrs = c.attrs;
	if (c.has_device) {
		tarv::flow_device d;
		d.id = c.dev_id;
		d.iface = c.dev_iface;
		std::memcpy(d.mac.data(), c.mac, d.mac.size());
		e.device = d;
	}
	return e;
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

libtarv_error libtarv_explain_flow(const libtarv_sets *sets, const libtarv_flows *flows,
				   const struct libtarv_flow *f, const libtarv_names *n, char **report,
				   int *blocked, int *agrees)
{
	if (report)
		*report = nullptr;
	const std::optional<tarv::flow> want = tarv::detail::to_flow(f);
	if (!sets || !flows || !want || !report)
		return LIBTARV_E_INVALID_ARGUMENT;
	try {
		std::vector<tarv::flow_entry> entries;
		for (size_t i = 0; i < libtarv_flows_count(flows); i++)
			entries.push_back(entry_of(*libtarv_flows_get(flows, i)));
		const tarv::policy p = policy_of(sets);
		static const tarv::names none;
		const tarv::names &names = n ? n->names : none;
		const std::vector<tarv::flow_explanation> found = tarv::explain_flow(p, entries, *want, names);
		if (found.empty())
			return LIBTARV_E_FLOW_NOT_FOUND;
		std::string text;
		for (const tarv::flow_explanation &x : found)
			text += tarv::format_explanation(x, p, names);
		char *out = static_cast<char *>(std::malloc(text.size() + 1));
		if (!out)
			return LIBTARV_E_OUT_OF_MEMORY;
		std::memcpy(out, text.c_str(), text.size() + 1);
		*report = out;
		if (blocked)
			*blocked = found[0].judgement.by ? 1 : 0;
		if (agrees)
			*agrees = found[0].judgement.agrees ? 1 : 0;
		return LIBTARV_OK;
	} catch (const std::bad_alloc &) {
		return LIBTARV_E_OUT_OF_MEMORY;
	}
}

} // extern "C"
