// SPDX-License-Identifier: GPL-3.0-or-later
// tarv-classify: nDPI behind a small interface, one detector per process.
#ifndef TARV_CLASSIFY_ENGINE_HPP
#define TARV_CLASSIFY_ENGINE_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ndpi_detection_module_struct;
struct ndpi_flow_struct;

namespace classify {

// nDPI's verdict on a flow so far.
struct detection {
	uint16_t app = 0;	// the application protocol, else the master protocol; 0 unknown
	uint16_t master = 0;	// e.g. TLS under YouTube
	uint32_t group = 0;	// nDPI's category; 0 unspecified
	bool known() const { return app != 0; }
};

class engine {
public:
	engine();	// loads every protocol; aborts with a message if nDPI cannot start
	~engine();
	engine(const engine &) = delete;
	engine &operator=(const engine &) = delete;

	// A flow's dissector state, zeroed; nullptr when out of memory.
	ndpi_flow_struct *new_flow();
	void free_flow(ndpi_flow_struct *f);
	static size_t flow_size();

	// Feeds one IP packet (from its IP header) of the flow.
	detection feed(ndpi_flow_struct *f, const uint8_t *ip, size_t len, uint64_t now_ms);
	// nDPI's last word on a flow it has not recognised; no guess by port.
	detection give_up(ndpi_flow_struct *f);

	struct name {
		uint32_t id;
		std::string text;	// nDPI's own spelling
	};
	std::vector<name> applications() const;
	std::vector<name> categories() const;
	std::string version() const;

private:
	detection to_detection(uint16_t master, uint16_t app, int category) const;
	ndpi_detection_module_struct *ndpi_;
};

} // namespace classify

#endif
