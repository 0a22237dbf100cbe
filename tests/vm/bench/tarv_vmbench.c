// SPDX-License-Identifier: GPL-2.0
/*
 * tarv benchmarks in a real kernel (guest side).  Needs tarv.ko,
 * tarv_testplat.ko and tarv_floor.ko loaded, /dev/tarv, nf_conntrack_netlink,
 * and room for the entries (nf_conntrack_max, hashsize).  All figures in one
 * boot:
 *
 *  4  marking FLOWS existing TCP flows with application and group through
 *     TARV_IOC_MARK_APP_GRP, against the marking floor (TARVFL_IOC_MARK: the
 *     same job by the shortest path) and against writing the same two ids
 *     into the flows' conntrack labels over ctnetlink with
 *     libnetfilter_conntrack, by three clients on one netlink socket: one
 *     update per message waiting for its acknowledgement, BATCH updates per
 *     sendto acknowledged, and BATCH per sendto without acknowledgement;
 *     and against a fourth client writing the application id into the
 *     flows' connmark instead, BATCH per sendto without acknowledgement
 *     (the least a ctnetlink client can send a flow).
 *     Every pass writes new values, and each is read back afterwards
 *     (ctnetlink get) to prove it took effect.  First without sets, then
 *     with 16 active sets that every update evaluates;
 *  5  re-evaluating TABLE labelled flows (TARV_IOC_UPDATE_FLOWS) with 16
 *     active sets, against two floors: the re-evaluation floor with the
 *     rules' lookups (TARVFL_IOC_REEVAL_RULES: the same pass evaluating the
 *     same sets, loaded into the floor module, by the least means), checked
 *     to decide as tarv does, and the floor before lookups
 *     (TARVFL_IOC_REEVAL: a pass that reads each label and device record
 *     under the read side); also against a pass whose callback does nothing
 *     (TARVTP_IOC_NOOP_PASS), and with no sets, 16 that do not apply and 16
 *     inactive ones;
 *  6  reading /proc/driver/tarv/sets with MEMBERS members end to end, and
 *     how long a writer's set command waits meanwhile;
 *  7  (run first, over the table's first CURVE entries) re-evaluation with
 *     1, 4, 16, 64, 256 and 1,024 active deny sets of 10 members a table,
 *     of which one or all apply to the flows' device and none blocks,
 *     against the no-op pass and the floor before lookups.  -c 0 leaves
 *     it out.
 *
 * With -i the guest runs under QEMU's -icount shift=0, where its clock
 * counts executed instructions; a loop of known length, timed at start,
 * converts clock time into instructions, and the figures are printed in
 * instructions too.
 *
 * Entries are created in bulk: ctnetlink "new" messages, many per send.
 * Each figure is the median of REPS repetitions, the sides of a comparison
 * alternating.  Results are lines starting with "TARV-BENCH".
 *
 * Usage: tarv-vmbench [-f FLOWS] [-t TABLE] [-c CURVE] [-m MEMBERS] [-r REPS] [-i]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>

#include "bench_clock.h"
#include "tarv.h"
#include "tarv_testplat_ioctl.h"
#include "tarv_floor_ioctl.h"

static unsigned flows = 10000, table = 100000, members = 100000, reps = 7;
static int tarv_fd, tp_fd, fl_fd;

static void die(const char *what)
{
	fprintf(stderr, "tarv-vmbench: %s: %s\n", what, strerror(errno));
	printf("TARV-BENCH error %s\n", what);
	exit(1);
}

/* Flow i: 10.x.y.z:(1024 + i % 60000) -> 198.51.100.1:443, TCP. */
static uint32_t flow_src(unsigned i)
{
	return htonl(0x0a000000u + i + 1);
}

static const uint32_t flow_dst_host = 0xc6336401u;	/* 198.51.100.1 */

static uint16_t flow_sport(unsigned i)
{
	return (uint16_t)(1024 + i % 60000);
}

/* ------------------------------------------------------------------------ */
/* Entries in bulk through ctnetlink                                        */

static void set_tuple(struct nf_conntrack *ct, unsigned i)
{
	nfct_set_attr_u8(ct, ATTR_L3PROTO, AF_INET);
	nfct_set_attr_u32(ct, ATTR_IPV4_SRC, flow_src(i));
	nfct_set_attr_u32(ct, ATTR_IPV4_DST, htonl(flow_dst_host));
	nfct_set_attr_u8(ct, ATTR_L4PROTO, IPPROTO_TCP);
	nfct_set_attr_u16(ct, ATTR_PORT_SRC, htons(flow_sport(i)));
	nfct_set_attr_u16(ct, ATTR_PORT_DST, htons(443));
}

static void create_entries(unsigned from, unsigned to)
{
	enum { batch = 128 };
	static char buf[batch * 512];
	int sk = socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
	struct sockaddr_nl kernel = { .nl_family = AF_NETLINK };
	struct nf_conntrack *ct;
	unsigned errors = 0, first_err = 0;

	if (sk < 0)
		die("netlink socket");
	for (unsigned i = from; i < to;) {
		size_t off = 0;
		unsigned n = 0, acks = 0;

		for (; i < to && n < batch; i++, n++) {
			struct nlmsghdr *nlh = (struct nlmsghdr *)(buf + off);
			struct nfgenmsg *nfg;

			memset(nlh, 0, 512);
			nlh->nlmsg_len = NLMSG_LENGTH(sizeof(*nfg));
			nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
			nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
			nlh->nlmsg_seq = i;
			nfg = NLMSG_DATA(nlh);
			nfg->nfgen_family = AF_INET;
			nfg->version = NFNETLINK_V0;

			ct = nfct_new();
			if (!ct)
				die("nfct_new");
			set_tuple(ct, i);
			nfct_setobjopt(ct, NFCT_SOPT_SETUP_REPLY);
			nfct_set_attr_u8(ct, ATTR_TCP_STATE, TCP_CONNTRACK_ESTABLISHED);
			nfct_set_attr_u32(ct, ATTR_TIMEOUT, 7200);
			if (nfct_nlmsg_build(nlh, ct) < 0)
				die("nfct_nlmsg_build");
			nfct_destroy(ct);
			off += NLMSG_ALIGN(nlh->nlmsg_len);
		}
		if (sendto(sk, buf, off, 0, (struct sockaddr *)&kernel, sizeof(kernel)) != (ssize_t)off)
			die("sendto ctnetlink");
		while (acks < n) {
			char rbuf[16384];
			ssize_t len = recv(sk, rbuf, sizeof(rbuf), 0);

			if (len < 0)
				die("recv ctnetlink");
			for (struct nlmsghdr *h = (struct nlmsghdr *)rbuf; NLMSG_OK(h, (size_t)len);
			     h = NLMSG_NEXT(h, len)) {
				if (h->nlmsg_type == NLMSG_ERROR) {
					const struct nlmsgerr *e = NLMSG_DATA(h);

					acks++;
					if (e->error && !errors++)
						first_err = -e->error;
				}
			}
		}
	}
	close(sk);
	if (errors) {
		printf("TARV-BENCH note %u of %u creates failed, first with errno %u\n", errors, to - from,
		       first_err);
		fflush(stdout);
	}
}

