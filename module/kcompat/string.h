/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The few libc string functions uthash.h uses, as the kernel provides them.
 * Only the module build puts this directory on the include path.
 */
#ifndef TARV_KCOMPAT_STRING_H
#define TARV_KCOMPAT_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);

#ifdef __cplusplus
}
#endif

#endif
