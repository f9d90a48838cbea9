// SPDX-License-Identifier: MIT
// Sets the library's clock for as long as the object lives, so that cache
// ages can be tested without sleeping.  It models the two clocks of a
// machine: the monotonic clock the library reads, which only moves
// forward as time passes, and the wall clock, which also steps either way
// (NTP after a suspend, date -s) and which the library must not follow.
// One at a time per process.
#pragma once

#include <ctime>

namespace fedfs::test {

class fake_clock {
public:
	explicit fake_clock(std::time_t start = 1000000);
	~fake_clock();
	fake_clock(const fake_clock &) = delete;
	fake_clock &operator=(const fake_clock &) = delete;

	// Time passes: both clocks move on by seconds (not negative).
	void advance(std::time_t seconds);
	// The wall clock alone is set forward (seconds > 0) or back.
	void step_wall(std::time_t seconds);

	// The monotonic clock, as the library reads it.
	std::time_t now() const;
	std::time_t wall() const;
};

} // namespace fedfs::test
