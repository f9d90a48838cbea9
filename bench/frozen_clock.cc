// SPDX-License-Identifier: MIT
#include "bench/frozen_clock.h"

#include <dlfcn.h>

#include <atomic>
#include <ctime>

namespace {

// 0 while the clock runs.
constinit std::atomic<std::time_t> frozen_at{0};

std::time_t real_time() noexcept
{
	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	return now.tv_sec;
}

} // namespace

extern "C" std::time_t time(std::time_t *out) noexcept
{
	std::time_t now = frozen_at.load(std::memory_order_relaxed);
	if (now == 0)
		now = real_time();
	if (out != nullptr)
		*out = now;
	return now;
}

namespace fedfs::bench {

void freeze_clock() noexcept
{
	std::time_t expected = 0;
	frozen_at.compare_exchange_strong(expected, real_time());
}

void release_clock() noexcept { frozen_at.store(0); }

bool clock_interposed() noexcept
{
	return dlsym(RTLD_DEFAULT, "time") == reinterpret_cast<void *>(&::time);
}

} // namespace fedfs::bench
