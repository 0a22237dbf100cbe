// SPDX-License-Identifier: GPL-2.0
// Prints what tarvctl flows and explain cost over a listing of many flows
// (a file as the module writes it), next to two floors measured in the same
// run: reading the listing and parsing each line (tarv::read_flows_text,
// tarv::for_each_flow), the least any of them must do, for the ones that
// print a few lines; and that plus writing one line per flow back
// (tarv::format_flow_line), for the ones that print every flow.
//   tarv_flows_bench [FLOWS]      (default 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libtarv/flows.hpp"
#include "sim_transport.hpp"

namespace {

double ms_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<tarv::flow_entry> flows(uint32_t count)
{
	std::vector<tarv::flow_entry> out;
	for (uint32_t i = 0; i < count; i++) {
		tarv::flow_entry e;
		e.protocol = 6;
		e.src = *tarv::parse_address("10.0.0.1");
		e.src.bytes[1] = static_cast<uint8_t>(i >> 16);
		e.src.bytes[2] = static_cast<uint8_t>(i >> 8);
		e.src.bytes[3] = static_cast<uint8_t>(i);
		e.dst = *tarv::parse_address("198.51.100.7");
		e.src_port = static_cast<uint16_t>(1024 + i % 60000);
		e.dst_port = 443;
		e.app = 1000 + i % 50;
		e.group = 1 + i % 9;
		e.flags = i % 7 == 0 ? 0x05 : 0x01;
		tarv::flow_device d;
		d.id = 1;
		d.iface = 3 + i % 2;
		d.mac = {0x02, 0, 0, 0, static_cast<uint8_t>(i % 200 >> 8), static_cast<uint8_t>(i % 200)};
		e.device = d;
		out.push_back(e);
	}
	return out;
}

} // namespace

int main(int argc, char **argv)
{
	const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
	simkit::temp_file listing(tarv::format_flows(flows(count)));
	std::string catalog;
	for (int i = 0; i < 50; i++)
		catalog += "app " + std::to_string(1000 + i) + " app" + std::to_string(i) + "\n";
	for (int i = 1; i <= 9; i++)
		catalog += "group " + std::to_string(i) + " group" + std::to_string(i) + "\n";
	catalog += "iface 3 wlan0\niface 4 lan1\n";
	std::string ethers;
	for (int i = 0; i < 200; i++) {
		char line[64];
		std::snprintf(line, sizeof(line), "02:00:00:00:00:%02x host%d\n", i, i);
		ethers += line;
	}
	simkit::temp_file names(catalog), hosts(ethers);

	simkit::kernel k;
	simkit::temp_file policy("set create 3 deny\nset add 3 groups 1 2 3\nset add 3 ifaces 3\n"
				 "set create 8 allow\nset add 8 apps 1000 1001 1002\nset add 8 ifaces 4\n");
	if (k.tarvctl({"sync", "-q", "-f", policy.path()}).code != 0)
		return 1;

	// Each figure is the best of three runs.
	auto best = [](auto fn) {
		double ms = 1e12;
		for (int i = 0; i < 3; i++) {
			const auto t0 = std::chrono::steady_clock::now();
			fn();
			ms = std::min(ms, ms_since(t0));
		}
		return ms;
	};
	size_t floor_bytes = 0;
	// Warm: the file in the page cache, the allocator grown, as for the runs after.
	k.tarvctl({"--flows-listing", listing.path(), "flows", "--summary"});
	auto read_and_parse = [&] {
		std::string text;
		if (tarv::read_flows_text(listing.path(), text) ||
		    tarv::for_each_flow(text, [](const tarv::flow_entry &) { return true; }))
			std::abort();
	};
	auto write_back = [&] {
		std::string text, out;
		if (tarv::read_flows_text(listing.path(), text) ||
		    tarv::for_each_flow(text, [&](const tarv::flow_entry &e) {
			    out += tarv::format_flow_line(e);
			    out += '\n';
			    return true;
		    }))
			std::abort();
		floor_bytes = out.size();
	};
	// The floors before and after the runs, the lesser of each: a floor
	// measured first pays for the heap's first growth.
	double read_floor = best(read_and_parse), write_floor = best(write_back);
	struct result {
		std::string shown;
		double ms;
		bool every_flow;
		size_t bytes;
	};
	std::vector<result> results;

	struct run {
		std::vector<std::string> args;
		bool every_flow;	// prints a line per flow: floor W
	};
	const std::vector<run> runs = {
		{{"flows"}, true},
		{{"flows", "-n"}, true},
		{{"flows", "-o", "json"}, true},
		{{"flows", "--summary"}, false},
		{{"flows", "--set", "3"}, false},
		{{"flows", "--mac", "host7", "--app", "app7"}, false},
		{{"explain", "tcp", "10.0.1.0:1280", "198.51.100.7:443"}, false},
	};
	for (const auto &[args, every_flow] : runs) {
		std::vector<std::string> full{"--names", names.path(), "--ethers", hosts.path(), "--flows-listing",
					      listing.path()};
		full.insert(full.end(), args.begin(), args.end());
		simkit::kernel::cli_result r{};
		const double ms = best([&] { r = k.tarvctl(full); });
		if (r.code != 0) {
			std::fprintf(stderr, "%s", r.err.c_str());
			return 1;
		}
		std::string shown;
		for (const std::string &a : args)
			shown += " " + a;
		results.push_back({shown, ms, every_flow, r.out.size()});
	}
	read_floor = std::min(read_floor, best(read_and_parse));
	write_floor = std::min(write_floor, best(write_back));
	std::printf("floor R (read and parse %u flows): %.1f ms\n", count, read_floor);
	std::printf("floor W (R, then one line per flow written back): %.1f ms, %zu bytes\n", write_floor, floor_bytes);
	for (const result &r : results)
		std::printf("tarvctl%s: %.1f ms (%.2f x floor %c), %zu bytes out\n", r.shown.c_str(), r.ms,
			    r.ms / (r.every_flow ? write_floor : read_floor), r.every_flow ? 'W' : 'R', r.bytes);
	return 0;
}
