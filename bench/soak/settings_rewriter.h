// SPDX-License-Identifier: MIT
// Another process that rewrites the stored settings of the run's NSDBs
// all along, as an administrator's tool or a configuration manager would:
// the soak program itself, started again with --rewrite-settings.  It
// writes every 20 to 80 ms, the same settings again but for another
// replica list every 10 s; every list connects as well as the others (they
// differ only by a port where nothing listens), so no answer may change.
// What it tests is that a reader never sees a half written record, never
// waits long for a writer, and that the sessions kept for an NSDB go when
// its settings change and not otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "bench/soak/nsdb_settings.h"

namespace fedfs::soak {

inline constexpr const char *rewrite_settings_option = "--rewrite-settings";

// The other process's main: rewrites until SIGTERM or its parent goes,
// then prints "written N failed M" and the first failure's reason.
int rewrite_settings_main(const std::vector<std::string> &args);

class settings_rewriter {
public:
	settings_rewriter(const std::string &program, const std::vector<stored_nsdb> &nsdbs);
	~settings_rewriter();
	settings_rewriter(const settings_rewriter &) = delete;
	settings_rewriter &operator=(const settings_rewriter &) = delete;

	pid_t pid() const { return pid_; }

	struct result {
		std::uint64_t written = 0, failed = 0;
		std::string first_failure;
		bool exited_cleanly = false;
	};
	// Ends the process and reads what it did.
	result stop();

private:
	pid_t pid_ = -1;
	int output_ = -1;
};

} // namespace fedfs::soak
