// SPDX-License-Identifier: GPL-2.0
// The tarvctl suite's view of the platform: gives a TCP/IPv4 conntrack entry
// its device record, and prints whether its label is blocked, through the
// test platform's control device (on a router the platform keeps device
// records itself).
//
//   tarvctl_test attach SRC SPORT DST DPORT ID IFACE MAC
//   tarvctl_test blocked SRC SPORT DST DPORT      prints BLOCKED or passes
//   tarvctl_test hold LOCKFILE HELD RELEASE      holds tarvctl's lock as a run would:
//                                                 creates HELD once it holds it, lets go
//                                                 once RELEASE exists
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tvlib.h"

namespace {

constexpr uint8_t label_flags = 9, blocked_bit = 0x04;	// kova_label: app, group, os, flags

int fail(const std::string &msg)
{
	std::fprintf(stderr, "tarvctl_test: %s\n", msg.c_str());
	return 2;
}

} // namespace

// Takes the lock the way tarvctl does (flock, then its pid in the file),
// says so by creating `held` and keeps it until `release` appears: the
// suite's checks follow these events, not the guest's clock.
int hold(const char *path, const char *held, const char *release)
{
	const int fd = open(path, O_RDWR | O_CREAT, 0644);
	if (fd < 0 || flock(fd, LOCK_EX) != 0)
		return fail(std::string("lock ") + path + ": " + std::strerror(errno));
	const std::string pid = std::to_string(getpid()) + "\n";
	if (ftruncate(fd, 0) != 0 || write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
		return fail("writing the pid");
	const int h = open(held, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (h < 0)
		return fail(std::string("creating ") + held + ": " + std::strerror(errno));
	close(h);
	while (access(release, F_OK) != 0)
		usleep(20000);
	close(fd);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 5 && std::string(argv[1]) == "hold")
		return hold(argv[2], argv[3], argv[4]);
	if (argc < 6)
		return fail("usage: attach SRC SPORT DST DPORT ID IFACE MAC | blocked SRC SPORT DST DPORT");
	const std::string verb = argv[1];
	const tarvtp_flow flow = tv::tp_flow(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), argv[4],
					     static_cast<uint16_t>(std::atoi(argv[5])), 6);
	const int fd = open(tv::testplat_dev, O_RDWR);
	if (fd < 0)
		return fail(std::string("open ") + tv::testplat_dev + ": " + std::strerror(errno));
	tarvtp_state st;
	if (int ret = tv::tp_get(fd, flow, &st))
		return fail(std::string("no such entry: ") + std::strerror(-ret));
	if (verb == "attach" && argc == 9) {
		if (int ret = tv::tp_attach_device(fd, flow, std::atoi(argv[6]), std::atoi(argv[7]),
						   tv::parse_mac(argv[8])))
			return fail(std::string("attach: ") + std::strerror(-ret));
		return 0;
	}
	if (verb == "blocked") {
		std::printf("%s\n", !st.has_label ? "no label" : (st.label[label_flags] & blocked_bit) ? "BLOCKED" : "passes");
		return 0;
	}
	return fail("unknown verb or wrong number of words: " + verb);
}
