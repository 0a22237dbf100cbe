// SPDX-License-Identifier: GPL-2.0
// The e2e suite's view of conntrack entries made by real traffic, and a
// maker of many short flows.
//
//   e2e_label_test show      reads `conntrack -L` lines on stdin and prints,
//                            for each TCP or UDP entry, its tuple and what the
//                            platform holds for it:
//                            "PROTO SRC:SPORT DST:DPORT app=N group=N done=0|1
//                             blocked=0|1 dev=ID,IFACE,MAC|none"
//   e2e_label_test burst DST PORT COUNT
//                            COUNT UDP flows to DST:PORT, each a DNS query
//                            from a port of its own (20000 up), waiting up to 1 s for
//                            each answer; prints "sent N answered M", and on
//                            stderr "elapsed NS" (CLOCK_MONOTONIC)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "tvlib.h"

namespace {

int fail(const std::string &msg)
{
	std::fprintf(stderr, "e2e_label_test: %s\n", msg.c_str());
	return 2;
}

// The first value of key= on the line (the original direction's).
std::string field(const std::string &line, const std::string &key)
{
	const std::string k = " " + key + "=";
	const size_t at = line.find(k);
	if (at == std::string::npos)
		return "";
	const size_t start = at + k.size();
	return line.substr(start, line.find(' ', start) - start);
}

uint32_t le32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
	       static_cast<uint32_t>(p[3]) << 24;
}

int show()
{
	const int fd = open(tv::testplat_dev, O_RDWR);
	if (fd < 0)
		return fail(std::string("open ") + tv::testplat_dev + ": " + std::strerror(errno));
	std::string line;
	while (std::getline(std::cin, line)) {
		std::istringstream ws(line);
		std::string proto;
		ws >> proto;
		uint8_t p = proto == "tcp" ? 6 : proto == "udp" ? 17 : 0;
		if (!p)
			continue;
		const std::string src = field(line, "src"), dst = field(line, "dst");
		const std::string sport = field(line, "sport"), dport = field(line, "dport");
		if (src.empty() || dst.empty() || sport.empty() || dport.empty())
			continue;
		const tarvtp_flow flow = tv::tp_flow(src.c_str(), static_cast<uint16_t>(std::atoi(sport.c_str())),
						     dst.c_str(), static_cast<uint16_t>(std::atoi(dport.c_str())), p);
		tarvtp_state st;
		if (tv::tp_get(fd, flow, &st) != 0)
			continue;	// gone since the listing
		std::printf("%s %s:%s %s:%s ", proto.c_str(), src.c_str(), sport.c_str(), dst.c_str(), dport.c_str());
		if (!st.has_label) {
			std::printf("no-label");
		} else {
			std::printf("app=%u group=%u done=%d blocked=%d", le32(st.label), le32(st.label + 4),
				    (st.label[9] & 0x01) != 0, (st.label[9] & 0x04) != 0);
		}
		if (st.has_vrel) {
			std::printf(" dev=%d,%d,%02x:%02x:%02x:%02x:%02x:%02x", static_cast<int>(le32(st.vrel)),
				    static_cast<int>(le32(st.vrel + 4)), st.vrel[8], st.vrel[9], st.vrel[10],
				    st.vrel[11], st.vrel[12], st.vrel[13]);
		} else {
			std::printf(" dev=none");
		}
		std::printf("\n");
	}
	close(fd);
	return 0;
}

int burst(const char *dst, int port, int count)
{
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(static_cast<uint16_t>(port));
	if (inet_pton(AF_INET, dst, &to.sin_addr) != 1)
		return fail(std::string("not an IPv4 address: ") + dst);
	// A query for "e2e.example.test", type A.
	static const uint8_t query_tail[] = {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'e', '2', 'e', 7, 'e', 'x', 'a',
					     'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
	int answered = 0, sent = 0;
	timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (int i = 0; i < count; i++) {
		const int s = socket(AF_INET, SOCK_DGRAM, 0);
		if (s < 0)
			return fail(std::string("socket: ") + std::strerror(errno));
		// A port of its own for each flow (20000 up), so that no two share an entry.
		sockaddr_in from{};
		from.sin_family = AF_INET;
		from.sin_port = htons(static_cast<uint16_t>(20000 + i % 40000));
		if (bind(s, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0)
			return fail(std::string("bind: ") + std::strerror(errno));
		uint8_t q[2 + sizeof(query_tail)];
		q[0] = static_cast<uint8_t>(i >> 8);
		q[1] = static_cast<uint8_t>(i);
		std::memcpy(q + 2, query_tail, sizeof(query_tail));
		if (sendto(s, q, sizeof(q), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == sizeof(q))
			sent++;
		pollfd pfd{s, POLLIN, 0};
		uint8_t answer[512];
		if (poll(&pfd, 1, 1000) == 1 && recv(s, answer, sizeof(answer), 0) > 0)
			answered++;
		close(s);
	}
	clock_gettime(CLOCK_MONOTONIC, &t1);
	std::printf("sent %d answered %d\n", sent, answered);
	std::fprintf(stderr, "elapsed %lld\n",
		     static_cast<long long>(t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec));
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && std::string(argv[1]) == "show")
		return show();
	if (argc == 5 && std::string(argv[1]) == "burst")
		return burst(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
	return fail("usage: show < conntrack-listing | burst DST PORT COUNT");
}
