// SPDX-License-Identifier: MIT
// The heap in use of this process, split at 1 MiB: the small blocks, where
// a leak of a call's memory shows, and the large ones, which come and go
// with whole sessions (the SASL GSSAPI plugin gives each session with a
// security layer a decode buffer of 16 MiB, untouched and so not
// resident, for as long as a kept session lives).  The allocator's own
// count: malloc's, with its threshold for blocks of their own mapping held
// at 1 MiB, or the sanitizer's, with hooks on its allocations.
#pragma once

#include <cstddef>

namespace fedfs::soak {

inline constexpr std::size_t large_block = std::size_t(1) << 20;

// Before any thread starts.
void start_counting_heap();

struct heap_bytes {
	long long small = 0, large = 0;
};
heap_bytes heap_in_use();

} // namespace fedfs::soak
