/* SPDX-License-Identifier: GPL-2.0 */
/* uthash.h's <stddef.h>: ptrdiff_t and offsetof, as the kernel has them. */
#ifndef TARV_FLOOR_COMPAT_STDDEF_H
#define TARV_FLOOR_COMPAT_STDDEF_H
#include <linux/types.h>
#include <linux/stddef.h>
#endif
