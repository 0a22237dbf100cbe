// SPDX-License-Identifier: GPL-2.0
// The C API against the module's core on the simulated platform.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "c_api_internal.hpp"
#include "libtarv/tarv.h"
#include "sim_transport.hpp"

namespace {

// Drives the library's C functions against a simulated kernel and checks the results in three
// places: the return codes and messages, the module's own listing, and the blocked bit in a flow's
// label. The fixture wraps the simulated device in a handle, so calls pass through the real
// library code to the module's core. A flow has to be in the simulated connection table before it
// is marked. The mark stores its app and group, and later set changes then decide whether it is
// blocked. Texts, set lists and evaluations that the library hands out are freed by the test.
class CApiSim : public ::testing::Test {
protected:
	simkit::kernel k;
	// Built from k's device, so k has to stay declared above it. The destructor body closes the
	// handle while k still exists.
	libtarv_handle *h = tarv::detail::wrap_transport(std::make_unique<simkit::sim_transport>(k.device()));

	CApiSim() { EXPECT_EQ(libtarv_set_lock(h, k.lock_path().c_str(), 0), LIBTARV_OK); }
	~CApiSim() override { libtarv_close(h); }

	// A flow of MAC 02:11:22:33:44:55 on interface 4, named app 12 group 5.
	int flow_of_iface_4()
	{
		const uint8_t a[4] = {192, 0, 2, 10}, b[4] = {198, 51, 100, 7};
		// Protocol 6 is TCP, and the addresses and ports equal those parsed below; otherwise the
		// mark would find no flow. The device record holds id 1, interface 4 and the MAC.
		const int id = sim::ct_add(sim::tuple4(6, a, 51000, b, 443), std::nullopt, kova_label{},
					   vrel_entry{1, 4, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}});
		libtarv_flow f;
		EXPECT_EQ(libtarv_flow_parse("tcp", "192.0.2.10:51000", "198.51.100.7:443", &f), LIBTARV_OK);
		EXPECT_EQ(libtarv_mark_app_group(h, &f, 12, 5), LIBTARV_OK);
		return id;
	}
	// Reads the label straight from the simulated connection table, so the check does not depend
	// on what the library reports.
	static bool blocked(int id) { return sim::ct(id).label.flags & KOVA_F_BLOCKED; }
};

// The library's rules, as a C program meets them.
TEST_F(CApiSim, SetRulesWithTheirMessages)
{
	// The flow is marked while no set exists, so a blocked bit seen later can only come from a
	// re-evaluation.
	const int id = flow_of_iface_4();
	ASSERT_EQ(libtarv_set_create(h, 3, 1, 0), LIBTARV_OK);
	const uint32_t iface = 4, app = 12;
	// Set 3 applies to the flow through interface 4 and denies it through app 12, so both lists
	// are needed before the flow is blocked.
	ASSERT_EQ(libtarv_set_add(h, 3, LIBTARV_IFACES, &iface, 1, nullptr), LIBTARV_OK);
	ASSERT_EQ(libtarv_set_add(h, 3, LIBTARV_APPS, &app, 1, nullptr), LIBTARV_OK);
	EXPECT_TRUE(blocked(id)) << "set changes re-evaluate";

	// A second create is refused even though it asks for another mode (allow). The message
	// describes the set as it stands.
	EXPECT_EQ(libtarv_set_create(h, 3, 0, 0), LIBTARV_E_SET_EXISTS);
	EXPECT_STREQ(libtarv_message(), "set 3 exists (deny, active); use `set mode 3 allow` to change its mode");
	EXPECT_STREQ(libtarv_strerror(LIBTARV_E_SET_EXISTS), "set exists");
	// -1 leaves that half of the mode alone: here deny stays and the set turns inactive, which
	// lets the flow pass.
	ASSERT_EQ(libtarv_set_mode(h, 3, -1, 1), LIBTARV_OK);
	EXPECT_FALSE(blocked(id));
	EXPECT_EQ(libtarv_set_mode(h, 9, 1, -1), LIBTARV_E_NO_SUCH_SET);
	// With -1 for both halves there is nothing to change, and that is an error even though set 3
	// exists.
	EXPECT_EQ(libtarv_set_mode(h, 3, -1, -1), LIBTARV_E_INVALID_ARGUMENT);

	// From here a set change no longer touches existing flows. Set 3 becomes active again, yet the
	// flow stays unblocked until the explicit re-evaluation.
	ASSERT_EQ(libtarv_set_reevaluate(h, 0), LIBTARV_OK);
	ASSERT_EQ(libtarv_set_mode(h, 3, -1, 0), LIBTARV_OK);
	EXPECT_FALSE(blocked(id)) << "re-evaluation off";
	ASSERT_EQ(libtarv_reevaluate(h), LIBTARV_OK);
	EXPECT_TRUE(blocked(id));

	// The lock of another process.
	const int fd = ::open(k.lock_path().c_str(), O_RDWR);
	// flock locks belong to the open file description, so this separate open conflicts with the
	// library's lock even within one process. Closing fd releases it.
	ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
	EXPECT_EQ(libtarv_set_delete(h, 3), LIBTARV_E_LOCK_HELD);
	EXPECT_NE(std::string(libtarv_message()).find("holds " + k.lock_path()), std::string::npos);
	::close(fd);
	// The handle can still run commands while it holds the lock itself. That this delete succeeds
	// also shows that the refused one left set 3 in place.
	ASSERT_EQ(libtarv_hold_lock(h), LIBTARV_OK);
	ASSERT_EQ(libtarv_set_delete(h, 3), LIBTARV_OK);
	libtarv_release_lock(h);
}

