// SPDX-License-Identifier: MIT
// What a soak run does: its length, its threads (scaled with the machine's
// cores and the build's sanitizer), which faults it injects.
#pragma once

#include <string>
#include <vector>

namespace fedfs::soak {

struct soak_plan {
	double seconds = 60;
	int resolvers = 0, session_resolvers = 0, listers = 0, updaters = 0;
	int fsns = 48;
	bool kerberos = true;
	int kerberos_fsns = 12;
	bool forks = true;
	std::string forks_off_reason;
	double progress_every_s = 10;
	std::string build;   // "normal", "AddressSanitizer + UBSan", "ThreadSanitizer"
	std::string scaling; // how the threads were chosen, for the output
};

// The plan from the command line (see usage()); throws
// std::invalid_argument for a bad one.
soak_plan plan_from_arguments(const std::vector<std::string> &args);
std::string usage();

} // namespace fedfs::soak
