// SPDX-License-Identifier: MIT
// The benchmark program's own time(2).  The library's result caches age
// their entries by time(), which the dynamic linker resolves to the first
// definition in the process: this program's.  While the clock is frozen it
// answers one fixed second, so that a fill of a million real resolutions,
// which takes longer than the 60 seconds an entry lives, is still whole
// when the hits are timed.  Otherwise it answers the real time.
#pragma once

namespace fedfs::bench {

// From now on time() answers the current second, until release_clock().
void freeze_clock() noexcept;
void release_clock() noexcept;

// True when time() as the library finds it is this program's own.
bool clock_interposed() noexcept;

} // namespace fedfs::bench