TEST_F(CApiSim, ListingEvaluationAndPolicyFiles)
{
	const int id = flow_of_iface_4();
	simkit::temp_file policy("set create 3 deny\nset add 3 apps 12 13\nset add 3 ifaces 4\n"
				 "set create 8 allow inactive\nset add 8 macs 02:11:22:33:44:55\n");
	char *changes = nullptr;
	ASSERT_EQ(libtarv_policy_sync(h, policy.path().c_str(), LIBTARV_SYNC_DRY_RUN, &changes), LIBTARV_OK);
	// The changes come back in full form: the file's plain "deny" is written as "deny active".
	EXPECT_STREQ(changes, "set create 3 deny active\nset add 3 apps 12 13\nset add 3 ifaces 4\n"
			      "set create 8 allow inactive\nset add 8 macs 02:11:22:33:44:55\n");
	libtarv_free(changes);
	EXPECT_EQ(k.listing(), "") << "a dry run sends nothing";
	// Null for the changes is accepted when the caller does not want the text. The sync also
	// re-evaluates, so the flow marked earlier becomes blocked.
	ASSERT_EQ(libtarv_policy_sync(h, policy.path().c_str(), 0, nullptr), LIBTARV_OK);
	EXPECT_TRUE(blocked(id));

	libtarv_sets *sets = nullptr;
	ASSERT_EQ(libtarv_sets_running(h, &sets), LIBTARV_OK);
	ASSERT_EQ(libtarv_sets_count(sets), 2u);
	uint32_t set_id = 0;
	int deny = -1, inactive = -1;
	// Sets are addressed by position, not by id: index 0 is set 3 and index 1 is set 8.
	ASSERT_EQ(libtarv_sets_get(sets, 1, &set_id, &deny, &inactive), LIBTARV_OK);
	EXPECT_EQ(set_id, 8u);
	EXPECT_EQ(deny, 0);
	EXPECT_EQ(inactive, 1);
	// The value and MAC arrays are not freed on their own; they are read only while sets is alive.
	const uint32_t *values = nullptr;
	ASSERT_EQ(libtarv_sets_values(sets, 0, LIBTARV_APPS, &values), 2u);
	EXPECT_EQ(values[1], 13u);
	const uint8_t(*macs)[6] = nullptr;
	ASSERT_EQ(libtarv_sets_macs(sets, 1, &macs), 1u);
	EXPECT_EQ(macs[0][5], 0x55);
	// Index 2 is one past the last set.
	EXPECT_EQ(libtarv_sets_get(sets, 2, nullptr, nullptr, nullptr), LIBTARV_E_INVALID_ARGUMENT);

	const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	libtarv_evaluation *e = nullptr;
	ASSERT_EQ(libtarv_evaluate(sets, mac, 4, 12, 5, &e), LIBTARV_OK);
	EXPECT_EQ(libtarv_evaluation_evaluated(e), 1);
	EXPECT_EQ(libtarv_evaluation_blocked(e), 1);
	// The answer is an index into sets, so 0 means set 3, which applies through interface 4 and
	// lists app 12.
	EXPECT_EQ(libtarv_evaluation_by(e), 0);
	int blocks = 0;
	ASSERT_NE(libtarv_evaluation_reason(e, 0, &blocks), nullptr);
	EXPECT_EQ(blocks, 1);
	// Each set has a reason, including one that does not block. Set 8 lists this MAC but is
	// inactive. The blocks pointer may be null.
	EXPECT_NE(std::string(libtarv_evaluation_reason(e, 1, nullptr)).find("inactive"), std::string::npos)
		<< libtarv_evaluation_reason(e, 1, nullptr);
	EXPECT_EQ(libtarv_evaluation_reason(e, 2, nullptr), nullptr);
	libtarv_evaluation_free(e);
	// Interface 0 is not evaluated at all, although set 8 lists the MAC.
	ASSERT_EQ(libtarv_evaluate(sets, mac, 0, 12, 5, &e), LIBTARV_OK);
	EXPECT_EQ(libtarv_evaluation_evaluated(e), 0);
	libtarv_evaluation_free(e);
	libtarv_sets_free(sets);

	// save, and restore with its clash check.
	char *saved = nullptr;
	ASSERT_EQ(libtarv_policy_save(h, &saved), LIBTARV_OK);
	// rfind with position 0 tests for a prefix. The five commands are two creates, two adds for
	// set 3 and one add for set 8.
	EXPECT_EQ(std::string(saved).rfind("# tarv policy: 2 sets, 5 commands\n", 0), 0u) << saved;
	simkit::temp_file copy(saved);
	libtarv_free(saved);
	// Starts at a value the call would not give, so the 0 checked below must have been written by
	// the refused restore.
	size_t applied = 9;
	EXPECT_EQ(libtarv_policy_restore(h, copy.path().c_str(), LIBTARV_RESTORE_FRESH, &applied),
		  LIBTARV_E_SET_EXISTS);
	EXPECT_EQ(applied, 0u);
	EXPECT_EQ(std::string(libtarv_message()).substr(0, 22), "sets 3, 8 exist: resto");
	const std::string before = k.listing();
	// Replace accepts the clash that fresh refused, and rebuilding from the saved text gives the
	// identical listing.
	ASSERT_EQ(libtarv_policy_restore(h, copy.path().c_str(), LIBTARV_RESTORE_REPLACE, &applied), LIBTARV_OK);
	EXPECT_EQ(applied, 5u);
	EXPECT_EQ(k.listing(), before);

	simkit::temp_file empty("");
	// An empty file is refused for a sync, while reading the same file as a list of sets succeeds
	// with none.
	EXPECT_EQ(libtarv_policy_sync(h, empty.path().c_str(), 0, nullptr), LIBTARV_E_EMPTY_POLICY);
	EXPECT_EQ(libtarv_sets_from_file(empty.path().c_str(), &sets), LIBTARV_OK);
	EXPECT_EQ(libtarv_sets_count(sets), 0u);
	libtarv_sets_free(sets);
	// A saved file that stopped after its third line.
	simkit::temp_file cut("# tarv policy: 2 sets, 5 commands\n\nset create 3 deny active\n");
	// The header promises five commands and only one follows, so the sync is refused and the
	// listing stays as it was.
	EXPECT_EQ(libtarv_policy_sync(h, cut.path().c_str(), 0, nullptr), LIBTARV_E_BAD_POLICY_FILE);
	EXPECT_NE(std::string(libtarv_message()).find(":3: the file is cut off"), std::string::npos) << libtarv_message();
	EXPECT_EQ(k.listing(), before);
}

