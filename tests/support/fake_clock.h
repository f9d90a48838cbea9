// SPDX-License-Identifier: MIT
// Sets the library's clock for as long as the object lives, so that cache
// ages can be tested without sleeping.  One at a time per process.
#pragma once

#include <ctime>

namespace fedfs::test {

class fake_clock {
public:
	explicit fake_clock(std::time_t start = 1000000);
	~fake_clock();
	fake_clock(const fake_clock &) = delete;
	fake_clock &operator=(const fake_clock &) = delete;

	void set(std::time_t now);
	void advance(std::time_t seconds);
	std::time_t now() const;
};

} // namespace fedfs::test
