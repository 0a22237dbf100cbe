// SPDX-License-Identifier: GPL-2.0
/*
 * The flows programs' shared fixture: conntrack entries made with Debian's
 * conntrack CLI, their platform state read and preset through
 * tarv_testplat's control device, descriptors and the flow commands, and
 * the main every program shares (both modules loaded, the nodes opened,
 * everything unloaded at the end).
 *
 * Each program makes the entries it needs; tests/vm/suites/flows.sh
 * flushes the conntrack table between programs.
 */
#ifndef TARV_GUEST_FLOWS_FIXTURE_H
#define TARV_GUEST_FLOWS_FIXTURE_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "reference.h"
#include "tvlib.h"

namespace flows {

using namespace tv;

constexpr uint8_t TCP = 6, UDP = 17, ICMP = 1, GRE = 47, ICMPV6 = 58, NONXT = 59;

inline int dev = -1;	/* /dev/tarv node */
inline int tp = -1;	/* /dev/tarv_testplat */
inline std::string tarv_ko, node;	/* from the command line, for the checks that reload tarv */
inline reference ref;	/* the model beside the module: set requests and flow commands go to both */

/* ------------------------------------------------------------------------ */
/* Entries and their platform state                                         */

struct label {
	uint32_t app;
	uint32_t group;
	uint8_t os;
	uint8_t flags;
	uint8_t attrs[6];
};
static_assert(sizeof(label) == 16, "label layout");

constexpr uint8_t F_DONE = 0x01, F_CONTROL = 0x02, F_BLOCKED = 0x04;

using tv::hex;

inline std::string hex(const label &l)
{
	return hex(reinterpret_cast<const uint8_t *>(&l), sizeof(l));
}

inline bool operator==(const label &a, const label &b)
{
	return std::memcmp(&a, &b, sizeof(a)) == 0;
}

inline tarvtp_state state_of(const ct_entry &e)
{
	tarvtp_state st;
	int r = tp_get(tp, e.flow, &st);
	TV_CHECK_EQ_MSG(r, 0, std::string("platform finds ") + e.name);
	TV_CHECK_EQ_MSG(st.matches, 1u, std::string("one entry is ") + e.name);
	return st;
}

inline label label_of(const tarvtp_state &st)
{
	label l;
	std::memcpy(&l, st.label, sizeof(l));
	return l;
}

inline label label_of(const ct_entry &e)
{
	return label_of(state_of(e));
}

/* Writes the label and ct_changed; zeroes the propagation count. */
inline void preset(const ct_entry &e, const label &l, uint8_t ct_changed = 0)
{
	tarvtp_state st;
	std::memset(&st, 0, sizeof(st));
	st.flow = e.flow;
	st.set = TARVTP_SET_LABEL | TARVTP_SET_CHANGED | TARVTP_RESET_UPDATES;
	std::memcpy(st.label, &l, sizeof(l));
	st.ct_changed = ct_changed;
	TV_CHECK_EQ_MSG(tp_set(tp, &st), 0, std::string("preset label of ") + e.name);
}

inline void set_ct_changed(const ct_entry &e, uint8_t v)
{
	tarvtp_state st;
	std::memset(&st, 0, sizeof(st));
	st.flow = e.flow;
	st.set = TARVTP_SET_CHANGED;
	st.ct_changed = v;
	TV_CHECK_EQ_MSG(tp_set(tp, &st), 0, std::string("ct_changed of ") + e.name);
}

/* What a test expects of one entry after a step. */
struct expect {
	label lbl;
	uint8_t ct_changed;
	uint32_t updates;
	uint32_t use;
};

inline expect expect_of(const ct_entry &e)
{
	tarvtp_state st = state_of(e);
	return expect{ label_of(st), st.ct_changed, st.updates, st.use };
}

inline void check_entry(const ct_entry &e, const expect &want, const std::string &what)
{
	tarvtp_state st = state_of(e);
	const label got = label_of(st);
	const std::string who = what + ", " + e.name;
	TV_CHECK_MSG(st.has_label, who + ": still has its label");
	TV_CHECK_MSG(got == want.lbl, who + ": label " + hex(got) + ", want " + hex(want.lbl));
	TV_CHECK_EQ_MSG(st.ct_changed, want.ct_changed, who + ": ct_changed");
	TV_CHECK_EQ_MSG(st.updates, want.updates, who + ": propagation calls");
	TV_CHECK_EQ_MSG(st.use, want.use, who + ": reference count");
}

/* Descriptors */

inline tarv_flow_desc desc(const char *src, uint16_t sport, const char *dst, uint16_t dport, uint8_t proto)
{
	return flow_desc(src, sport, dst, dport, proto);
}

inline long mark(unsigned long cmd, const tarv_flow_desc &d)
{
	return call(dev, cmd, &d);
}

inline long update_flows()
{
	const tarv_flow_desc d = update_req();
	return call(dev, TARV_IOC_UPDATE_FLOWS, &d);
}


/* The entry as the model sees it: the platform's label, device record and ct_changed. */
inline model::Flow model_flow(const ct_entry &e)
{
	const tarvtp_state st = state_of(e);
	const tarvtp_flow &f = e.flow;
	model::Flow m{};

	m.orig.l3num = f.family;
	m.orig.proto = f.proto;
	std::memcpy(m.orig.src.data(), f.src, 16);
	std::memcpy(m.orig.dst.data(), f.dst, 16);
	m.orig.sport = f.sport;
	m.orig.dport = f.dport;
	/* Not NATed: the reply is the original reversed. */
	m.reply = m.orig;
	std::swap(m.reply.src, m.reply.dst);
	std::swap(m.reply.sport, m.reply.dport);
	m.has_label = st.has_label;
	std::memcpy(&m.label, st.label, sizeof(m.label));
	m.has_vrel = st.has_vrel;
	std::memcpy(&m.vrel, st.vrel, sizeof(st.vrel));
	m.ct_changed = st.ct_changed;
	m.live = true;
	return m;
}

/*
 * The flow command on the module and on the model, which holds the sets and
 * the entries as the platform has them now: the results must agree, and so
 * must every entry's label and ct_changed afterwards.  The module's result.
 * The entries must not be NATed.
 */
inline long step(unsigned long cmd, const tarv_flow_desc &d, const std::vector<const ct_entry *> &entries)
{
	std::vector<model::Flow> flows;
	for (const ct_entry *e : entries)
		flows.push_back(model_flow(*e));
	const long want = ref.flow_step(cmd, d, flows);
	const long got = mark(cmd, d);
	TV_CHECK_EQ_MSG(got, want, std::string("module and model agree on ") + command_by_number(cmd).name);
	for (size_t i = 0; i < entries.size() && i < flows.size(); i++) {
		const tarvtp_state st = state_of(*entries[i]);
		const std::string who = std::string("module and model agree on ") + entries[i]->name;
		TV_CHECK_EQ_MSG(static_cast<bool>(st.has_label), flows[i].has_label, who + ": has a label");
		TV_CHECK_MSG(std::memcmp(st.label, &flows[i].label, sizeof(st.label)) == 0,
			     who + ": label " + hex(st.label, sizeof(st.label)) + ", model " +
				     hex(reinterpret_cast<const uint8_t *>(&flows[i].label), sizeof(st.label)));
		TV_CHECK_EQ_MSG(st.ct_changed, flows[i].ct_changed, who + ": ct_changed");
	}
	return got;
}

inline long step_update(const std::vector<const ct_entry *> &entries)
{
	return step(TARV_IOC_UPDATE_FLOWS, update_req(), entries);
}

/* The flow's descriptor in the orientation the platform names it. */
inline tarv_flow_desc desc_of(const ct_entry &e, uint32_t app, uint32_t group)
{
	const tarvtp_flow &f = e.flow;
	return with_value(tk::flow_desc(f.family, f.proto, f.src, f.sport, f.dst, f.dport), app, group);
}

/* The TCP entry the lookup and label update checks share. */
const ct_entry T4 = { "tcp4", "-p tcp -s 10.1.0.1 -d 10.1.0.2 --sport 40001 --dport 80 --state ESTABLISHED",
		      tp_flow("10.1.0.1", 40001, "10.1.0.2", 80, TCP) };

/* main of a flows program, whose arguments are TESTPLAT.ko TARV.ko NODE. */
inline int run_program(int argc, char **argv, const std::function<void()> &body)
{
	if (argc != 4) {
		std::fprintf(stderr, "usage: %s TESTPLAT.ko TARV.ko NODE\n", argv[0]);
		return 2;
	}
	tarv_ko = argv[2];
	node = argv[3];
	if (!TV_CHECK_MSG(load_module(argv[1]) == 0, "loading tarv_testplat") ||
	    !TV_CHECK_MSG(load_module(argv[2]) == 0, "loading tarv"))
		return finish();
	dev = open(node.c_str(), O_RDWR);
	tp = open(testplat_dev, O_RDWR);
	if (!TV_CHECK_MSG(dev >= 0 && tp >= 0, "open " + node + " and " + testplat_dev))
		return finish();

	body();

	close(dev);
	close(tp);
	TV_CHECK_EQ_MSG(unload_module("tarv"), 0, "unloading tarv");
	TV_CHECK_EQ_MSG(unload_module("tarv_testplat"), 0, "unloading tarv_testplat");
	return finish();
}

} // namespace flows

#endif
