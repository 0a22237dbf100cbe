// SPDX-License-Identifier: GPL-2.0
/*
 * The flow listing, /proc/driver/tarv/flows, in a real kernel (guest side).
 * Needs tarv.ko and tarv_testplat.ko loaded, /dev/tarv, nf_conntrack_netlink
 * and room for the entries.  Figures, in one boot:
 *
 *  L1 reading the listing of ENTRIES labelled TCP flows, every one with a
 *     device record, end to end (open, read(2) in 1 MiB calls, close), the
 *     median of REPS reads; against the floor of one pass over the same
 *     table through the platform's iteration with a callback that does
 *     nothing (TARVTP_IOC_NOOP_PASS: no label lookup, no text, no copy to
 *     user space), so that the rest is the listing's own work;
 *  L2 its memory: the seq_file buffer the open sizes from the table's entry
 *     count, and the kernel's free memory while a listing is open;
 *  L3 how long a flow mark (TARV_IOC_MARK_APP_GRP) and a set command
 *     (TARV_IOC_SET_CREATE of an existing set) wait while listings are read,
 *     against the same calls with no read going on: median, 99th percentile
 *     and maximum.  On one CPU nothing runs during a read, so the figure
 *     needs two.
 *
 * With -i the guest runs under QEMU's -icount shift=0 and the figures are
 * printed in instructions as well (a loop of known length converts).
 *
 * Usage: tarv-flowsbench [-n ENTRIES] [-r REPS] [-i]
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

#include "bench_clock.h"
#include "tarv.h"
#include "tarv_testplat_ioctl.h"

static unsigned entries = 100000, reps = 7;
static int tarv_fd, tp_fd, icount_mode;
static double ns_per_insn;

static void die(const char *what)
{
	fprintf(stderr, "tarv-flowsbench: %s: %s\n", what, strerror(errno));
	printf("TARV-BENCH error %s\n", what);
	exit(1);
}

/* ------------------------------------------------------------------------ */
/* Instructions under -icount                                               */

/* The fastest of several runs of a loop of known length: guest clock per instruction. */
static void calibrate(void)
{
	const unsigned long turns = 10000000;
	const double best = spin_best(turns);
	const double per = best * 1e9 / ((double)turns * SPIN_INSNS);

	if (icount_mode)
		ns_per_insn = per;
	printf("TARV-BENCH calibration: %.4f ns of guest clock per instruction%s\n", per,
	       icount_mode ? " (-icount: figures in instructions use this)" : " (TCG, this boot)");
}

/* A cost in seconds as text, and in instructions under -icount. */
static const char *cost(double s)
{
	static char bufs[8][64];
	static unsigned next;
	char *b = bufs[next++ % 8];
	char t[32];

	if (s < 1e-3)
		snprintf(t, sizeof(t), "%.2f us", s * 1e6);
	else
		snprintf(t, sizeof(t), "%.1f ms", s * 1e3);
	if (ns_per_insn > 0 && s * 1e9 / ns_per_insn >= 1e6)
		snprintf(b, sizeof(bufs[0]), "%s (%.2f M insns)", t, s * 1e3 / ns_per_insn);
	else if (ns_per_insn > 0)
		snprintf(b, sizeof(bufs[0]), "%s (%.0f insns)", t, s * 1e9 / ns_per_insn);
	else
		snprintf(b, sizeof(bufs[0]), "%s", t);
	return b;
}

/* ------------------------------------------------------------------------ */
/* Entries through ctnetlink: flow i is 10.x.y.z:(1024 + i % 60000) -> 198.51.100.1:443 */

static uint32_t flow_src(unsigned i)
{
	return htonl(0x0a000000u + i + 1);
}

static uint16_t flow_sport(unsigned i)
{
	return (uint16_t)(1024 + i % 60000);
}

static const uint32_t flow_dst_host = 0xc6336401u;

struct msg {
	char *p;
	struct nlmsghdr *h;
};

static void put(struct msg *m, uint16_t type, const void *data, size_t len)
{
	struct nlattr *a = (struct nlattr *)((char *)m->h + m->h->nlmsg_len);

	a->nla_type = type;
	a->nla_len = (uint16_t)(NLA_HDRLEN + len);
	memcpy((char *)a + NLA_HDRLEN, data, len);
	m->h->nlmsg_len += NLA_ALIGN(a->nla_len);
}

static size_t nest(struct msg *m, uint16_t type)
{
	const size_t at = m->h->nlmsg_len;

	put(m, type | NLA_F_NESTED, NULL, 0);
	return at;
}

static void nest_end(struct msg *m, size_t at)
{
	((struct nlattr *)((char *)m->h + at))->nla_len = (uint16_t)(m->h->nlmsg_len - at);
}

