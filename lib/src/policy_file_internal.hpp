// SPDX-License-Identifier: MIT
// libtarv, inside: what the two readers of a policy file share.
#ifndef LIBTARV_POLICY_FILE_INTERNAL_HPP
#define LIBTARV_POLICY_FILE_INTERNAL_HPP

#include <string>

#include "libtarv/policy_file.hpp"

namespace tarv::detail {

// The whole text of the policy file at path ("-": standard input, which can
// be read only once).  A file that cannot be read is its errno, the message
// naming the path and the fix.
outcome read_policy_text(const std::string &path, std::string &text);

} // namespace tarv::detail

#endif
