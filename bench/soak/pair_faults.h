// SPDX-License-Identifier: MIT
// The faults a site's replicated NSDB meets, one episode every few
// seconds on a server picked at random: stopped (SIGSTOP) for a while and
// continued, killed (SIGKILL) and started again, stopped and then killed;
// and now and then both at once (one stopped, the other killed), when no
// call can succeed.  Each change is recorded in the pair's server_states
// as it is made.  When the run stops, both servers are left running.
#pragma once

#include <cstdint>
#include <mutex>

#include "bench/soak/server_states.h"
#include "bench/soak/workers.h"
#include "tests/support/nsdb_server.h"

namespace fedfs::soak {

struct fault_counts {
	std::uint64_t stops = 0, kills = 0, stopped_then_killed = 0, both = 0;
	std::uint64_t restarts = 0, restart_failures = 0;
	double longest_restart_s = 0; // from the start script to the first answer
	double down_s[2] = {0, 0};     // time each server was not up
};

class pair_faults {
public:
	pair_faults(test::nsdb_server &pair, server_states &states, tally_board &board)
		: pair_(pair), states_(states), board_(board)
	{
	}

	// The thread's work: episodes until c.stopping, then both running.
	void run(run_control &c, unsigned seed);
	fault_counts counts() const;

private:
	pid_t pid(int member) const;
	std::string uri(int member) const;
	void mark(int member, bool up);
	void stop(int member);
	void resume(int member);
	void kill_member(int member);
	// Starts every member not running and waits until each answers.
	void restart_missing();

	test::nsdb_server &pair_;
	server_states &states_;
	tally_board &board_;
	bool running_[2] = {true, true};
	bool stopped_[2] = {false, false};
	bool up_[2] = {true, true};
	instant went_down_[2]{};
	mutable std::mutex lock_;
	fault_counts counts_;
};

} // namespace fedfs::soak
