/* SPDX-License-Identifier: GPL-2.0 */
/* What the conntrack table shares with the rest of the sim. */
#ifndef TARV_SIM_CONNTRACK_H
#define TARV_SIM_CONNTRACK_H

#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

/* The label bytes and ct_changed of every entry, by id. */
std::vector<std::pair<int, std::vector<uint8_t>>> label_snapshot();

} // namespace sim

#endif /* TARV_SIM_CONNTRACK_H */
