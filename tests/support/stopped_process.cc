#include "tests/support/stopped_process.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace fedfs::test {

void stop_process(pid_t pid)
{
	ASSERT_EQ(kill(pid, SIGSTOP), 0);
	std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
	for (int i = 0; i < 2000; ++i) {
		std::ifstream stat(stat_path);
		std::string line;
		std::getline(stat, line);
		size_t close = line.rfind(')');
		if (close != std::string::npos && close + 2 < line.size() &&
		    line[close + 2] == 'T')
			return;
		usleep(1000);
	}
	FAIL() << "process " << pid << " did not stop";
}

} // namespace fedfs::test
