// SPDX-License-Identifier: MIT
// Captures what the library logs, in place of syslog, for as long as the
// object lives.
#pragma once

#include <string>
#include <vector>

namespace fedfs::test {

struct log_line {
	int priority;
	std::string text;
	bool operator==(const log_line &) const = default;
};

class log_capture {
public:
	log_capture();
	~log_capture();
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;

	std::vector<log_line> lines() const;
	// Drops the lines captured so far, and releases their memory.
	void clear();
	// True when some captured line contains needle.
	bool contains(const std::string &needle) const;
};

} // namespace fedfs::test
