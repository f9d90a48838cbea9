// SPDX-License-Identifier: MIT
// The fedfs command running in the background while a test goes on (the
// commands that keep running, such as junction refresh --follow), its
// output collected in a file; stopped with SIGTERM as a service manager
// stops it.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/temp_dir.h"

namespace fedfs::test {

class background_fedfs {
public:
	explicit background_fedfs(const std::vector<std::string> &args);
	~background_fedfs(); // killed when still running
	background_fedfs(const background_fedfs &) = delete;
	background_fedfs &operator=(const background_fedfs &) = delete;

	// What it printed so far, standard output and error together.
	std::string output() const;

	// SIGTERM, then its exit status (128 + signal when a signal ended it).
	int stop();

private:
	temp_dir dir_;
	pid_t pid_ = -1;
};

} // namespace fedfs::test
