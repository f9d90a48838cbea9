// SPDX-License-Identifier: MIT
#include "bench/memory_chase.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "bench/bench_config.h"
#include "bench/cache_fill.h"

namespace fedfs::bench {

std::uint64_t memory_chase::hash_of(long i)
{
	// splitmix64's finaliser: every bit of i moves every bit of the hash.
	auto h = static_cast<std::uint64_t>(i) + 0x9e3779b97f4a7c15ULL;
	h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
	h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
	return h ^ (h >> 31);
}

memory_chase::memory_chase(long n, std::size_t block_bytes, int threads)
{
	std::size_t capacity = 16;
	while (static_cast<std::size_t>(n) * 4 > capacity * 3)
		capacity *= 2;
	slots_.assign(capacity, slot{0, nullptr});
	mask_ = capacity - 1;
	words_ = std::max<std::size_t>(1, (block_bytes + 7) / 8);

	// The blocks come from the fill's threads in the fill's order, so that
	// they lie in memory as the entries do; the slots go in afterwards.
	std::vector<std::uint64_t *> blocks(static_cast<std::size_t>(n));
	std::vector<std::thread> pool;
	const long addresses = static_cast<long>(config().nsdb.hosts.size());
	for (int t = 0; t < threads; ++t)
		pool.emplace_back([&, t] {
			for_each_fill_key(t, threads, n, addresses, [&](long, long i) {
				auto *b = static_cast<std::uint64_t *>(
					std::malloc(words_ * sizeof(std::uint64_t)));
				for (std::size_t w = 0; w < words_; ++w)
					b[w] = static_cast<std::uint64_t>(i) + w;
				b[0] = hash_of(i);
				blocks[static_cast<std::size_t>(i)] = b;
			});
		});
	for (auto &t : pool)
		t.join();
	for (long i = 0; i < n; ++i) {
		const std::uint64_t h = hash_of(i);
		std::size_t at = h & mask_;
		while (slots_[at].block != nullptr)
			at = (at + 1) & mask_;
		slots_[at] = {h, blocks[static_cast<std::size_t>(i)]};
	}
}

memory_chase::~memory_chase()
{
	for (const slot &s : slots_)
		std::free(const_cast<std::uint64_t *>(s.block));
}

std::uint64_t memory_chase::chase(long i) const
{
	const std::uint64_t h = hash_of(i);
	std::size_t at = h & mask_;
	while (slots_[at].hash != h)
		at = (at + 1) & mask_;
	const std::uint64_t *block = slots_[at].block;
	if (block[0] != h)
		return 0;
	std::uint64_t sum = block[words_ - 1];
	for (std::size_t w = 0; w < words_; w += 8)
		sum += block[w];
	return sum;
}

} // namespace fedfs::bench
