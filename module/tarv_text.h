/* SPDX-License-Identifier: GPL-2.0 */
#ifndef TARV_TEXT_H
#define TARV_TEXT_H

/*
 * The text the listings are made of, without a formatter: a literal's length
 * at compile time, for the room a line takes, and the decimal text of a u32,
 * whose digits are counted first, so that a line takes its room once, then
 * written from the end two at a time (a division by a constant 100 is a
 * multiply).
 */

#include <stddef.h>
#include <stdint.h>

/* The length of a literal, for sizes fixed at compile time. */
constexpr size_t tarv_text_len(const char *s)
{
	size_t n = 0;

	while (s[n])
		n++;
	return n;
}

/* How many decimal digits v has. */
inline size_t tarv_u32_digits(uint32_t v)
{
	static constexpr uint32_t tens[] = { 10, 100, 1000, 10000, 100000, 1000000,
					     10000000, 100000000, 1000000000 };
	size_t n = 1;

	while (n < 10 && v >= tens[n - 1])
		n++;
	return n;
}

/* v's digits, ending at end. */
inline void tarv_u32_before(char *end, uint32_t v)
{
	static constexpr char pairs[] = "00010203040506070809101112131415161718192021222324"
					"25262728293031323334353637383940414243444546474849"
					"50515253545556575859606162636465666768697071727374"
					"75767778798081828384858687888990919293949596979899";
	char *p = end;

	while (v >= 100) {
		const uint32_t q = v / 100;
		const uint32_t r = v - q * 100;

		p -= 2;
		p[0] = pairs[2 * r];
		p[1] = pairs[2 * r + 1];
		v = q;
	}
	if (v >= 10) {
		p[-2] = pairs[2 * v];
		p[-1] = pairs[2 * v + 1];
	} else {
		p[-1] = static_cast<char>('0' + v);
	}
}

#endif
