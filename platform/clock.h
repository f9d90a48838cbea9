// SPDX-License-Identifier: MIT
// The clock in seconds that the result caches age their entries by: a
// monotonic clock, which no step of the wall clock moves (NTP after a
// suspend, an administrator's date -s), so that an entry lives its
// lifetime whatever the wall clock does.  Tests replace it to move time
// without sleeping.
#pragma once

#include <ctime>

namespace fedfs::platform {

// The clock the library reads: CLOCK_MONOTONIC_COARSE, which the vDSO
// answers from memory (a few nanoseconds, a hit's budget) with a
// resolution of a few milliseconds, plenty for lifetimes in seconds.
inline constexpr clockid_t cache_clock_id = CLOCK_MONOTONIC_COARSE;

using clock_source = std::time_t (*)();

// Seconds of cache_clock_id since an unspecified start, or of the
// installed source.
std::time_t monotonic_seconds() noexcept;

// Installs a source (nullptr restores cache_clock_id) and returns the
// previous one.
clock_source set_clock_source(clock_source source) noexcept;

} // namespace fedfs::platform
