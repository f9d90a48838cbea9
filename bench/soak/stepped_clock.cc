// SPDX-License-Identifier: MIT
#include "bench/soak/stepped_clock.h"

#include <atomic>

#include "platform/clock.h"

namespace fedfs::soak {
namespace {

constinit std::atomic<std::time_t> offset{0};

std::time_t stepped_seconds()
{
	timespec now{};
	clock_gettime(platform::cache_clock_id, &now);
	return now.tv_sec + offset.load(std::memory_order_relaxed);
}

} // namespace

void install_stepped_clock() { platform::set_clock_source(stepped_seconds); }

void step_cache_clock(std::time_t seconds)
{
	if (seconds > 0)
		offset.fetch_add(seconds, std::memory_order_relaxed);
}

std::time_t cache_clock_offset() { return offset.load(std::memory_order_relaxed); }

} // namespace fedfs::soak
