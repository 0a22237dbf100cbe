// The calls between tarvctl and its copy of the set code.  Plain types only:
// this header is seen by code with and without the core's renamed names.
#ifndef TARVCTL_ENGINE_CORE_H
#define TARVCTL_ENGINE_CORE_H

#include <cstdint>
#include <string>

namespace tarvctl::engine {

// Starts the set code (lock, caches, listing); 0 or -1.
int start();
// Stops it, releasing every set.
void stop();

// The module's own operations, with request records built here.  0 or -errno.
int create(uint32_t id, uint32_t flags);
int fill(uint32_t id, uint32_t type, const uint32_t *ids, uint16_t count);
int add_macs(uint32_t id, const uint8_t (*macs)[6], uint32_t count);

// tarv_set_check on a stand-in flow with this device record and a label of
// app and group, not blocked before.  Returns the blocked bit afterwards.
bool check(int32_t dev_id, int32_t iface, const uint8_t mac[6], uint32_t app, uint32_t group);

// The listing as the set code prints it.
std::string listing();
// What the set code logged since start.
std::string log();
// Objects still allocated by the platform (0 after stop).
size_t live_objects();

} // namespace tarvctl::engine

#endif
