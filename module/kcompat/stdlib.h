/* SPDX-License-Identifier: GPL-2.0 */
/*
 * uthash.h includes <stdlib.h> for exit(), which it calls only on fatal
 * out-of-memory; the module configures the non-fatal path instead, so
 * nothing is needed here.
 */
#ifndef TARV_KCOMPAT_STDLIB_H
#define TARV_KCOMPAT_STDLIB_H
#endif
