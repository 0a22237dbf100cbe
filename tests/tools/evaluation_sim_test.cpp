// SPDX-License-Identifier: GPL-2.0
// tarv::evaluate and explain against the module's own verdict: random
// policies loaded into the module on the simulated platform, random flows
// marked through the device, the blocked bit read back and compared with
// what libtarv and explain say about the same sets read from the listing.
#include <gtest/gtest.h>

#include <random>

#include "libtarv/evaluation.hpp"
#include "sim_transport.hpp"

namespace {

using simkit::kernel;

// Small value domains, so that sets list the flows' keys often; 0 and the
// values an int32 reads as negative are among them.
constexpr uint32_t id_values[] = {0, 1, 2, 3};
constexpr uint32_t iface_values[] = {0, 1, 2, 3, 0xffffffffu};
constexpr uint8_t mac_bytes[] = {1, 2, 3};

template <typename T, size_t N>
T pick(std::mt19937 &rng, const T (&values)[N])
{
	return values[rng() % N];
}

tarv::mac_address mac_of(uint8_t last)
{
	return {0x02, 0, 0, 0, 0, last};
}

void load_random_policy(tarv::client &c, std::mt19937 &rng)
{
	const unsigned nsets = rng() % 6;
	for (unsigned s = 0; s < nsets; s++) {
		const uint32_t id = rng() % 8;	// a repeated id updates the mode, as in the module
		ASSERT_FALSE(c.set_create_raw(id, {rng() % 2 == 0, rng() % 4 == 0}));
		for (tarv::table t : {tarv::table::apps, tarv::table::groups, tarv::table::ifaces}) {
			std::vector<uint32_t> v(rng() % 3);
			for (uint32_t &x : v)
				x = t == tarv::table::ifaces ? pick(rng, iface_values) : pick(rng, id_values);
			if (!v.empty()) {
				ASSERT_TRUE(c.add(id, t, v));
			}
		}
		std::vector<tarv::mac_address> macs(rng() % 3);
		for (tarv::mac_address &m : macs)
			m = mac_of(pick(rng, mac_bytes));
		if (!macs.empty()) {
			ASSERT_TRUE(c.add_macs(id, macs));
		}
	}
}

// The walk names the first set whose finding blocks, and only a blocking set.
void expect_consistent(const tarv::evaluation &e, const tarv::policy &p)
{
	if (!e.evaluated) {
		EXPECT_FALSE(e.blocked);
		EXPECT_TRUE(e.sets.empty());
		return;
	}
	ASSERT_EQ(e.sets.size(), p.size());
	EXPECT_EQ(e.blocked, e.by.has_value());
	size_t first = p.size();
	for (size_t i = 0; i < p.size(); i++) {
		EXPECT_EQ(e.sets[i].set_id, p[i].id);
		if (e.sets[i].blocks && first == p.size())
			first = i;
	}
	EXPECT_EQ(e.by.value_or(p.size()), first);
}

TEST(EvaluationSim, ExplainAndTheModuleAgreeOnRandomPolicies)
{
	constexpr int rounds = 400, flows = 8;
	size_t blocked_seen = 0, passed_seen = 0, skipped_seen = 0;

	for (int seed = 1; seed <= rounds; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		std::mt19937 rng(static_cast<unsigned>(seed));
		kernel k;
		tarv::client c(k.transport());
		load_random_policy(c, rng);
		if (HasFatalFailure())
			return;
		tarv::policy p;
		ASSERT_FALSE(c.sets(p));

		for (int f = 0; f < flows; f++) {
			const uint16_t port = static_cast<uint16_t>(5000 + f);
			const uint8_t a[4] = {192, 0, 2, 10}, b[4] = {198, 51, 100, 7};
			tarv::device_record dev;
			dev.id = static_cast<int32_t>(rng() % 4) - 1;	// -1 to 2
			dev.iface = static_cast<int32_t>(pick(rng, iface_values));
			dev.mac = mac_of(static_cast<uint8_t>(rng() % 4 + 1));	// 4 is listed nowhere
			vrel_entry vrel{dev.id, dev.iface, {}};
			std::copy(dev.mac.begin(), dev.mac.end(), vrel.mac);
			const int ct = sim::ct_add(sim::tuple4(17, a, port, b, 53), std::nullopt, kova_label{}, vrel);
			auto flow = tarv::parse_flow("udp", "192.0.2.10:" + std::to_string(port), "198.51.100.7:53");
			ASSERT_TRUE(flow);

			// Twice, so that a blocked flow may be let pass again.
			for (int mark = 0; mark < 2; mark++) {
				const uint32_t app = pick(rng, id_values), group = pick(rng, id_values);
				ASSERT_FALSE(c.mark_app_group(*flow, app, group));
				const bool module_blocked = sim::ct(ct).label.flags & KOVA_F_BLOCKED;

				const tarv::evaluation e = tarv::evaluate(p, dev, app, group);
				SCOPED_TRACE("device " + std::to_string(dev.id) + "/" + std::to_string(dev.iface) + "/" +
					     tarv::to_string(dev.mac) + ", app " + std::to_string(app) + ", group " +
					     std::to_string(group) + "\n" + tarv::format_listing(p));
				expect_consistent(e, p);
				if (e.evaluated)
					EXPECT_EQ(e.blocked, module_blocked);
				else
					EXPECT_FALSE(module_blocked) << "a skipped device keeps its clear bit";
				(e.evaluated ? e.blocked ? blocked_seen : passed_seen : skipped_seen)++;

				// explain takes no device id: it speaks for device records with id 1.
				if (dev.id != 1)
					continue;
				auto r = k.tarvctl({"explain", "--mac", tarv::to_string(dev.mac), "--iface",
						    std::to_string(static_cast<uint32_t>(dev.iface)), "--app",
						    std::to_string(app), "--group", std::to_string(group)});
				ASSERT_EQ(r.code, 0) << r.err;
				if (!e.evaluated) {
					EXPECT_NE(r.out.find(": not evaluated: "), std::string::npos) << r.out;
				} else if (module_blocked) {
					EXPECT_NE(r.out.find(": blocked by set " + std::to_string(p[*e.by].id) + " ("),
						  std::string::npos)
						<< r.out;
					EXPECT_NE(r.out.find(e.sets[*e.by].reason + ": blocks\n"), std::string::npos) << r.out;
				} else {
					EXPECT_NE(r.out.find(": passes: "), std::string::npos) << r.out;
					EXPECT_EQ(r.out.find(": blocks\n"), std::string::npos) << r.out;
				}
			}
		}
	}
	// The domains are small enough that every outcome comes up often.
	EXPECT_GT(blocked_seen, 100u);
	EXPECT_GT(passed_seen, 100u);
	EXPECT_GT(skipped_seen, 100u);
}

} // namespace
