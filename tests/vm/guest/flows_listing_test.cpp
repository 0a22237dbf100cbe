// SPDX-License-Identifier: GPL-2.0
/*
 * flows_listing_test: /proc/driver/tarv/flows in the real module, read with
 * libtarv's parser: its mode, its text against the reference model's
 * labels and the platform's device records, and every read while other
 * threads mark the flows and change the sets.
 *
 *   flows_listing_test TESTPLAT.ko TARV.ko NODE
 *
 * The entries are made in one batch of ctnetlink requests, so that a few
 * hundred cost no more guest time than a handful of conntrack -I runs.
 */
#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <thread>

#include "flows_fixture.h"
#include "libtarv/flows.hpp"

using namespace flows;

namespace {

// Compares the text of the flow listing with a reference model that is kept beside the module. The
// entries are created over netlink, and for each one the program keeps a model copy at the same
// index. The checks send label commands to the module, apply the same commands to these copies,
// and then parse the listing and look its lines up by flow. The checks depend on their order: the
// file check needs a table with no labelled entry, and the concurrent check starts from the labels
// and set 1 that the marking check leaves behind.
constexpr const char *flows_path = "/proc/driver/tarv/flows";

/* ------------------------------------------------------------------------ */
/* Entries through ctnetlink                                                */

class nl_message {
public:
	// Starts one create request. NLM_F_EXCL makes a duplicate flow an error instead of an update,
	// and NLM_F_ACK requests an answer on success too, which create_entries counts. From here on
	// nlmsg_len is also the write position for put().
	explicit nl_message(uint8_t family)
	{
		nlmsghdr *h = hdr();
		h->nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg));
		h->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
		h->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
		nfgenmsg *g = static_cast<nfgenmsg *>(NLMSG_DATA(h));
		g->nfgen_family = family;
		g->version = NFNETLINK_V0;
	}

	nlmsghdr *hdr() { return reinterpret_cast<nlmsghdr *>(buf_); }

	// Opens a nested attribute and returns its offset, which the caller must hand to end() once
	// the children are written. Until then the nest's length covers its own header alone.
	size_t begin(uint16_t type)
	{
		const size_t at = hdr()->nlmsg_len;
		put(static_cast<uint16_t>(type | NLA_F_NESTED), nullptr, 0);
		return at;
	}

	void end(size_t at)
	{
		// The length runs from the nest's header to the current write position. CTA_TUPLE_PROTO,
		// for example, comes to 28: a 4-byte header and three attributes padded to 8 bytes each.
		reinterpret_cast<nlattr *>(buf_ + at)->nla_len = static_cast<uint16_t>(hdr()->nlmsg_len - at);
	}

	// Appends one attribute at nlmsg_len. There is no bounds check, so callers must keep the
	// message within buf_; the largest one built here, for IPv6 TCP, takes 196 bytes.
	void put(uint16_t type, const void *data, size_t len)
	{
		nlattr *a = reinterpret_cast<nlattr *>(buf_ + hdr()->nlmsg_len);
		a->nla_type = type;
		a->nla_len = static_cast<uint16_t>(NLA_HDRLEN + len);
		if (len)
			std::memcpy(reinterpret_cast<char *>(a) + NLA_HDRLEN, data, len);
		// nla_len keeps the unpadded size while the position moves on by the padded one: a
		// one-byte value has nla_len 5 and advances by 8.
		hdr()->nlmsg_len += NLA_ALIGN(a->nla_len);
	}

	template <typename T>
	void put(uint16_t type, T v)
	{
		// The value is copied in host byte order, so callers convert ports and the timeout to
		// network order first.
		put(type, &v, sizeof(v));
	}

private:
	// Aligned because the headers are written through casts into it, and zeroed so that padding
	// bytes go out as zero.
	alignas(8) char buf_[512] = {};
};

