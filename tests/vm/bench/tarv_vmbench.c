// SPDX-License-Identifier: GPL-2.0
/*
 * tarv benchmarks in a real kernel (guest side).  Needs tarv.ko and
 * tarv_testplat.ko loaded, /dev/tarv, nf_conntrack_netlink, and room for
 * the entries (nf_conntrack_max, hashsize).  All figures in one boot:
 *
 *  4  marking FLOWS existing TCP flows with application and group through
 *     TARV_IOC_MARK_APP_GRP, against updating the same flows' connmark
 *     through ctnetlink with libnetfilter_conntrack (nfct_query, update),
 *     first without sets, then with 16 active sets that every update
 *     evaluates;
 *  5  re-evaluating TABLE labelled flows (TARV_IOC_UPDATE_FLOWS) with 16
 *     active sets, against a pass over the same table whose callback does
 *     nothing (TARVTP_IOC_NOOP_PASS); also with no sets and with 16
 *     inactive ones, which shows the cost of a pass without lookups;
 *  6  reading /proc/driver/tarv/sets with MEMBERS members end to end, and
 *     how long a writer's set command waits meanwhile.
 *
 * Entries are created in bulk: ctnetlink "new" messages, many per send.
 * Each figure is the median of REPS repetitions, the two sides of a pair
 * alternating.  Results are lines starting with "TARV-BENCH".
 *
 * Usage: tarv-vmbench [-f FLOWS] [-t TABLE] [-m MEMBERS] [-r REPS]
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

#include "tarv.h"
#include "tarv_testplat_ioctl.h"

static unsigned flows = 10000, table = 100000, members = 100000, reps = 7;
static int tarv_fd, tp_fd;

static void die(const char *what)
{
	fprintf(stderr, "tarv-vmbench: %s: %s\n", what, strerror(errno));
	printf("TARV-BENCH error %s\n", what);
	exit(1);
}

static double now_s(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int cmp_double(const void *a, const void *b)
{
	const double x = *(const double *)a, y = *(const double *)b;

	return x < y ? -1 : x > y;
}

static double median(double *v, unsigned n)
{
	qsort(v, n, sizeof(*v), cmp_double);
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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

static void set_create(uint32_t id, uint32_t flags)
{
	struct tarv_set_req r = { .version = TARV_VERSION, .set_id = id, .set_flags = flags };

	tarv(TARV_IOC_SET_CREATE, &r, "set create");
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
		k += n;
	}
	return k;
}

static void set_fill(uint32_t id, uint32_t type, uint32_t first, uint32_t step, unsigned count)
{
	if (set_fill_upto(id, type, first, step, count) != count)
		die("set fill");
}

static void set_macs(uint32_t id, uint8_t tag, unsigned count)
{
	struct tarv_macs_req r = { .version = TARV_VERSION, .set_id = id };

	for (unsigned k = 0; k < count;) {
		unsigned n = 0;

		for (; n < TARV_MAX_MACS && k < count; n++, k++) {
			const uint8_t mac[6] = { 0x0a, tag, 0, 0, (uint8_t)(k >> 8), (uint8_t)k };
			memcpy(r.mac_addrs[n], mac, 6);
		}
		r.count = n;
		tarv(TARV_IOC_SET_MATCH_MACS, &r, "set macs");
	}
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
	/* Odd ids: no deny set lists them, so every set is walked. */
	d->value.words[0] = 2 * i + 1001;
	d->value.words[1] = 2 * (i % 64) + 7;
}

/* ------------------------------------------------------------------------ */
/* 4. Marking flows: tarv against ctnetlink                                 */

