// SPDX-License-Identifier: MIT
// Runs a call from several threads at once, in timed phases, for the
// throughput benchmarks.  Each phase runs one kind of call (the library's,
// or a baseline's) on every thread until its time is up; kinds alternate
// (0 1 1 0 0 1 ...), so that a slow moment of the shared machine falls on
// both.  A phase lasts from its start until every thread has finished the
// call it was in, and counts the calls the threads began in it, and the
// CPU time the threads were given in it: on a shared machine that tells a
// call that does not scale from cores that were not there.
#pragma once

#include <functional>
#include <vector>

namespace fedfs::bench {

struct phase_totals {
	std::vector<long> calls;      // per kind
	std::vector<double> seconds;  // per kind, the phases' wall time
	std::vector<double> cpu_seconds; // per kind, all threads' CPU time
	double per_second(int kind) const
	{
		return seconds[kind] > 0 ? double(calls[kind]) / seconds[kind] : 0;
	}
	double per_cpu_second(int kind) const
	{
		return cpu_seconds[kind] > 0 ? double(calls[kind]) / cpu_seconds[kind] : 0;
	}
	// The share of its threads' time that the machine ran them, 0 to 1.
	double cpu_share(int kind, int threads) const
	{
		return seconds[kind] > 0 ? cpu_seconds[kind] / (seconds[kind] * threads) : 0;
	}
};

// call(thread, kind) makes one call; false stops the run (a failure).
// Each kind gets `phases` phases of phase_seconds.
phase_totals run_thread_phases(int threads, int kinds, int phases, double phase_seconds,
			       const std::function<bool(int thread, int kind)> &call);

} // namespace fedfs::bench