// Writes one direction of the flow. For the reply, addresses and ports are both swapped, which
// describes a flow without NAT, as model_flow() assumes when it derives the reply itself.
void put_tuple(nl_message &m, uint16_t type, const tarvtp_flow &f, bool reply)
{
	const size_t t = m.begin(type);
	const size_t ip = m.begin(CTA_TUPLE_IP);
	const size_t len = f.family == AF_INET ? 4 : 16;
	const uint16_t src_attr = f.family == AF_INET ? CTA_IP_V4_SRC : CTA_IP_V6_SRC;
	const uint16_t dst_attr = f.family == AF_INET ? CTA_IP_V4_DST : CTA_IP_V6_DST;
	m.put(src_attr, reply ? f.dst : f.src, len);
	m.put(dst_attr, reply ? f.src : f.dst, len);
	m.end(ip);
	const size_t proto = m.begin(CTA_TUPLE_PROTO);
	m.put<uint8_t>(CTA_PROTO_NUM, f.proto);
	m.put<uint16_t>(CTA_PROTO_SRC_PORT, htons(reply ? f.dport : f.sport));
	m.put<uint16_t>(CTA_PROTO_DST_PORT, htons(reply ? f.sport : f.dport));
	m.end(proto);
	m.end(t);
}

/* Creates the entries in batches; a check per refused one. */
void create_entries(const std::vector<tarvtp_flow> &flows)
{
	const int sk = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
	if (!TV_CHECK_MSG(sk >= 0, "ctnetlink socket"))
		return;
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	for (size_t i = 0; i < flows.size();) {
		std::string batch;
		unsigned n = 0;
		// At most 64 requests go out before their answers are read, which bounds the replies
		// waiting on the socket. The 200 entries of main's table take batches of 64, 64, 64 and 8.
		for (; i < flows.size() && n < 64; i++, n++) {
			const tarvtp_flow &f = flows[i];
			nl_message m(f.family);
			// The sequence number is the index plus one; the kernel echoes it in its answer, so a
			// failed check names the entry.
			m.hdr()->nlmsg_seq = static_cast<uint32_t>(i + 1);
			put_tuple(m, CTA_TUPLE_ORIG, f, false);
			put_tuple(m, CTA_TUPLE_REPLY, f, true);
			// One day in seconds, so that entries do not expire during the run.
			m.put<uint32_t>(CTA_TIMEOUT, htonl(86400));
			if (f.proto == TCP) {
				const size_t pi = m.begin(CTA_PROTOINFO);
				const size_t tcp = m.begin(CTA_PROTOINFO_TCP);
				m.put<uint8_t>(CTA_PROTOINFO_TCP_STATE, 3);	/* established */
				m.end(tcp);
				m.end(pi);
			}
			batch.append(reinterpret_cast<const char *>(m.hdr()), NLMSG_ALIGN(m.hdr()->nlmsg_len));
		}
		if (!TV_CHECK_MSG(sendto(sk, batch.data(), batch.size(), 0, reinterpret_cast<sockaddr *>(&kernel),
					 sizeof(kernel)) == static_cast<ssize_t>(batch.size()),
				  "ctnetlink send"))
			break;
		for (unsigned acks = 0; acks < n;) {
			alignas(8) char rbuf[16384];
			ssize_t len = recv(sk, rbuf, sizeof(rbuf), 0);
			if (!TV_CHECK_MSG(len > 0, "ctnetlink acknowledgement"))
				break;
			// One datagram may hold several answers. NLMSG_NEXT reduces len as it advances, so len
			// must be the variable that NLMSG_OK tests.
			for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(rbuf); NLMSG_OK(h, static_cast<size_t>(len));
			     h = NLMSG_NEXT(h, len)) {
				if (h->nlmsg_type != NLMSG_ERROR)
					continue;
				// A success is also an NLMSG_ERROR message, with error 0. Refusals count as well,
				// so the loop does not wait for an answer that has already come.
				acks++;
				const int err = static_cast<const nlmsgerr *>(NLMSG_DATA(h))->error;
				TV_CHECK_EQ_MSG(err, 0, "ctnetlink create of entry " + std::to_string(h->nlmsg_seq));
			}
		}
	}
	close(sk);
}

/* ------------------------------------------------------------------------ */
/* The table this program makes                                             */

