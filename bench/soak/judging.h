// SPDX-License-Identifier: MIT
// Judging the answer of one call against what the directory held and
// whether a server could have answered: the same for a worker's calls and
// for those a forked child reports.
#pragma once

#include <string>
#include <vector>

#include "bench/soak/call_tally.h"
#include "bench/soak/nsdb_target.h"

struct nsdb_entry;
struct nce_entry;

namespace fedfs::soak {

struct resolution_answer {
	int result = 0;                 // what nsdb_lookup returned
	std::vector<std::string> fsls;  // the FSL UUIDs of the records
	std::string field_error;        // a record whose host or path is wrong
	std::string reason;             // fedfs_last_error() after a failure
};
resolution_answer read_resolution(int result, nsdb_entry **records);

struct listing_answer {
	int result = 0;
	std::vector<std::string> items; // FSN UUIDs, or NCE DNs
	std::string reason;
};

// Records the call in tally (and a note on the board for anything but a
// right answer or an excused failure).  session_lost: the call ran on a
// caller's session whose server stopped being up since it was opened.
outcome judge_resolution(const nsdb_target &t, origin o, call_kind k, const std::string &fsn,
			 const resolution_answer &a, instant from, instant to, call_tally &tally,
			 tally_board &board, bool session_lost = false);
outcome judge_fsn_listing(const nsdb_target &t, origin o, const listing_answer &a,
			  instant from, instant to, call_tally &tally, tally_board &board);
outcome judge_nce_listing(const nsdb_target &t, origin o, const listing_answer &a,
			  instant from, instant to, call_tally &tally, tally_board &board);
// An update that returned result (0 is success).
outcome judge_update(const nsdb_target &t, origin o, call_kind k, int result,
		     const std::string &reason, instant from, instant to, call_tally &tally,
		     tally_board &board);

// The calling thread's fedfs_last_error(), or "(no reason given)".
std::string last_reason();

} // namespace fedfs::soak
