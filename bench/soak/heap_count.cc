// SPDX-License-Identifier: MIT
#include "bench/soak/heap_count.h"

#include <atomic>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's interface (GCC ships no header that declares
// these).
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t __sanitizer_get_allocated_size(const volatile void *p);
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void *, std::size_t),
					      void (*on_free)(const volatile void *));
}
#define FEDFS_SOAK_SANITIZER_HEAP 1
#endif

namespace fedfs::soak {
namespace {

#ifdef FEDFS_SOAK_SANITIZER_HEAP
constinit std::atomic<long long> large_bytes{0};

void on_malloc(const volatile void *, std::size_t size)
{
	if (size >= large_block)
		large_bytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
}

void on_free(const volatile void *p)
{
	const std::size_t size = __sanitizer_get_allocated_size(p);
	if (size >= large_block)
		large_bytes.fetch_sub(static_cast<long long>(size), std::memory_order_relaxed);
}
#endif

} // namespace

void start_counting_heap()
{
#ifdef FEDFS_SOAK_SANITIZER_HEAP
	__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#else
	// A fixed threshold: malloc would otherwise raise it to the size of
	// each mapped block freed, and serve the next such block from its
	// arenas.
	mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_block));
#endif
}

heap_bytes heap_in_use()
{
#ifdef FEDFS_SOAK_SANITIZER_HEAP
	const long long large = large_bytes.load(std::memory_order_relaxed);
	return {static_cast<long long>(__sanitizer_get_current_allocated_bytes()) - large, large};
#else
	const struct mallinfo2 m = mallinfo2();
	return {static_cast<long long>(m.uordblks), static_cast<long long>(m.hblkhd)};
#endif
}

} // namespace fedfs::soak
