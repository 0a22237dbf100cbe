// SPDX-License-Identifier: GPL-2.0
// libtarv-sim: what a classifier's tests see through it is what the module does.
#include <gtest/gtest.h>

#include <libtarv/libtarv.hpp>
#include <libtarv/sim.hpp>

namespace {

// Drives the simulated kernel through the ordinary client, as a classifier would, and reads the
// outcome back with label_of() and listing(). A kernel has to exist before the client, which is
// built on its device. Marks act on the label at once, whereas a changed set shows in it only
// after update_flows().
tarv::flow parse(const char *p, const char *s, const char *d)
{
	auto f = tarv::parse_flow(p, s, d);
	EXPECT_TRUE(f);
	return *f;
}

TEST(LibtarvSim, LabelsVerdictsAndListing)
{
	tarv::sim::kernel k;
	tarv::client c(k.device());
	const tarv::flow f = parse("udp", "[2001:db8::1]:5353", "[2001:db8::2]:53");
	const int e = k.add_flow(f, {1, 7, {0x0a, 0, 0, 0, 0, 1}});
	// Named either way round, as the module's lookup allows.
	ASSERT_FALSE(c.mark_app_group(parse("udp", "[2001:db8::2]:53", "[2001:db8::1]:5353"), 20, 3));
	ASSERT_FALSE(c.mark_attrs(f, 0x123456789abcull));
	ASSERT_FALSE(c.mark_os(f, 9));
	ASSERT_FALSE(c.mark_control(f));
	tarv::sim::label l = k.label_of(e);
	// Marked with the ends swapped above, yet the values are on the label of the flow as it was
	// added.
	EXPECT_EQ(l.app, 20u);
	EXPECT_EQ(l.group, 3u);
	EXPECT_EQ(l.attrs, 0x123456789abcull);
	EXPECT_EQ(l.os, 9);
	EXPECT_TRUE(l.control);
	EXPECT_FALSE(l.done || l.blocked);

	// An allow set of interface 7 that lists neither: blocked once re-evaluated.
	ASSERT_FALSE(c.set_create_raw(5, {}));
	ASSERT_TRUE(c.add(5, tarv::table::ifaces, {7}));
	EXPECT_FALSE(k.label_of(e).blocked) << "the module does not re-evaluate on a set change";
	ASSERT_FALSE(c.update_flows());
	EXPECT_TRUE(k.label_of(e).blocked);
	ASSERT_FALSE(c.mark_done(f));
	EXPECT_TRUE(k.label_of(e).done);
	EXPECT_EQ(k.listing(), "Set 5, allow, active\n -> Applications\n\n -> Groups\n\n -> Interfaces\n    7\n\n"
			       " -> MACs\n\n");

	const tarv::flow bare = parse("tcp", "192.0.2.1:1", "192.0.2.2:2");
	k.add_unlabelled_flow(bare);
	EXPECT_EQ(c.mark_done(bare), tarv::errc::flow_has_no_label);
	// This flow was never added, so it gets a different error from the one that exists without a
	// label.
	EXPECT_EQ(c.mark_done(parse("tcp", "192.0.2.1:1", "192.0.2.3:2")), tarv::errc::flow_not_found);
}

TEST(LibtarvSim, EachKernelStartsEmpty)
{
	{
		// The inner scope destroys the first kernel, with set 1 still in it, before the second is
		// made.
		tarv::sim::kernel k;
		tarv::client c(k.device());
		ASSERT_FALSE(c.set_create_raw(1, {}));
	}
	tarv::sim::kernel k;
	EXPECT_EQ(k.listing(), "");
}

} // namespace
