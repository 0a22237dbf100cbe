// SPDX-License-Identifier: GPL-2.0
// libtarv-sim: the tarv module's own core running in this process, behind
// the same device calls, on a simulated kernel with a conntrack table, for a
// classifier's unit tests.  It carries the module's code, so it is GPL-2.0
// (libtarv itself is MIT): link it into tests, never into a product.
#ifndef LIBTARV_SIM_HPP
#define LIBTARV_SIM_HPP

#include <cstdint>
#include <memory>
#include <string>

#include "libtarv/client.hpp"
#include "libtarv/evaluation.hpp"
#include "libtarv/flow.hpp"

namespace tarv::sim {

// What the module wrote into a flow's label.
struct label {
	uint32_t app = 0, group = 0;
	uint8_t os = 0;
	uint64_t attrs = 0;
	bool done = false, control = false, blocked = false;
};

// A booted simulated kernel with tarv loaded and its device open.  One at a
// time in a process: the simulation is global, as a kernel is.
class kernel {
public:
	kernel();	// resets the simulation and loads the module; throws std::runtime_error on failure
	~kernel();	// unloads it
	kernel(const kernel &) = delete;
	kernel &operator=(const kernel &) = delete;

	// The simulated /dev/tarv and /proc/driver/tarv/sets, for tarv::client.
	tarv::transport &device();

	// A conntrack entry for f (both directions), with an empty label and
	// the device record dev; returns the entry's id.
	int add_flow(const tarv::flow &f, const tarv::device_record &dev);
	// An entry the platform gave no label.
	int add_unlabelled_flow(const tarv::flow &f);
	tarv::sim::label label_of(int entry) const;

	// The text of /proc/driver/tarv/sets.
	std::string listing() const;
	// The text of /proc/driver/tarv/flows (tarv::parse_flows reads it).
	std::string flows_listing() const;

private:
	struct state;
	std::unique_ptr<state> s_;
};

} // namespace tarv::sim

#endif
