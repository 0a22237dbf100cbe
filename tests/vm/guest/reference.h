// SPDX-License-Identifier: GPL-2.0
/*
 * The reference model of tests/model stepped beside the real module: each
 * request a test sends is applied to the model as well, the two results
 * must agree, and the model's listing is what /proc/driver/tarv/sets must
 * read.  The model is written from the protocol's rules, not from the
 * module's code.
 */
#ifndef TARV_GUEST_REFERENCE_H
#define TARV_GUEST_REFERENCE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model.h"
#include "tvlib.h"

namespace tv {

class reference {
public:
	/* Every comparison goes to report; by default each is a check. */
	using reporter = std::function<void(bool agree, const std::string &what)>;
	explicit reference(reporter report = nullptr);

	/* The request on fd and on the model; the module's result, checked against the model's. */
	long call(int fd, unsigned long cmd, const void *rec);

	/*
	 * Requests the module accepted, applied to the model (in requests of
	 * ten), which must accept them too.
	 */
	void create(uint32_t id, uint32_t flags);
	void erase(uint32_t id);
	void fill(uint32_t id, uint32_t type, const std::vector<uint32_t> &ids);
	void remove(uint32_t id, uint32_t type, const std::vector<uint32_t> &ids);
	void add_macs(uint32_t id, const std::vector<mac_addr> &macs);
	void remove_macs(uint32_t id, const std::vector<mac_addr> &macs);

	/* A freshly loaded module: no sets. */
	void clear();
	std::vector<uint32_t> ids() const;
	const std::vector<model::Set> &sets() const { return model_.sets(); }
	std::string text() const { return model_.listing(); }

	/*
	 * The flow command rec on the model holding the sets and the given
	 * entries as the platform has them now: the result and the entries
	 * after it, in the order given.
	 */
	long flow_step(unsigned long cmd, const tarv_flow_desc &rec, std::vector<model::Flow> &flows) const;

private:
	/* The model's outcome of one request whose result the module gave as want. */
	long step(unsigned long cmd, const void *rec, long want, const std::string &what);

	model::Model model_;
	reporter report_;
};

} // namespace tv

#endif