static void tuple(struct msg *m, uint16_t type, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport)
{
	const uint8_t tcp = IPPROTO_TCP;
	const size_t t = nest(m, type), ip = nest(m, CTA_TUPLE_IP);

	put(m, CTA_IP_V4_SRC, &src, 4);
	put(m, CTA_IP_V4_DST, &dst, 4);
	nest_end(m, ip);
	const size_t p = nest(m, CTA_TUPLE_PROTO);
	put(m, CTA_PROTO_NUM, &tcp, 1);
	put(m, CTA_PROTO_SRC_PORT, &sport, 2);
	put(m, CTA_PROTO_DST_PORT, &dport, 2);
	nest_end(m, p);
	nest_end(m, t);
}

static void create_entries(unsigned n)
{
	enum { batch = 128, room = 256 };
	static char buf[batch * room] __attribute__((aligned(8)));
	const int sk = socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
	struct sockaddr_nl kernel = { .nl_family = AF_NETLINK };
	unsigned errors = 0;

	if (sk < 0)
		die("netlink socket");
	for (unsigned i = 0; i < n;) {
		size_t off = 0;
		unsigned k = 0, acks = 0;

		for (; i < n && k < batch; i++, k++) {
			struct msg m = { .h = (struct nlmsghdr *)(buf + off) };
			struct nfgenmsg *g;
			const uint32_t timeout = htonl(7200), dst = htonl(flow_dst_host);
			const uint8_t established = 3;

			memset(m.h, 0, room);
			m.h->nlmsg_len = NLMSG_LENGTH(sizeof(*g));
			m.h->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
			m.h->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
			m.h->nlmsg_seq = i;
			g = NLMSG_DATA(m.h);
			g->nfgen_family = AF_INET;
			g->version = NFNETLINK_V0;
			tuple(&m, CTA_TUPLE_ORIG, flow_src(i), dst, htons(flow_sport(i)), htons(443));
			tuple(&m, CTA_TUPLE_REPLY, dst, flow_src(i), htons(443), htons(flow_sport(i)));
			put(&m, CTA_TIMEOUT, &timeout, 4);
			const size_t pi = nest(&m, CTA_PROTOINFO), tcp = nest(&m, CTA_PROTOINFO_TCP);
			put(&m, CTA_PROTOINFO_TCP_STATE, &established, 1);
			nest_end(&m, tcp);
			nest_end(&m, pi);
			off += NLMSG_ALIGN(m.h->nlmsg_len);
		}
		if (sendto(sk, buf, off, 0, (struct sockaddr *)&kernel, sizeof(kernel)) != (ssize_t)off)
			die("sendto ctnetlink");
		while (acks < k) {
			static char rbuf[16384] __attribute__((aligned(8)));
			ssize_t len = recv(sk, rbuf, sizeof(rbuf), 0);

			if (len < 0)
				die("recv ctnetlink");
			for (struct nlmsghdr *h = (struct nlmsghdr *)rbuf; NLMSG_OK(h, (size_t)len);
			     h = NLMSG_NEXT(h, len))
				if (h->nlmsg_type == NLMSG_ERROR) {
					acks++;
					errors += ((const struct nlmsgerr *)NLMSG_DATA(h))->error != 0;
				}
		}
	}
	close(sk);
	if (errors)
		printf("TARV-BENCH note %u of %u creates failed\n", errors, n);
}

static void flow_desc(struct tarv_flow_desc *d, unsigned i, uint32_t app, uint32_t group)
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
	d->value.words[0] = app;
	d->value.words[1] = group;
}

/* ------------------------------------------------------------------------ */
/* The listing                                                              */

static char *rbuf;
enum { RBUF = 1 << 20 };

/* Open, read to the end, close: the bytes and the lines. */
static size_t read_flows(unsigned *lines)
{
	size_t total = 0;
	ssize_t n;
	int fd = open("/proc/driver/tarv/flows", O_RDONLY);

	if (fd < 0)
		die("open /proc/driver/tarv/flows");
	if (lines)
		*lines = 0;
	while ((n = read(fd, rbuf, RBUF)) > 0) {
		total += (size_t)n;
		if (lines)
			for (ssize_t k = 0; k < n; k++)
				*lines += rbuf[k] == '\n';
	}
	if (n < 0)
		die("read /proc/driver/tarv/flows");
	close(fd);
	return total;
}

static long meminfo_kb(const char *key)
{
	char line[128];
	long v = -1;
	FILE *f = fopen("/proc/meminfo", "r");

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f))
		if (!strncmp(line, key, strlen(key)) && line[strlen(key)] == ':')
			v = atol(line + strlen(key) + 1);
	fclose(f);
	return v;
}

