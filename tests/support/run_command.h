// SPDX-License-Identifier: MIT
// Runs a program and collects what it prints, for the test helpers that
// drive outside tools (the NSDB script, ldapmodify, the fedfs command).
#pragma once

#include <string>
#include <vector>

namespace fedfs::test {

struct command_result {
	int status;         // exit status; 128 + signal number when killed
	std::string output; // standard output and standard error, interleaved
};

// Runs argv[0] (looked up in PATH) with standard input from /dev/null and
// waits for it.  Throws std::runtime_error when it cannot be started.
command_result run_command(const std::vector<std::string> &argv);

} // namespace fedfs::test
