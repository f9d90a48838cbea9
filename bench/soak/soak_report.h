// SPDX-License-Identifier: MIT
// What a soak run prints: a line of figures every few seconds, and at the
// end the table of calls, the faults made, the resources over time and
// the verdict on each thing that must hold.
#pragma once

#include <string>
#include <vector>

#include "bench/soak/call_tally.h"
#include "bench/soak/fork_checks.h"
#include "bench/soak/pair_faults.h"
#include "bench/soak/resource_watch.h"
#include "bench/soak/settings_rewriter.h"
#include "bench/soak/soak_plan.h"

namespace fedfs::soak {

struct run_figures {
	const soak_plan *plan = nullptr;
	double elapsed_s = 0;
	call_counts all;
	fault_counts faults;
	fork_counts forks;
	long clock_steps = 0, clock_offset_s = 0;
	resource_sample self, rewriter;
};

void print_progress(const run_figures &f);

struct final_figures {
	run_figures run;
	std::vector<std::string> notes;
	std::array<std::array<call_counts, std::size_t(call_kind::count)>, std::size_t(origin::count)>
		table{};
	settings_rewriter::result settings;
	flatness self_flat, rewriter_flat;
	std::vector<resource_sample> self_samples;
	int hung_workers = 0;
	int quiet_fds_at_end = 0;
	std::string load_at_start, load_at_end;
	std::string kerberos_missing;
	unsigned long long other_client_updates = 0;
};

// Prints the report; true when everything that must hold held.
bool print_final(const final_figures &f);

// The machine's load averages, as /proc/loadavg gives them.
std::string load_averages();

} // namespace fedfs::soak