static long conntrack_count(void)
{
	char b[32] = "";
	FILE *f = fopen("/proc/sys/net/netfilter/nf_conntrack_count", "r");

	if (f) {
		if (!fgets(b, sizeof(b), f))
			b[0] = 0;
		fclose(f);
	}
	return atol(b);
}

struct caller {
	volatile int stop;
	int set;	/* 1: set commands, 0: marks */
	double *lat;
	unsigned n, cap;
};

static void *caller_main(void *arg)
{
	struct caller *c = arg;
	struct tarv_set_req r = { .version = TARV_VERSION, .set_id = 2, .set_flags = 0 };
	struct tarv_flow_desc d;
	unsigned i = 0;

	while (!c->stop && c->n < c->cap) {
		const double t0 = now_s();

		if (c->set) {
			r.set_flags ^= TARV_SET_INACTIVE;
			if (ioctl(tarv_fd, TARV_IOC_SET_CREATE, &r) != 0)
				die("set create");
		} else {
			i = (i + 7919) % entries;
			flow_desc(&d, i, 3001 + i % 50, 9);
			if (ioctl(tarv_fd, TARV_IOC_MARK_APP_GRP, &d) != 0)
				die("mark");
		}
		c->lat[c->n++] = now_s() - t0;
		usleep(200);
	}
	return NULL;
}

/* Median, 99th percentile (nearest rank) and maximum. */
static void figures(struct caller *c, double *med, double *p99, double *max)
{
	*med = *p99 = *max = 0;
	if (!c->n)
		return;
	*med = median(c->lat, c->n);
	*p99 = c->lat[(c->n * 99 + 99) / 100 - 1];
	*max = c->lat[c->n - 1];
}

/* The calls of both callers, with no read going on for span seconds, or during reads. */
static void run_callers(struct caller *c, double span, double *t_read, size_t *bytes)
{
	pthread_t th[2];

	for (int k = 0; k < 2; k++) {
		c[k].n = 0;
		c[k].stop = 0;
		if (pthread_create(&th[k], NULL, caller_main, &c[k]))
			die("pthread_create");
	}
	usleep(20000);
	if (t_read) {
		for (unsigned r = 0; r < reps; r++) {
			const double t0 = now_s();

			*bytes = read_flows(NULL);
			t_read[r] = now_s() - t0;
		}
	} else {
		usleep((useconds_t)(span * 1e6));
	}
	for (int k = 0; k < 2; k++) {
		c[k].stop = 1;
		pthread_join(th[k], NULL);
	}
}

