// SPDX-License-Identifier: GPL-2.0
#include "requests.h"

#include <algorithm>
#include <cstring>

namespace tk {

// Fills fixed-size request records from plain arguments. Each builder zeroes its record first, so
// bytes no assignment touches stay zero. The batch functions cut a list with split() and pass each
// part to the single-record builders, which keeps every batch's count within the record.
tarv_set_req set_req(uint32_t set_id, uint32_t flags)
{
	tarv_set_req r;

	std::memset(&r, 0, sizeof(r));
	r.version = TARV_VERSION;
	r.set_id = set_id;
	r.set_flags = flags;
	return r;
}

tarv_items_req items_req(uint32_t set_id, uint32_t type, const std::vector<uint32_t> &ids)
{
	tarv_items_req r;

	std::memset(&r, 0, sizeof(r));
	r.version = TARV_VERSION;
	r.set_id = set_id;
	r.type = type;
	// The field is 16 bits wide: 65537 ids would give a count of 1.
	r.count = static_cast<uint16_t>(ids.size());
	// The second bound keeps a longer list from writing past the record's array.
	for (size_t i = 0; i < ids.size() && i < TARV_MAX_ITEMS; i++)
		r.ids[i] = ids[i];
	return r;
}

tarv_macs_req macs_req(uint32_t set_id, const std::vector<mac_addr> &macs)
{
	tarv_macs_req r;

	std::memset(&r, 0, sizeof(r));
	r.version = TARV_VERSION;
	r.set_id = set_id;
	r.count = static_cast<uint32_t>(macs.size());
	for (size_t i = 0; i < macs.size() && i < TARV_MAX_MACS; i++)
		std::memcpy(r.mac_addrs[i], macs[i].data(), TARV_MAC_LEN);
	return r;
}

template <typename T>
static std::vector<std::vector<T>> split(const std::vector<T> &all, size_t per)
{
	std::vector<std::vector<T>> parts;

	// 23 values with per 10 give parts of 10, 10 and 3; an empty list gives no part and so no
	// request.
	for (size_t i = 0; i < all.size(); i += per)
		parts.emplace_back(all.begin() + static_cast<long>(i),
				   all.begin() + static_cast<long>(std::min(all.size(), i + per)));
	return parts;
}

std::vector<tarv_items_req> items_batches(uint32_t set_id, uint32_t type, const std::vector<uint32_t> &ids)
{
	std::vector<tarv_items_req> out;

	for (const std::vector<uint32_t> &part : split(ids, TARV_MAX_ITEMS))
		out.push_back(items_req(set_id, type, part));
	return out;
}

std::vector<tarv_macs_req> macs_batches(uint32_t set_id, const std::vector<mac_addr> &macs)
{
	std::vector<tarv_macs_req> out;

	for (const std::vector<mac_addr> &part : split(macs, TARV_MAX_MACS))
		out.push_back(macs_req(set_id, part));
	return out;
}

tarv_flow_desc flow_desc(uint8_t family, uint8_t proto, const uint8_t *src, uint16_t sport, const uint8_t *dst,
			 uint16_t dport)
{
	// Any family other than 10 reads 4 bytes from src and dst, and the other 12 bytes of each
	// field stay zero.
	const size_t len = family == 10 ? 16 : 4;
	tarv_flow_desc d;

	std::memset(&d, 0, sizeof(d));
	std::memcpy(d.src_addr, src, len);
	std::memcpy(d.dst_addr, dst, len);
	d.src_port = sport;
	d.dst_port = dport;
	d.proto = proto;
	d.version = TARV_VERSION;
	d.family = family;
	return d;
}

tarv_flow_desc with_value(tarv_flow_desc d, uint32_t w0, uint32_t w1)
{
	d.value.words[0] = w0;
	d.value.words[1] = w1;
	return d;
}

tarv_flow_desc update_req()
{
	tarv_flow_desc d;

	std::memset(&d, 0, sizeof(d));
	d.version = TARV_VERSION;
	return d;
}

} // namespace tk
