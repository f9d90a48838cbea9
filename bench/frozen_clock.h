// SPDX-License-Identifier: MIT
// The benchmark program's own clock_gettime(2).  The library's result
// caches age their entries by CLOCK_MONOTONIC_COARSE (platform/clock.h),
// read with clock_gettime(), which the dynamic linker resolves to the first
// definition in the process: this program's.  While the clock is frozen it
// answers one fixed second for that clock, so that a fill of a million
// real resolutions, which takes longer than the 60 seconds an entry lives,
// is still whole when the hits are timed.  Every other clock, and that one
// otherwise, is libc's.
#pragma once

namespace fedfs::bench {

// From now on the caches' clock answers the current second, until
// release_clock().
void freeze_clock() noexcept;
void release_clock() noexcept;
// Moves a frozen clock on by seconds (an expiry of everything at once).
void advance_frozen_clock(long seconds) noexcept;

// True when clock_gettime() as the library finds it is this program's own.
bool clock_interposed() noexcept;

} // namespace fedfs::bench
