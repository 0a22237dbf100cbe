// SPDX-License-Identifier: GPL-2.0
#include "reference.h"

#include <cstring>

namespace tv {

// Steps a model of the module through the same requests and reports whether the two agree. Each
// request is run on the current model, which yields possible outcomes, each with a result and the
// model after it; step() adopts the one that matches the module's result. The set methods build
// request records and expect 0, while call() takes the expected result from the real module.
// flow_step() works on a copy and leaves the kept model alone.
reference::reference(reporter report) : report_(std::move(report))
{
	if (!report_)
		report_ = [](bool agree, const std::string &what) { TV_CHECK_MSG(agree, what); };
	// Comes after the default reporter is in place, because clear() reports through it when the
	// model fails to start.
	clear();
}

void reference::clear()
{
	model_ = model::Model();
	if (model_.start(model::StartFaults{}) != 0)
		report_(false, "the model does not start");
	model_.take_log();
}

static std::vector<model::Model::Outcome> run(const model::Model &m, unsigned long cmd, const void *rec)
{
	uint8_t buf[72] = {};
	const unsigned size = model::Model::record_size(static_cast<uint32_t>(cmd));

	// For a command with record size 0 the whole buffer is copied, so rec must then have 72
	// readable bytes; a nonzero size must not exceed 72.
	std::memcpy(buf, rec, size ? size : sizeof(buf));
	return m.ioctl(static_cast<uint32_t>(cmd), buf, model::Mapping::full, size, model::AllocPlan{});
}

long reference::step(unsigned long cmd, const void *rec, long want, const std::string &what)
{
	std::vector<model::Model::Outcome> outcomes = run(model_, cmd, rec);

	for (model::Model::Outcome &o : outcomes) {
		// Where several outcomes are possible, the first with the module's result decides which
		// state later requests build on.
		if (o.ret == want) {
			model_ = std::move(o.after);
			report_(true, what);
			return want;
		}
	}
	const long got = outcomes.empty() ? 0 : outcomes.front().ret;
	report_(false, what + ": module " + std::to_string(want) + ", model " + std::to_string(got));
	// After a disagreement the model goes on from its own first outcome, not the module's; with no
	// outcome it stays as it was.
	if (!outcomes.empty())
		model_ = std::move(outcomes.front().after);
	return got;
}

long reference::call(int fd, unsigned long cmd, const void *rec)
{
	// The module goes first, since its result selects the model's outcome.
	const long got = tv::call(fd, cmd, rec);

	step(cmd, rec, got, std::string("module and model agree on ") + command_by_number(cmd).name);
	return got;
}

void reference::create(uint32_t id, uint32_t flags)
{
	const tarv_set_req r = set_req(id, flags);
	step(TARV_IOC_SET_CREATE, &r, 0, "model accepts the create of set " + std::to_string(id));
}

void reference::erase(uint32_t id)
{
	const tarv_set_req r = set_req(id);
	step(TARV_IOC_SET_DELETE, &r, 0, "model accepts the delete of set " + std::to_string(id));
}

void reference::fill(uint32_t id, uint32_t type, const std::vector<uint32_t> &ids)
{
	// Each batch is a step and a report of its own: twelve ids make requests of ten and two.
	for (const tarv_items_req &r : tk::items_batches(id, type, ids))
		step(TARV_IOC_SET_FILL, &r, 0, "model accepts the fill of set " + std::to_string(id));
}

void reference::remove(uint32_t id, uint32_t type, const std::vector<uint32_t> &ids)
{
	for (const tarv_items_req &r : tk::items_batches(id, type, ids))
		step(TARV_IOC_SET_REMOVE, &r, 0, "model accepts the removal from set " + std::to_string(id));
}

void reference::add_macs(uint32_t id, const std::vector<mac_addr> &macs)
{
	for (const tarv_macs_req &r : tk::macs_batches(id, macs))
		step(TARV_IOC_SET_MATCH_MACS, &r, 0, "model accepts the MACs of set " + std::to_string(id));
}

void reference::remove_macs(uint32_t id, const std::vector<mac_addr> &macs)
{
	for (const tarv_macs_req &r : tk::macs_batches(id, macs))
		step(TARV_IOC_SET_MATCH_MACS_REMOVE, &r, 0,
		     "model accepts the MAC removal from set " + std::to_string(id));
}

std::vector<uint32_t> reference::ids() const
{
	std::vector<uint32_t> out;

	for (const model::Set &s : model_.sets())
		out.push_back(s.id);
	return out;
}

long reference::flow_step(unsigned long cmd, const tarv_flow_desc &rec, std::vector<model::Flow> &flows) const
{
	model::Model m = model_;

	for (const model::Flow &f : flows)
		m.add_flow(f);
	std::vector<model::Model::Outcome> outcomes = run(m, cmd, &rec);
	// Without an outcome the caller's flows stay untouched.
	if (outcomes.empty())
		return 0;
	// Takes the first outcome without comparing or reporting; that is left to the caller.
	flows = outcomes.front().after.flows();
	return outcomes.front().ret;
}

} // namespace tv
