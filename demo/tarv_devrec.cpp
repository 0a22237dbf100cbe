// SPDX-License-Identifier: GPL-2.0
// Demo helper for the test platform only: attaches a device record to a
// conntrack entry, and prints a flow's label, through /dev/tarv_testplat.
// (On a router the platform kernel keeps device records itself.)
//
//   tarv-devrec attach PROTO SRC DST ID IFACE MAC
//   tarv-devrec show PROTO SRC DST
//
// PROTO SRC DST is a flow as tarvctl writes it: tcp 192.0.2.10:51000 198.51.100.7:443
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "libtarv/flow.hpp"
#include "libtarv/policy.hpp"
#include "tarv_platform.h"
#include "tarv_testplat_ioctl.h"

namespace {

int fail(const std::string &msg)
{
	std::fprintf(stderr, "tarv-devrec: %s\n", msg.c_str());
	return 2;
}

int issue(unsigned long cmd, tarvtp_state &st)
{
	const int fd = open("/dev/tarv_testplat", O_RDWR);
	if (fd < 0)
		return -errno;
	const int ret = ioctl(fd, cmd, &st) < 0 ? -errno : 0;
	close(fd);
	return ret;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 5)
		return fail("usage: attach PROTO SRC DST ID IFACE MAC | show PROTO SRC DST");
	const std::string verb = argv[1];
	std::string why;
	auto f = tarv::parse_flow(argv[2], argv[3], argv[4], &why);
	if (!f)
		return fail(why);

	tarvtp_state st{};
	std::memcpy(st.flow.src, f->src.bytes.data(), 16);
	std::memcpy(st.flow.dst, f->dst.bytes.data(), 16);
	st.flow.sport = f->src_port;
	st.flow.dport = f->dst_port;
	st.flow.proto = f->protocol;
	st.flow.family = static_cast<uint8_t>(f->src.fam);

	if (verb == "attach") {
		if (argc != 8)
			return fail("usage: attach PROTO SRC DST ID IFACE MAC");
		auto id = tarv::parse_id(argv[5]);
		auto iface = tarv::parse_id(argv[6]);
		auto mac = tarv::parse_mac(argv[7]);
		if (!id || !iface || !mac)
			return fail("ID and IFACE are numbers, MAC is xx:xx:xx:xx:xx:xx");
		vrel_entry dev{};
		dev.id = static_cast<int32_t>(*id);
		dev.iface = static_cast<int32_t>(*iface);
		std::memcpy(dev.mac, mac->data(), 6);
		std::memcpy(st.vrel, &dev, sizeof(st.vrel));
		st.set = TARVTP_SET_VREL;
		if (int ret = issue(TARVTP_IOC_SET, st))
			return fail(std::string("attach: ") + std::strerror(-ret));
		return 0;
	}
	if (verb == "show") {
		if (int ret = issue(TARVTP_IOC_GET, st))
			return fail(std::string("show: ") + std::strerror(-ret));
		if (!st.has_label) {
			std::printf("no label\n");
			return 0;
		}
		kova_label l;
		std::memcpy(&l, st.label, sizeof(l));
		std::printf("app %-5u group %-3u %-7s%s%s\n", l.app, l.group,
			    (l.flags & KOVA_F_BLOCKED) ? "BLOCKED" : "passes", (l.flags & KOVA_F_DONE) ? " done" : "",
			    (l.flags & KOVA_F_CONTROL) ? " control" : "");
		return 0;
	}
	return fail("unknown verb " + verb);
}
