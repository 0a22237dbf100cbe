// SPDX-License-Identifier: MIT
// libtarv: errors in the terms of the tarv control protocol.
#ifndef LIBTARV_ERROR_HPP
#define LIBTARV_ERROR_HPP

#include <cstdint>
#include <string>
#include <system_error>

namespace tarv {

// What a result means.  The module answers with a bare negative errno whose
// meaning depends on the command (EEXIST is "no set with that id", EFAULT
// from a mark is "flow has no label"), so the library translates it where it
// still knows the command.  The values are those of the C API's tarv_error.
enum class errc {
	no_such_set = 1,		// EEXIST from a set command other than create
	flow_not_found,			// ENOENT from a mark
	flow_has_no_label,		// EFAULT from a mark
	bad_version_or_command,		// EINVAL: command number unknown to the module, or its version byte
	invalid_table_type,		// EINVAL from an item command whose type selects no table
	out_of_memory,			// ENOMEM: the kernel could not allocate
	not_ready,			// EAGAIN: the module has not finished starting
	bad_address,			// EFAULT from a set command or re-evaluation: the record was unreadable
	// Refused by the library; nothing reached the module.
	value_out_of_range,		// an OS id above 255, an attribute mask above 48 bits, too many values
	protocol_family_mismatch,	// ICMP (1) with IPv6, ICMPv6 (58) or 59 with IPv4, or ends of two families
	port_not_allowed,		// a port given for an address-only protocol (1, 47, 58, 59)
	// Refused by the library's rules; the outcome's message says why.
	bad_policy_file,		// a policy file that does not parse or check (its message names file:line)
	module_not_loaded,		// no node and no module: modprobe tarv
	no_device_node,			// the module is loaded, the node is missing: mknod
	stale_device_node,		// the node outlived the module it reached: modprobe tarv
	not_a_tarv_node,		// the module is loaded but the node reaches another device
	set_exists,			// a create (or restore) of a set that runs already
	empty_policy,			// a sync of a file that names no set would delete every set
	lock_held,			// another process held the run lock for the whole wait
};

const std::error_category &tarv_category() noexcept;

inline std::error_code make_error_code(errc e) noexcept
{
	return {static_cast<int>(e), tarv_category()};
}

// Translates the ioctl result (0 or -errno) of command cmd (a TARV_IOC_*
// number); type is the item request's type, which decides what EINVAL means
// for an item command.  Errnos that command cannot answer come back in the
// system category, unchanged.
std::error_code kernel_error(int result, unsigned long cmd, uint32_t type = 0);

} // namespace tarv

template <>
struct std::is_error_code_enum<tarv::errc> : std::true_type {};

#endif
