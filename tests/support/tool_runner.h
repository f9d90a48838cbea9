// SPDX-License-Identifier: MIT
// Runs the built fedfs command for the tool's end-to-end tests: with its
// standard output and standard error apart, or on a real pseudo-terminal
// for the password prompt.  The command inherits the test's environment
// (FEDFS_REPOSITORY of a scoped_repository included).
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace fedfs::test {

// The path of the built command.
std::string fedfs_binary();

struct tool_result {
	int status;      // exit status; 128 + signal number when killed
	std::string out; // standard output
	std::string err; // standard error
};

// Argument lists joined: common options + the subcommand's.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b);

// The JSON a run printed; the run must have succeeded.
nlohmann::json parsed(const tool_result &r);

// Runs fedfs with args in a session of its own (no controlling terminal),
// feeding input on standard input.
tool_result run_fedfs(const std::vector<std::string> &args, const std::string &input = "");

struct pty_result {
	int status;             // exit status; -1 when killed
	std::string transcript; // everything the terminal showed
};

// Runs fedfs with args on a new pseudo-terminal that becomes its controlling
// terminal and its standard input, output and error.  Once the terminal
// shows prompt, at_prompt(pid, echo_on) runs (echo_on tells whether the
// terminal echoes at that moment), then typed is written to the terminal.
pty_result run_fedfs_on_pty(const std::vector<std::string> &args, const std::string &prompt,
			    const std::string &typed,
			    const std::function<void(pid_t, bool)> &at_prompt = {});

// The arguments of a running process as /proc shows them, NULs as blanks.
std::string process_arguments(pid_t pid);

} // namespace fedfs::test
