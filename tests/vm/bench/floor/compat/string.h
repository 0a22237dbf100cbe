/* SPDX-License-Identifier: GPL-2.0 */
/* uthash.h's <string.h>: memcmp, memset and strlen, as the kernel has them. */
#ifndef TARV_FLOOR_COMPAT_STRING_H
#define TARV_FLOOR_COMPAT_STRING_H
#include <linux/string.h>
#endif
