// SPDX-License-Identifier: MIT
#include "platform/clock.h"

#include <atomic>

namespace fedfs::platform {
namespace {

constinit std::atomic<clock_source> current_source{nullptr};

} // namespace

std::time_t monotonic_seconds() noexcept
{
	if (clock_source source = current_source.load(std::memory_order_relaxed);
	    source != nullptr)
		return source();
	timespec now{};
	clock_gettime(cache_clock_id, &now);
	return now.tv_sec;
}

clock_source set_clock_source(clock_source source) noexcept
{
	return current_source.exchange(source);
}

} // namespace fedfs::platform
