// SPDX-License-Identifier: MIT
// A C handle over any transport: how the tests reach the simulated platform.
#ifndef LIBTARV_C_API_INTERNAL_HPP
#define LIBTARV_C_API_INTERNAL_HPP

#include <memory>

#include "libtarv/client.hpp"
#include "libtarv/tarv.h"

namespace tarv::detail {
libtarv_handle *wrap_transport(std::unique_ptr<transport> t);
}

#endif
