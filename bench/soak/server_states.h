// SPDX-License-Identifier: MIT
// When each server of one NSDB could answer: the fault injector records
// every change, and a failed call is judged against them.
//
// A server is up from the moment it runs and answers (after a restart:
// once a probe of it was answered; after SIGCONT: at once) until the
// moment before it is sent SIGSTOP or SIGKILL; it is surely down once the
// kernel shows it stopped or gone (the signal takes effect a little
// later).  A call should have succeeded when some server was up from its
// start to its end and none went down meanwhile (from being up to surely
// down): a server stopped or killed while a call was talking to it may
// cost that call (the library does not send an update twice, and a
// server may stop between a kept session's check and the request), but
// one that was surely stopped or dead when the call began must not,
// since the staggered attempts move on to the next server after 250 ms,
// or at once from a refused connection.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bench/soak/soak_time.h"

namespace fedfs::soak {

class server_states {
public:
	// Every server starts up.
	explicit server_states(std::vector<std::string> names);

	void set_up(int server, bool up);
	// The server, marked down last, is surely down now.
	void surely_down(int server);

	// True when some server was up throughout [from, to] and none went
	// from up to not up within it.
	bool should_have_answered(instant from, instant to) const;
	// True when the server stopped being up at some moment in [from, to].
	bool left_up_between(int server, instant from, instant to) const;
	const std::string &name(int server) const { return servers_[server].name; }

	// Each server's changes from 10 s before from to to, relative to
	// from, for the report of a failed call: "first server down -3.2 s,
	// up -0.4 s; replica up".
	std::string describe(instant from, instant to) const;

	// Forgets changes older than before, keeping each server's state.
	void forget_before(instant before);

private:
	struct server {
		std::string name;
		bool up_at_start = true;
		// Changes in time order.
		struct change {
			instant at;
			bool up;
			instant sure; // down: when surely down
		};
		std::vector<change> changes;
	};
	bool up_throughout(const server &s, instant from, instant to) const;
	bool left_up(const server &s, instant from, instant to) const;

	mutable std::mutex lock_;
	std::vector<server> servers_;
};

} // namespace fedfs::soak
