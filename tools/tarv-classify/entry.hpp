// SPDX-License-Identifier: GPL-3.0-or-later
// tarv-classify: the flows a conntrack entry stands for, as the classifier
// keys them.
#ifndef TARV_CLASSIFY_ENTRY_HPP
#define TARV_CLASSIFY_ENTRY_HPP

#include <vector>

extern "C" {
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
}

#include "packet.hpp"

namespace classify {

// The keys under which the classifier may hold the entry's flow: the
// original tuple, and, where NAT made them differ, the reply tuple turned
// round (the ends as the forward hook sees a DNAT'd flow).  None for a
// family other than IPv4 and IPv6.
std::vector<flow_key> keys_of(const nf_conntrack *ct);

} // namespace classify

#endif