static void bench_marking(const char *what)
{
	struct tarv_flow_desc *descs = calloc(flows, sizeof(*descs));
	struct nf_conntrack **cts = calloc(flows, sizeof(*cts));
	struct nfct_handle *h = nfct_open(CONNTRACK, 0);
	double *t_tarv = calloc(reps, sizeof(double)), *t_nl = calloc(reps, sizeof(double));

	if (!descs || !cts || !h || !t_tarv || !t_nl)
		die("marking setup");
	for (unsigned i = 0; i < flows; i++) {
		flow_desc(&descs[i], i);
		cts[i] = nfct_new();
		if (!cts[i])
			die("nfct_new");
		set_tuple(cts[i], i);
	}
	for (unsigned r = 0; r < reps; r++) {
		double t0 = now_s();

		for (unsigned i = 0; i < flows; i++)
			if (ioctl(tarv_fd, TARV_IOC_MARK_APP_GRP, &descs[i]) != 0)
				die("TARV_IOC_MARK_APP_GRP");
		t_tarv[r] = (now_s() - t0) / flows;

		for (unsigned i = 0; i < flows; i++)
			nfct_set_attr_u32(cts[i], ATTR_MARK, r * flows + i + 1);
		t0 = now_s();
		for (unsigned i = 0; i < flows; i++)
			if (nfct_query(h, NFCT_Q_UPDATE, cts[i]) != 0)
				die("nfct_query update");
		t_nl[r] = (now_s() - t0) / flows;
	}
	const double a = median(t_tarv, reps), b = median(t_nl, reps);

	printf("TARV-BENCH 4 marking %u TCP flows, %s: tarv %.2f us/update, ctnetlink connmark %.2f us/update, "
	       "ctnetlink/tarv %.2f (target >= 5: %s)\n",
	       flows, what, a * 1e6, b * 1e6, b / a, b / a >= 5 ? "met" : "MISSED");
	fflush(stdout);
	for (unsigned i = 0; i < flows; i++)
		nfct_destroy(cts[i]);
	nfct_close(h);
	free(descs);
	free(cts);
	free(t_tarv);
	free(t_nl);
}

/* ------------------------------------------------------------------------ */
/* 5. Re-evaluation against a no-op pass                                    */

