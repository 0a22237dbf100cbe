// SPDX-License-Identifier: MIT
// libtarv: the module's flow listing, /proc/driver/tarv/flows (doc/flows-format.md).
#ifndef LIBTARV_FLOWS_HPP
#define LIBTARV_FLOWS_HPP

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "libtarv/flow.hpp"
#include "libtarv/policy.hpp"

namespace tarv {

constexpr const char *default_flows_listing = "/proc/driver/tarv/flows";

// The version of the listing's format that this library reads and writes.
constexpr unsigned flows_format_version = 1;
// The listing's first line, without its newline.
constexpr std::string_view flows_header =
	"# tarv-flows 1 family proto src sport dst dport app group os flags attrs dev iface mac";

// The label's flag bits the module owns; the others are the platform's.
namespace flow_flags {
constexpr uint8_t done = 0x01;
constexpr uint8_t control = 0x02;
constexpr uint8_t blocked = 0x04;
constexpr uint8_t module_bits = done | control | blocked;
} // namespace flow_flags

// A flow's device record as the listing shows it.
struct flow_device {
	int32_t id = 0;
	int32_t iface = 0;
	std::array<uint8_t, 6> mac{};

	bool operator==(const flow_device &o) const { return id == o.id && iface == o.iface && mac == o.mac; }
	bool operator!=(const flow_device &o) const { return !(*this == o); }
};

// One line of the listing: a labelled conntrack entry.
struct flow_entry {
	// 2 (IPv4) or 10 (IPv6); any other family has no addresses (both zero).
	uint8_t family = 2;
	uint8_t protocol = 0;
	// The original direction.  src.fam and dst.fam follow family.
	ip_address src, dst;
	uint16_t src_port = 0, dst_port = 0;	// host order
	// The label.
	uint32_t app = 0, group = 0;
	uint8_t os = 0;
	uint8_t flags = 0;	// the whole byte: flow_flags and the platform's bits
	uint64_t attrs = 0;	// 48 bits
	// The device record; empty when the entry has none.
	std::optional<flow_device> device;

	bool done() const { return flags & flow_flags::done; }
	bool control() const { return flags & flow_flags::control; }
	bool blocked() const { return flags & flow_flags::blocked; }
	// Bits 3 to 7 of the flags byte, in place.
	uint8_t platform_flags() const { return flags & static_cast<uint8_t>(~flow_flags::module_bits); }
	// The entry as a classifier names the flow (family 2 or 10 only).
	tarv::flow as_flow() const;

	bool operator==(const flow_entry &o) const;
	bool operator!=(const flow_entry &o) const { return !(*this == o); }
};

// One entry line, without its newline.  Empty with why set when it is not
// one; the message names the column that is wrong.
std::optional<flow_entry> parse_flow_line(std::string_view line, std::string *why = nullptr);

// The line the module prints for e, without its newline.
std::string format_flow_line(const flow_entry &e);

// e's flags as the listing's column writes them: done, control, blocked,
// then the platform's own bits as 0xNN, comma-separated; "-" when none.
std::string flags_text(const flow_entry &e);

// The whole text: the header line first, then entry lines, each ending in a
// newline.  fn is called with each entry in order and returns false to stop
// early.  An error names the 1-based line (1 is the header): a wrong or
// missing header, another version, a line that does not parse, a last line
// without its newline (the text was cut off).
std::optional<parse_error> for_each_flow(std::string_view text,
					 const std::function<bool(const flow_entry &)> &fn);
std::optional<parse_error> parse_flows(std::string_view text, std::vector<flow_entry> &out);

// The listing's text for entries, header included: what the module prints.
std::string format_flows(const std::vector<flow_entry> &entries);

// Reads and parses the listing at path.  On failure out is empty; a
// std::errc code is the read's (ENOENT: the module is not loaded, EACCES:
// the file is root's), std::errc::bad_message a text that does not parse,
// with the line and the reason in why.
std::error_code read_flows(const std::string &path, std::vector<flow_entry> &out,
			   parse_error *why = nullptr);
// Reads the whole file, unparsed.
std::error_code read_flows_text(const std::string &path, std::string &text);

} // namespace tarv

#endif
