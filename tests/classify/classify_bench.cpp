// SPDX-License-Identifier: GPL-3.0-or-later
// Figures of the classifier on one core, without a kernel: recorded flows
// (HTTP by Host, TLS by SNI, DNS query and answer) through the classifier
// with a device that takes every mark, against nDPI alone on the same
// packets.  The floor, nDPI alone, includes a dissector state per flow, its
// packets fed until nDPI names the flow, and the state freed: the least a
// classifier on nDPI does.  The classifier adds the flow table, the marks
// (two device calls a flow, to a device that does nothing) and the destroy
// event of each flow.
//
// Each side runs five times, in turn; the best run of each is reported.
//
//   classify_bench [FLOWS]      (default 20000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <libtarv/client.hpp>

#include "classifier.hpp"
#include "engine.hpp"
#include "packet.hpp"
#include "packets.hpp"

using namespace classify;
using testpkt::bytes;

namespace {

class null_device final : public tarv::transport {
public:
	int ioctl(unsigned long, void *, size_t) override
	{
		calls++;
		return 0;
	}
	std::error_code read_listing(std::string &text) override
	{
		text.clear();
		return {};
	}
	uint64_t calls = 0;
};

std::vector<std::vector<bytes>> make_flows(int n)
{
	static const char *hosts[] = {"www.netflix.com", "www.youtube.com", "example.test", "www.wikipedia.org"};
	std::vector<std::vector<bytes>> flows;
	for (int i = 0; i < n; i++) {
		const testpkt::endpoint c{"10.1." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1),
					  static_cast<uint16_t>(20000 + i % 40000)};
		const char *host = hosts[i % 4];
		switch (i % 3) {
		case 0:
			flows.push_back(testpkt::tcp_session(c, {"10.2.0.2", 80}, testpkt::http_get(host)));
			break;
		case 1:
			flows.push_back(testpkt::tcp_session(c, {"10.2.0.2", 443}, testpkt::tls_client_hello(host)));
			break;
		default:
			flows.push_back({testpkt::udp(c, {"10.2.0.2", 53}, testpkt::dns_query(host)),
					 testpkt::udp({"10.2.0.2", 53}, c, testpkt::dns_query(host))});
		}
	}
	return flows;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv)
{
	const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
	engine eng;
	const auto flows = make_flows(n);
	size_t packets = 0;
	for (const auto &f : flows)
		packets += f.size();

	size_t fed_floor = 0, named = 0, fed = 0, left = 0;
	uint64_t decided = 0, calls = 0;
	double floor_s = 1e9, cls_s = 1e9;
	for (int round = 0; round < 5; round++) {
		// Floor: nDPI alone, each flow fed until it is named.
		fed_floor = named = 0;
		auto t0 = std::chrono::steady_clock::now();
		for (const auto &f : flows) {
			ndpi_flow_struct *s = eng.new_flow();
			for (const bytes &p : f) {
				fed_floor++;
				if (eng.feed(s, p.data(), p.size(), 1000).known()) {
					named++;
					break;
				}
			}
			eng.free_flow(s);
		}
		floor_s = std::min(floor_s, seconds_since(t0));

		// The classifier: the flow's packets as the queue would hand them
		// until the verdict that sets the bypass bit, then, once all flows
		// are in, each flow's destroy event.
		null_device dev;
		tarv::client client(dev);
		classifier cls(eng, client, settings{});
		fed = 0;
		t0 = std::chrono::steady_clock::now();
		for (const auto &f : flows) {
			for (const bytes &p : f) {
				fed++;
				const verdict v = cls.packet(p.data(), p.size(), 1000);
				if (v.mark_after)
					cls.after_verdict();
				if (v.bypass)
					break;
			}
		}
		for (const auto &f : flows)
			cls.destroyed(parse_packet(f[0].data(), f[0].size())->key);
		cls_s = std::min(cls_s, seconds_since(t0));
		decided = cls.stats().decided;
		calls = dev.calls;
		left = cls.tracked();
	}

	std::printf("flows %d (HTTP, TLS, DNS in turn), %zu packets recorded\n", n, packets);
	std::printf("nDPI alone (floor): %zu packets until named, %zu of %d flows named, %.3f s: %.0f packets/s, %.0f flows/s\n",
		    fed_floor, named, n, floor_s, fed_floor / floor_s, n / floor_s);
	std::printf("classifier:         %zu packets until bypass, %llu decided, %llu marks calls, %.3f s: %.0f packets/s, %.0f flows/s\n",
		    fed, static_cast<unsigned long long>(decided), static_cast<unsigned long long>(calls), cls_s,
		    fed / cls_s, n / cls_s);
	std::printf("classifier / floor, time per flow: %.2f\n", cls_s / floor_s);
	std::printf("memory per tracked flow: %zu bytes while nDPI dissects it (nDPI's state %zu), %zu once decided\n",
		    classifier::bytes_classifying(), engine::flow_size(), classifier::bytes_decided());
	std::printf("left tracked after the destroy events: %zu\n", left);
	return 0;
}
