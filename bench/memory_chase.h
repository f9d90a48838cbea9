// SPDX-License-Identifier: MIT
// The floor of a cache hit in a working set of the cache's own size: two
// dependent random reads of memory, timed beside the hits of 3_cache_scale.
//
// A table of slots (hash, pointer) at most 3/4 full, as the cache's tables
// are, points to one malloc'ed block a key of the entries' size, allocated
// by as many threads as the fill had, in the fill's order.  A chase finds
// its key's slot from the home slot of its hash, checks the hash stored at
// the start of the block, and reads one word of each cache line of the
// block, as a copy would: the reads a hit cannot avoid, without hashing
// the key's text, comparing it, or copying anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fedfs::bench {

class memory_chase {
public:
	memory_chase(long n, std::size_t block_bytes, int threads);
	~memory_chase();
	memory_chase(const memory_chase &) = delete;
	memory_chase &operator=(const memory_chase &) = delete;

	// The chase of key i (below n); the sum of the words read.
	std::uint64_t chase(long i) const;

private:
	struct slot {
		std::uint64_t hash;
		const std::uint64_t *block; // NULL for a free slot
	};
	static std::uint64_t hash_of(long i);

	std::vector<slot> slots_;
	std::size_t mask_ = 0;
	std::size_t words_ = 0; // 8-byte words of a block
};

} // namespace fedfs::bench
