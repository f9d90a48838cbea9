// SPDX-License-Identifier: MIT
// The bytes a fuzz target's call allocates, counted through the sanitizer's
// allocation hooks: no input of n bytes may make a decoder allocate more
// than a small multiple of n (a hostile count must not buy memory).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <sanitizer/allocator_interface.h>

namespace fedfs::fuzz {

inline std::size_t metered_bytes = 0;
inline bool metering = false;

inline void count_allocation(const volatile void *, std::size_t size)
{
	if (metering)
		metered_bytes += size;
}

inline void ignore_release(const volatile void *) {}

// Counts while it lives; aborts when the call went over the budget.
class allocation_budget {
public:
	allocation_budget(std::size_t input_size, std::size_t per_byte, std::size_t fixed)
		: limit_(input_size * per_byte + fixed)
	{
		static bool installed =
			__sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_release) != 0;
		(void)installed;
		metered_bytes = 0;
		metering = true;
	}
	~allocation_budget()
	{
		metering = false;
		if (metered_bytes > limit_) {
			std::fprintf(stderr, "allocated %zu bytes, over the budget of %zu\n",
				     metered_bytes, limit_);
			std::abort();
		}
	}

private:
	std::size_t limit_;
};

} // namespace fedfs::fuzz
