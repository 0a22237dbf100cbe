// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <ndpi/ndpi_api.h>
}

namespace classify {

engine::engine()
{
	ndpi_ = ndpi_init_detection_module(ndpi_no_prefs);
	if (!ndpi_) {
		// Aborting here means that a constructed engine has a non-null ndpi_, which the other
		// methods use without a check.
		std::fprintf(stderr, "tarv-classify: nDPI failed to start (out of memory?)\n");
		std::abort();
	}
	// The protocols must be enabled before ndpi_finalize_initialization(), which completes the
	// setup from that choice.
	NDPI_PROTOCOL_BITMASK all;
	NDPI_BITMASK_SET_ALL(all);
	ndpi_set_protocol_detection_bitmask2(ndpi_, &all);
	ndpi_finalize_initialization(ndpi_);
}

engine::~engine()
{
	ndpi_exit_detection_module(ndpi_);
}

size_t engine::flow_size()
{
	return SIZEOF_FLOW_STRUCT;
}

ndpi_flow_struct *engine::new_flow()
{
	// Taken from nDPI's flow allocator because free_flow() gives it back through ndpi_flow_free();
	// zeroed, as nDPI expects of a flow it has not seen.
	auto *f = static_cast<ndpi_flow_struct *>(ndpi_flow_malloc(SIZEOF_FLOW_STRUCT));
	if (f)
		std::memset(f, 0, SIZEOF_FLOW_STRUCT);
	return f;
}

void engine::free_flow(ndpi_flow_struct *f)
{
	if (f)
		ndpi_flow_free(f);
}

detection engine::to_detection(uint16_t master, uint16_t app, int category) const
{
	detection d;
	d.master = master;
	// Falls back to the master protocol: master 5 with an unknown app gives app 5, so known() is
	// true.
	d.app = app != NDPI_PROTOCOL_UNKNOWN ? app : master;
	d.group = category > 0 ? static_cast<uint32_t>(category) : 0;
	return d;
}

// Without the clamp the narrowing cast would wrap: a length of 70000 would reach nDPI as 4464.
detection engine::feed(ndpi_flow_struct *f, const uint8_t *ip, size_t len, uint64_t now_ms)
{
	// nDPI takes at most 65535 bytes: an IP packet's own limit.
	const auto n = static_cast<unsigned short>(len > 0xffff ? 0xffff : len);
	const ndpi_protocol p = ndpi_detection_process_packet(ndpi_, f, ip, n, now_ms);
	return to_detection(p.master_protocol, p.app_protocol, p.category);
}

detection engine::give_up(ndpi_flow_struct *f)
{
	// ndpi_detection_giveup() needs a place to report whether it guessed; the value is not used.
	uint8_t guessed = 0;
	const ndpi_protocol p = ndpi_detection_giveup(ndpi_, f, 0, &guessed);
	return to_detection(p.master_protocol, p.app_protocol, p.category);
}

std::vector<engine::name> engine::applications() const
{
	std::vector<name> out;
	const u_int n = ndpi_get_num_supported_protocols(ndpi_);
	// Id 0 is the unknown protocol, so the list starts at 1; ids without a usable name are left
	// out.
	for (u_int id = 1; id < n; id++) {
		const char *s = ndpi_get_proto_name(ndpi_, static_cast<u_int16_t>(id));
		if (s && *s && std::strcmp(s, "Unknown") != 0)
			out.push_back({id, s});
	}
	return out;
}

std::vector<engine::name> engine::categories() const
{
	std::vector<name> out;
	// The enumeration has a gap between its built-in and its custom categories.
	for (int id = 1; id < NDPI_PROTOCOL_NUM_CATEGORIES; id++) {
		if (id > NDPI_PROTOCOL_CATEGORY_VIRTUAL_ASSISTANT && id < CUSTOM_CATEGORY_MINING)
			continue;
		const char *s = ndpi_category_get_name(ndpi_, static_cast<ndpi_protocol_category_t>(id));
		if (s && *s)
			out.push_back({static_cast<uint32_t>(id), s});
	}
	return out;
}

std::string engine::version() const
{
	const char *v = ndpi_revision();
	return v ? v : "unknown";
}

} // namespace classify
