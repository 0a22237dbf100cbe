// SPDX-License-Identifier: GPL-2.0
// The README's libtarv-sim example: a classifier's unit test against the
// module's own core, without a kernel.
#include <libtarv/libtarv.hpp>
#include <libtarv/sim.hpp>

int main()
{
	tarv::sim::kernel k;	// the module, loaded, in this process
	tarv::client c(k.device());
	const tarv::flow f = *tarv::parse_flow("tcp", "192.0.2.10:51000", "198.51.100.7:443");
	const int entry = k.add_flow(f, {1, 4, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}});
	c.set_create_raw(3, {true, false});	// a deny list, active
	c.add(3, tarv::table::apps, {1001});
	c.add(3, tarv::table::ifaces, {4});
	c.mark_app_group(f, 1001, 7);	// what the classifier found
	return k.label_of(entry).blocked && k.label_of(entry).app == 1001 ? 0 : 1;
}