int main(int argc, char **argv)
{
	int opt;

	while ((opt = getopt(argc, argv, "n:r:i")) != -1) {
		switch (opt) {
		case 'n': entries = (unsigned)atoi(optarg); break;
		case 'r': reps = (unsigned)atoi(optarg); break;
		case 'i': icount_mode = 1; break;
		default:
			fprintf(stderr, "usage: %s [-n ENTRIES] [-r REPS] [-i]\n", argv[0]);
			return 2;
		}
	}
	setvbuf(stdout, NULL, _IOLBF, 0);
	rbuf = malloc(RBUF);
	tarv_fd = open("/dev/tarv", O_RDWR);
	tp_fd = open("/dev/tarv_testplat", O_RDWR);
	if (!rbuf || tarv_fd < 0 || tp_fd < 0)
		die("open /dev/tarv or /dev/tarv_testplat");
	calibrate();

	double t0 = now_s();
	create_entries(entries);
	struct tarvtp_bulk bulk = { .vrel = { 1, 0, 0, 0, 5, 0, 0, 0, 0x02, 0, 0, 0, 0, 0 },
				    .flags = TARVTP_BULK_VARY_MAC };
	if (ioctl(tp_fd, TARVTP_IOC_BULK_VREL, &bulk) != 0)
		die("TARVTP_IOC_BULK_VREL");
	/* A deny set of the device's interface, so that marks evaluate and some flows are blocked. */
	struct tarv_set_req s1 = { .version = TARV_VERSION, .set_id = 1, .set_flags = TARV_SET_DENY };
	struct tarv_set_req s2 = { .version = TARV_VERSION, .set_id = 2, .set_flags = TARV_SET_INACTIVE };
	struct tarv_items_req ifaces = { .version = TARV_VERSION, .set_id = 1, .type = TARV_ITEMS_IFACES,
					 .count = 1, .ids = { 5 } };
	struct tarv_items_req groups = { .version = TARV_VERSION, .set_id = 1, .type = TARV_ITEMS_GROUPS,
					 .count = 1, .ids = { 7 } };
	if (ioctl(tarv_fd, TARV_IOC_SET_CREATE, &s1) || ioctl(tarv_fd, TARV_IOC_SET_FILL, &ifaces) ||
	    ioctl(tarv_fd, TARV_IOC_SET_FILL, &groups) || ioctl(tarv_fd, TARV_IOC_SET_CREATE, &s2))
		die("sets");
	for (unsigned i = 0; i < entries; i++) {
		struct tarv_flow_desc d;

		flow_desc(&d, i, 1000 + i % 5000, 1 + i % 16);
		if (ioctl(tarv_fd, TARV_IOC_MARK_APP_GRP, &d) != 0)
			die("TARV_IOC_MARK_APP_GRP");
	}
	const long count = conntrack_count();
	printf("TARV-BENCH setup %u entries created, %u with a device record, all marked, in %s; "
	       "nf_conntrack_count %ld\n", entries, bulk.entries, cost(now_s() - t0), count);

	/* L1: reads against the pass alone, alternating. */
	double *t_read = calloc(reps, sizeof(double)), *t_pass = calloc(reps, sizeof(double));
	size_t bytes = 0;
	unsigned lines = 0;

	if (!t_read || !t_pass)
		die("calloc");
	read_flows(&lines);
	for (unsigned r = 0; r < reps; r++) {
		t0 = now_s();
		if (ioctl(tp_fd, TARVTP_IOC_NOOP_PASS, 0) != 0)
			die("TARVTP_IOC_NOOP_PASS");
		t_pass[r] = now_s() - t0;
		t0 = now_s();
		bytes = read_flows(NULL);
		t_read[r] = now_s() - t0;
	}
	const double rd = median(t_read, reps), pass = median(t_pass, reps);
	printf("TARV-BENCH L1 reading the flow listing of %u lines (%zu bytes, %.1f a line): %s end to end, "
	       "%s per entry\n", lines - 1, bytes, (double)bytes / (lines - 1), cost(rd), cost(rd / entries));
	printf("TARV-BENCH L1 floor, one pass of the platform's iteration with a callback that does nothing: %s, "
	       "%s per entry; listing / floor %.2f, the listing's own work %s per entry\n",
	       cost(pass), cost(pass / entries), rd / pass, cost((rd - pass) / entries));

	/* L2: the buffer the open sizes, and what the kernel has free while it is open. */
	{
		const long before = meminfo_kb("MemAvailable"), vm_before = meminfo_kb("VmallocUsed");
		int fd = open("/proc/driver/tarv/flows", O_RDONLY);
		char c;

		if (fd < 0 || read(fd, &c, 1) != 1)
			die("open /proc/driver/tarv/flows");
		const long during = meminfo_kb("MemAvailable"), vm_during = meminfo_kb("VmallocUsed");
		close(fd);
		const unsigned long sized = 87 + 1 + 162ul * (unsigned long)count;
		printf("TARV-BENCH L2 memory: the open sizes the buffer at %lu bytes (%.1f MiB: 162 a conntrack entry, "
		       "the longest IPv4 line) for a text of %zu; while open, MemAvailable %ld kB lower, "
		       "VmallocUsed %ld kB higher\n", sized, sized / 1048576.0, bytes, before - during,
		       vm_during - vm_before);
	}

	/* L3: marks and set commands alone, then during reads. */
	struct caller c[2] = { { .set = 0, .cap = 1 << 20 }, { .set = 1, .cap = 1 << 20 } };
	double med[2][2], p99[2][2], max[2][2];
	unsigned n[2][2];

	c[0].lat = calloc(c[0].cap, sizeof(double));
	c[1].lat = calloc(c[1].cap, sizeof(double));
	if (!c[0].lat || !c[1].lat)
		die("calloc");
	run_callers(c, rd * reps, NULL, NULL);
	for (int k = 0; k < 2; k++) {
		n[k][0] = c[k].n;
		figures(&c[k], &med[k][0], &p99[k][0], &max[k][0]);
	}
	run_callers(c, 0, t_read, &bytes);
	for (int k = 0; k < 2; k++) {
		n[k][1] = c[k].n;
		figures(&c[k], &med[k][1], &p99[k][1], &max[k][1]);
	}
	for (int k = 0; k < 2; k++) {
		const char *what = k ? "set command" : "flow mark";

		printf("TARV-BENCH L3 %s alone: median %s, 99th percentile %s, max %s (%u calls)\n", what,
		       cost(med[k][0]), cost(p99[k][0]), cost(max[k][0]), n[k][0]);
		printf("TARV-BENCH L3 %s during reads: median %s, 99th percentile %s, max %s (%u calls); "
		       "max / read time %.3f\n", what, cost(med[k][1]), cost(p99[k][1]), cost(max[k][1]), n[k][1],
		       max[k][1] / median(t_read, reps));
	}
	if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
		printf("TARV-BENCH L3 note: one CPU, so no call runs inside a read: the waits need two\n");
	printf("TARV-BENCH done\n");
	return 0;
}