/* ------------------------------------------------------------------------ */
/* tarv requests                                                            */

static void tarv(unsigned long cmd, const void *req, const char *what)
{
	if (ioctl(tarv_fd, cmd, req) != 0)
		die(what);
}

/*
 * While set, the set commands below but the delete go to the re-evaluation
 * floor's policy too (the same request record), so that both hold the same
 * sets; the floor has no delete (a reset instead, or a set made inactive).
 */
static int floor_mirror;

static void floor_req(unsigned long cmd, const void *req, const char *what)
{
	if (floor_mirror && ioctl(fl_fd, cmd, req) != 0)
		die(what);
}

static void set_create(uint32_t id, uint32_t flags)
{
	struct tarv_set_req r = { .version = TARV_VERSION, .set_id = id, .set_flags = flags };

	tarv(TARV_IOC_SET_CREATE, &r, "set create");
	floor_req(TARVFL_IOC_SET_CREATE, &r, "floor set create");
}

static void set_delete(uint32_t id)
{
	struct tarv_set_req r = { .version = TARV_VERSION, .set_id = id };

	tarv(TARV_IOC_SET_DELETE, &r, "set delete");
}

/*
 * Adds count ids, first + step * k, to a table of the set, ten a request;
 * returns how many went in before the first refused request (errno set).
 */
static unsigned set_fill_upto(uint32_t id, uint32_t type, uint32_t first, uint32_t step, unsigned count)
{
	struct tarv_items_req r = { .version = TARV_VERSION, .set_id = id, .type = type };
	unsigned k = 0;

	while (k < count) {
		unsigned n = 0;

		for (; n < TARV_MAX_ITEMS && k + n < count; n++)
			r.ids[n] = first + step * (k + n);
		r.count = (uint16_t)n;
		if (ioctl(tarv_fd, TARV_IOC_SET_FILL, &r) != 0)
			break;
		floor_req(TARVFL_IOC_SET_FILL, &r, "floor set fill");
		k += n;
	}
	return k;
}

static void set_fill(uint32_t id, uint32_t type, uint32_t first, uint32_t step, unsigned count)
{
	if (set_fill_upto(id, type, first, step, count) != count)
		die("set fill");
}

/* Removes one id from a table of the set. */
static void set_remove(uint32_t id, uint32_t type, uint32_t value)
{
	struct tarv_items_req r = { .version = TARV_VERSION, .set_id = id, .type = type, .count = 1,
				    .ids = { value } };

	tarv(TARV_IOC_SET_REMOVE, &r, "set remove");
	floor_req(TARVFL_IOC_SET_REMOVE, &r, "floor set remove");
}

/* Adds count MAC addresses 0a:HI:LO:00:kk:kk (tag = HI LO), none of them a flow's device. */
static void set_macs(uint32_t id, uint16_t tag, unsigned count)
{
	struct tarv_macs_req r = { .version = TARV_VERSION, .set_id = id };

	for (unsigned k = 0; k < count;) {
		unsigned n = 0;

		for (; n < TARV_MAX_MACS && k < count; n++, k++) {
			const uint8_t mac[6] = { 0x0a, (uint8_t)(tag >> 8), (uint8_t)tag, 0, (uint8_t)(k >> 8),
						 (uint8_t)k };
			memcpy(r.mac_addrs[n], mac, 6);
		}
		r.count = n;
		tarv(TARV_IOC_SET_MATCH_MACS, &r, "set macs");
		floor_req(TARVFL_IOC_SET_MACS, &r, "floor set macs");
	}
}

/* Flow i, marked by pass number pass: odd ids, which no deny set lists, so every set is walked. */
static uint32_t pass_app(unsigned i, unsigned pass)
{
	return 2 * (i + flows * pass) + 1001;
}

static uint32_t pass_group(unsigned i, unsigned pass)
{
	return 2 * ((i + pass) % 64) + 7;
}

static void flow_desc(struct tarv_flow_desc *d, unsigned i)
{
	const uint32_t src = flow_src(i), dst = htonl(flow_dst_host);

	memset(d, 0, sizeof(*d));
	memcpy(d->src_addr, &src, 4);
	memcpy(d->dst_addr, &dst, 4);
	d->src_port = flow_sport(i);
	d->dst_port = 443;
	d->proto = IPPROTO_TCP;
	d->version = TARV_VERSION;
	d->family = AF_INET;
	d->value.words[0] = pass_app(i, 0);
	d->value.words[1] = pass_group(i, 0);
}

/* ------------------------------------------------------------------------ */
/* Instructions under -icount                                               */

/* Nanoseconds of guest clock per executed instruction; 0 without -i. */
static double ns_per_insn;
static int icount_mode;

/*
 * Times the loop of known length: under -icount shift=0 one instruction is
 * one nanosecond of guest clock, which this checks; under plain TCG it
 * gives the emulation's speed on this boot.
 */
static void calibrate(void)
{
	const unsigned long turns = 10000000;
	const double best = spin_best(turns);
	const double per = best * 1e9 / ((double)turns * SPIN_INSNS);

	if (icount_mode)
		ns_per_insn = per;
	printf("TARV-BENCH calibration: %lu instructions in %.2f ms of guest clock, %.4f ns per instruction%s\n",
	       turns * SPIN_INSNS, best * 1e3, per,
	       icount_mode ? " (-icount: figures in instructions use this)" : " (TCG, this boot)");
}

/* A cost in seconds, as text: time, and instructions under -icount. */
static const char *cost(double s)
{
	static char bufs[8][48];
	static unsigned next;
	char *b = bufs[next++ % 8];

	if (ns_per_insn > 0 && s * 1e9 / ns_per_insn >= 1e6)
		snprintf(b, sizeof(bufs[0]), "%.1f M insns", s * 1e3 / ns_per_insn);
	else if (ns_per_insn > 0)
		snprintf(b, sizeof(bufs[0]), "%.0f insns", s * 1e9 / ns_per_insn);
	else if (s < 1e-6)
		snprintf(b, sizeof(bufs[0]), "%.1f ns", s * 1e9);
	else if (s < 1e-3)
		snprintf(b, sizeof(bufs[0]), "%.2f us", s * 1e6);
	else
		snprintf(b, sizeof(bufs[0]), "%.1f ms", s * 1e3);
	return b;
}

static const char *verdict(int met)
{
	return met ? "met" : "MISSED";
}

/* ------------------------------------------------------------------------ */
/* ctnetlink label updates: three clients on one socket                     */

enum { BATCH = 64, LABEL_BITS = 128 };

