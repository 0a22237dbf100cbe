/* SPDX-License-Identifier: GPL-2.0 */
/*
 * libtarv's C API against the real module (suite "tarvctl"): each error is
 * the module's answer in the protocol's terms, or the library's refusal
 * before anything was sent.  Needs the module loaded, /dev/tarv and the TCP
 * entry 192.0.2.10:51000 -> 198.51.100.7:443 the suite made; uses set 77.
 */
#include <stdio.h>

#include <libtarv/tarv.h>

/* Runs one fixed sequence of library calls on a single handle and compares each returned code with
   the expected one. A mismatch is printed and counted but does not stop the run, so the exit
   status covers the whole sequence. Order matters: the first two checks need set 77 to be absent,
   and the later adds and removal need the create before them. */
static int failures;

static void expect(libtarv_error got, libtarv_error want, const char *what)
{
	if (got == want)
		return;
	fprintf(stderr, "libtarv_c_guest: %s: %s (%d), wanted %s (%d)\n", what, libtarv_strerror(got), got,
		libtarv_strerror(want), want);
	failures++;
}

int main(void)
{
	libtarv_handle *h;
	struct libtarv_flow f, lost;
	const uint32_t apps[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	const uint8_t macs[1][6] = {{0x02, 0, 0, 0, 0, 0x77}};
	/* Starts nonzero so that the later test for 0 shows the failed add wrote the count itself. */
	size_t applied = 99;

	if (libtarv_open(NULL, &h) != LIBTARV_OK) {
		perror("libtarv_c_guest: libtarv_open");
		return 1;
	}
	expect(libtarv_set_delete(h, 77), LIBTARV_E_NO_SUCH_SET, "delete of a missing set");
	expect(libtarv_set_add(h, 77, LIBTARV_APPS, apps, 12, &applied), LIBTARV_E_NO_SUCH_SET, "add to a missing set");
	if (applied != 0)
		failures++, fprintf(stderr, "libtarv_c_guest: %zu values applied to a missing set\n", applied);
	expect(libtarv_set_create(h, 77, 1, 1), LIBTARV_OK, "create");
	expect(libtarv_set_add(h, 77, LIBTARV_APPS, apps, 12, &applied), LIBTARV_OK, "add twelve values");
	expect(libtarv_set_add_macs(h, 77, macs, 1, NULL), LIBTARV_OK, "add a MAC");
	expect(libtarv_set_remove(h, 77, LIBTARV_APPS, apps, 12, NULL), LIBTARV_OK, "remove them");

	expect(libtarv_flow_parse("tcp", "192.0.2.10:51000", "198.51.100.7:443", &f), LIBTARV_OK, "parse");
	/* Parsing needs only well-formed text, so this succeeds; the missing entry shows up at the
	   mark. */
	expect(libtarv_flow_parse("tcp", "192.0.2.99:1", "198.51.100.7:443", &lost), LIBTARV_OK, "parse");
	expect(libtarv_mark_app_group(h, &f, 1001, 5), LIBTARV_OK, "mark a tracked flow");
	expect(libtarv_mark_done(h, &lost), LIBTARV_E_FLOW_NOT_FOUND, "mark an untracked flow");
	/* 300 is 256 + 44, one bit more than a byte holds. */
	expect(libtarv_mark_os(h, &f, 300), LIBTARV_E_VALUE_OUT_OF_RANGE, "an OS id of 9 bits");
	/* Reuses f, which no later call reads. */
	expect(libtarv_flow_parse("icmpv6", "192.0.2.30", "198.51.100.9", &f), LIBTARV_E_PROTOCOL_FAMILY_MISMATCH,
	       "ICMPv6 with IPv4 addresses");
	expect(libtarv_reevaluate(h), LIBTARV_OK, "re-evaluate");
	/* Leaves 77 absent again, as the first checks of another run need it. */
	expect(libtarv_set_delete(h, 77), LIBTARV_OK, "delete");
	libtarv_close(h);
	if (failures)
		return 1;
	printf("libtarv_c_guest: the C API speaks the module's protocol\n");
	return 0;
}