TEST_F(CApiSim, SetsAndFlowsWithProtocolErrors)
{
	ASSERT_EQ(libtarv_set_create(h, 3, 1, 0), LIBTARV_OK);
	const uint32_t apps[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	size_t applied = 0;
	ASSERT_EQ(libtarv_set_add(h, 3, LIBTARV_APPS, apps, 12, &applied), LIBTARV_OK);
	EXPECT_EQ(applied, 12u);
	const uint8_t macs[1][6] = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
	ASSERT_EQ(libtarv_set_add_macs(h, 3, macs, 1, nullptr), LIBTARV_OK);
	// Removes 1 to 11, which leaves only app 12 for the flow marked below.
	ASSERT_EQ(libtarv_set_remove(h, 3, LIBTARV_APPS, apps, 11, nullptr), LIBTARV_OK);
	EXPECT_EQ(k.listing(), "Set 3, deny, active\n -> Applications\n    12\n\n -> Groups\n\n -> Interfaces\n\n"
			       " -> MACs\n    02:11:22:33:44:55\n\n");

	EXPECT_EQ(libtarv_set_delete(h, 9), LIBTARV_E_NO_SUCH_SET);
	EXPECT_EQ(libtarv_set_add(h, 9, LIBTARV_GROUPS, apps, 3, &applied), LIBTARV_E_NO_SUCH_SET);
	// applied still held 12 from the first add, so the failed call must have reset it.
	EXPECT_EQ(applied, 0u);
	EXPECT_EQ(libtarv_set_add(h, 3, static_cast<libtarv_table>(7), apps, 1, nullptr), LIBTARV_E_INVALID_ARGUMENT);
	EXPECT_STREQ(libtarv_strerror(LIBTARV_E_NO_SUCH_SET), "no set with that id");

	libtarv_flow f;
	ASSERT_EQ(libtarv_flow_parse("tcp", "192.0.2.10:51000", "198.51.100.7:443", &f), LIBTARV_OK);
	// The flow parses, but no connection entry matches it until the one added next.
	EXPECT_EQ(libtarv_mark_done(h, &f), LIBTARV_E_FLOW_NOT_FOUND);
	const uint8_t a[4] = {192, 0, 2, 10}, b[4] = {198, 51, 100, 7};
	const int id = sim::ct_add(sim::tuple4(6, a, 51000, b, 443), std::nullopt, kova_label{},
				   vrel_entry{1, 4, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}});
	// Set 3 lists no interface here; it applies through the MAC and denies app 12 at the moment of
	// marking.
	ASSERT_EQ(libtarv_mark_app_group(h, &f, 12, 5), LIBTARV_OK);
	EXPECT_TRUE(sim::ct(id).label.flags & KOVA_F_BLOCKED);
	// The OS id has 8 bits and the attributes have 48, so 300 and bit 48 are both refused.
	EXPECT_EQ(libtarv_mark_os(h, &f, 300), LIBTARV_E_VALUE_OUT_OF_RANGE);
	EXPECT_EQ(libtarv_mark_attrs(h, &f, 1ull << 48), LIBTARV_E_VALUE_OUT_OF_RANGE);
	ASSERT_EQ(libtarv_mark_os(h, &f, 44), LIBTARV_OK);
	EXPECT_EQ(sim::ct(id).label.os, 44);
	// The module's own create-or-update changes the mode and evaluates nothing.
	ASSERT_EQ(libtarv_set_create_or_update_raw(h, 3, 1, 1), LIBTARV_OK);
	EXPECT_TRUE(sim::ct(id).label.flags & KOVA_F_BLOCKED);
	ASSERT_EQ(libtarv_reevaluate(h), LIBTARV_OK);
	EXPECT_FALSE(sim::ct(id).label.flags & KOVA_F_BLOCKED);

	// Parsing takes no handle and rejects these by itself: ICMPv6 between IPv4 addresses, a port
	// on GRE, and text that is not an address.
	EXPECT_EQ(libtarv_flow_parse("icmpv6", "192.0.2.30", "198.51.100.9", &f), LIBTARV_E_PROTOCOL_FAMILY_MISMATCH);
	EXPECT_EQ(libtarv_flow_parse("gre", "192.0.2.30:1", "198.51.100.9", &f), LIBTARV_E_PORT_NOT_ALLOWED);
	EXPECT_EQ(libtarv_flow_parse("tcp", "nowhere", "198.51.100.9:1", &f), LIBTARV_E_INVALID_ARGUMENT);
}

} // namespace