static int nl_sk;
static uint32_t nl_seq;
static const struct sockaddr_nl nl_kernel = { .nl_family = AF_NETLINK };

/* Per flow: the entry's tuple with the label and the mask that keeps label bytes 8-15. */
static struct nf_conntrack **nl_cts;
/* Per flow: the entry's tuple alone, for the connmark client. */
static struct nf_conntrack **nl_marks;

static void nl_setup(void)
{
	const int rcvbuf = 1 << 20;

	nl_sk = socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
	if (nl_sk < 0)
		die("netlink socket");
	setsockopt(nl_sk, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
	nl_cts = calloc(flows, sizeof(*nl_cts));
	nl_marks = calloc(flows, sizeof(*nl_marks));
	if (!nl_cts || !nl_marks)
		die("ctnetlink setup");
	for (unsigned i = 0; i < flows; i++) {
		nl_marks[i] = nfct_new();
		if (!nl_marks[i])
			die("nfct_new");
		set_tuple(nl_marks[i], i);
	}
	for (unsigned i = 0; i < flows; i++) {
		struct nfct_bitmask *label = nfct_bitmask_new(LABEL_BITS - 1);
		struct nfct_bitmask *mask = nfct_bitmask_new(LABEL_BITS - 1);

		nl_cts[i] = nfct_new();
		if (!nl_cts[i] || !label || !mask)
			die("nfct_new");
		set_tuple(nl_cts[i], i);
		for (unsigned b = 0; b < 64; b++)
			nfct_bitmask_set_bit(mask, b);
		/* The entry owns both bitmasks from here on. */
		nfct_set_attr(nl_cts[i], ATTR_CONNLABELS, label);
		nfct_set_attr(nl_cts[i], ATTR_CONNLABELS_MASK, mask);
	}
}

static void nl_header(struct nlmsghdr *nlh, uint16_t type, uint16_t flags)
{
	struct nfgenmsg *nfg = NLMSG_DATA(nlh);

	nlh->nlmsg_len = NLMSG_LENGTH(sizeof(*nfg));
	nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | type;
	nlh->nlmsg_flags = NLM_F_REQUEST | flags;
	nlh->nlmsg_seq = ++nl_seq;
	nlh->nlmsg_pid = 0;
	nfg->nfgen_family = AF_INET;
	nfg->version = NFNETLINK_V0;
	nfg->res_id = 0;
}

/*
 * Builds at buf the update that writes application and group into label
 * bytes 0-7 of flow i and leaves bytes 8-15 (mask); returns its aligned size.
 */
static size_t nl_build_update(char *buf, unsigned i, uint32_t app, uint32_t group, uint16_t flags)
{
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	struct nfct_bitmask *label = (struct nfct_bitmask *)nfct_get_attr(nl_cts[i], ATTR_CONNLABELS);

	nfct_bitmask_clear(label);
	for (unsigned b = 0; b < 32; b++) {
		if (app >> b & 1)
			nfct_bitmask_set_bit(label, b);
		if (group >> b & 1)
			nfct_bitmask_set_bit(label, 32 + b);
	}
	nl_header(nlh, IPCTNL_MSG_CT_NEW, flags);
	if (nfct_nlmsg_build(nlh, nl_cts[i]) < 0)
		die("nfct_nlmsg_build");
	return NLMSG_ALIGN(nlh->nlmsg_len);
}

/* Builds at buf the update that writes mark into flow i's connmark; returns its aligned size. */
static size_t nl_build_mark(char *buf, unsigned i, uint32_t mark, uint16_t flags)
{
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;

	nfct_set_attr_u32(nl_marks[i], ATTR_MARK, mark);
	nl_header(nlh, IPCTNL_MSG_CT_NEW, flags);
	if (nfct_nlmsg_build(nlh, nl_marks[i]) < 0)
		die("nfct_nlmsg_build");
	return NLMSG_ALIGN(nlh->nlmsg_len);
}

/* Receives until want acknowledgements arrived, or (want 0) drains what is queued; returns errors seen. */
static unsigned nl_collect(unsigned want)
{
	static char rbuf[1 << 16];
	unsigned acks = 0, errors = 0;

	while (!want || acks < want) {
		ssize_t len = recv(nl_sk, rbuf, sizeof(rbuf), want ? 0 : MSG_DONTWAIT);

		if (len < 0) {
			if (!want && (errno == EAGAIN || errno == EWOULDBLOCK))
				break;
			die("recv ctnetlink");
		}
		for (struct nlmsghdr *h = (struct nlmsghdr *)rbuf; NLMSG_OK(h, (size_t)len); h = NLMSG_NEXT(h, len)) {
			if (h->nlmsg_type != NLMSG_ERROR)
				continue;
			acks++;
			if (((const struct nlmsgerr *)NLMSG_DATA(h))->error)
				errors++;
		}
	}
	return errors;
}

static void nl_send(const char *buf, size_t len)
{
	if (sendto(nl_sk, buf, len, 0, (const struct sockaddr *)&nl_kernel, sizeof(nl_kernel)) != (ssize_t)len)
		die("sendto ctnetlink");
}

enum nl_client { NL_EACH_ACKED, NL_BATCH_ACKED, NL_BATCH_UNACKED, NL_CLIENTS };

static const char *const nl_client_name[NL_CLIENTS] = {
	"(a) one update per message, each acknowledged",
	"(b) 64 updates per sendto, each acknowledged",
	"(c) 64 updates per sendto, no acknowledgement",
};

/* One pass of a client over every flow; returns the updates the kernel refused. */
static unsigned nl_pass(enum nl_client c, unsigned pass)
{
	static char buf[BATCH * 256];
	unsigned errors = 0;

	for (unsigned i = 0; i < flows;) {
		const unsigned n = c == NL_EACH_ACKED ? 1 : (flows - i < BATCH ? flows - i : BATCH);
		size_t off = 0;

		for (unsigned k = 0; k < n; k++, i++)
			off += nl_build_update(buf + off, i, pass_app(i, pass), pass_group(i, pass),
					       c == NL_BATCH_UNACKED ? 0 : NLM_F_ACK);
		nl_send(buf, off);
		if (c != NL_BATCH_UNACKED)
			errors += nl_collect(n);
	}
	/* Without acknowledgements only failures answer: collect those. */
	if (c == NL_BATCH_UNACKED)
		errors += nl_collect(0);
	return errors;
}

static const char nl_mark_name[] = "(d) connmark, 64 updates per sendto, no acknowledgement";

/* One pass of the connmark client over every flow; returns the updates the kernel refused. */
static unsigned nl_mark_pass(unsigned pass)
{
	static char buf[BATCH * 256];

	for (unsigned i = 0; i < flows;) {
		const unsigned n = flows - i < BATCH ? flows - i : BATCH;
		size_t off = 0;

		for (unsigned k = 0; k < n; k++, i++)
			off += nl_build_mark(buf + off, i, pass_app(i, pass), 0);
		nl_send(buf, off);
	}
	return nl_collect(0);
}

/* The label's flags byte (byte 9) in the labels bitmask of these little-endian guests. */
enum { LABEL_FLAGS_BIT = 72, LABEL_BLOCKED = 0x04 };

/* Flow i's entry as ctnetlink reports it; the caller destroys it. */
static struct nf_conntrack *nl_get(unsigned i)
{
	static char buf[4096], rbuf[1 << 14];
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	struct nf_conntrack *q = nfct_new(), *r = nfct_new();
	int got = 0;

	if (!q || !r)
		die("nfct_new");
	set_tuple(q, i);
	nl_header(nlh, IPCTNL_MSG_CT_GET, 0);
	if (nfct_nlmsg_build(nlh, q) < 0)
		die("nfct_nlmsg_build get");
	nl_send(buf, nlh->nlmsg_len);
	while (!got) {
		ssize_t len = recv(nl_sk, rbuf, sizeof(rbuf), 0);

		if (len < 0)
			die("recv ctnetlink get");
		for (struct nlmsghdr *h = (struct nlmsghdr *)rbuf; NLMSG_OK(h, (size_t)len); h = NLMSG_NEXT(h, len)) {
			if (h->nlmsg_type == NLMSG_ERROR) {
				errno = -((const struct nlmsgerr *)NLMSG_DATA(h))->error;
				if (errno)
					die("ctnetlink get");
				continue;
			}
			if (h->nlmsg_seq != nl_seq || nfct_nlmsg_parse(h, r) < 0)
				continue;
			got = 1;
		}
	}
	nfct_destroy(q);
	return r;
}

/* Reads flow i's label over ctnetlink: application, group and flags; 0 when it has none. */
static void nl_read_label_flags(unsigned i, uint32_t *app, uint32_t *group, uint8_t *flags)
{
	struct nf_conntrack *r = nl_get(i);
	const struct nfct_bitmask *b = nfct_get_attr(r, ATTR_CONNLABELS);

	*app = *group = 0;
	*flags = 0;
	for (unsigned k = 0; b && k < 32; k++) {
		*app |= (uint32_t)(nfct_bitmask_test_bit(b, k) > 0) << k;
		*group |= (uint32_t)(nfct_bitmask_test_bit(b, 32 + k) > 0) << k;
		if (k < 8)
			*flags |= (uint8_t)((nfct_bitmask_test_bit(b, LABEL_FLAGS_BIT + k) > 0) << k);
	}
	nfct_destroy(r);
}

static void nl_read_label(unsigned i, uint32_t *app, uint32_t *group)
{
	uint8_t flags;

	nl_read_label_flags(i, app, group, &flags);
}

/* Whether flow i's label holds the ids that pass wrote. */
static int label_holds(unsigned i, unsigned pass)
{
	uint32_t app, group;

	nl_read_label(i, &app, &group);
	return app == pass_app(i, pass) && group == pass_group(i, pass);
}

/* Whether flow i's connmark holds what the connmark client's pass wrote. */
static int mark_holds(unsigned i, unsigned pass)
{
	struct nf_conntrack *r = nl_get(i);
	const int ok = nfct_attr_is_set(r, ATTR_MARK) > 0 && nfct_get_attr_u32(r, ATTR_MARK) == pass_app(i, pass);

	nfct_destroy(r);
	return ok;
}

/*
 * The proof that a pass took effect: reads back every step-th flow's label
 * (connmark with marks) and the last one's; adds to *checked how many it
 * read and returns how many did not hold what the pass wrote.
 */
static unsigned check_pass(unsigned pass, unsigned step, unsigned *checked, int marks)
{
	int (*holds)(unsigned, unsigned) = marks ? mark_holds : label_holds;
	unsigned wrong = 0, i;

	for (i = 0; i < flows; i += step, ++*checked)
		wrong += !holds(i, pass);
	if ((flows - 1) % step) {
		wrong += !holds(flows - 1, pass);
		++*checked;
	}
	return wrong;
}

/* ------------------------------------------------------------------------ */
/* 4. Marking flows: tarv against its floor and against ctnetlink           */

/* The label writers last: the last pass's ids are what later figures find in the labels. */
enum marker { M_FLOOR, M_TARV, M_MARK, M_NL, M_COUNT = M_NL + NL_CLIENTS };

static unsigned next_pass = 1;

/* What one message costs the client to build, without sending it. */
static double nl_build_cost(void)
{
	static char buf[BATCH * 256];
	double best = 1e9;

	for (unsigned r = 0; r < reps; r++) {
		const double t0 = now_s();

		for (unsigned i = 0; i < flows; i++)
			nl_build_update(buf + (i % BATCH) * 256, i, pass_app(i, 0), pass_group(i, 0), NLM_F_ACK);
		const double s = (now_s() - t0) / flows;
		if (s < best)
			best = s;
	}
	return best;
}

/*
 * Marks every flow once per marker and repetition, the markers taking
 * turns; med[] gets each marker's median time per update, *best the
 * fastest ctnetlink client.
 */
static void bench_marking(const char *what, double med[M_COUNT], unsigned *best)
{
	struct tarv_flow_desc *descs = calloc(flows, sizeof(*descs));
	double *t = calloc((size_t)reps * M_COUNT, sizeof(double));
	unsigned wrong[M_COUNT] = { 0 }, refused[M_COUNT] = { 0 }, checked = 0, marks_checked = 0, bad = 0;

	if (!descs || !t)
		die("marking setup");
	for (unsigned i = 0; i < flows; i++)
		flow_desc(&descs[i], i);
	for (unsigned r = 0; r < reps; r++) {
		for (unsigned m = 0; m < M_COUNT; m++) {
			const unsigned pass = next_pass++;
			/* Every flow on the last repetition, a sample before. */
			const unsigned step = r == reps - 1 ? 1 : 97;
			double t0;

			/* Every pass writes new values, so a pass that wrote nothing cannot read back right. */
			for (unsigned i = 0; i < flows; i++) {
				descs[i].value.words[0] = pass_app(i, pass);
				descs[i].value.words[1] = pass_group(i, pass);
			}
			t0 = now_s();
			if (m == M_FLOOR || m == M_TARV) {
				const int fd = m == M_FLOOR ? fl_fd : tarv_fd;
				const unsigned long cmd = m == M_FLOOR ? TARVFL_IOC_MARK : TARV_IOC_MARK_APP_GRP;

				for (unsigned i = 0; i < flows; i++)
					if (ioctl(fd, cmd, &descs[i]) != 0)
						die(m == M_FLOOR ? "TARVFL_IOC_MARK" : "TARV_IOC_MARK_APP_GRP");
			} else if (m == M_MARK) {
				refused[m] += nl_mark_pass(pass);
			} else {
				refused[m] += nl_pass((enum nl_client)(m - M_NL), pass);
			}
			t[m * reps + r] = (now_s() - t0) / flows;
			wrong[m] += check_pass(pass, step, m == M_MARK ? &marks_checked : &checked, m == M_MARK);
		}
	}
	*best = M_NL;
	for (unsigned m = 0; m < M_COUNT; m++) {
		med[m] = median(&t[m * reps], reps);
		if (m >= M_NL && med[m] < med[*best])
			*best = m;
		bad += wrong[m] + refused[m];
	}
	printf("TARV-BENCH 4 marking %u TCP flows, %s: marking floor %s/update, tarv %s/update (median of %u)\n",
	       flows, what, cost(med[M_FLOOR]), cost(med[M_TARV]), reps);
	for (unsigned c = 0; c < NL_CLIENTS; c++)
		printf("TARV-BENCH 4 ctnetlink label update %s, %s: %s/update\n", nl_client_name[c], what,
		       cost(med[M_NL + c]));
	printf("TARV-BENCH 4 ctnetlink connmark update %s, %s: %s/update\n", nl_mark_name, what, cost(med[M_MARK]));
	printf("TARV-BENCH 4 effect, %s: %u labels and %u connmarks read back over ctnetlink after the passes, %s\n",
	       what, checked, marks_checked, bad ? "SOME WRONG" : "all hold what was written");
	for (unsigned m = 0; m < M_COUNT; m++)
		if (wrong[m] || refused[m])
			printf("TARV-BENCH 4 error: %s, %s: %u updates refused, %u labels read back wrong\n",
			       m == M_FLOOR ? "marking floor" : m == M_TARV ? "tarv" : m == M_MARK ? nl_mark_name
			       : nl_client_name[m - M_NL], what,
			       refused[m], wrong[m]);
	free(descs);
	free(t);
}

/* ------------------------------------------------------------------------ */
/* 5. Re-evaluation against its floor and a no-op pass                      */

struct reeval {
	double tarv, floor, rules, noop;	/* median pass times, seconds */
};

static struct tarvfl_pass floor_pass(unsigned long cmd)
{
	struct tarvfl_pass p = { 0 };

	if (ioctl(fl_fd, cmd, &p) != 0)
		die(cmd == TARVFL_IOC_REEVAL ? "TARVFL_IOC_REEVAL" : "TARVFL_IOC_REEVAL_RULES");
	return p;
}

static void tarv_pass(void)
{
	const struct tarv_flow_desc d = { .version = TARV_VERSION };

	tarv(TARV_IOC_UPDATE_FLOWS, &d, "TARV_IOC_UPDATE_FLOWS");
}

static void noop_pass(void)
{
	if (ioctl(tp_fd, TARVTP_IOC_NOOP_PASS, 0) != 0)
		die("TARVTP_IOC_NOOP_PASS");
}

/*
 * The passes of figure 5 take turns: no-op, the floor before lookups, the
 * floor with the rules' lookups, tarv.  The floor with the rules runs
 * after tarv's pass over the same policy, so a blocked bit it changes is
 * a flow on which the two disagree: it must change none.
 */
static struct reeval bench_reeval(const char *what)
{
	double *t = calloc((size_t)reps * 4, sizeof(double));
	struct tarvfl_pass p = { 0 }, q = { 0 };
	unsigned changed = 0, blocked = 0;
	struct reeval res;

	if (!t)
		die("reeval setup");
	for (unsigned r = 0; r < reps; r++) {
		double t0 = now_s();

		noop_pass();
		t[r] = now_s() - t0;
		t0 = now_s();
		p = floor_pass(TARVFL_IOC_REEVAL);
		t[reps + r] = now_s() - t0;
		t0 = now_s();
		q = floor_pass(TARVFL_IOC_REEVAL_RULES);
		t[2 * reps + r] = now_s() - t0;
		changed += q.changed;
		blocked += q.blocked;
		t0 = now_s();
		tarv_pass();
		t[3 * reps + r] = now_s() - t0;
	}
	res.noop = median(t, reps);
	res.floor = median(t + reps, reps);
	res.rules = median(t + 2 * reps, reps);
	res.tarv = median(t + 3 * reps, reps);
	if (p.evaluated != table || q.evaluated != table)
		printf("TARV-BENCH 5 note: the floors' passes saw %u entries, %u and %u of them evaluated, "
		       "for a table of %u\n", p.entries, p.evaluated, q.evaluated, table);
	if (changed || blocked)
		printf("TARV-BENCH 5 error: %s: the floor with the rules' lookups changed %u blocked bits after "
		       "tarv's passes (none may change) and found %u blocked (none blocks)\n", what, changed, blocked);

	printf("TARV-BENCH 5 re-evaluating %u labelled flows, %s: tarv %s, no-op pass %s, "
	       "ratio %.2f (target <= 1.5: %s)\n",
	       table, what, cost(res.tarv), cost(res.noop), res.tarv / res.noop, verdict(res.tarv / res.noop <= 1.5));
	printf("TARV-BENCH 5f re-evaluating %u labelled flows, %s: tarv %s a flow; floor with the rules' "
	       "lookups %s a flow, ratio %.2f; floor before lookups %s a flow, ratio %.2f\n",
	       table, what, cost(res.tarv / table), cost(res.rules / table), res.tarv / res.rules,
	       cost(res.floor / table), res.tarv / res.floor);
	free(t);
	return res;
}

/*
 * The flows of the check: flow i < flows holds the ids of marking pass
 * `pass`, the others none.  Three of the sets of figure 5 are given
 * members that block known flows: the last deny set the group of every
 * 64th flow (i % 64 == 0), the first deny set the applications of flows
 * i % 1000 == 500, and a 17th set, allow, that applies to the device too,
 * every group but that of flows i % 64 == 1 and the applications of those
 * among them with i % 3 == 0; it blocks the rest of them.
 */
static int check_blocks(unsigned i)
{
	return i < flows && (i % 64 == 0 || i % 1000 == 500 || (i % 64 == 1 && i % 3 != 0));
}

static void check_policy(unsigned pass, int add)
{
	const uint32_t deny_group = pass_group(0, pass);

	if (add) {
		set_fill(116, TARV_ITEMS_GROUPS, deny_group, 1, 1);
		set_create(117, 0);
		set_fill(117, TARV_ITEMS_IFACES, 5, 1, 1);
		for (unsigned g = 0; g < 64; g++)
			if (2 * g + 7 != pass_group(1, pass))
				set_fill(117, TARV_ITEMS_GROUPS, 2 * g + 7, 1, 1);
	} else {
		set_remove(116, TARV_ITEMS_GROUPS, deny_group);
		set_remove(117, TARV_ITEMS_IFACES, 5);
		set_create(117, TARV_SET_INACTIVE);
	}
	for (unsigned i = 0; i < flows; i++) {
		if (i % 1000 == 500) {
			if (add)
				set_fill(101, TARV_ITEMS_APPS, pass_app(i, pass), 1, 1);
			else
				set_remove(101, TARV_ITEMS_APPS, pass_app(i, pass));
		}
		if (i % 64 == 1 && i % 3 == 0 && add)
			set_fill(117, TARV_ITEMS_APPS, pass_app(i, pass), 1, 1);
	}
}

/*
 * Reads back over ctnetlink every 7th flow, every one the check blocks and
 * every 997th unmarked one; adds to *read how many and returns how many
 * labels' blocked bits differ from blocked (1: where the check blocks; 0:
 * nowhere).
 */
static unsigned check_read_back(int blocked, unsigned *read)
{
	unsigned wrong = 0;

	for (unsigned i = 0; i < table; i += i < flows ? 1 : 997) {
		uint32_t app, group;
		uint8_t flags;

		if (i < flows && i % 7 && !check_blocks(i))
			continue;
		nl_read_label_flags(i, &app, &group, &flags);
		++*read;
		wrong += !(flags & LABEL_BLOCKED) != !(blocked && check_blocks(i));
	}
	return wrong;
}

/* A pass of the floor with the rules' lookups: whether it did not change and find blocked the counts given. */
static int floor_step_wrong(unsigned changed, unsigned blocked)
{
	const struct tarvfl_pass p = floor_pass(TARVFL_IOC_REEVAL_RULES);

	return p.changed != changed || p.blocked != blocked;
}

/*
 * The floor with the rules' lookups decides as tarv does, each setting and
 * clearing blocked bits after the other.  The blocking members are added
 * (check_policy), tarv's pass blocks, and the floor's pass must change no
 * bit and count the expected flows blocked; they are removed, the floor's
 * pass must clear exactly those, and tarv's pass after it must leave the
 * floor's verdict, which the floor's next pass sees as no change.  Then
 * the same with the floor first to block and tarv first to clear.  After
 * every pass of the floor that writes, the labels are read back.
 */
static void check_rules_floor(unsigned pass)
{
	unsigned expected = 0, read = 0, wrong = 0, bad = 0;

	for (unsigned i = 0; i < flows; i++)
		expected += check_blocks(i);
	check_policy(pass, 1);
	tarv_pass();
	bad += floor_step_wrong(0, expected);
	wrong += check_read_back(1, &read);
	check_policy(pass, 0);
	bad += floor_step_wrong(expected, 0);
	wrong += check_read_back(0, &read);
	tarv_pass();
	bad += floor_step_wrong(0, 0);

	check_policy(pass, 1);
	bad += floor_step_wrong(expected, expected);
	wrong += check_read_back(1, &read);
	tarv_pass();
	bad += floor_step_wrong(0, expected);
	check_policy(pass, 0);
	tarv_pass();
	bad += floor_step_wrong(0, 0);
	wrong += check_read_back(0, &read);

	printf("TARV-BENCH 5c the floor with the rules' lookups against tarv, 3 of 17 sets blocking %u flows, "
	       "each of the two blocking and clearing after the other: %u of 6 passes of the floor wrong, "
	       "%u labels read back, %u wrong: %s\n",
	       expected, bad, read, wrong, bad || wrong ? "THEY DISAGREE" : "they agree");
	if (bad || wrong)
		printf("TARV-BENCH 5 error: the floor with the rules' lookups and tarv disagree (see 5c)\n");
	set_delete(117);
}

/* ------------------------------------------------------------------------ */
/* 7. Re-evaluation over set counts                                         */

/* Curve flows 0 .. curve_flows - 1 are the first entries; set k of n is 1000 + k. */
static unsigned curve_flows = 5000;

/*
 * n active deny sets, 10 members a table, none listing a flow's group or
 * application: every set that applies is visited to its end.  The flows'
 * interface (5) is listed by every set (all) or by the last only; the
 * MACs are nobody's.
 */
static void curve_policy(unsigned n, int all)
{
	for (unsigned k = 0; k < n; k++) {
		const uint32_t id = 1000 + k;
		const int applies = all || k == n - 1;

		set_create(id, TARV_SET_DENY);
		set_macs(id, (uint16_t)(0x8000 + k), 10);
		set_fill(id, TARV_ITEMS_IFACES, 1000 + 10 * k, 1, applies ? 9 : 10);
		if (applies)
			set_fill(id, TARV_ITEMS_IFACES, 5, 1, 1);
		set_fill(id, TARV_ITEMS_GROUPS, 1000000 + 20 * k, 2, 10);
		set_fill(id, TARV_ITEMS_APPS, 3000000 + 20 * k, 2, 10);
	}
}

struct curve_point {
	double tarv, floor, noop;	/* median per flow, seconds */
};

static struct curve_point curve_measure(void)
{
	double *t = calloc((size_t)reps * 3, sizeof(double));
	struct curve_point c;

	if (!t)
		die("curve setup");
	/* One round untimed: the first pass over new sets pays for their first touch (and, under TCG, translation). */
	noop_pass();
	floor_pass(TARVFL_IOC_REEVAL);
	tarv_pass();
	for (unsigned r = 0; r < reps; r++) {
		double t0 = now_s();

		noop_pass();
		t[r] = (now_s() - t0) / curve_flows;
		t0 = now_s();
		floor_pass(TARVFL_IOC_REEVAL);
		t[reps + r] = (now_s() - t0) / curve_flows;
		t0 = now_s();
		tarv_pass();
		t[2 * reps + r] = (now_s() - t0) / curve_flows;
	}
	c.noop = median(t, reps);
	c.floor = median(t + reps, reps);
	c.tarv = median(t + 2 * reps, reps);
	free(t);
	return c;
}

/*
 * The evaluation of a flow is tarv's pass less the no-op pass (the
 * iteration): the label, the device record, the checks, the lock and the
 * lookups, what the user-space curve measures.  Its own part, less the
 * floor before lookups, is what the sets cost.
 */
static void bench_curve(void)
{
	static const unsigned counts[] = { 1, 4, 16, 64, 256, 1024 };
	enum { NCOUNTS = sizeof(counts) / sizeof(counts[0]) };
	struct curve_point pt[2][NCOUNTS];
	const double t0 = now_s();

	for (int all = 0; all < 2; all++) {
		for (unsigned c = 0; c < NCOUNTS; c++) {
			const struct curve_point *p = &pt[all][c];

			curve_policy(counts[c], all);
			pt[all][c] = curve_measure();
			for (unsigned k = 0; k < counts[c]; k++)
				set_delete(1000 + k);
			printf("TARV-BENCH 7 re-evaluating %u flows, %u active sets, %s: tarv %s a flow, "
			       "evaluation %s, above the floor before lookups %s (no-op pass %s, floor %s)\n",
			       curve_flows, counts[c], all ? "all apply" : "one applies", cost(p->tarv),
			       cost(p->tarv - p->noop), cost(p->tarv - p->floor), cost(p->noop), cost(p->floor));
		}
	}
	const struct curve_point *one = &pt[0][0], *most = &pt[0][NCOUNTS - 1];
	const double ratio = (most->tarv - most->noop) / (one->tarv - one->noop);

	printf("TARV-BENCH 7t evaluation, 1024 active sets of which one applies: %s, 1 set %s, ratio %.2f "
	       "(target <= 1.5: %s); above the floor before lookups %s and %s, ratio %.2f (no target)\n",
	       cost(most->tarv - most->noop), cost(one->tarv - one->noop), ratio, verdict(ratio <= 1.5),
	       cost(most->tarv - most->floor), cost(one->tarv - one->floor),
	       (most->tarv - most->floor) / (one->tarv - one->floor));
	printf("TARV-BENCH 7 the curve took %s\n", cost(now_s() - t0));
}

/* ------------------------------------------------------------------------ */
/* 6. The listing and the writers meanwhile                                 */

struct writer {
	volatile int stop;
	double *lat;
	unsigned n, cap;
};

static void *writer_main(void *arg)
{
	struct writer *w = arg;
	struct tarv_set_req r = { .version = TARV_VERSION, .set_id = 2, .set_flags = 0 };

	while (!w->stop && w->n < w->cap) {
		const double t0 = now_s();

		r.set_flags ^= TARV_SET_INACTIVE;
		if (ioctl(tarv_fd, TARV_IOC_SET_CREATE, &r) != 0)
			die("writer set create");
		w->lat[w->n++] = now_s() - t0;
		usleep(200);
	}
	return NULL;
}

static size_t read_listing(void)
{
	static char buf[1 << 16];
	size_t total = 0;
	ssize_t n;
	int fd = open("/proc/driver/tarv/sets", O_RDONLY);

	if (fd < 0)
		die("open /proc/driver/tarv/sets");
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		total += (size_t)n;
	if (n < 0)
		die("read /proc/driver/tarv/sets");
	close(fd);
	return total;
}

/*
 * Median, 99th percentile (nearest rank) and maximum of the writer's calls.
 * On a loaded host the maximum is often a descheduled vCPU rather than a
 * wait for the lock; the percentile is steadier.
 */
static void writer_figures(struct writer *w, double *med, double *p99, double *max)
{
	*med = *p99 = *max = 0;
	if (!w->n)
		return;
	*med = median(w->lat, w->n);	/* sorts */
	*p99 = w->lat[(w->n * 99 + 99) / 100 - 1];
	*max = w->lat[w->n - 1];
}

static void bench_listing(void)
{
	double *t_read = calloc(reps, sizeof(double));
	struct writer w = { .cap = 1 << 20 };
	pthread_t th;
	size_t bytes = 0;
	double idle_med, idle_p99, idle_max, busy_med, busy_p99, busy_max, t0;

	w.lat = calloc(w.cap, sizeof(double));
	if (!t_read || !w.lat)
		die("listing setup");
	set_create(1, TARV_SET_INACTIVE);
	{
		/*
		 * Half applications, half groups: a table's bucket array is one
		 * kmalloc, and a table of about 92,000 members can need more than
		 * the largest one (BENCHMARKS.md).
		 */
		static const uint32_t types[] = { TARV_ITEMS_APPS, TARV_ITEMS_GROUPS };
		const unsigned half[] = { members / 2, members - members / 2 };
		unsigned listed = 0;

		for (unsigned t = 0; t < 2; t++) {
			const unsigned k = set_fill_upto(1, types[t], 1000000, 7, half[t]);

			if (k < half[t])
				printf("TARV-BENCH 6 note: adding member %u of table %u failed (%s)\n", k + 1, t,
				       strerror(errno));
			listed += k;
		}
		members = listed;
	}
	set_create(2, TARV_SET_INACTIVE);

	/* The writer alone, for as long as the reads will take. */
	t0 = now_s();
	bytes = read_listing();
	const double one = now_s() - t0;
	if (pthread_create(&th, NULL, writer_main, &w))
		die("pthread_create");
	usleep((useconds_t)(one * reps * 1e6) + 200000);
	w.stop = 1;
	pthread_join(th, NULL);
	writer_figures(&w, &idle_med, &idle_p99, &idle_max);
	const unsigned idle_n = w.n;

	/* Now with the reads. */
	w.n = 0;
	w.stop = 0;
	if (pthread_create(&th, NULL, writer_main, &w))
		die("pthread_create");
	usleep(20000);
	for (unsigned r = 0; r < reps; r++) {
		t0 = now_s();
		bytes = read_listing();
		t_read[r] = now_s() - t0;
	}
	w.stop = 1;
	pthread_join(th, NULL);
	writer_figures(&w, &busy_med, &busy_p99, &busy_max);

	const double rd = median(t_read, reps);
	printf("TARV-BENCH 6 reading the listing of %u members (%zu bytes): %s end to end, %s per member\n",
	       members, bytes, cost(rd), cost(rd / members));
	printf("TARV-BENCH 6 writer set command alone: median %s, 99th percentile %s, max %s (%u calls)\n",
	       cost(idle_med), cost(idle_p99), cost(idle_max), idle_n);
	printf("TARV-BENCH 6 writer set command during reads: median %s, 99th percentile %s, max %s (%u calls); "
	       "max wait / read time %.2f\n",
	       cost(busy_med), cost(busy_p99), cost(busy_max), w.n, busy_max / rd);
	if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
		printf("TARV-BENCH 6 note: one CPU, so the writer never waits inside a read: "
		       "its wait during reads needs two\n");
	fflush(stdout);
	free(t_read);
	free(w.lat);
}

/* ------------------------------------------------------------------------ */

int main(int argc, char **argv)
{
	double none[M_COUNT], sets16[M_COUNT];
	unsigned best_none, best_sets;
	int opt;

	while ((opt = getopt(argc, argv, "f:t:c:m:r:i")) != -1) {
		switch (opt) {
		case 'f': flows = (unsigned)atoi(optarg); break;
		case 'c': curve_flows = (unsigned)atoi(optarg); break;
		case 't': table = (unsigned)atoi(optarg); break;
		case 'm': members = (unsigned)atoi(optarg); break;
		case 'r': reps = (unsigned)atoi(optarg); break;
		case 'i': icount_mode = 1; break;
		default:
			fprintf(stderr, "usage: %s [-f FLOWS] [-t TABLE] [-c CURVE] [-m MEMBERS] [-r REPS] [-i]\n",
				argv[0]);
			return 2;
		}
	}
	if (flows > table)
		table = flows;
	if (curve_flows > table)
		curve_flows = table;
	setvbuf(stdout, NULL, _IOLBF, 0);
	tarv_fd = open("/dev/tarv", O_RDWR);
	tp_fd = open("/dev/tarv_testplat", O_RDWR);
	fl_fd = open("/dev/tarv_floor", O_RDWR);
	if (tarv_fd < 0 || tp_fd < 0 || fl_fd < 0)
		die("open /dev/tarv, /dev/tarv_testplat or /dev/tarv_floor");
	calibrate();

	/* Every entry belongs to one device, on interface 5. */
	struct tarvtp_bulk bulk = { .vrel = { 1, 0, 0, 0, 5, 0, 0, 0, 0x02, 0, 0, 0, 0, 0 },
				    .flags = TARVTP_BULK_VARY_MAC };
	double t0 = now_s();

	/* Figure 7 first, over a table of its own: its first entries, labelled by tarv. */
	if (curve_flows) {
		create_entries(0, curve_flows);
		if (ioctl(tp_fd, TARVTP_IOC_BULK_VREL, &bulk) != 0)
			die("TARVTP_IOC_BULK_VREL");
		for (unsigned i = 0; i < curve_flows; i++) {
			struct tarv_flow_desc d;

			flow_desc(&d, i);
			tarv(TARV_IOC_MARK_APP_GRP, &d, "TARV_IOC_MARK_APP_GRP");
		}
		printf("TARV-BENCH setup %u entries created, with device records and labels, in %s\n", curve_flows,
		       cost(now_s() - t0));
		bench_curve();
		t0 = now_s();
	}
	create_entries(curve_flows, table);
	printf("TARV-BENCH setup %u entries created in %s\n", table - curve_flows, cost(now_s() - t0));
	if (ioctl(tp_fd, TARVTP_IOC_BULK_VREL, &bulk) != 0)
		die("TARVTP_IOC_BULK_VREL");
	printf("TARV-BENCH setup %u entries carry a device record\n", bulk.entries);
	nl_setup();
	printf("TARV-BENCH 4 building one ctnetlink label update costs the client %s (part of every "
	       "ctnetlink figure)\n", cost(nl_build_cost()));

	/* Without sets: what marking and a pass cost before any lookup. */
	bench_marking("no sets", none, &best_none);
	printf("TARV-BENCH 4t tarv marking, no sets: %s/update, marking floor %s, ratio %.2f (target <= 1.2: %s)\n",
	       cost(none[M_TARV]), cost(none[M_FLOOR]), none[M_TARV] / none[M_FLOOR],
	       verdict(none[M_TARV] / none[M_FLOOR] <= 1.2));
	printf("TARV-BENCH 4t tarv marking, no sets: %s/update, best ctnetlink client %s %s, %.2f x faster "
	       "(target >= 2: %s)\n",
	       cost(none[M_TARV]), nl_client_name[best_none - M_NL], cost(none[best_none]),
	       none[best_none] / none[M_TARV], verdict(none[best_none] / none[M_TARV] >= 2));
	printf("TARV-BENCH 4t tarv marking, no sets: %s/update, ctnetlink connmark client %s %s, %.2f x faster "
	       "(target >= 2: %s)\n",
	       cost(none[M_TARV]), nl_mark_name, cost(none[M_MARK]), none[M_MARK] / none[M_TARV],
	       verdict(none[M_MARK] / none[M_TARV] >= 2));
	bench_reeval("no sets (no lookups)");

	/*
	 * 16 active deny sets that all apply to that device (its interface is
	 * listed) and list none of the flows' ids: every evaluation looks up
	 * the device's MAC and interface and every set's groups and
	 * applications.  The re-evaluation floor with the rules' lookups gets
	 * the same sets, up to the end of figure 5.
	 */
	floor_mirror = 1;
	for (uint32_t s = 101; s <= 116; s++) {
		set_create(s, TARV_SET_DENY);
		set_macs(s, (uint16_t)s, 16);
		set_fill(s, TARV_ITEMS_IFACES, 5, 1, 1);
		set_fill(s, TARV_ITEMS_IFACES, 100 + s, 1, 3);
		set_fill(s, TARV_ITEMS_GROUPS, 2, 2, 100);
		set_fill(s, TARV_ITEMS_APPS, 2000000, 2, 1000);
	}

	bench_marking("16 active sets that apply, 34 lookups an update", sets16, &best_sets);
	printf("TARV-BENCH 4t tarv marking, 16 active sets: %s/update, best ctnetlink client %s %s, %.2f x faster "
	       "(target >= 1: %s)\n",
	       cost(sets16[M_TARV]), nl_client_name[best_sets - M_NL], cost(sets16[best_sets]),
	       sets16[best_sets] / sets16[M_TARV], verdict(sets16[best_sets] / sets16[M_TARV] >= 1));
	printf("TARV-BENCH 4t tarv marking, 16 active sets: %s/update, %.2f x the marking floor (no sets; "
	       "no target)\n", cost(sets16[M_TARV]), sets16[M_TARV] / sets16[M_FLOOR]);
	const unsigned labels_pass = next_pass - 1;
	const struct reeval r34 = bench_reeval("16 active sets, all apply, none blocks (34 lookups a flow)");
	printf("TARV-BENCH 5t re-evaluating %u flows, 16 active sets that apply: tarv %s, "
	       "re-evaluation floor with the rules' lookups %s, ratio %.2f (target <= 1.3: %s)\n",
	       table, cost(r34.tarv), cost(r34.rules), r34.tarv / r34.rules, verdict(r34.tarv / r34.rules <= 1.3));
	printf("TARV-BENCH 5t re-evaluating %u flows, 16 active sets that apply: tarv %s, "
	       "re-evaluation floor before lookups %s, ratio %.2f (no target: that floor makes no lookup)\n",
	       table, cost(r34.tarv), cost(r34.floor), r34.tarv / r34.floor);
	check_rules_floor(labels_pass);
	for (uint32_t s = 101; s <= 116; s++)
		set_remove(s, TARV_ITEMS_IFACES, 5);
	const struct reeval r2 = bench_reeval("16 active sets, none applies (2 lookups a flow)");
	for (uint32_t s = 101; s <= 116; s++)
		set_create(s, TARV_SET_DENY | TARV_SET_INACTIVE);
	const struct reeval r0 = bench_reeval("16 inactive sets (2 lookups a flow)");
	printf("TARV-BENCH 5 one group or application lookup costs %s with 32 a flow, above the pass over "
	       "the same 16 sets not applying\n", cost((r34.tarv - r2.tarv) / table / 32));
	printf("TARV-BENCH 5 the same above the floor with the rules' lookups: tarv %s a flow more with 34 lookups, "
	       "%s with 2, %s with 16 inactive sets\n", cost((r34.tarv - r34.rules) / table),
	       cost((r2.tarv - r2.rules) / table), cost((r0.tarv - r0.rules) / table));
	for (uint32_t s = 101; s <= 116; s++)
		set_delete(s);
	if (ioctl(fl_fd, TARVFL_IOC_POLICY_RESET, 0) != 0)
		die("TARVFL_IOC_POLICY_RESET");
	floor_mirror = 0;

	bench_listing();
	printf("TARV-BENCH done\n");
	return 0;
}
