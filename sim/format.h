/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The kernel's vsnprintf, for the conversions kernel code of this size
 * uses: flags "-+ #0", width and precision (also "*"), lengths hh h l ll
 * z t, conversions d i u x X o c s p % and the MAC forms %pM and %pm.
 * printk formats with it.  A conversion outside these
 * is reported as misuse and ends the text there.
 */
#ifndef TARV_SIM_FORMAT_H
#define TARV_SIM_FORMAT_H

#include <cstdarg>
#include <cstddef>

#include "tarv_platform.h"

namespace sim {

/*
 * Writes at most size bytes, the last of them a NUL, and returns the length
 * of the whole text (which did not fit when it is >= size), as vsnprintf.
 */
size_t kvsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
size_t ksnprintf(char *buf, size_t size, const char *fmt, ...) TARV_PL_PRINTF(3, 4);

} // namespace sim

#endif /* TARV_SIM_FORMAT_H */
