// SPDX-License-Identifier: MIT
// The workers of the soak run: threads that resolve, list and update
// through the library's public calls, each judging every answer as it
// comes, until the run is told to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/soak/call_tally.h"
#include "bench/soak/nsdb_target.h"

namespace fedfs::soak {

struct run_control {
	std::atomic<bool> stopping{false};
	tally_board *board = nullptr;
};

// nsdb_lookup of FSNs picked at random, spelled in upper case one time in
// four, a short random pause between calls.
void resolve_loop(const nsdb_target &t, run_control &c, unsigned seed);
// nsdb_lookup_ext on a session of its own (nsdb_connect_ext), opened
// again after a failure.
void session_resolve_loop(const nsdb_target &t, run_control &c, unsigned seed);
// list_fsns and list_nces.
void list_loop(const nsdb_target &t, run_control &c, unsigned seed);
// Adds and removes FSLs of its own FSNs (nsdb_add, nsdb_remove), each FSN
// keeping its first FSL and up to three more; an update that failed is
// made again until it succeeds, and an FSN is updated again only once
// every server holds its last update (read back from each).
void update_loop(const nsdb_target &t, std::vector<std::string> fsns, run_control &c,
		 unsigned seed);

// As update_loop, but as another client would update the directory:
// straight over LDAP, no call of the library, so that this process learns
// of the updates only as its cached entries expire.  made counts them.
void other_client_update_loop(const nsdb_target &t, std::vector<std::string> fsns,
			      run_control &c, unsigned seed, std::atomic<std::uint64_t> &made);

// The servers of t that hold the newest set of fsn, read back; true when
// all do.
bool every_server_holds(const nsdb_target &t, const std::string &fsn);

} // namespace fedfs::soak
