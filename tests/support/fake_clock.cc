// SPDX-License-Identifier: MIT
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"

namespace fedfs::test {
namespace {

constinit std::atomic<std::time_t> fake_now{0};
// The wall clock less the monotonic one: what a step changes.
constinit std::atomic<std::time_t> wall_offset{0};

std::time_t read_fake_now() { return fake_now.load(); }

} // namespace

fake_clock::fake_clock(std::time_t start)
{
	fake_now.store(start);
	wall_offset.store(std::time(nullptr) - start);
	platform::set_clock_source(read_fake_now);
}

fake_clock::~fake_clock() { platform::set_clock_source(nullptr); }

void fake_clock::advance(std::time_t seconds)
{
	if (seconds < 0) {
		ADD_FAILURE() << "a monotonic clock never goes back";
		return;
	}
	fake_now.fetch_add(seconds);
}

void fake_clock::step_wall(std::time_t seconds) { wall_offset.fetch_add(seconds); }

std::time_t fake_clock::now() const { return fake_now.load(); }

std::time_t fake_clock::wall() const { return fake_now.load() + wall_offset.load(); }

} // namespace fedfs::test
