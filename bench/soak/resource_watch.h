// SPDX-License-Identifier: MIT
// Resident memory, heap in use and open descriptors of a process over the
// run, and whether they stayed flat after the warm-up.
//
// Samples: descriptors five times a second (the fewest and the most seen
// in each second kept), resident memory and heap in use once a second.
// The warm-up is the first fifth of the run, at least 10 s (the caches,
// the kept connections and the allocator's arenas fill); what follows is
// cut into two halves of equal time.  Flat means that the median of the
// second half exceeds that of the first by no more than:
//   resident memory  4 MiB or 5 %, whichever is more (under a sanitizer,
//                    whose own memory grows for minutes, 16 MiB or 15 %);
//   heap in use      256 KiB or 5 %, in blocks below 1 MiB (this process
//                    only; bench/soak/heap_count.h: the larger blocks
//                    come and go with whole sessions, and are shown);
//   descriptors      1 (the median of each second's fewest, less the
//                    sessions the library keeps idle for later calls, a
//                    pool bounded by the threads that use it: a
//                    descriptor of a call in flight is not counted, one
//                    left open by every call is).
// A leak of one descriptor, or of a few bytes a call, shows in a minute;
// slower ones in the hour's run.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "bench/soak/soak_time.h"

namespace fedfs::soak {

struct resource_sample {
	double at_s = 0;       // since the start of the run
	long rss_kib = 0;
	long long heap = -1;   // bytes in blocks below 1 MiB; -1 when not known
	long long large_blocks = -1; // bytes in blocks of 1 MiB or more
	int fds_fewest = 0, fds_most = 0;
	int kept_sessions = 0;  // idle sessions the library keeps, at the fewest
	int fds_unkept = 0;     // the fewest descriptors less the kept sessions
};

struct flatness {
	bool rss_flat = true, heap_flat = true, fds_flat = true;
	std::string text; // the medians and limits, for the report
};

class resource_watch {
public:
	// pid 0: this process.  kept_sessions, when given, counts the idle
	// sessions the library keeps at the moment.
	resource_watch(std::string name, pid_t pid, instant start, double seconds,
		       std::function<int()> kept_sessions = {});

	// Takes the samples of one second (five descriptor counts); the
	// caller's thread sleeps through the second.
	void sample_second();
	resource_sample last() const;
	std::vector<resource_sample> samples() const;
	flatness judge(double run_seconds) const;
	const std::string &name() const { return name_; }

private:
	std::string name_;
	pid_t pid_;
	std::function<int()> kept_sessions_;
	instant start_;
	mutable std::mutex lock_;
	std::vector<resource_sample> samples_;
};

// The warm-up of a run of that length.
double warm_up_seconds(double run_seconds);

} // namespace fedfs::soak
