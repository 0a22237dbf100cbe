// SPDX-License-Identifier: GPL-2.0
/* The shared formatter: see format.h. */
#include "format.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "report.h"

namespace sim {
namespace {

/* Counts every byte, stores those that fit before the terminating NUL. */
struct sink {
	char *buf;
	size_t size;
	// Length of the whole text so far; it runs on past size, which is how the caller learns of
	// truncation.
	size_t pos;

	void put(char c)
	{
		if (pos + 1 < size)
			buf[pos] = c;
		pos++;
	}

	void repeat(char c, long n)
	{
		while (n-- > 0)
			put(c);
	}
};

struct spec {
	bool left, plus, space, alt, zero;
	long width;	/* -1: none */
	long prec;	/* -1: none */
};

/* Digits of v, least significant first; returns their count. */
inline long decimal_digits(char *tmp, unsigned long long v)
{
	// The do loops run at least once, so 0 yields the single digit '0'.
	long n = 0;

	/* Constant divisors: the compiler makes no division of them. */
	if (v <= 0xffffffffu) {
		uint32_t w = static_cast<uint32_t>(v);
		do {
			tmp[n++] = static_cast<char>('0' + w % 10);
			w /= 10;
		} while (w);
	} else {
		do {
			tmp[n++] = static_cast<char>('0' + v % 10);
			v /= 10;
		} while (v);
	}
	return n;
}

void put_number(sink &out, unsigned long long v, bool negative, unsigned base, bool upper, const spec &s)
{
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	// Wide enough for the longest case: a 64-bit value takes up to 22 digits in octal and 20 in
	// decimal.
	char tmp[24];
	long n = 0;

	/* The common case, "%u" and "%d": no flags, width or precision. */
	if (base == 10 && s.width < 0 && s.prec < 0 && !s.plus && !s.space) {
		n = decimal_digits(tmp, v);
		if (negative)
			out.put('-');
		while (n)
			out.put(tmp[--n]);
		return;
	}

	// A zero value with precision 0 prints no digits at all, as in C.
	if (v || s.prec != 0) {
		if (base == 10) {
			n = decimal_digits(tmp, v);
		} else {
			// Both remaining bases are powers of two, so a mask and a shift of 4 or 3 bits replace
			// the division.
			const unsigned shift = base == 16 ? 4 : 3;
			do {
				tmp[n++] = digits[v & (base - 1)];
				v >>= shift;
			} while (v);
		}
	}

	char prefix[2];
	long np = 0;
	if (negative)
		prefix[np++] = '-';
	else if (s.plus)
		prefix[np++] = '+';
	else if (s.space)
		prefix[np++] = ' ';
	// Zero gets no "0x", whether it has the single digit '0' or none.
	if (s.alt && base == 16 && n && !(n == 1 && tmp[0] == '0')) {
		prefix[np++] = '0';
		prefix[np++] = upper ? 'X' : 'x';
	}

	long zeros = s.prec > n ? s.prec - n : 0;
	// Octal alt only promises a leading 0, so one is added unless precision or the digits already
	// supply it: 8 prints as "010".
	if (s.alt && base == 8 && !zeros && (n == 0 || tmp[n - 1] != '0'))
		zeros = 1;
	long pad = s.width - (np + zeros + n);
	// Zero padding goes between prefix and digits, so it is counted as zeros instead of spaces.
	// "%#08x" of 0x1f has 2 prefix characters and 2 digits, so pad is 4 and the result is
	// "0x00001f". Left alignment or a precision cancels the flag.
	if (s.zero && !s.left && s.prec < 0 && pad > 0) {
		zeros += pad;
		pad = 0;
	}
	if (!s.left)
		out.repeat(' ', pad);
	for (long i = 0; i < np; i++)
		out.put(prefix[i]);
	out.repeat('0', zeros);
	while (n)
		out.put(tmp[--n]);
	if (s.left)
		out.repeat(' ', pad);
}

void put_text(sink &out, const char *t, size_t len, const spec &s)
{
	// Without a width this is negative, and repeat() then writes nothing.
	const long pad = s.width - static_cast<long>(len);

	if (!s.left)
		out.repeat(' ', pad);
	for (size_t i = 0; i < len; i++)
		out.put(t[i]);
	if (s.left)
		out.repeat(' ', pad);
}

long read_count(const char *&p)
{
	// Leaves p on the first character that is not a digit. No digits give 0, so "%.s" has
	// precision 0.
	long n = 0;

	while (*p >= '0' && *p <= '9')
		n = n * 10 + (*p++ - '0');
	return n;
}

} // namespace

// Each parsing step leaves p on the next unread character, in the fixed order flags, width,
// precision, length, conversion. The switch ends with p still on the last character of the
// conversion, because the loop's own increment steps over it.
size_t kvsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	sink out{ buf, size, 0 };

