// SPDX-License-Identifier: MIT
// The library gives its reasons (the LDAP error text of a failed bind, the
// repository's error text) only to the system log.  The command opens the
// log with LOG_PERROR, so those lines reach standard error too; while a
// library call runs they are collected instead of shown, and a failure
// names the reason they give.  With -v the lines are shown once the call
// is over, but for the lines Cyrus SASL logs whenever it loads its plugins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fedfs::tool {

// Opens the system log for the process under the name "fedfs".
void open_library_log(bool verbose);

// Collects the log lines of the library calls made while it lives.
class library_log {
public:
	library_log();
	~library_log();
	library_log(const library_log &) = delete;
	library_log &operator=(const library_log &) = delete;

	// Ends the collection (the destructor does it otherwise).  Anything on
	// standard error that was not a log line is passed on unchanged.
	void stop();

	// The text of the first (or last) collected line that begins with
	// prefix, or "" when there is none.
	std::string line(std::string_view prefix, bool last = false) const;

	// The same after ": ", as the end of an error message; "" for none.
	std::string reason(std::string_view prefix, bool last = false) const;

private:
	int saved_stderr_ = -1;
	int collected_ = -1;
	std::vector<std::string> lines_;
};

} // namespace fedfs::tool
