// Walks every exhausted-memory path of a call: runs it with its first, then
// its second, ... allocation failing, until a run no longer reaches the
// failing allocation.  Under AddressSanitizer a leak or a double release on
// any of those paths is reported.
#pragma once

#include <gtest/gtest.h>

#include "platform/alloc_fault.h"

namespace fedfs::test {

// attempt() makes the call, releases what it handed out and returns whether
// it reported success.  Every run whose failing allocation was reached must
// report failure; the first run that did not reach it must succeed.
// Returns the number of allocations that successful run made (-1 if none
// was found below the limit).
template <class Attempt>
long walk_allocation_failures(Attempt &&attempt, long limit = 10000)
{
	for (long n = 0; n < limit; ++n) {
		platform::fail_allocation_after(n);
		bool succeeded = attempt();
		bool reached = !platform::allocation_fault_pending();
		platform::fail_allocation_after(-1);
		if (!reached) {
			EXPECT_TRUE(succeeded) << "with " << n << " allocations";
			return n;
		}
		EXPECT_FALSE(succeeded) << "allocation " << n << " failed";
	}
	ADD_FAILURE() << "no run completed within " << limit << " allocations";
	return -1;
}

} // namespace fedfs::test
