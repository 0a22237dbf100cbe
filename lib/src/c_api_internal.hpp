// SPDX-License-Identifier: MIT
// What the C API's files share: a C handle over any transport (how the tests
// reach the simulated platform) and the C flow's conversion.
#ifndef LIBTARV_C_API_INTERNAL_HPP
#define LIBTARV_C_API_INTERNAL_HPP

#include <cstring>
#include <memory>
#include <optional>

#include "libtarv/client.hpp"
#include "libtarv/flow.hpp"
#include "libtarv/tarv.h"

namespace tarv::detail {
libtarv_handle *wrap_transport(std::unique_ptr<transport> t);

// The C flow as the C++ one; nothing for a null flow or another family.
inline std::optional<flow> to_flow(const libtarv_flow *f)
{
	if (!f || (f->family != 2 && f->family != 10))
		return std::nullopt;
	flow out;
	out.protocol = f->protocol;
	out.src.fam = out.dst.fam = static_cast<family>(f->family);
	std::memcpy(out.src.bytes.data(), f->src, 16);
	std::memcpy(out.dst.bytes.data(), f->dst, 16);
	out.src_port = f->src_port;
	out.dst_port = f->dst_port;
	return out;
}
} // namespace tarv::detail

#endif
