// SPDX-License-Identifier: MIT
// Forks while the workers are inside the library: each child resolves an
// FSN, lists the FSNs and the NCEs, writes what it got to a pipe and
// exits; the parent judges the answers as a worker's, and counts a child
// that did not exit within child_limit as hung and one that exited
// otherwise than with status 0 as failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "bench/soak/nsdb_target.h"
#include "bench/soak/workers.h"

namespace fedfs::soak {

struct fork_counts {
	std::uint64_t forks = 0, hung = 0, failed = 0;
	double longest_s = 0;
};

// Forks every interval (at random from half of it to one and a half),
// until c.stopping.
void fork_loop(const nsdb_target &t, run_control &c, std::chrono::milliseconds interval,
	       std::chrono::seconds child_limit, unsigned seed, fork_counts &counts,
	       std::mutex &counts_lock);

} // namespace fedfs::soak
