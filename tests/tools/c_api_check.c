/* SPDX-License-Identifier: GPL-2.0 */
/*
 * A C classifier's view of libtarv, built as C against the library: with
 * /dev/null as its node, every request that reaches the "device" fails with
 * ENOTTY, so LIBTARV_E_SYSTEM shows a request was sent and any other error
 * that the library refused it first.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

	CHECK(libtarv_policy_check("/nonexistent/policy", 0) == LIBTARV_E_SYSTEM && errno == ENOENT);
	CHECK(strncmp(libtarv_message(), "cannot read /nonexistent/policy: ", 33) == 0);

	libtarv_close(h);

	/* A policy file's sets and the module's decision over them, without a module. */
	{
		char path[] = "/tmp/tarv-c-api-XXXXXX";
		const char text[] = "set create 3 deny\nset add 3 apps 1001\nset add 3 macs 02:11:22:33:44:55\n";
		const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
		const uint8_t(*macs)[6] = NULL;
		const uint32_t *apps = NULL;
		libtarv_sets *sets = NULL;
		libtarv_evaluation *ev = NULL;
		uint32_t id = 0;
		int deny = 0, blocks = 0;
		const int fd = mkstemp(path);

		CHECK(fd >= 0 && write(fd, text, sizeof(text) - 1) == (ssize_t)(sizeof(text) - 1));
		close(fd);
		CHECK(libtarv_policy_check(path, 0) == LIBTARV_OK);
		CHECK(libtarv_sets_from_file(path, &sets) == LIBTARV_OK && libtarv_sets_count(sets) == 1);
		CHECK(libtarv_sets_get(sets, 0, &id, &deny, NULL) == LIBTARV_OK && id == 3 && deny == 1);
		CHECK(libtarv_sets_values(sets, 0, LIBTARV_APPS, &apps) == 1 && apps[0] == 1001);
		CHECK(libtarv_sets_macs(sets, 0, &macs) == 1 && macs[0][5] == 0x55);
		CHECK(libtarv_evaluate(sets, mac, 4, 1001, 7, &ev) == LIBTARV_OK);
		CHECK(libtarv_evaluation_blocked(ev) == 1 && libtarv_evaluation_by(ev) == 0);
		CHECK(libtarv_evaluation_reason(ev, 0, &blocks) != NULL && blocks == 1);
		libtarv_evaluation_free(ev);
		libtarv_sets_free(sets);
		remove(path);
	}
	if (failures)
		return 1;
	printf("c_api_check: libtarv's C API behaves\n");
	return 0;
}
