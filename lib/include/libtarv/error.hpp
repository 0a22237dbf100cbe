// libtarv: errors in the terms of the tarv control protocol.
#ifndef LIBTARV_ERROR_HPP
#define LIBTARV_ERROR_HPP

#include <cstdint>
#include <string>
#include <system_error>

namespace tarv {

// What the module's result means for the command that produced it.  The
// module answers with a bare negative errno whose meaning depends on the
// command, so the library translates it where it still knows the command.
enum class errc {
	no_such_set = 1,	// -EEXIST from a set command other than create
	flow_not_found,		// -ENOENT from a flow command
	flow_has_no_label,	// -EFAULT from a flow command
	bad_request,		// -EINVAL: unknown command or version mismatch
	invalid_table_type,	// -EINVAL from an item command whose type selects no table
	out_of_memory,		// -ENOMEM: the kernel could not allocate
	not_ready,		// -EAGAIN: the module has not finished starting
	bad_address,		// -EFAULT from a set command: the record was unreadable
};

const std::error_category &tarv_category() noexcept;

inline std::error_code make_error_code(errc e) noexcept
{
	return {static_cast<int>(e), tarv_category()};
}

// The family of command a result came from: it decides what -EFAULT and
// -EINVAL mean.
enum class command_kind { flow, set, items };

// Translates an ioctl result (0 or -errno).  Errnos the protocol does not
// use come back in the system category.  For items, selects_table says
// whether the type sent selected a table at all.
std::error_code kernel_error(int result, command_kind kind, bool selects_table = true);

} // namespace tarv

template <>
struct std::is_error_code_enum<tarv::errc> : std::true_type {};

#endif