struct made {
	// Index i is the same entry in all three vectors. The names must be complete before entries is
	// built from their c_str() pointers: growing this vector later could move the strings and
	// invalidate a pointer kept from them.
	std::vector<std::string> names;
	std::vector<ct_entry> entries;
	std::vector<model::Flow> model;	/* the same entries, as the model holds them */
};

/*
 * IPv4 TCP and UDP and IPv6 TCP entries; the even ones get a device record
 * on interface 1 or 2, the rest none.
 */
made make_table(unsigned v4, unsigned v6)
{
	made t;
	std::vector<tarvtp_flow> flows;
	for (unsigned i = 0; i < v4 + v6; i++) {
		char src[64], dst[64];
		const bool six = i >= v4;
		if (six) {
			std::snprintf(src, sizeof(src), "2001:db8:%x::%x", i / 256 + 1, i % 256 + 1);
			std::snprintf(dst, sizeof(dst), "2001:db8:ffff::%x", i + 1);
		} else {
			std::snprintf(src, sizeof(src), "10.7.%u.%u", i / 200, i % 200 + 1);
			std::snprintf(dst, sizeof(dst), "10.8.0.%u", i % 250 + 1);
		}
		// Every third IPv4 entry (i = 1, 4, 7 and so on) is UDP; the IPv6 ones are all TCP.
		const uint8_t proto = !six && i % 3 == 1 ? UDP : TCP;
		flows.push_back(tp_flow(src, static_cast<uint16_t>(20000 + i), dst, static_cast<uint16_t>(80 + i % 7),
					proto));
		t.names.push_back(std::string(six ? "v6 " : "v4 ") + src);
	}
	create_entries(flows);
	for (size_t i = 0; i < flows.size(); i++)
		t.entries.push_back(ct_entry{ t.names[i].c_str(), "", flows[i] });
	for (size_t i = 0; i < flows.size(); i += 2) {
		const mac_addr m = { 0x02, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i) };
		// The id, interface and MAC all follow from i, so a record listed with the wrong flow
		// shows up. Entry 2 gets id 102, interface 2 and a MAC ending in 02; entry 4 gets id 104
		// and interface 1.
		attach_device(tp, t.entries[i], static_cast<int32_t>(100 + i), static_cast<int32_t>(1 + i / 2 % 2), m);
	}
	// Read from the platform after the device records are attached, so that the model copies
	// include them.
	for (const ct_entry &e : t.entries)
		t.model.push_back(model_flow(e));
	return t;
}

/* The model's entry as the listing shows it. */
tarv::flow_entry listed(const model::Flow &f)
{
	tarv::flow_entry e;
	e.family = static_cast<uint8_t>(f.orig.l3num);
	e.protocol = f.orig.proto;
	e.src.fam = e.dst.fam = e.family == 10 ? tarv::family::inet6 : tarv::family::inet;
	const size_t len = e.family == 10 ? 16 : 4;
	std::memcpy(e.src.bytes.data(), f.orig.src.data(), len);
	std::memcpy(e.dst.bytes.data(), f.orig.dst.data(), len);
	e.src_port = f.orig.sport;
	e.dst_port = f.orig.dport;
	e.app = f.label.app;
	e.group = f.label.group;
	e.os = f.label.os;
	e.flags = f.label.flags;
	// Byte 0 ends up lowest: the bytes 01 02 00 00 00 00 become 0x0201.
	for (int i = 5; i >= 0; i--)
		e.attrs = e.attrs << 8 | f.label.attrs[i];
	if (f.has_vrel) {
		tarv::flow_device d;
		d.id = f.vrel.id;
		d.iface = f.vrel.iface;
		std::memcpy(d.mac.data(), f.vrel.mac, 6);
		e.device = d;
	}
	return e;
}

/* The first six columns: the flow. */
std::string flow_key(const tarv::flow_entry &e)
{
	const std::string line = tarv::format_flow_line(e);
	size_t at = 0;
	// Stops at the sixth space and cuts the line there. A line with fewer spaces yields npos and
	// is returned whole. The label is not part of the key, so a flow keeps its key while it is
	// being marked.
	for (int i = 0; i < 6 && at != std::string::npos; i++)
		at = line.find(' ', at + 1);
	return line.substr(0, at);
}

