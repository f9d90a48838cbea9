// SPDX-License-Identifier: MIT
#include "tests/support/stopped_process.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace fedfs::test {

namespace {

// The state letter of /proc/PID/stat ("T" stopped, "Z" zombie), or 0 when
// the process is gone.
char process_state(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	std::getline(stat, line);
	size_t close = line.rfind(')');
	if (close == std::string::npos || close + 2 >= line.size())
		return 0;
	return line[close + 2];
}

} // namespace

void stop_process(pid_t pid)
{
	ASSERT_EQ(kill(pid, SIGSTOP), 0);
	for (int i = 0; i < 2000; ++i) {
		if (process_state(pid) == 'T')
			return;
		usleep(1000);
	}
	FAIL() << "process " << pid << " did not stop";
}

void kill_process(pid_t pid)
{
	ASSERT_EQ(kill(pid, SIGKILL), 0);
	for (int i = 0; i < 5000; ++i) {
		char state = process_state(pid);
		if (state == 0 || state == 'Z')
			return;
		usleep(1000);
	}
	FAIL() << "process " << pid << " did not die";
}

stopped_for_scope::stopped_for_scope(pid_t pid) : pid_(pid)
{
	stop_process(pid);
}

stopped_for_scope::~stopped_for_scope()
{
	kill(pid_, SIGCONT);
}

} // namespace fedfs::test
