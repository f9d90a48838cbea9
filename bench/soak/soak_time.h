// SPDX-License-Identifier: MIT
// The one clock the soak run reads for its own records: the machine's
// monotonic clock, the same in a forked child as in its parent.
#pragma once

#include <chrono>
#include <cstdint>

namespace fedfs::soak {

using soak_clock = std::chrono::steady_clock;
using instant = soak_clock::time_point;

inline std::int64_t to_ns(instant t) { return t.time_since_epoch().count(); }
inline instant from_ns(std::int64_t ns) { return instant(soak_clock::duration(ns)); }

inline double seconds_between(instant from, instant to)
{
	return std::chrono::duration<double>(to - from).count();
}

} // namespace fedfs::soak
