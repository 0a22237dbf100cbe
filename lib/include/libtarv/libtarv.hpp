// SPDX-License-Identifier: MIT
// libtarv: everything.
#ifndef LIBTARV_HPP
#define LIBTARV_HPP

#include "libtarv/client.hpp"
#include "libtarv/error.hpp"
#include "libtarv/evaluation.hpp"
#include "libtarv/flow.hpp"
#include "libtarv/flows.hpp"
#include "libtarv/inspect.hpp"
#include "libtarv/names.hpp"
#include "libtarv/policy.hpp"
#include "libtarv/policy_file.hpp"
#include "libtarv/session.hpp"

#endif
