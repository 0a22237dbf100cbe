// SPDX-License-Identifier: GPL-2.0
/*
 * flows_labels_test: the five label updates of one entry found on the
 * single-flow path: what each writes, what it keeps, when it propagates.
 *
 *   flows_labels_test TESTPLAT.ko TARV.ko NODE
 */
#include "flows_fixture.h"

using namespace flows;

namespace {

/* ------------------------------------------------------------------------ */
/* The five label updates                                                   */

void check_label_updates()
{
	scope sc("label updates");
	// The flags start as 0xf8, with the five unnamed bits set and F_DONE, F_CONTROL and F_BLOCKED
	// clear, so a command that overwrites the byte instead of setting one bit shows up.
	label start = { 0x01020304, 0x05060708, 0x09, 0xf8, { 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6 } };
	preset(T4, start, 0);
	expect want = expect_of(T4);
	TV_CHECK_MSG(want.lbl == start && want.updates == 0 && want.ct_changed == 0, "preset took");

	// This is T4 named from its reply side, so each update below also depends on the lookup
	// matching a descriptor with its ends exchanged.
	tarv_flow_desc base = desc("10.1.0.2", 80, "10.1.0.1", 40001, TCP);
	auto attrs_desc = [&](uint64_t mask) {
		tarv_flow_desc d = base;
		d.value.attrs = mask;
		return d;
	};
	// The steps build on one another: want is carried from row to row, and apply changes just what
	// the command should write. For os 300 (0x12c) that is the low byte 0x2c, which is 44; the
	// group value 0xdeadbeef must leave no trace.
	const struct {
		const char *what;
		unsigned long cmd;
		tarv_flow_desc d;
		std::function<void(expect &)> apply;
	} steps[] = {
		{ "os 300 stores 44", TARV_IOC_MARK_OS, with_value(base, 300, 0xdeadbeef),
		  [](expect &w) { w.lbl.os = 44; } },
		{ "os 0x1ff", TARV_IOC_MARK_OS, with_value(base, 0x1ff, 0), [](expect &w) { w.lbl.os = 0xff; } },
		{ "attrs: low 48 bits, least significant byte first", TARV_IOC_MARK_ATTRS,
		  attrs_desc(0x8877665544332211ull),
		  [](expect &w) {
			  const uint8_t a[6] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66 };
			  std::memcpy(w.lbl.attrs, a, 6);
		  } },
		{ "attrs: bits 48-63 not used", TARV_IOC_MARK_ATTRS, attrs_desc(0xffff000000000000ull),
		  [](expect &w) { std::memset(w.lbl.attrs, 0, 6); } },
		{ "app and group", TARV_IOC_MARK_APP_GRP, with_value(base, 7, 9),
		  [](expect &w) {
			  w.lbl.app = 7;
			  w.lbl.group = 9;
			  w.updates++;
		  } },
		{ "app 0, group 4294967295", TARV_IOC_MARK_APP_GRP, with_value(base, 0, 4294967295u),
		  [](expect &w) {
			  w.lbl.app = 0;
			  w.lbl.group = 4294967295u;
			  w.updates++;
		  } },
		{ "done", TARV_IOC_MARK_DONE, with_value(base, 1, 2),
		  [](expect &w) {
			  w.lbl.flags |= F_DONE;
			  w.updates++;
		  } },
		{ "done again", TARV_IOC_MARK_DONE, base, [](expect &w) { w.updates++; } },
		{ "control", TARV_IOC_MARK_CONTROL, with_value(base, 3, 4),
		  [](expect &w) {
			  w.lbl.flags |= F_CONTROL;
			  w.updates++;
			  w.ct_changed = 1;
		  } },
	};
	for (const auto &s : steps) {
		scope sc2(s.what);
		// step() compares module and model on result, label and ct_changed. The check_entry()
		// below adds the hand-written expectation, with the propagation and reference counts that
		// step() does not compare.
		TV_CHECK_EQ_MSG(step(s.cmd, s.d, { &T4 }), 0, "result");
		s.apply(want);
		check_entry(T4, want, "after the update");
	}

	/* Done and control set their bit and keep every other flag bit. */
	label blocked = { 1, 2, 3, static_cast<uint8_t>(0xf0 | F_BLOCKED), {} };
	// The flags start as 0xf4 and should end as 0xf6 after control. The preset also resets the
	// propagation count, so want.updates goes from 0 to 1.
	preset(T4, blocked, 0);
	want = expect_of(T4);
	TV_CHECK_EQ(step(TARV_IOC_MARK_CONTROL, base, { &T4 }), 0);
	want.lbl.flags |= F_CONTROL;
	want.updates++;
	want.ct_changed = 1;
	check_entry(T4, want, "control keeps the other bits");
	TV_CHECK_EQ(step(TARV_IOC_MARK_OS, with_value(base, 5, 0), { &T4 }), 0);
	// The lowest byte, 0x06, lands in attrs[0]. Neither this command nor the os one propagates, so
	// updates stays at 1.
	TV_CHECK_EQ(step(TARV_IOC_MARK_ATTRS, attrs_desc(0x0000010203040506ull), { &T4 }), 0);
	want.lbl.os = 5;
	const uint8_t a[6] = { 0x06, 0x05, 0x04, 0x03, 0x02, 0x01 };
	std::memcpy(want.lbl.attrs, a, 6);
	check_entry(T4, want, "os and attrs leave the flags alone");
}

} // namespace

int main(int argc, char **argv)
{
	return run_program(argc, argv, [] {
		insert(T4);
		check_label_updates();
	});
}
