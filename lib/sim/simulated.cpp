// SPDX-License-Identifier: GPL-2.0
// libtarv-sim: the simulated kernel behind libtarv's transport.
#include "libtarv/sim.hpp"

#include <cstring>
#include <stdexcept>

#include "sim.h"
#include "tarv_platform.h"

namespace tarv::sim {
namespace {

class sim_transport final : public tarv::transport {
public:
	explicit sim_transport(file *dev) : dev_(dev) {}
	int ioctl(unsigned long cmd, void *record, size_t size) override
	{
		return static_cast<int>(::sim::dev_ioctl(dev_, static_cast<unsigned int>(cmd), ::sim::user_map(record, size)));
	}
	std::error_code read_listing(std::string &text) override
	{
		text = ::sim::proc_read_all("driver/tarv/sets");
		return {};
	}

private:
	// Not owned: kernel opens the device and closes it in its destructor.
	file *dev_;
};

::sim::ct_tuple tuple(const tarv::flow &f)
{
	const tarv_flow_desc d = tarv::descriptor(f);
	// Family 10 is AF_INET6 on Linux; every other value takes the IPv4 branch.
	return d.family == 10 ? ::sim::tuple6(d.proto, d.src_addr, d.src_port, d.dst_addr, d.dst_port)
			      : ::sim::tuple4(d.proto, d.src_addr, d.src_port, d.dst_addr, d.dst_port);
}

} // namespace

struct kernel::state {
	file *dev = nullptr;
	std::unique_ptr<sim_transport> transport;
};

// Resets the simulated state before loading the module, then opens its device. A constructor that
// throws never runs the destructor, so the failed open has to unload the module itself.
kernel::kernel() : s_(std::make_unique<state>())
{
	::sim::reset();
	if (tarv_marking_init() != 0)
		throw std::runtime_error("libtarv-sim: the module did not load");
	int err = 0;
	s_->dev = ::sim::dev_open(TARV_MAJOR, 0, &err);
	if (!s_->dev) {
		tarv_marking_exit();
		throw std::runtime_error("libtarv-sim: cannot open the simulated device");
	}
	s_->transport = std::make_unique<sim_transport>(s_->dev);
}

// Closes the device before unloading the module, the reverse of the constructor's order.
kernel::~kernel()
{
	::sim::dev_close(s_->dev);
	tarv_marking_exit();
}

tarv::transport &kernel::device()
{
	return *s_->transport;
}

int kernel::add_flow(const tarv::flow &f, const tarv::device_record &dev)
{
	vrel_entry v{};
	v.id = dev.id;
	v.iface = dev.iface;
	std::memcpy(v.mac, dev.mac.data(), sizeof(v.mac));
	const ::sim::ct_tuple t = tuple(f);
	// The inverted tuple goes in beside the original. The label starts zeroed, unlike
	// add_unlabelled_flow(), which passes neither a label nor a device entry.
	return ::sim::ct_add(t, ::sim::invert(t), kova_label{}, v);
}

int kernel::add_unlabelled_flow(const tarv::flow &f)
{
	const ::sim::ct_tuple t = tuple(f);
	return ::sim::ct_add(t, ::sim::invert(t));
}

tarv::sim::label kernel::label_of(int entry) const
{
	const kova_label &l = ::sim::ct(entry).label;
	tarv::sim::label out;
	out.app = l.app;
	out.group = l.group;
	out.os = l.os;
	// Runs from the last byte down, so attrs[0] ends up lowest: bytes 01 02 00 00 00 00 leave
	// 0x0201 in the low 48 bits.
	for (int i = 5; i >= 0; i--)
		out.attrs = (out.attrs << 8) | l.attrs[i];
	out.done = l.flags & KOVA_F_DONE;
	out.control = l.flags & KOVA_F_CONTROL;
	out.blocked = l.flags & KOVA_F_BLOCKED;
	return out;
}

std::string kernel::listing() const
{
	return ::sim::proc_read_all("driver/tarv/sets");
}

std::string kernel::flows_listing() const
{
	return ::sim::proc_read_all("driver/tarv/flows");
}

} // namespace tarv::sim
