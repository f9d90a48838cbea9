// SPDX-License-Identifier: MIT
// Stopping a process (SIGSTOP) for the tests of a server that no longer
// answers.
#pragma once

#include <sys/types.h>

namespace fedfs::test {

// Stops pid and waits until the kernel reports it stopped: the signal is
// delivered asynchronously, and a request sent before the stop has taken
// effect would still be answered.  Fails the test when it does not stop.
void stop_process(pid_t pid);

// A process stopped with stop_process() for the life of the object, and
// resumed (SIGCONT) when it goes, even when the test fails on the way.
class stopped_for_scope {
public:
	explicit stopped_for_scope(pid_t pid);
	~stopped_for_scope();
	stopped_for_scope(const stopped_for_scope &) = delete;
	stopped_for_scope &operator=(const stopped_for_scope &) = delete;

private:
	pid_t pid_;
};

// Kills pid (SIGKILL) and waits until it is gone (or a zombie nobody
// reaps), so that its port no longer answers.  Fails the test otherwise.
void kill_process(pid_t pid);

} // namespace fedfs::test
