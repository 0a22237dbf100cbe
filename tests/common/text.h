/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Bytes and MAC addresses as the tests print them: MACs in the listing's
 * lower-case colon form, other bytes as hex pairs for failure messages.
 */
#ifndef TARV_TESTKIT_TEXT_H
#define TARV_TESTKIT_TEXT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarv.h"

namespace tk {

using mac_addr = std::array<uint8_t, TARV_MAC_LEN>;

/* "02:11:22:33:44:55" */
std::string format_mac(const uint8_t *mac);
inline std::string format_mac(const mac_addr &mac)
{
	return format_mac(mac.data());
}

/* Six colon-separated hex bytes; false (and out untouched) for anything else. */
bool parse_mac(const char *text, mac_addr *out);

/* n bytes as lower-case hex pairs joined by sep: hex(p, 3, " ") is "0a 0b 0c". */
std::string hex(const uint8_t *p, size_t n, const char *sep = "");

} // namespace tk

#endif /* TARV_TESTKIT_TEXT_H */
