// SPDX-License-Identifier: MIT
#include "platform/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace fedfs::platform {

void invariant_broken(const char *statement, const char *file, int line) noexcept
{
	// A broken invariant is the library's own bug: say so where a developer
	// looks, as assert() does, rather than in the system log.
	std::fprintf(stderr, "libfedfs: %s:%d: invariant broken: %s\n", file, line, statement);
	std::abort();
}

} // namespace fedfs::platform
