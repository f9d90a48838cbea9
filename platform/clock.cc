// SPDX-License-Identifier: MIT
#include "platform/clock.h"

#include <atomic>

namespace fedfs::platform {
namespace {

constinit std::atomic<clock_source> current_source{nullptr};

} // namespace

std::time_t current_time() noexcept
{
	if (clock_source source = current_source.load(); source != nullptr)
		return source();
	return std::time(nullptr);
}

clock_source set_clock_source(clock_source source) noexcept
{
	return current_source.exchange(source);
}

} // namespace fedfs::platform
