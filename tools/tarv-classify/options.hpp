// SPDX-License-Identifier: GPL-3.0-or-later
// tarv-classify: settings from the command line and the configuration file.
#ifndef TARV_CLASSIFY_OPTIONS_HPP
#define TARV_CLASSIFY_OPTIONS_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "classifier.hpp"

namespace classify {

struct options {
	unsigned queue = 0;			// NFQUEUE number
	uint32_t bypass_mark = 0x00800000;	// the packet/connmark bit of a decided flow
	bool fail_closed = false;		// drop instead of accept while the daemon cannot take packets
	std::string device = tarv::default_device;
	std::string stats_file = "/run/tarv-classify.stats";
	std::string config_file;		// empty: none
	// Receive buffer of the conntrack event socket: a burst of destroy
	// events beyond it is lost, and the table is then read again.
	size_t events_buffer = 4u << 20;
	settings limits;
};

// Applies "key value" (or "key = value") lines: queue, bypass-mark,
// fail-closed (yes/no), device, stats, events-buffer, max-flows,
// giveup-packets; '#'
// starts a comment.  On an error returns false with "LINE: what is wrong"
// in why; o is then unchanged.
bool apply_config(const std::string &text, options &o, std::string &why);

// A note for each setting that a reload cannot change (the queue, the
// mark, the failure mode and the device need a restart).
std::vector<std::string> restart_needed(const options &running, const options &wanted);

// The nftables ruleset that queues undecided flows to o.queue: table inet
// tarv_classify, chains on the forward hook.
std::string nft_rules(const options &o);

// The names catalog: "app ID NAME" and "group ID NAME" lines, names in
// lower case of [a-z0-9_], unique within their kind.
std::string catalog_text(const std::vector<engine::name> &apps, const std::vector<engine::name> &groups,
			 const std::string &origin);
std::string word_name(const std::string &text);

} // namespace classify

#endif
