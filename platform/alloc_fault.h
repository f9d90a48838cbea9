// SPDX-License-Identifier: MIT
// Test seam for exhausted memory: makes one of the library's own
// allocations (dup_cstr, calloc_array) fail on demand, so a test can walk
// every failure path of a function by failing its first, second, ... n-th
// allocation in turn.  Only the internal library that the tests link has it
// (FEDFS_ALLOCATION_SEAM); in libfedfs.so no allocation ever asks.
#pragma once

namespace fedfs::platform {

#if defined(FEDFS_ALLOCATION_SEAM)

// The allocation after the next n ones fails (n = 0: the very next one);
// only that one.  A negative n turns the seam off.
void fail_allocation_after(long n) noexcept;

// Called by each allocation: true when this one is to fail.
bool allocation_fails() noexcept;

// True while the failing allocation is still to come.
bool allocation_fault_pending() noexcept;

#else

constexpr bool allocation_fails() noexcept { return false; }

#endif

} // namespace fedfs::platform
