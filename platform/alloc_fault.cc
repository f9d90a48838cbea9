// SPDX-License-Identifier: MIT
#include "platform/alloc_fault.h"

#if defined(FEDFS_ALLOCATION_SEAM)

#include <atomic>

namespace fedfs::platform {
namespace {

// Allocations still to succeed before the failing one; negative when off.
constinit std::atomic<long> allocations_left{-1};

} // namespace

void fail_allocation_after(long n) noexcept
{
	allocations_left.store(n < 0 ? -1 : n);
}

bool allocation_fails() noexcept
{
	if (allocations_left.load(std::memory_order_relaxed) < 0)
		return false;
	return allocations_left.fetch_sub(1) == 0;
}

bool allocation_fault_pending() noexcept
{
	return allocations_left.load() >= 0;
}

} // namespace fedfs::platform

#endif // FEDFS_ALLOCATION_SEAM