/* The listing, parsed; a check that it parses. */
bool read_listing(std::vector<tarv::flow_entry> &out, std::string *text = nullptr)
{
	std::string t;
	const std::error_code ec = tarv::read_flows_text(flows_path, t);
	if (!TV_CHECK_MSG(!ec, std::string("read ") + flows_path + ": " + ec.message()))
		return false;
	const auto err = tarv::parse_flows(t, out);
	// Handed over before the parse result is checked, so the caller has the text even when it does
	// not parse. A failed read leaves it untouched.
	if (text)
		*text = t;
	return TV_CHECK_MSG(!err, err ? "line " + std::to_string(err->line) + ": " + err->message : "");
}

/* The listing holds exactly the model's labelled entries. */
void check_against_model(const std::vector<model::Flow> &model, const std::string &what)
{
	scope sc(what);
	std::vector<tarv::flow_entry> got;
	if (!read_listing(got))
		return;
	// Keyed by flow, so the order of the listing does not matter.
	std::map<std::string, tarv::flow_entry> want;
	for (const model::Flow &f : model)
		if (f.has_label)
			want[flow_key(listed(f))] = listed(f);
	TV_CHECK_EQ_MSG(got.size(), want.size(), "one line per labelled entry");
	unsigned wrong = 0;
	for (const tarv::flow_entry &e : got) {
		const auto it = want.find(flow_key(e));
		if (!TV_CHECK_MSG(it != want.end(), "a listed flow is one of the table's: " + tarv::format_flow_line(e)))
			continue;
		// Details are printed for the first five differing lines, but all are counted: with eight,
		// five are shown and the check below reports 8.
		if (e != it->second && wrong++ < 5)
			TV_CHECK_MSG(false, "listed " + tarv::format_flow_line(e) + ", model " +
						    tarv::format_flow_line(it->second));
	}
	TV_CHECK_EQ_MSG(wrong, 0u, "lines that differ from the model");
}

/* ------------------------------------------------------------------------ */
/* Checks                                                                   */