/* Returns tarv's median pass time in seconds. */
static double bench_reeval(const char *what)
{
	double *t_tarv = calloc(reps, sizeof(double)), *t_noop = calloc(reps, sizeof(double));
	struct tarv_flow_desc d = { .version = TARV_VERSION };

	if (!t_tarv || !t_noop)
		die("reeval setup");
	for (unsigned r = 0; r < reps; r++) {
		double t0 = now_s();

		if (ioctl(tp_fd, TARVTP_IOC_NOOP_PASS, 0) != 0)
			die("TARVTP_IOC_NOOP_PASS");
		t_noop[r] = now_s() - t0;
		t0 = now_s();
		if (ioctl(tarv_fd, TARV_IOC_UPDATE_FLOWS, &d) != 0)
			die("TARV_IOC_UPDATE_FLOWS");
		t_tarv[r] = now_s() - t0;
	}
	const double a = median(t_tarv, reps), b = median(t_noop, reps);

	printf("TARV-BENCH 5 re-evaluating %u labelled flows, %s: tarv %.1f ms, no-op pass %.1f ms, "
	       "ratio %.2f (target <= 1.5: %s)\n",
	       table, what, a * 1e3, b * 1e3, a / b, a / b <= 1.5 ? "met" : "MISSED");
	fflush(stdout);
	free(t_tarv);
	free(t_noop);
	return a;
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

static void writer_figures(struct writer *w, double *med, double *max)
{
	*max = 0;
	for (unsigned i = 0; i < w->n; i++)
		if (w->lat[i] > *max)
			*max = w->lat[i];
	*med = w->n ? median(w->lat, w->n) : 0;
}

static void bench_listing(void)
{
	double *t_read = calloc(reps, sizeof(double));
	struct writer w = { .cap = 1 << 20 };
	pthread_t th;
	size_t bytes = 0;
	double idle_med, idle_max, busy_med, busy_max, t0;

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
	writer_figures(&w, &idle_med, &idle_max);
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
	writer_figures(&w, &busy_med, &busy_max);

	const double rd = median(t_read, reps);
	printf("TARV-BENCH 6 reading the listing of %u members (%zu bytes): %.1f ms end to end, %.0f ns per member\n",
	       members, bytes, rd * 1e3, rd * 1e9 / members);
	printf("TARV-BENCH 6 writer set command alone: median %.1f us, max %.1f us (%u calls)\n", idle_med * 1e6,
	       idle_max * 1e6, idle_n);
	printf("TARV-BENCH 6 writer set command during reads: median %.1f us, max %.1f us (%u calls); "
	       "max wait / read time %.2f\n",
	       busy_med * 1e6, busy_max * 1e6, w.n, busy_max / rd);
	fflush(stdout);
	free(t_read);
	free(w.lat);
}

/* ------------------------------------------------------------------------ */

int main(int argc, char **argv)
{
	int opt;

	while ((opt = getopt(argc, argv, "f:t:m:r:")) != -1) {
		switch (opt) {
		case 'f': flows = (unsigned)atoi(optarg); break;
		case 't': table = (unsigned)atoi(optarg); break;
		case 'm': members = (unsigned)atoi(optarg); break;
		case 'r': reps = (unsigned)atoi(optarg); break;
		default:
			fprintf(stderr, "usage: %s [-f FLOWS] [-t TABLE] [-m MEMBERS] [-r REPS]\n", argv[0]);
			return 2;
		}
	}
	if (flows > table)
		table = flows;
	setvbuf(stdout, NULL, _IOLBF, 0);
	tarv_fd = open("/dev/tarv", O_RDWR);
	tp_fd = open("/dev/tarv_testplat", O_RDWR);
	if (tarv_fd < 0 || tp_fd < 0)
		die("open /dev/tarv or /dev/tarv_testplat");

	double t0 = now_s();
	create_entries(0, table);
	printf("TARV-BENCH setup %u entries created in %.1f s\n", table, now_s() - t0);

	/* Every entry belongs to one device, on interface 5. */
	struct tarvtp_bulk bulk = { .vrel = { 1, 0, 0, 0, 5, 0, 0, 0, 0x02, 0, 0, 0, 0, 0 },
				    .flags = TARVTP_BULK_VARY_MAC };
	if (ioctl(tp_fd, TARVTP_IOC_BULK_VREL, &bulk) != 0)
		die("TARVTP_IOC_BULK_VREL");
	printf("TARV-BENCH setup %u entries carry a device record\n", bulk.entries);

	/* Without sets: what marking and a pass cost before any lookup. */
	bench_marking("no sets");
	bench_reeval("no sets (no lookups)");

	/*
	 * 16 active deny sets that all apply to that device (its interface is
	 * listed) and list none of the flows' ids: every evaluation makes all
	 * four lookups in every set.
	 */
	for (uint32_t s = 101; s <= 116; s++) {
		set_create(s, TARV_SET_DENY);
		set_macs(s, (uint8_t)s, 16);
		set_fill(s, TARV_ITEMS_IFACES, 5, 1, 1);
		set_fill(s, TARV_ITEMS_IFACES, 100 + s, 1, 3);
		set_fill(s, TARV_ITEMS_GROUPS, 2, 2, 100);
		set_fill(s, TARV_ITEMS_APPS, 2000000, 2, 1000);
	}

	bench_marking("16 active sets that apply, 64 lookups an update");
	const double t64 = bench_reeval("16 active sets, all apply, none blocks (64 lookups a flow)");
	for (uint32_t s = 101; s <= 116; s++) {
		struct tarv_items_req r = { .version = TARV_VERSION, .set_id = s, .type = TARV_ITEMS_IFACES,
					    .count = 1, .ids = { 5 } };
		tarv(TARV_IOC_SET_REMOVE, &r, "set remove");
	}
	const double t32 = bench_reeval("16 active sets, none applies (32 lookups a flow)");
	for (uint32_t s = 101; s <= 116; s++)
		set_create(s, TARV_SET_DENY | TARV_SET_INACTIVE);
	const double t_none = bench_reeval("16 inactive sets (no lookups)");
	printf("TARV-BENCH 5 one lookup costs %.1f ns with 64 a flow, %.1f ns with 32, above the pass "
	       "over the same 16 sets inactive\n",
	       (t64 - t_none) * 1e9 / table / 64, (t32 - t_none) * 1e9 / table / 32);
	for (uint32_t s = 101; s <= 116; s++)
		set_delete(s);

	bench_listing();
	printf("TARV-BENCH done\n");
	return 0;
}
