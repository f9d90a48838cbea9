// SPDX-License-Identifier: MIT
// Walks every exhausted-memory path of a call: runs it with its first, then
// its second, ... allocation failing, until a run no longer reaches the
// failing allocation.  Each run's result is checked, and so is what it
// released: a block a run made and left live is reported with the run.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/alloc_fault.h"

#if defined(FEDFS_TEST_ALLOCATOR)
#include "tests/faults/alloc_injector.h"
#elif defined(__SANITIZE_THREAD__)
#define FEDFS_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FEDFS_TEST_UNDER_TSAN 1
#endif
#endif

#if !defined(FEDFS_TEST_ALLOCATOR) && !defined(FEDFS_TEST_UNDER_TSAN)
#error "a program that includes this header links the test allocator (tests/CMakeLists.txt)"
#endif

namespace fedfs::test {

// The blocks a stretch of code leaves live: those made between its
// construction and left() and not released by then.  They are counted by
// the test allocator (tests/faults/alloc_injector.h), which
// tests/CMakeLists.txt links into every program that includes this header,
// except under ThreadSanitizer, whose own interceptors must own the malloc
// family: there `counted` is false, left() is always 0, and only the
// results of a walk are checked.  (The ASan build still judges leaks as
// it does everywhere.)
class live_blocks {
public:
#if defined(FEDFS_TEST_ALLOCATOR)
	static constexpr bool counted = true;
	live_blocks() { alloc::begin_window(); }
	~live_blocks()
	{
		if (alloc::window_open())
			alloc::end_window();
	}
	// Closes the count; the number of blocks left live, and their text.
	long left()
	{
		alloc::window_result w = alloc::end_window();
		text_.clear();
		long shown = w.leaks < 8 ? w.leaks : 8;
		for (long i = 0; i < shown; ++i)
			text_ += " #" + std::to_string(w.first_leaks[i].ordinal) + " (" +
				 std::to_string(w.first_leaks[i].size) + " bytes)";
		return w.leaks;
	}
#else
	static constexpr bool counted = false;
	live_blocks() = default;
	long left() { return 0; }
#endif
	// The first blocks left live, by their number among those made.
	const std::string &text() const { return text_; }

	live_blocks(const live_blocks &) = delete;
	live_blocks &operator=(const live_blocks &) = delete;

private:
	std::string text_;
};

// attempt() makes the call, releases what it handed out and returns whether
// it reported success.  Every run whose failing allocation was reached must
// report failure and leave no block live; the first run that did not reach
// it must succeed, and leave none live either.  Where blocks are counted,
// one run without any failure comes first, so that what the process makes
// once and keeps (a cache's table, libldap's state of a session) is made
// before the counting.
// Returns the number of allocations that successful run made (-1 if none
// was found below the limit).
template <class Attempt>
long walk_allocation_failures(Attempt &&attempt, long limit = 10000)
{
	if (live_blocks::counted) {
		EXPECT_TRUE(attempt()) << "the run before the walk, with no allocation failing";
	}
	for (long n = 0; n < limit; ++n) {
		live_blocks made;
		platform::fail_allocation_after(n);
		bool succeeded = attempt();
		bool reached = !platform::allocation_fault_pending();
		platform::fail_allocation_after(-1);
		long left = made.left();
		EXPECT_EQ(left, 0) << "run " << n << ": blocks it made are still live:"
				   << made.text();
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
