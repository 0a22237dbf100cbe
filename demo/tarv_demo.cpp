// A scripted classifier for the demonstration: issues tarv's commands through
// its device node and reads a flow's label back through the test platform.
//
//   tarv-demo set create ID deny|allow active|inactive
//   tarv-demo set add ID apps|groups|ifaces VALUE...
//   tarv-demo set macs ID MAC...
//   tarv-demo mark app|done FLOW [APP GROUP]
//   tarv-demo reeval
//   tarv-demo device FLOW ID IFACE MAC        (test platform: attach a device record)
//   tarv-demo show FLOW                       (test platform: print the label)
//
// FLOW is "tcp|udp SRC SPORT DST DPORT" or "icmp SRC DST".
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tarv.h"
#include "tarv_platform.h"
#include "tarv_testplat_ioctl.h"

namespace {

// Turns one command line into one or more ioctl requests and exits 0 on success or 2 with a
// message on failure. main picks a handler by the first word; the handler parses its arguments,
// fills a zeroed record and passes it to issue, whose result goes through check. Set, mark and
// reeval commands go to the tarv node, while device and show use the test platform's node. Parsing
// errors end the process inside die, so the handlers carry no error paths of their own.
const char *tarv_node = "/dev/tarv";
const char *testplat_node = "/dev/tarv_testplat";

[[noreturn]] void die(const std::string &msg)
{
	std::fprintf(stderr, "tarv-demo: %s\n", msg.c_str());
	std::exit(2);
}

// Opens the node afresh for each request. A node that cannot be opened ends the program, while a
// refused ioctl comes back as a negative errno for check to report.
int issue(const char *node, unsigned long cmd, void *arg)
{
	int fd = open(node, O_RDWR);
	if (fd < 0)
		die(std::string("open ") + node + ": " + std::strerror(errno));
	int ret = ioctl(fd, cmd, arg);
	// Saved before close, which may change errno.
	int err = errno;
	close(fd);
	return ret < 0 ? -err : ret;
}

void check(int ret, const char *what)
{
	if (ret < 0)
		die(std::string(what) + ": " + std::strerror(-ret));
}

// Base 0 accepts decimal, hex and octal, so 0x10 is 16 and 010 is 8. Trailing characters, empty
// text and values above 32 bits are refused.
uint32_t number(const std::string &s)
{
	char *end = nullptr;
	unsigned long long v = std::strtoull(s.c_str(), &end, 0);
	if (s.empty() || *end || v > 0xffffffffULL)
		die("not a 32-bit number: " + s);
	return static_cast<uint32_t>(v);
}

void parse_mac(const std::string &s, uint8_t mac[6])
{
	unsigned int b[6];
	if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
		die("not a MAC address: " + s);
	for (int i = 0; i < 6; i++)
		mac[i] = static_cast<uint8_t>(b[i]);
}

// Zero in family means no address has been parsed yet; parse_addr relies on that.
struct flow {
	uint8_t proto = 0, family = 0;
	uint8_t src[16] = {}, dst[16] = {};
	uint16_t sport = 0, dport = 0;
};

void parse_addr(const std::string &s, flow &f, uint8_t *out)
{
	// A colon occurs in IPv6 text but not in IPv4, so it decides the family; the second address
	// must then agree with the first.
	uint8_t family = s.find(':') != std::string::npos ? AF_INET6 : AF_INET;
	if (f.family && f.family != family)
		die("addresses of different families");
	f.family = family;
	// An IPv4 address fills the first 4 bytes of out and leaves the other 12 zero.
	if (inet_pton(family, s.c_str(), out) != 1)
		die("not an address: " + s);
}

// Consumes a flow from args starting at i.
flow parse_flow(const std::vector<std::string> &args, size_t &i)
{
	// Leaves i just past the flow, where the caller's own arguments begin: tcp and udp take five
	// words, icmp three.
	flow f;
	auto next = [&]() -> const std::string & {
		if (i >= args.size())
			die("incomplete flow");
		return args[i++];
	};
	const std::string proto = next();
	if (proto == "tcp" || proto == "udp") {
		f.proto = proto == "tcp" ? 6 : 17;
		parse_addr(next(), f, f.src);
		f.sport = static_cast<uint16_t>(number(next()));
		parse_addr(next(), f, f.dst);
		f.dport = static_cast<uint16_t>(number(next()));
	} else if (proto == "icmp") {
		parse_addr(next(), f, f.src);
		parse_addr(next(), f, f.dst);
		// Set after the addresses because the number depends on their family: 58 is ICMPv6, 1 is
		// ICMP.
		f.proto = f.family == AF_INET6 ? 58 : 1;
	} else {
		die("unknown protocol " + proto);
	}
	return f;
}

tarv_flow_desc descriptor(const flow &f)
{
	// Zeroes the reserved byte and the value, so a command without a parameter sends zeros there.
	tarv_flow_desc d{};
	std::memcpy(d.src_addr, f.src, 16);
	std::memcpy(d.dst_addr, f.dst, 16);
	d.src_port = f.sport;
	d.dst_port = f.dport;
	d.proto = f.proto;
	d.family = f.family;
	d.version = TARV_VERSION;
	return d;
}

tarvtp_state testplat_state(const flow &f)
{
	tarvtp_state st{};
	std::memcpy(st.flow.src, f.src, 16);
	std::memcpy(st.flow.dst, f.dst, 16);
	st.flow.sport = f.sport;
	st.flow.dport = f.dport;
	st.flow.proto = f.proto;
	st.flow.family = f.family;
	return st;
}

int cmd_set(const std::vector<std::string> &a)
{
	if (a.size() < 3)
		die("usage: set create|add|macs ID ...");
	const uint32_t id = number(a[2]);
	if (a[1] == "create") {
		tarv_set_req r{};
		r.version = TARV_VERSION;
		r.set_id = id;
		// Flags accumulate, so "deny inactive" sends 0x30; allow and active name the zero defaults
		// and set no bit.
		for (size_t i = 3; i < a.size(); i++) {
			if (a[i] == "deny")
				r.set_flags |= TARV_SET_DENY;
			else if (a[i] == "inactive")
				r.set_flags |= TARV_SET_INACTIVE;
			else if (a[i] != "allow" && a[i] != "active")
				die("unknown set flag " + a[i]);
		}
		check(issue(tarv_node, TARV_IOC_SET_CREATE, &r), "set create");
	} else if (a[1] == "add") {
		// Needs the table name in a[3] and at least one value after it.
		if (a.size() < 5)
			die("usage: set add ID apps|groups|ifaces VALUE...");
		tarv_items_req r{};
		r.version = TARV_VERSION;
		r.set_id = id;
		r.type = a[3] == "apps" ? TARV_ITEMS_APPS : a[3] == "groups" ? TARV_ITEMS_GROUPS
			 : a[3] == "ifaces" ? TARV_ITEMS_IFACES : 0;
		// Zero is none of the selectors, so it marks a name that matched no table.
		if (!r.type)
			die("unknown table " + a[3]);
		for (size_t i = 4; i < a.size(); i++) {
			r.ids[r.count++] = number(a[i]);
			// Sends when the record is full or the values run out: 12 ids go as requests of 10 and
			// 2. If one is refused the program stops, with the earlier ones already sent.
			if (r.count == TARV_MAX_ITEMS || i + 1 == a.size()) {
				check(issue(tarv_node, TARV_IOC_SET_FILL, &r), "set add");
				r.count = 0;
			}
		}
	} else if (a[1] == "macs") {
		tarv_macs_req r{};
		r.version = TARV_VERSION;
		r.set_id = id;
		for (size_t i = 3; i < a.size(); i++) {
			parse_mac(a[i], r.mac_addrs[r.count++]);
			// Batches as the ids above do, up to TARV_MAX_MACS addresses a request.
			if (r.count == TARV_MAX_MACS || i + 1 == a.size()) {
				check(issue(tarv_node, TARV_IOC_SET_MATCH_MACS, &r), "set macs");
				r.count = 0;
			}
		}
	} else {
		die("unknown set verb " + a[1]);
	}
	return 0;
}

int cmd_mark(const std::vector<std::string> &a)
{
	size_t i = 2;
	if (a.size() < 2)
		die("usage: mark app|done FLOW [APP GROUP]");
	flow f = parse_flow(a, i);
	tarv_flow_desc d = descriptor(f);
	unsigned long cmd;
	if (a[1] == "app") {
		// Exactly two words must follow the flow: in "mark app tcp A 1 B 2 7 3" the flow ends at i
		// = 7 of 9 words, leaving app 7 and group 3.
		if (i + 2 != a.size())
			die("usage: mark app FLOW APP GROUP");
		d.value.words[0] = number(a[i]);
		d.value.words[1] = number(a[i + 1]);
		cmd = TARV_IOC_MARK_APP_GRP;
	} else if (a[1] == "done") {
		cmd = TARV_IOC_MARK_DONE;
	} else {
		die("unknown mark verb " + a[1]);
	}
	check(issue(tarv_node, cmd, &d), "mark");
	return 0;
}

int cmd_device(const std::vector<std::string> &a)
{
	size_t i = 1;
	flow f = parse_flow(a, i);
	if (i + 3 != a.size())
		die("usage: device FLOW ID IFACE MAC");
	tarvtp_state st = testplat_state(f);
	vrel_entry dev{};
	dev.id = static_cast<int32_t>(number(a[i]));
	dev.iface = static_cast<int32_t>(number(a[i + 1]));
	parse_mac(a[i + 2], dev.mac);
	// Copies as many bytes as the state's raw field holds, so vrel_entry must be at least that
	// large.
	std::memcpy(st.vrel, &dev, sizeof(st.vrel));
	// Tells the test platform which part of the state to apply.
	st.set = TARVTP_SET_VREL;
	check(issue(testplat_node, TARVTP_IOC_SET, &st), "attach device record");
	return 0;
}

int cmd_show(const std::vector<std::string> &a)
{
	size_t i = 1;
	flow f = parse_flow(a, i);
	tarvtp_state st = testplat_state(f);
	check(issue(testplat_node, TARVTP_IOC_GET, &st), "read label");
	// A flow without a label is a normal answer, so it still exits 0.
	if (!st.has_label) {
		std::printf("no label\n");
		return 0;
	}
	kova_label l;
	// The label arrives as raw bytes; copying them into a typed object avoids alignment and
	// aliasing trouble.
	std::memcpy(&l, st.label, sizeof(l));
	std::printf("app %u group %u %s%s%s ct_changed %u updates %u\n", l.app, l.group,
		    (l.flags & KOVA_F_BLOCKED) ? "BLOCKED" : "passes",
		    (l.flags & KOVA_F_DONE) ? " done" : "", (l.flags & KOVA_F_CONTROL) ? " control" : "",
		    st.ct_changed, st.updates);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<std::string> a(argv + 1, argv + argc);
	if (a.empty())
		die("usage: set|mark|reeval|device|show ...");
	if (a[0] == "set")
		return cmd_set(a);
	if (a[0] == "mark")
		return cmd_mark(a);
	if (a[0] == "reeval") {
		// Names no flow: the version is the one field filled in.
		tarv_flow_desc d{};
		d.version = TARV_VERSION;
		check(issue(tarv_node, TARV_IOC_UPDATE_FLOWS, &d), "reeval");
		return 0;
	}
	if (a[0] == "device")
		return cmd_device(a);
	if (a[0] == "show")
		return cmd_show(a);
	// die does not return, so main needs no return after it.
	die("unknown verb " + a[0]);
}
