/* SPDX-License-Identifier: GPL-2.0 */
/*
 * uthash.h's <stdlib.h>, for exit() on a fatal out-of-memory: the floor
 * configures the non-fatal path, so nothing is needed.
 */
#ifndef TARV_FLOOR_COMPAT_STDLIB_H
#define TARV_FLOOR_COMPAT_STDLIB_H
#endif
