// SPDX-License-Identifier: GPL-2.0
// Compile-time check of the command numbers the shared header produces with
// the platform's own _IOW.  Built for the host and cross-built for mipsel:
// on MIPS the values are the protocol's table; elsewhere they are that
// platform's _IOW of the same type, number and record size.
#include <linux/ioctl.h>

#include "tarv.h"

namespace {

struct expected {
	unsigned int value;
	unsigned int nr;
	unsigned int size;
};

constexpr expected table[] = {
	{ TARV_IOC_MARK_APP_GRP, 129, 48 },
	{ TARV_IOC_MARK_ATTRS, 130, 48 },
	{ TARV_IOC_MARK_OS, 131, 48 },
	{ TARV_IOC_MARK_DONE, 132, 48 },
	{ TARV_IOC_MARK_CONTROL, 133, 48 },
	{ TARV_IOC_UPDATE_FLOWS, 134, 48 },
	{ TARV_IOC_SET_CREATE, 135, 12 },
	{ TARV_IOC_SET_DELETE, 136, 12 },
	{ TARV_IOC_SET_FILL, 137, 56 },
	{ TARV_IOC_SET_REMOVE, 138, 56 },
	{ TARV_IOC_SET_MATCH_MACS, 139, 72 },
	{ TARV_IOC_SET_MATCH_MACS_REMOVE, 140, 72 },
};

#ifdef __mips__
// Number in bits 0-7, type in 8-15, a 13-bit size at 16, write (4) at 29.
constexpr unsigned int target_iow(unsigned int nr, unsigned int size)
{
	return 0x80000000u + size * 65536u + 0x6d00u + nr;
}

static_assert(TARV_IOC_MARK_APP_GRP == 0x80306d81u, "mark app/group");
static_assert(TARV_IOC_MARK_ATTRS == 0x80306d82u, "mark attrs");
static_assert(TARV_IOC_MARK_OS == 0x80306d83u, "mark os");
static_assert(TARV_IOC_MARK_DONE == 0x80306d84u, "mark done");
static_assert(TARV_IOC_MARK_CONTROL == 0x80306d85u, "mark control");
static_assert(TARV_IOC_UPDATE_FLOWS == 0x80306d86u, "update flows");
static_assert(TARV_IOC_SET_CREATE == 0x800c6d87u, "set create");
static_assert(TARV_IOC_SET_DELETE == 0x800c6d88u, "set delete");
static_assert(TARV_IOC_SET_FILL == 0x80386d89u, "set fill");
static_assert(TARV_IOC_SET_REMOVE == 0x80386d8au, "set remove");
static_assert(TARV_IOC_SET_MATCH_MACS == 0x80486d8bu, "set macs");
static_assert(TARV_IOC_SET_MATCH_MACS_REMOVE == 0x80486d8cu, "set macs remove");
#else
// The generic encoding: number, type, 14-bit size, then write (1) at bit 30.
constexpr unsigned int target_iow(unsigned int nr, unsigned int size)
{
	return (1u << 30) | (size << 16) | (0x6du << 8) | nr;
}
#endif

constexpr bool all_match()
{
	for (const expected &e : table)
		if (e.value != target_iow(e.nr, e.size) ||
		    e.value != _IOC(_IOC_WRITE, 'm', e.nr, e.size))
			return false;
	return true;
}
static_assert(all_match(), "command numbers are the platform's _IOW of type, number and size");

} // namespace

int main()
{
	return 0;
}