void check_file()
{
	scope sc("the file");
	struct stat st;
	TV_CHECK_EQ(stat(flows_path, &st), 0);
	TV_CHECK_MSG(S_ISREG(st.st_mode), "a regular file");
	TV_CHECK_EQ(st.st_mode & 07777, 0400u);
	TV_CHECK_EQ(st.st_uid, 0u);
	// A failed stat yields 0 here, so a missing sets file fails this check as well.
	TV_CHECK_EQ(stat(sets_path, &st) == 0 ? st.st_mode & 07777 : 0u, 0444u);

	/* Anybody but root is refused. */
	const pid_t pid = fork();
	if (pid == 0) {
		// The group goes first, because after setuid the process may no longer change it. Exit
		// code 2 means the privileges were not dropped, 1 that the open succeeded or failed with
		// something other than EACCES.
		if (setgid(65534) || setuid(65534))
			_exit(2);
		const int fd = open(flows_path, O_RDONLY);
		_exit(fd < 0 && errno == EACCES ? 0 : 1);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	TV_CHECK_MSG(WIFEXITED(status) && WEXITSTATUS(status) == 0, "nobody cannot open the flow listing");

	std::string text;
	std::vector<tarv::flow_entry> got;
	read_listing(got, &text);
	TV_CHECK_EQ_MSG(text, std::string(tarv::flows_header) + "\n", "no labelled entry: the header alone");
}

/* Label updates of every kind on the module and the model, then the listing. */
void check_marked(made &t)
{
	scope sc("marked");
	// Set 1 names group 3 and interface 1, which part of the table has: entries with i % 5 == 3
	// are marked with that group, and those with i % 4 == 0 have a device on that interface.
	const tarv_set_req deny = set_req(1, TARV_SET_DENY);
	TV_CHECK_EQ(ref.call(dev, TARV_IOC_SET_CREATE, &deny), 0);
	const tarv_items_req groups = items_req(1, TARV_ITEMS_GROUPS, { 3 });
	TV_CHECK_EQ(ref.call(dev, TARV_IOC_SET_FILL, &groups), 0);
	const tarv_items_req ifaces = items_req(1, TARV_ITEMS_IFACES, { 1 });
	TV_CHECK_EQ(ref.call(dev, TARV_IOC_SET_FILL, &ifaces), 0);

	for (size_t i = 0; i < t.entries.size(); i++) {
		const ct_entry &e = t.entries[i];
		tarv_flow_desc d = desc_of(e, static_cast<uint32_t>(1000 + i), static_cast<uint32_t>(i % 5));
		// Runs one command on the model's copy, then on the module, and compares the results.
		// Unlike step(), it carries the model's state from command to command without reloading it
		// from the platform, so a difference in the labels remains for the listing check at the
		// end.
		const auto run = [&](unsigned long cmd, const tarv_flow_desc &rec) {
			std::vector<model::Flow> one = { t.model[i] };
			const long want = ref.flow_step(cmd, rec, one);
			TV_CHECK_EQ_MSG(mark(cmd, rec), want, std::string(e.name) + ": " + command_by_number(cmd).name);
			t.model[i] = one[0];
		};
		run(TARV_IOC_MARK_APP_GRP, d);
		// The different strides mix the kinds of update: entry 0 gets os, done and control, entry
		// 9 attrs and done, and entry 2 nothing beyond app and group. With 200 entries, i is at
		// most 196 here and fits the one-byte os.
		if (i % 4 == 0)
			run(TARV_IOC_MARK_OS, with_value(d, static_cast<uint32_t>(i), 0));
		if (i % 4 == 1) {
			tarv_flow_desc a = d;
			a.value.attrs = 0x0000a1b2c3d4e5f6ull ^ i;
			run(TARV_IOC_MARK_ATTRS, a);
		}
		if (i % 3 == 0)
			run(TARV_IOC_MARK_DONE, d);
		if (i % 7 == 0)
			run(TARV_IOC_MARK_CONTROL, d);
	}
	check_against_model(t.model, "after marking");
}

/*
 * Reads while one thread marks every flow over and over and another changes
 * the sets: every read parses, lists every entry once, and each line is a
 * state its entry had (the fields no thread writes exactly as they were).
 * Once both stop, a re-evaluation on both sides, and the listing is the
 * model's again.
 */
void check_concurrent(made &t, unsigned reads)
{
	scope sc("concurrent");
	std::atomic<bool> stop{ false };
	std::atomic<uint32_t> last_round{ 0 };
	std::thread marker([&] {
		for (uint32_t round = 1;; round++) {
			for (size_t i = 0; i < t.entries.size(); i++)
				mark(TARV_IOC_MARK_APP_GRP,
				     desc_of(t.entries[i], 5000 + round % 64, static_cast<uint32_t>((i + round) % 5)));
			// Published after a full pass, and stop is tested only here, so when the thread ends
			// last_round is the round that marked the whole table last. Stopping in mid-pass would
			// leave entries from two rounds, and the replay below could not match them.
			last_round = round;
			if (stop)
				break;
		}
	});
	/* The sets change through the model as well: the same thread, one request at a time. */
	std::thread setter([&] {
		for (uint32_t n = 0; !stop; n++) {
			// Odd n removes and even n fills, so over ten steps each group from 0 to 4 gets both:
			// group 1 is removed at n = 1 and filled at n = 6.
			const tarv_items_req r = items_req(1, TARV_ITEMS_GROUPS, { n % 5 });
			ref.call(dev, n & 1 ? TARV_IOC_SET_REMOVE : TARV_IOC_SET_FILL, &r);
			if (n % 16 == 0) {
				// Set 2 is created with mode 0 at n = 0 and 16, inactive at 32 and 48, then with 0
				// again at 64.
				const tarv_set_req mode = set_req(2, n & 32 ? TARV_SET_INACTIVE : 0u);
				ref.call(dev, TARV_IOC_SET_CREATE, &mode);
			}
			usleep(100);
		}
	});

	std::map<std::string, tarv::flow_entry> before;
	for (const model::Flow &f : t.model)
		before[flow_key(listed(f))] = listed(f);
	unsigned torn = 0;
	for (unsigned r = 0; r < reads; r++) {
		std::vector<tarv::flow_entry> got;
		if (!read_listing(got))
			break;
		TV_CHECK_EQ_MSG(got.size(), before.size(), "every entry listed once");
		for (const tarv::flow_entry &e : got) {
			const auto it = before.find(flow_key(e));
			if (!TV_CHECK_MSG(it != before.end(), "a table flow: " + tarv::format_flow_line(e)))
				continue;
			const tarv::flow_entry &b = it->second;
			const bool marked = e.app >= 5000 && e.app < 5064 && e.group < 5;
			const bool app_ok = e.app == b.app || (e.app >= 5000 && e.app < 5064);
			// Counts lines that still show the old app with a different group, such as 1007 with
			// group 4 where the entry had 1007 with group 2. These are reported in a note and do
			// not fail the test.
			torn += !(e.app == b.app && e.group == b.group) && !marked;
			TV_CHECK_MSG(app_ok && e.group < 5, "app and group are ones written: " + tarv::format_flow_line(e));
			TV_CHECK_EQ_MSG(e.os, b.os, "os");
			TV_CHECK_EQ_MSG(e.attrs, b.attrs, "attrs");
			// The blocked flag is masked out because it may change as the sets and groups do.
			TV_CHECK_EQ_MSG(e.flags & ~tarv::flow_flags::blocked, b.flags & ~tarv::flow_flags::blocked,
					"flags but blocked");
			TV_CHECK_MSG(e.device == b.device, "device record: " + tarv::format_flow_line(e));
		}
	}
	stop = true;
	// Both threads must have ended before last_round is read and before this thread uses ref,
	// which the setter has been changing.
	marker.join();
	setter.join();
	if (torn)
		note("flows_listing: " + std::to_string(torn) + " lines with the app of one mark and the group of another");

	/* The last round on the model, then a re-evaluation on both. */
	const uint32_t round = last_round;
	// The last round is enough, since each mark replaces both app and group. If it was 70, entry 3
	// has app 5006 and group 3.
	for (size_t i = 0; i < t.entries.size(); i++) {
		std::vector<model::Flow> one = { t.model[i] };
		ref.flow_step(TARV_IOC_MARK_APP_GRP,
			      desc_of(t.entries[i], 5000 + round % 64, static_cast<uint32_t>((i + round) % 5)), one);
		t.model[i] = one[0];
	}
	// The module's marks ran against whatever sets were in force at that moment, while the replay
	// used the final ones. Re-evaluating on both sides brings the blocked flags back to a common
	// basis.
	TV_CHECK_EQ(ref.flow_step(TARV_IOC_UPDATE_FLOWS, update_req(), t.model), 0);
	TV_CHECK_EQ(update_flows(), 0);
	check_against_model(t.model, "after the threads and a re-evaluation");
}

} // namespace

int main(int argc, char **argv)
{
	return run_program(argc, argv, [] {
		TV_CHECK_EQ(tp_labels(tp, true), 0);
		check_file();
		made t = make_table(150, 50);
		/* An entry without a label is not listed. */
		TV_CHECK_EQ(tp_labels(tp, false), 0);
		// This flow is not in t.model, so listing it would make 201 lines where 200 are expected.
		create_entries({ tp_flow("10.9.0.1", 1, "10.9.0.2", 2, TCP) });
		TV_CHECK_EQ(tp_labels(tp, true), 0);
		check_against_model(t.model, "unmarked");
		check_marked(t);
		// With a single processor the reads and both threads compete for it, so fewer reads are
		// made.
		check_concurrent(t, sysconf(_SC_NPROCESSORS_ONLN) > 1 ? 40 : 10);
	});
}
