// SPDX-License-Identifier: MIT
#include "tests/support/timing.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace fedfs::test {

void within_seconds_or_once_more(const char *what, double limit,
				 const std::function<double()> &step)
{
	const double first = step();
	if (first < limit)
		return;
	std::fprintf(stderr, "[ late     ] %s took %.2f s, not below %.2f s: made once more\n",
		     what, first, limit);
	const double second = step();
	EXPECT_LT(second, limit) << what << " was late twice in a row (" << first << " s, then "
				 << second << " s)";
}

} // namespace fedfs::test
