// SPDX-License-Identifier: MIT
// The flow listing's parser and writer (doc/flows-format.md).
#include "libtarv/flows.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace tarv {
namespace {

constexpr size_t columns = 14;
const char *const column_names[columns] = { "family", "proto", "src", "sport", "dst", "dport", "app",
					    "group", "os", "flags", "attrs", "dev", "iface", "mac" };

template <typename T>
bool number(std::string_view s, T &out)
{
	if (s.empty() || s.front() == '+')
		return false;
	const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
	return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

// Lowercase hexadecimal of exactly n digits.
bool hex(std::string_view s, size_t n, uint64_t &out)
{
	if (s.size() != n)
		return false;
	out = 0;
	for (char c : s) {
		const int d = hex_digit(c);
		if (d < 0)
			return false;
		out = out << 4 | static_cast<unsigned>(d);
	}
	return true;
}

bool address(std::string_view s, int af, ip_address &out)
{
	char buf[INET6_ADDRSTRLEN];
	if (s.size() >= sizeof(buf))
		return false;
	std::memcpy(buf, s.data(), s.size());
	buf[s.size()] = '\0';
	out = ip_address{};
	out.fam = af == AF_INET ? family::inet : family::inet6;
	return inet_pton(af, buf, out.bytes.data()) == 1;
}

bool mac(std::string_view s, std::array<uint8_t, 6> &out)
{
	if (s.size() != 17)
		return false;
	for (size_t i = 0; i < 6; i++) {
		uint64_t v;
		if (!hex(s.substr(3 * i, 2), 2, v) || (i < 5 && s[3 * i + 2] != ':'))
			return false;
		out[i] = static_cast<uint8_t>(v);
	}
	return true;
}

// "-", or the module's names in order and then the platform's bits.
bool flags(std::string_view s, uint8_t &out)
{
	static constexpr std::pair<std::string_view, uint8_t> names[] = {
		{ "done", flow_flags::done }, { "control", flow_flags::control }, { "blocked", flow_flags::blocked } };
	out = 0;
	if (s == "-")
		return true;
	size_t next = 0;	// the first name still allowed
	while (!s.empty()) {
		const size_t comma = s.find(',');
		const std::string_view word = s.substr(0, comma);
		s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
		if (comma != std::string_view::npos && s.empty())
			return false;
		if (word.size() == 4 && word.substr(0, 2) == "0x") {
			uint64_t v;
			if (!hex(word.substr(2), 2, v) || !v || (v & flow_flags::module_bits) || !s.empty())
				return false;
			out |= static_cast<uint8_t>(v);
			return true;
		}
		size_t i = next;
		while (i < 3 && names[i].first != word)
			i++;
		if (i == 3)
			return false;
		out |= names[i].second;
		next = i + 1;
	}
	return out != 0;
}

std::optional<flow_entry> fail(std::string *why, std::string message)
{
	if (why)
		*why = std::move(message);
	return std::nullopt;
}

std::optional<flow_entry> bad_column(std::string *why, size_t col, std::string_view value, const char *want)
{
	return fail(why, std::string("column ") + std::to_string(col + 1) + " (" + column_names[col] + ") is '" +
				 std::string(value) + "', not " + want);
}

void put_hex2(std::string &out, uint8_t v)
{
	static constexpr char digits[] = "0123456789abcdef";
	out += digits[v >> 4];
	out += digits[v & 15];
}

// RFC 5952 without the dotted IPv4 tail, as the module writes it.
void put_ipv6(std::string &out, const std::array<uint8_t, 16> &a)
{
	unsigned g[8];
	int best = -1, best_len = 0;
	for (int i = 0; i < 8; i++)
		g[i] = static_cast<unsigned>(a[2 * i]) << 8 | a[2 * i + 1];
	for (int i = 0; i < 8;) {
		int j = i;
		while (j < 8 && g[j] == 0)
			j++;
		if (j - i >= 2 && j - i > best_len) {
			best = i;
			best_len = j - i;
		}
		i = j > i ? j : i + 1;
	}
	char buf[8];
	for (int i = 0; i < 8; i++) {
		if (i == best) {
			out += "::";
			i += best_len - 1;
			continue;
		}
		if (i && i != best + best_len)
			out += ':';
		const auto r = std::to_chars(buf, buf + sizeof(buf), g[i], 16);
		out.append(buf, r.ptr);
	}
}

// The flags column: done, control, blocked, then the platform's own bits
// as 0xNN, comma-separated; - when the byte is 0.
void append_flags(std::string &out, const flow_entry &e)
{
	if (!e.flags) {
		out += '-';
		return;
	}
	bool first = true;
	auto word = [&](const char *w) {
		if (!first)
			out += ',';
		first = false;
		out += w;
	};
	if (e.done())
		word("done");
	if (e.control())
		word("control");
	if (e.blocked())
		word("blocked");
	if (e.platform_flags()) {
		word("0x");
		put_hex2(out, e.platform_flags());
	}
}

} // namespace

std::string flags_text(const flow_entry &e)
{
	std::string out;
	append_flags(out, e);
	return out;
}

tarv::flow flow_entry::as_flow() const
{
	tarv::flow f;
	f.protocol = protocol;
	f.src = src;
	f.dst = dst;
	f.src_port = src_port;
	f.dst_port = dst_port;
	return f;
}

bool flow_entry::operator==(const flow_entry &o) const
{
	return family == o.family && protocol == o.protocol && src.fam == o.src.fam && src.bytes == o.src.bytes &&
	       dst.fam == o.dst.fam && dst.bytes == o.dst.bytes && src_port == o.src_port && dst_port == o.dst_port &&
	       app == o.app && group == o.group && os == o.os && flags == o.flags && attrs == o.attrs &&
	       device == o.device;
}

std::optional<flow_entry> parse_flow_line(std::string_view line, std::string *why)
{
	std::string_view col[columns];
	size_t n = 0;

	if (line.empty())
		return fail(why, "an empty line, not an entry");

	for (size_t pos = 0;;) {
		const size_t sp = line.find(' ', pos);
		const std::string_view word = line.substr(pos, sp == std::string_view::npos ? sp : sp - pos);
		if (word.empty())
			return fail(why, "an empty column (two spaces, or a space at an end of the line)");
		if (n == columns)
			return fail(why, "more than " + std::to_string(columns) + " columns");
		col[n++] = word;
		if (sp == std::string_view::npos)
			break;
		pos = sp + 1;
	}
	if (n != columns)
		return fail(why, std::to_string(n) + " columns, not " + std::to_string(columns));

	flow_entry e;
	int af = 0;
	if (col[0] == "ipv4") {
		e.family = 2;
		af = AF_INET;
	} else if (col[0] == "ipv6") {
		e.family = 10;
		af = AF_INET6;
	} else if (!number(col[0], e.family) || e.family == 2 || e.family == 10) {
		return bad_column(why, 0, col[0], "ipv4, ipv6 or another family's number");
	}
	if (!number(col[1], e.protocol))
		return bad_column(why, 1, col[1], "a protocol number (0 to 255)");
	for (size_t c : { size_t(2), size_t(4) }) {
		ip_address &a = c == 2 ? e.src : e.dst;
		if (af ? !address(col[c], af, a) : col[c] != "-")
			return bad_column(why, c, col[c],
					  af == AF_INET ? "an IPv4 address" : af ? "an IPv6 address" : "'-' (no address)");
		if (!af)
			a = ip_address{};
	}
	if (!number(col[3], e.src_port))
		return bad_column(why, 3, col[3], "a port (0 to 65535)");
	if (!number(col[5], e.dst_port))
		return bad_column(why, 5, col[5], "a port (0 to 65535)");
	if (!number(col[6], e.app))
		return bad_column(why, 6, col[6], "an application id (0 to 4294967295)");
	if (!number(col[7], e.group))
		return bad_column(why, 7, col[7], "a group id (0 to 4294967295)");
	if (!number(col[8], e.os))
		return bad_column(why, 8, col[8], "an OS id (0 to 255)");
	if (!flags(col[9], e.flags))
		return bad_column(why, 9, col[9], "'-' or done,control,blocked in that order and the platform's bits as 0xNN");
	if (col[10].substr(0, 2) != "0x" || !hex(col[10].substr(2), 12, e.attrs))
		return bad_column(why, 10, col[10], "0x and 12 lowercase hexadecimal digits");
	const bool none = col[11] == "-";
	if (none != (col[12] == "-") || none != (col[13] == "-"))
		return fail(why, "columns 12 to 14 (dev iface mac) must all be '-' or all have values");
	if (!none) {
		flow_device d;
		if (!number(col[11], d.id))
			return bad_column(why, 11, col[11], "a device id (a 32-bit signed number) or '-'");
		if (!number(col[12], d.iface))
			return bad_column(why, 12, col[12], "an interface id (a 32-bit signed number) or '-'");
		if (!tarv::mac(col[13], d.mac))
			return bad_column(why, 13, col[13], "a MAC address (02:11:22:33:44:55) or '-'");
		e.device = d;
	}
	return e;
}

std::string format_flow_line(const flow_entry &e)
{
	std::string out;
	out.reserve(160);
	if (e.family == 2)
		out += "ipv4 ";
	else if (e.family == 10)
		out += "ipv6 ";
	else
		out += std::to_string(e.family) + ' ';
	out += std::to_string(e.protocol) + ' ';
	auto addr = [&](const ip_address &a) {
		if (e.family == 2)
			out += std::to_string(a.bytes[0]) + '.' + std::to_string(a.bytes[1]) + '.' +
			       std::to_string(a.bytes[2]) + '.' + std::to_string(a.bytes[3]);
		else if (e.family == 10)
			put_ipv6(out, a.bytes);
		else
			out += '-';
	};
	addr(e.src);
	out += ' ' + std::to_string(e.src_port) + ' ';
	addr(e.dst);
	out += ' ' + std::to_string(e.dst_port) + ' ' + std::to_string(e.app) + ' ' + std::to_string(e.group) + ' ' +
	       std::to_string(e.os) + ' ';
	append_flags(out, e);
	out += " 0x";
	for (int i = 5; i >= 0; i--)
		put_hex2(out, static_cast<uint8_t>(e.attrs >> (8 * i)));
	if (e.device) {
		out += ' ' + std::to_string(e.device->id) + ' ' + std::to_string(e.device->iface) + ' ';
		for (size_t i = 0; i < 6; i++) {
			if (i)
				out += ':';
			put_hex2(out, e.device->mac[i]);
		}
	} else {
		out += " - - -";
	}
	return out;
}

std::optional<parse_error> for_each_flow(std::string_view text, const std::function<bool(const flow_entry &)> &fn)
{
	auto error = [](size_t line, std::string message) { return parse_error{ line, std::move(message) }; };
	size_t nl = text.find('\n');
	const std::string_view head = text.substr(0, nl);
	if (nl == std::string_view::npos) {
		if (text.empty())
			return error(1, "empty: no header line (is this the flow listing, /proc/driver/tarv/flows?)");
		return error(1, "the header line has no newline: the text was cut off");
	}
	if (head != flows_header) {
		constexpr std::string_view prefix = "# tarv-flows ";
		if (head.substr(0, prefix.size()) == prefix) {
			const std::string_view rest = head.substr(prefix.size());
			return error(1, "format version '" + std::string(rest.substr(0, rest.find(' '))) +
						"', this libtarv reads version " + std::to_string(flows_format_version) +
						": use a libtarv of the module's release");
		}
		return error(1, "not the flow listing's header ('" + std::string(flows_header) + "')");
	}
	size_t lineno = 1;
	for (size_t pos = nl + 1; pos < text.size(); pos = nl + 1) {
		lineno++;
		nl = text.find('\n', pos);
		if (nl == std::string_view::npos)
			return error(lineno, "the last line has no newline: the text was cut off");
		std::string why;
		const auto e = parse_flow_line(text.substr(pos, nl - pos), &why);
		if (!e)
			return error(lineno, why);
		if (!fn(*e))
			break;
	}
	return std::nullopt;
}

std::optional<parse_error> parse_flows(std::string_view text, std::vector<flow_entry> &out)
{
	std::vector<flow_entry> entries;
	entries.reserve(text.size() / 90);
	auto err = for_each_flow(text, [&entries](const flow_entry &e) {
		entries.push_back(e);
		return true;
	});
	if (err)
		out.clear();
	else
		out = std::move(entries);
	return err;
}

std::string format_flows(const std::vector<flow_entry> &entries)
{
	std::string out(flows_header);
	out += '\n';
	for (const flow_entry &e : entries) {
		out += format_flow_line(e);
		out += '\n';
	}
	return out;
}

std::error_code read_flows_text(const std::string &path, std::string &text)
{
	text.clear();
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return { errno, std::generic_category() };
	// One large read takes a seq_file listing whole, as the module built it.
	std::string buf(1 << 20, '\0');
	for (;;) {
		const ssize_t n = ::read(fd, buf.data(), buf.size());
		if (n < 0) {
			if (errno == EINTR)
				continue;
			const int err = errno;
			::close(fd);
			text.clear();
			return { err, std::generic_category() };
		}
		if (n == 0)
			break;
		text.append(buf.data(), static_cast<size_t>(n));
	}
	::close(fd);
	return {};
}

std::error_code read_flows(const std::string &path, std::vector<flow_entry> &out, parse_error *why)
{
	out.clear();
	std::string text;
	if (auto ec = read_flows_text(path, text)) {
		if (why)
			*why = parse_error{ 0, path + ": " + ec.message() +
						       (ec == std::errc::no_such_file_or_directory
								? " (is the tarv module loaded?)"
								: ec == std::errc::permission_denied ? " (the flow listing is root's)" : "") };
		return ec;
	}
	if (auto err = parse_flows(text, out)) {
		if (why) {
			*why = *err;
			why->message = path + ": line " + std::to_string(err->line) + ": " + err->message;
		}
		return std::make_error_code(std::errc::bad_message);
	}
	return {};
}

} // namespace tarv
