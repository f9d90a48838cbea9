// SPDX-License-Identifier: MIT
// Time bounds of the tests on a machine that others load as well.  A step
// whose bound a moment's starvation can miss (a wait of about a second
// against a limit with half a second to spare) is made once more when it
// misses, and the miss is said on the test's output (standard error, a
// line beginning "[ late     ]"); only a second miss in a row fails.  A
// bound that a hung or misbehaving call misses every time fails just the
// same.  Nothing is allocated unless the step is late twice, so the fault
// programs may time a step inside their allocation windows.
#pragma once

#include <functional>

namespace fedfs::test {

// Makes step() (which returns the seconds it took, having checked the
// rest of what it did) and, when it took limit seconds or more, once more.
// Fails the test when the second try is late too.
void within_seconds_or_once_more(const char *what, double limit,
				 const std::function<double()> &step);

} // namespace fedfs::test
