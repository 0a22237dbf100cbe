// SPDX-License-Identifier: MIT
// The protocol's results, command by command.
#include "libtarv/error.hpp"

#include <cerrno>
#include <iterator>

#include <tarv.h>

namespace tarv {
namespace {

// The union of the bits that name a table. kernel_error tests a request's type against it: for a
// command whose row has items set, a type with none of these bits explains an EINVAL.
constexpr uint32_t table_bits = TARV_ITEMS_APPS | TARV_ITEMS_GROUPS | TARV_ITEMS_IFACES;

// Which errnos each command answers, and what each means there.
struct command_errors {
	unsigned long cmd;
	bool mark;	// a flow mark: EFAULT is a flow without label, ENOENT a missing flow
	bool names_set;	// EEXIST is a missing set
	bool items;	// EINVAL may be the table type
	bool allocates;	// ENOMEM is possible
};

// kernel_error looks a command up here by cmd. A command without a row gets just its EINVAL
// translated, so a new command needs a row before its other errnos take on a meaning of their own.
constexpr command_errors commands[] = {
	{TARV_IOC_MARK_APP_GRP, true, false, false, false},
	{TARV_IOC_MARK_ATTRS, true, false, false, false},
	{TARV_IOC_MARK_OS, true, false, false, false},
	{TARV_IOC_MARK_DONE, true, false, false, false},
	{TARV_IOC_MARK_CONTROL, true, false, false, false},
	{TARV_IOC_UPDATE_FLOWS, false, false, false, false},
	{TARV_IOC_SET_CREATE, false, false, false, true},
	{TARV_IOC_SET_DELETE, false, true, false, false},
	{TARV_IOC_SET_FILL, false, true, true, true},
	{TARV_IOC_SET_REMOVE, false, true, true, false},
	{TARV_IOC_SET_MATCH_MACS, false, true, false, true},
	{TARV_IOC_SET_MATCH_MACS_REMOVE, false, true, false, false},
};

class category final : public std::error_category {
public:
	const char *name() const noexcept override { return "tarv"; }

	std::string message(int ev) const override
	{
		switch (static_cast<errc>(ev)) {
		case errc::no_such_set:
			return "no set with that id";
		case errc::flow_not_found:
			return "flow not found";
		case errc::flow_has_no_label:
			return "flow has no label";
		case errc::bad_version_or_command:
			return "unknown command or version mismatch";
		case errc::invalid_table_type:
			return "invalid table type";
		case errc::out_of_memory:
			return "out of memory in the kernel";
		case errc::not_ready:
			return "device not ready";
		case errc::bad_address:
			return "request record not readable";
		case errc::value_out_of_range:
			return "value out of range";
		case errc::protocol_family_mismatch:
			return "protocol does not fit the address family";
		case errc::port_not_allowed:
			return "address-only protocol with a port";
		case errc::bad_policy_file:
			return "policy file not valid";
		case errc::module_not_loaded:
			return "tarv is not loaded";
		case errc::no_device_node:
			return "no device node";
		case errc::stale_device_node:
			return "stale device node";
		case errc::not_a_tarv_node:
			return "the node reaches no tarv device";
		case errc::set_exists:
			return "set exists";
		case errc::empty_policy:
			return "the policy names no set";
		case errc::lock_held:
			return "another process holds the run lock";
		}
		return "unknown tarv error " + std::to_string(ev);
	}

	// The portable condition each meaning is an instance of; a missing set is
	// something not found, never "file exists".
	std::error_condition default_error_condition(int ev) const noexcept override
	{
		switch (static_cast<errc>(ev)) {
		case errc::no_such_set:
		case errc::flow_not_found:
			return std::errc::no_such_file_or_directory;
		case errc::bad_address:
			return std::errc::bad_address;
		case errc::bad_version_or_command:
		case errc::invalid_table_type:
		case errc::protocol_family_mismatch:
		case errc::port_not_allowed:
		case errc::bad_policy_file:
			return std::errc::invalid_argument;
		case errc::value_out_of_range:
			return std::errc::result_out_of_range;
		case errc::out_of_memory:
			return std::errc::not_enough_memory;
		case errc::not_ready:
			return std::errc::resource_unavailable_try_again;
		case errc::module_not_loaded:
		case errc::no_device_node:
			return std::errc::no_such_file_or_directory;
		case errc::stale_device_node:
		case errc::not_a_tarv_node:
			return std::errc::no_such_device_or_address;
		case errc::set_exists:
			return std::errc::file_exists;
		case errc::lock_held:
			return std::errc::resource_unavailable_try_again;
		case errc::flow_has_no_label:
		case errc::empty_policy:
			break;
		}
		return {ev, *this};
	}
};

} // namespace

const std::error_category &tarv_category() noexcept
{
	// Error categories compare by address, so codes made in different places match because they
	// refer to this one object. It is built on the first call, which the language makes
	// thread-safe.
	static const category instance;
	return instance;
}

// Expects 0 or a negative errno as result. The same errno can come out as different codes,
// depending on the row found for cmd and, for EINVAL, on type.
std::error_code kernel_error(int result, unsigned long cmd, uint32_t type)
{
	if (result == 0)
		return {};
	const command_errors *c = nullptr;
	for (const command_errors &row : commands)
		if (row.cmd == cmd)
			c = &row;
	// The fallback for an errno without a special meaning for the command: the positive number in
	// the system category, so -EPERM still reads as EPERM.
	const std::error_code unchanged(-result, std::system_category());
	if (!c)
		return -result == EINVAL ? errc::bad_version_or_command : unchanged;
	switch (-result) {
	// With TARV_IOC_SET_FILL, a type of 0 gives invalid_table_type, while TARV_ITEMS_APPS contains
	// a table bit and so leaves the version or command as the cause.
	case EINVAL:
		return c->items && !(type & table_bits) ? errc::invalid_table_type : errc::bad_version_or_command;
	case EFAULT:
		return c->mark ? errc::flow_has_no_label : errc::bad_address;
	case EAGAIN:
		return errc::not_ready;
	case ENOENT:
		if (c->mark)
			return errc::flow_not_found;
		break;
	// TARV_IOC_SET_CREATE has names_set false, so its EEXIST breaks out and keeps the ordinary
	// errno meaning.
	case EEXIST:
		if (c->names_set)
			return errc::no_such_set;
		break;
	case ENOMEM:
		if (c->allocates)
			return errc::out_of_memory;
		break;
	}
	return unchanged;
}

} // namespace tarv
