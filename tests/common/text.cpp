// SPDX-License-Identifier: GPL-2.0
#include "text.h"

#include <cstdio>

namespace tk {

// Converts bytes to lower-case hex text and parses colon-separated MAC text back into bytes.
std::string format_mac(const uint8_t *m)
{
	// Six pairs and five colons are 17 characters, plus the terminator.
	char buf[18];

	std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
	return buf;
}

bool parse_mac(const char *text, mac_addr *out)
{
	unsigned int b[6];
	char extra;

	// Text after the sixth byte fills extra and makes the result 7, so it is refused.
	if (std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &extra) != 6)
		return false;
	for (int i = 0; i < 6; i++)
		(*out)[i] = static_cast<uint8_t>(b[i]);
	return true;
}

std::string hex(const uint8_t *p, size_t n, const char *sep)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;

	for (size_t i = 0; i < n; i++) {
		if (i)
			s += sep;
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

} // namespace tk
