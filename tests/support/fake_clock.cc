// SPDX-License-Identifier: MIT
#include "tests/support/fake_clock.h"

#include <atomic>

#include "platform/clock.h"

namespace fedfs::test {
namespace {

constinit std::atomic<std::time_t> fake_now{0};

std::time_t read_fake_now() { return fake_now.load(); }

} // namespace

fake_clock::fake_clock(std::time_t start)
{
	fake_now.store(start);
	platform::set_clock_source(read_fake_now);
}

fake_clock::~fake_clock() { platform::set_clock_source(nullptr); }

void fake_clock::set(std::time_t now) { fake_now.store(now); }

void fake_clock::advance(std::time_t seconds) { fake_now.fetch_add(seconds); }

std::time_t fake_clock::now() const { return fake_now.load(); }

} // namespace fedfs::test