	for (const char *p = fmt; *p; p++) {
		if (*p != '%') {
			out.put(*p);
			continue;
		}
		p++;

		spec s{ false, false, false, false, false, -1, -1 };
		for (;; p++) {
			if (*p == '-')
				s.left = true;
			else if (*p == '+')
				s.plus = true;
			else if (*p == ' ')
				s.space = true;
			else if (*p == '#')
				s.alt = true;
			else if (*p == '0')
				s.zero = true;
			else
				break;
		}
		if (*p == '*') {
			s.width = va_arg(ap, int);
			// A negative "*" width means left alignment in a field of its absolute value.
			if (s.width < 0) {
				s.left = true;
				s.width = -s.width;
			}
			p++;
		} else if (*p >= '0' && *p <= '9') {
			s.width = read_count(p);
		}
		if (*p == '.') {
			p++;
			if (*p == '*') {
				const int prec = va_arg(ap, int);
				s.prec = prec < 0 ? -1 : prec;
				p++;
			} else {
				s.prec = read_count(p);
			}
		}

		enum { none, hh, h, l, ll, z } len = none;
		if (*p == 'h') {
			len = p[1] == 'h' ? hh : h;
			p += len == hh ? 2 : 1;
		} else if (*p == 'l') {
			len = p[1] == 'l' ? ll : l;
			p += len == ll ? 2 : 1;
		} else if (*p == 'z' || *p == 't') {
			len = z;
			p++;
		}

		switch (*p) {
		case '%':
			out.put('%');
			break;
		case 'd':
		case 'i': {
			long long v;
			switch (len) {
			case ll: v = va_arg(ap, long long); break;
			case l: v = va_arg(ap, long); break;
			case z: v = va_arg(ap, ptrdiff_t); break;
			// Variadic arguments narrower than int arrive promoted, so they are fetched as int and
			// then cut to their real width.
			case h: v = static_cast<short>(va_arg(ap, int)); break;
			case hh: v = static_cast<signed char>(va_arg(ap, int)); break;
			default: v = va_arg(ap, int); break;
			}
			// Negating in unsigned arithmetic keeps the most negative value well defined.
			const unsigned long long mag = v < 0 ? 0 - static_cast<unsigned long long>(v)
							     : static_cast<unsigned long long>(v);
			put_number(out, mag, v < 0, 10, false, s);
			break;
		}
		case 'u':
		case 'x':
		case 'X':
		case 'o': {
			unsigned long long v;
			switch (len) {
			case ll: v = va_arg(ap, unsigned long long); break;
			case l: v = va_arg(ap, unsigned long); break;
			case z: v = va_arg(ap, size_t); break;
			case h: v = static_cast<unsigned short>(va_arg(ap, unsigned int)); break;
			case hh: v = static_cast<unsigned char>(va_arg(ap, unsigned int)); break;
			default: v = va_arg(ap, unsigned int); break;
			}
			const unsigned base = *p == 'u' ? 10 : *p == 'o' ? 8 : 16;
			spec us = s;
			// Sign flags apply to signed conversions only.
			us.plus = us.space = false;
			put_number(out, v, false, base, *p == 'X', us);
			break;
		}
		case 'c': {
			const char c = static_cast<char>(va_arg(ap, int));
			put_text(out, &c, 1, s);
			break;
		}
		case 's': {
			const char *t = va_arg(ap, const char *);
			if (!t)
				t = "(null)";
			// With a precision the text needs no NUL, as long as that many bytes can be read.
			const size_t n = s.prec < 0 ? std::strlen(t) : strnlen(t, static_cast<size_t>(s.prec));
			put_text(out, t, n, s);
			break;
		}
		case 'p': {
			const void *ptr = va_arg(ap, const void *);
			if (p[1] == 'M' || p[1] == 'm') {
				static const char hex[] = "0123456789abcdef";
				const auto *mac = static_cast<const uint8_t *>(ptr);
				const bool colons = p[1] == 'M';

				// Steps over the extra letter; the six address bytes are then printed without
				// regard to width or flags.
				p++;
				for (int i = 0; i < 6; i++) {
					if (i && colons)
						out.put(':');
					out.put(hex[mac[i] >> 4]);
					out.put(hex[mac[i] & 15]);
				}
			} else {
				spec ps = s;
				ps.alt = true;
				put_number(out, reinterpret_cast<uintptr_t>(ptr), false, 16, false, ps);
			}
			break;
		}
		default:
			report(std::string("unsupported conversion in format \"") + fmt + "\"");
			// The type of the unknown argument is not known, so later arguments could not be
			// fetched correctly.
			goto done;
		}
	}
done:
	// With size 4, "hello" is stored as "hel" plus the NUL, and 5 is returned. Size 0 writes
	// nothing, so buf may then be null.
	if (size)
		buf[out.pos < size ? out.pos : size - 1] = '\0';
	return out.pos;
}

size_t ksnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	const size_t n = kvsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

} // namespace sim
