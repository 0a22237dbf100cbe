// Messages of the protocol's results.
#include "libtarv/error.hpp"

#include <cerrno>

namespace tarv {
namespace {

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
		case errc::bad_request:
			return "unknown command or version mismatch";
		case errc::invalid_table_type:
			return "invalid table type";
		case errc::out_of_memory:
			return "out of memory in the kernel";
		case errc::not_ready:
			return "device not ready";
		case errc::bad_address:
			return "request record not readable";
		}
		return "unknown tarv error " + std::to_string(ev);
	}

	// Lets callers compare with std::errc as well.
	std::error_condition default_error_condition(int ev) const noexcept override
	{
		switch (static_cast<errc>(ev)) {
		case errc::no_such_set:
			return std::errc::file_exists;
		case errc::flow_not_found:
			return std::errc::no_such_file_or_directory;
		case errc::flow_has_no_label:
		case errc::bad_address:
			return std::errc::bad_address;
		case errc::bad_request:
		case errc::invalid_table_type:
			return std::errc::invalid_argument;
		case errc::out_of_memory:
			return std::errc::not_enough_memory;
		case errc::not_ready:
			return std::errc::resource_unavailable_try_again;
		}
		return {ev, *this};
	}
};

} // namespace

const std::error_category &tarv_category() noexcept
{
	static const category instance;
	return instance;
}

std::error_code kernel_error(int result, command_kind kind, bool selects_table)
{
	switch (-result) {
	case 0:
		return {};
	case EEXIST:
		if (kind != command_kind::flow)
			return errc::no_such_set;
		break;
	case ENOENT:
		if (kind == command_kind::flow)
			return errc::flow_not_found;
		break;
	case EFAULT:
		return kind == command_kind::flow ? errc::flow_has_no_label : errc::bad_address;
	case EINVAL:
		return kind == command_kind::items && !selects_table ? errc::invalid_table_type
								      : errc::bad_request;
	case ENOMEM:
		return errc::out_of_memory;
	case EAGAIN:
		return errc::not_ready;
	}
	return {-result, std::system_category()};
}

} // namespace tarv
