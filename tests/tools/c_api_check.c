/* SPDX-License-Identifier: GPL-2.0 */
/*
 * A C classifier's view of libtarv, built as C against the library: with
 * /dev/null as its node, every request that reaches the "device" fails with
 * ENOTTY, so LIBTARV_E_SYSTEM shows a request was sent and any other error
 * that the library refused it first.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <libtarv/tarv.h>

static int failures;

#define CHECK(cond)                                                          \
	do {                                                                 \
		if (!(cond)) {                                               \
			fprintf(stderr, "c_api_check: %s:%d: %s\n", __FILE__, \
				__LINE__, #cond);                            \
			failures++;                                          \
		}                                                            \
	} while (0)

int main(void)
{
	libtarv_handle *h = NULL;
	struct libtarv_flow f;
	const uint32_t ids[2] = {1001, 1002};
	libtarv_error e;

	/* Without the node: not loaded here, or loaded without the node. */
	e = libtarv_open("/nonexistent/tarv", &h);
	CHECK((e == LIBTARV_E_NOT_LOADED || e == LIBTARV_E_NO_NODE) && errno == ENOENT && h == NULL);
	CHECK(strstr(libtarv_message(), e == LIBTARV_E_NOT_LOADED ? "modprobe tarv" : "mknod -m 0600 /nonexistent/tarv"));
	CHECK(libtarv_open("/dev/null", &h) == LIBTARV_OK && h != NULL);
	CHECK(libtarv_set_lock(h, NULL, 0) == LIBTARV_OK);

	CHECK(libtarv_flow_parse("tcp", "192.0.2.10:51000", "198.51.100.7:443", &f) == LIBTARV_OK);
	CHECK(f.protocol == 6 && f.family == 2 && f.src_port == 51000 && f.dst_port == 443 && f.src[0] == 192);
	CHECK(libtarv_mark_os(h, &f, 300) == LIBTARV_E_VALUE_OUT_OF_RANGE);
	CHECK(libtarv_mark_attrs(h, &f, (uint64_t)1 << 48) == LIBTARV_E_VALUE_OUT_OF_RANGE);
	CHECK(libtarv_mark_os(h, &f, 44) == LIBTARV_E_SYSTEM && libtarv_errno(h) == ENOTTY);

	CHECK(libtarv_flow_parse("icmpv6", "192.0.2.30", "198.51.100.9", &f) == LIBTARV_E_PROTOCOL_FAMILY_MISMATCH);
	CHECK(libtarv_flow_parse("icmp", "192.0.2.30:7", "198.51.100.9", &f) == LIBTARV_E_PORT_NOT_ALLOWED);
	f.protocol = 58; /* ICMPv6 on an IPv4 flow, built by hand */
	CHECK(libtarv_mark_done(h, &f) == LIBTARV_E_PROTOCOL_FAMILY_MISMATCH);
	CHECK(libtarv_mark_done(NULL, &f) == LIBTARV_E_INVALID_ARGUMENT);

	CHECK(libtarv_set_add(h, 3, LIBTARV_APPS, ids, 2, NULL) == LIBTARV_E_SYSTEM);
	CHECK(strcmp(libtarv_strerror(LIBTARV_E_NO_SUCH_SET), "no set with that id") == 0);
	CHECK(strcmp(libtarv_strerror(LIBTARV_E_BAD_VERSION_OR_COMMAND), "unknown command or version mismatch") == 0);

	CHECK(libtarv_policy_check("/nonexistent/policy") == LIBTARV_E_SYSTEM && errno == ENOENT);
	CHECK(strncmp(libtarv_message(), "cannot read /nonexistent/policy: ", 33) == 0);

	libtarv_close(h);
	if (failures)
		return 1;
	printf("c_api_check: libtarv's C API behaves\n");
	return 0;
}
