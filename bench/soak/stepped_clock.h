// SPDX-License-Identifier: MIT
// The cache clock of the soak run, installed through the library's clock
// seam: the machine's monotonic clock plus an offset that jumps forward
// now and then, as CLOCK_BOOTTIME does across a suspend, so that every
// cached entry may expire at once.  A monotonic clock never goes back, so
// the offset never shrinks.  The machine's own clocks are never touched.
#pragma once

#include <ctime>

namespace fedfs::soak {

// Makes the library read the stepped clock, from now on.
void install_stepped_clock();

// Moves the cache clock forward by seconds (more than 0).
void step_cache_clock(std::time_t seconds);

// How far the cache clock is ahead of the machine's monotonic clock.
std::time_t cache_clock_offset();

} // namespace fedfs::soak
