// SPDX-License-Identifier: MIT
// A child process whose controlling terminal is a new pseudo-terminal, and
// the parent's end of that terminal.
#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

namespace fedfs::test {

class pty_child {
public:
	// Forks; the child runs body with the terminal as its stdin, stdout,
	// stderr and controlling terminal, and exits with body's result.
	explicit pty_child(const std::function<int()> &body);
	~pty_child();
	pty_child(const pty_child &) = delete;
	pty_child &operator=(const pty_child &) = delete;

	int master() const { return master_; }
	// The child's pid, until wait() has reaped it.
	pid_t pid() const { return pid_; }

	// What the child wrote to the terminal until text appeared in it (all
	// of it when text is empty: until the child closed the terminal).
	// Gives up, returning what came, when nothing arrives for a long
	// while, so a broken child cannot hang the test.
	std::string read_until(const std::string &text);

	// Types text at the terminal.
	void type(const std::string &text);

	// The child's exit status, or -1 when it did not exit normally.
	int wait();

private:
	pid_t pid_ = -1;
	int master_ = -1;
};

} // namespace fedfs::test
