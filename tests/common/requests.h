/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The request records of tarv.h, filled the way a well-behaved caller
 * fills them: zeroed, the current version byte, the fields given.  Tests
 * that need a malformed record start from one of these and break it.
 */
#ifndef TARV_TESTKIT_REQUESTS_H
#define TARV_TESTKIT_REQUESTS_H

#include <cstdint>
#include <vector>

#include "tarv.h"
#include "text.h"

namespace tk {

tarv_set_req set_req(uint32_t set_id, uint32_t flags = 0);

/*
 * count is the number of values given, even beyond the record's ten (the
 * values past ten are not stored): tests of the count check rely on it.
 */
tarv_items_req items_req(uint32_t set_id, uint32_t type, const std::vector<uint32_t> &ids);
tarv_macs_req macs_req(uint32_t set_id, const std::vector<mac_addr> &macs);

/* Lists of any length as requests of at most ten values, in order. */
std::vector<tarv_items_req> items_batches(uint32_t set_id, uint32_t type, const std::vector<uint32_t> &ids);
std::vector<tarv_macs_req> macs_batches(uint32_t set_id, const std::vector<mac_addr> &macs);

/*
 * A flow descriptor: family 2 (addresses of 4 bytes) or 10 (16 bytes),
 * ports as the module compares them, the value words zero.
 */
tarv_flow_desc flow_desc(uint8_t family, uint8_t proto, const uint8_t *src, uint16_t sport, const uint8_t *dst,
			 uint16_t dport);

/* The descriptor with its two value words (application and group, os, ...). */
tarv_flow_desc with_value(tarv_flow_desc d, uint32_t w0, uint32_t w1 = 0);

/* The re-evaluation command's record: only its version byte is read. */
tarv_flow_desc update_req();

} // namespace tk

#endif /* TARV_TESTKIT_REQUESTS_H */
