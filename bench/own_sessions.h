// SPDX-License-Identifier: MIT
// For the benchmarks of a plain call that connects, binds and unbinds on
// its own, as every plain call did before the library kept sessions behind
// them: FEDFS_NSDB_KEEP_SESSIONS=0 for as long as the object lives.  The
// library reads it at each plain call; the benchmarks run one at a time.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace fedfs::bench {

class own_sessions {
public:
	own_sessions()
	{
		if (const char *v = std::getenv(name))
			previous_ = v;
		setenv(name, "0", 1);
	}
	~own_sessions()
	{
		if (previous_)
			setenv(name, previous_->c_str(), 1);
		else
			unsetenv(name);
	}
	own_sessions(const own_sessions &) = delete;
	own_sessions &operator=(const own_sessions &) = delete;

private:
	static constexpr const char *name = "FEDFS_NSDB_KEEP_SESSIONS";
	std::optional<std::string> previous_;
};

} // namespace fedfs::bench
