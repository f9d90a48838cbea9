// SPDX-License-Identifier: MIT
#include "bench/frozen_clock.h"

#include <dlfcn.h>

#include <atomic>
#include <ctime>

namespace {

// The clock the library's caches read (platform/clock.h).
constexpr clockid_t cache_clock = CLOCK_MONOTONIC_COARSE;

using clock_gettime_function = int (*)(clockid_t, timespec *);

// 0 while the clock runs (the monotonic clock is past 0 once the system is
// up).
constinit std::atomic<std::time_t> frozen_at{0};
constinit std::atomic<clock_gettime_function> libc_clock_gettime{nullptr};

int real_clock_gettime(clockid_t id, timespec *out) noexcept
{
	clock_gettime_function real = libc_clock_gettime.load(std::memory_order_relaxed);
	if (real == nullptr) {
		real = reinterpret_cast<clock_gettime_function>(dlsym(RTLD_NEXT, "clock_gettime"));
		libc_clock_gettime.store(real, std::memory_order_relaxed);
	}
	return real(id, out);
}

} // namespace

extern "C" int clock_gettime(clockid_t id, timespec *out) noexcept
{
	if (id == cache_clock) {
		if (std::time_t now = frozen_at.load(std::memory_order_relaxed); now != 0) {
			*out = timespec{now, 0};
			return 0;
		}
	}
	return real_clock_gettime(id, out);
}

namespace fedfs::bench {

void freeze_clock() noexcept
{
	timespec now{};
	real_clock_gettime(cache_clock, &now);
	std::time_t expected = 0;
	frozen_at.compare_exchange_strong(expected, now.tv_sec);
}

void release_clock() noexcept { frozen_at.store(0); }

void advance_frozen_clock(long seconds) noexcept
{
	std::time_t at = frozen_at.load();
	while (at != 0 && !frozen_at.compare_exchange_weak(at, at + seconds)) {
	}
}

bool clock_interposed() noexcept
{
	return dlsym(RTLD_DEFAULT, "clock_gettime") == reinterpret_cast<void *>(&::clock_gettime);
}

} // namespace fedfs::bench
