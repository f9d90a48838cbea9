// SPDX-License-Identifier: MIT
// The allocator of the fault-injection test programs.
//
// Why a tracking allocator compiled into the test program, and not an
// LD_PRELOAD shim: AddressSanitizer and LeakSanitizer interpose malloc
// themselves, so a preloaded library cannot sit in front of them, and a run
// under valgrind is slow and needs a second tool.  The test program instead
// defines the malloc family itself (the program's own definitions take
// precedence over every shared library's) and forwards each call to the
// allocator that would otherwise have served it: glibc's __libc_malloc and
// friends in a normal build, AddressSanitizer's __interceptor_malloc and
// friends in a sanitizer build, so that ASan still sees every block and
// still reports a use after free or a double release on a failure path.
// Leaks are found here, not by LeakSanitizer: every block made inside a
// window is recorded with its number and size, its release removes it, and
// what is left when the window closes has leaked.  That tells exactly which
// run leaked, in both builds, without waiting for the program to exit.
//
// C++ operator new and delete are defined here too, over malloc and free, so
// that they fail with the rest (ASan's own operator new would not call
// malloc).  The C++ runtime throws std::bad_alloc from its emergency pool
// when malloc fails, so the throw itself needs no allocation.
#include "tests/faults/alloc_injector.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <dlfcn.h>
#include <malloc.h>
#include <execinfo.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define FEDFS_INJECTOR_OVER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FEDFS_INJECTOR_OVER_ASAN 1
#endif
#endif

// The allocator underneath.
extern "C" {
#if defined(FEDFS_INJECTOR_OVER_ASAN)
void *__interceptor_malloc(std::size_t);
void *__interceptor_calloc(std::size_t, std::size_t);
void *__interceptor_realloc(void *, std::size_t);
void __interceptor_free(void *);
void *__interceptor_memalign(std::size_t, std::size_t);
#define REAL_MALLOC __interceptor_malloc
#define REAL_CALLOC __interceptor_calloc
#define REAL_REALLOC __interceptor_realloc
#define REAL_FREE __interceptor_free
#define REAL_MEMALIGN __interceptor_memalign
#else
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
void *__libc_memalign(std::size_t, std::size_t);
#define REAL_MALLOC __libc_malloc
#define REAL_CALLOC __libc_calloc
#define REAL_REALLOC __libc_realloc
#define REAL_FREE __libc_free
#define REAL_MEMALIGN __libc_memalign
#endif
}

// Every function on the allocation path lives in this section, so that the
// call stack of a failure can be read from the first frame outside it.  They
// are not instrumented: AddressSanitizer calls malloc before its shadow
// memory exists.
#define INJECTOR_TEXT                                                              \
	__attribute__((section("fedfs_injector_text"), noinline,                   \
		       no_sanitize("address", "undefined")))
extern "C" char __start_fedfs_injector_text[];
extern "C" char __stop_fedfs_injector_text[];

namespace fedfs::test::alloc {
namespace {

// Live blocks made inside a window: open addressing over the block address,
// linear probing, backward-shift deletion (no tombstones, so an empty
// table is all zero again).
struct tracked_block {
	void *ptr;
	long ordinal;
	std::size_t size;
	// It already held the watched secret when it was handed out: bytes
	// left behind by an earlier user, not a copy made by its owner.
	bool stale;
};
constexpr std::size_t table_size = std::size_t{1} << 17;
constinit tracked_block table[table_size] = {};
constinit std::size_t table_count = 0;
constinit bool table_overflow = false;

// Plain variables under the compiler's atomic builtins: std::atomic's member
// functions are instrumented out-of-line code in a debug build.
constinit bool lock_flag = false;
constinit bool window_is_open = false;
// Non-zero while some block is tracked, so that free() outside a window
// can skip the lock when nothing is.
constinit std::size_t tracked_hint = 0;

// The window's plan and counts (under the lock).
constinit long plan_fail_at = 0;
constinit failure_mode plan_mode = failure_mode::only_nth;
constinit long counted = 0;
constinit long failed = 0;
constinit long trace_at = 0;
constinit failure_site first_failure = {};
using failure_callback_type = void (*)(const failure_site &);
constinit failure_callback_type failure_callback = nullptr;

// The secret watched for in released blocks, and the releases seen.
constexpr std::size_t max_secret = 64;
constexpr int kept_releases = 16;
constinit char secret_bytes[max_secret] = {};
constinit std::size_t secret_size = 0;
constinit failure_site releases[kept_releases] = {};
constinit std::size_t release_sizes[kept_releases] = {};
constinit int release_count = 0;

// The allocations whose call stacks are recorded.
constexpr int max_captures = 8;
constinit long capture_list[max_captures] = {};
constinit int capture_count = 0;
constinit failure_site captured[max_captures] = {};

// Bookkeeping of this thread's own allocations, and suspend objects.
thread_local constinit int thread_bypass = 0;

void classify(failure_site &site);

struct lock_guard {
	INJECTOR_TEXT lock_guard()
	{
		while (__atomic_test_and_set(&lock_flag, __ATOMIC_ACQUIRE)) {
		}
	}
	INJECTOR_TEXT ~lock_guard() { __atomic_clear(&lock_flag, __ATOMIC_RELEASE); }
};

struct bypass_guard {
	INJECTOR_TEXT bypass_guard() { ++thread_bypass; }
	INJECTOR_TEXT ~bypass_guard() { --thread_bypass; }
};

INJECTOR_TEXT std::size_t slot_of(const void *p)
{
	auto v = reinterpret_cast<std::uintptr_t>(p) >> 4;
	return static_cast<std::size_t>(v * 0x9E3779B97F4A7C15ull) & (table_size - 1);
}

INJECTOR_TEXT void track(void *p, long ordinal, std::size_t size, bool stale)
{
	if (table_count + 1 >= table_size) {
		table_overflow = true;
		return;
	}
	std::size_t i = slot_of(p);
	while (table[i].ptr != nullptr)
		i = (i + 1) & (table_size - 1);
	table[i] = {p, ordinal, size, stale};
	++table_count;
	__atomic_store_n(&tracked_hint, table_count, __ATOMIC_RELAXED);
}

// Removes p when tracked; returns its record (ordinal 0 when untracked).
INJECTOR_TEXT tracked_block untrack(void *p)
{
	if (table_count == 0)
		return {};
	std::size_t i = slot_of(p);
	while (table[i].ptr != p) {
		if (table[i].ptr == nullptr)
			return {};
		i = (i + 1) & (table_size - 1);
	}
	tracked_block found = table[i];
	// Backward-shift: pull later members of the probe run into the hole.
	std::size_t hole = i;
	for (std::size_t j = (i + 1) & (table_size - 1); table[j].ptr != nullptr;
	     j = (j + 1) & (table_size - 1)) {
		std::size_t home = slot_of(table[j].ptr);
		bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
		if (movable) {
			table[hole] = table[j];
			hole = j;
		}
	}
	table[hole] = {};
	--table_count;
	__atomic_store_n(&tracked_hint, table_count, __ATOMIC_RELAXED);
	return found;
}

INJECTOR_TEXT void print_stack_of(long ordinal)
{
	bypass_guard bypass;
	void *frames[48];
	int n = backtrace(frames, 48);
	char line[80];
	int len = std::snprintf(line, sizeof line, "-- allocation %ld made at:\n", ordinal);
	if (len > 0)
		(void)!write(2, line, static_cast<std::size_t>(len));
	backtrace_symbols_fd(frames, n, 2);
}

// Decides the fate of one allocation request.  Returns its ordinal (0 when
// it is not numbered) and sets fail when it is to fail.
INJECTOR_TEXT long number_request(bool &fail)
{
	fail = false;
	if (!__atomic_load_n(&window_is_open, __ATOMIC_ACQUIRE) || thread_bypass != 0)
		return 0;
	long ordinal;
	bool traced;
	{
		lock_guard guard;
		ordinal = ++counted;
		if (plan_fail_at > 0 &&
		    (ordinal == plan_fail_at ||
		     (plan_mode == failure_mode::from_nth_on && ordinal > plan_fail_at))) {
			fail = true;
			++failed;
		}
		traced = ordinal == trace_at;
	}
	if (fail && ordinal == plan_fail_at) {
		bypass_guard bypass;
		first_failure = {};
		first_failure.depth = backtrace(first_failure.frames, 32);
		first_failure.known = true;
		if (failure_callback != nullptr) {
			failure_site site = first_failure;
			classify(site);
			failure_callback(site);
		}
	}
	if (traced)
		print_stack_of(ordinal);
	for (int i = 0; i < capture_count; ++i)
		if (capture_list[i] == ordinal) {
			bypass_guard bypass;
			captured[i] = {};
			captured[i].depth = backtrace(captured[i].frames, 32);
			captured[i].known = true;
		}
	return ordinal;
}

INJECTOR_TEXT bool watching()
{
	return __atomic_load_n(&secret_size, __ATOMIC_RELAXED) != 0;
}

INJECTOR_TEXT bool holds_secret(const void *p, std::size_t size)
{
	if (size < secret_size)
		return false;
	const auto *bytes = static_cast<const unsigned char *>(p);
	for (std::size_t i = 0; i + secret_size <= size; ++i)
		if (bytes[i] == static_cast<unsigned char>(secret_bytes[0]) &&
		    std::memcmp(bytes + i, secret_bytes, secret_size) == 0)
			return true;
	return false;
}

// stale: -1 to look at the block's bytes, else what the caller knows.
INJECTOR_TEXT void record(void *p, long ordinal, std::size_t size, int stale = -1)
{
	if (p == nullptr || ordinal == 0)
		return;
	// The whole usable block, as its release is looked at.
	bool is_stale = stale < 0 ? watching() && holds_secret(p, malloc_usable_size(p))
				  : stale != 0;
	lock_guard guard;
	track(p, ordinal, size, is_stale);
}

INJECTOR_TEXT void note_secret_release(std::size_t size)
{
	bypass_guard bypass;
	failure_site site;
	site.depth = backtrace(site.frames, 32);
	site.known = true;
	lock_guard guard;
	if (release_count < kept_releases) {
		releases[release_count] = site;
		release_sizes[release_count] = size;
	}
	++release_count;
}

// A block that is about to be released (or moved by realloc): when it
// still holds the watched secret, the release is recorded if it happens in
// the window, and the bytes are scrubbed either way, so that no later
// allocation inherits them and is blamed for them.
INJECTOR_TEXT void check_release(void *p, const tracked_block &was)
{
	if (p == nullptr || !watching())
		return;
	std::size_t size = malloc_usable_size(p);
	if (!holds_secret(p, size))
		return;
	if (__atomic_load_n(&window_is_open, __ATOMIC_ACQUIRE) && thread_bypass == 0 &&
	    !(was.ordinal != 0 && was.stale))
		note_secret_release(size);
	std::memset(p, 0, size);
}

INJECTOR_TEXT tracked_block forget(void *p)
{
	if (p == nullptr || __atomic_load_n(&tracked_hint, __ATOMIC_RELAXED) == 0)
		return {};
	lock_guard guard;
	return untrack(p);
}

INJECTOR_TEXT void *aligned_block(std::size_t alignment, std::size_t size)
{
	bool fail;
	long ordinal = number_request(fail);
	if (fail)
		return nullptr;
	void *p = REAL_MEMALIGN(alignment, size);
	record(p, ordinal, size);
	return p;
}

INJECTOR_TEXT bool valid_alignment(std::size_t alignment)
{
	return alignment != 0 && (alignment & (alignment - 1)) == 0;
}

// What a shared library's name in a call stack says.
bool is_allocation_wrapper(const char *object)
{
	static const char *const wrappers[] = {"libc.so",      "libstdc++.so", "libasan.so",
					       "libubsan.so",  "libgcc_s.so",  "ld-linux",
					       "libclang_rt"};
	for (const char *w : wrappers)
		if (std::strncmp(object, w, std::strlen(w)) == 0)
			return true;
	return false;
}

void classify(failure_site &site)
{
	Dl_info self{};
	dladdr(reinterpret_cast<void *>(&begin_window), &self);
	for (int i = 0; i < site.depth; ++i) {
		auto *pc = static_cast<char *>(site.frames[i]);
		if (pc >= __start_fedfs_injector_text && pc < __stop_fedfs_injector_text)
			continue;
		Dl_info info{};
		if (dladdr(pc, &info) == 0 || info.dli_fname == nullptr)
			continue;
		if (info.dli_fbase == self.dli_fbase) {
			site.in_dependency = false;
			return;
		}
		const char *base = std::strrchr(info.dli_fname, '/');
		base = base != nullptr ? base + 1 : info.dli_fname;
		if (is_allocation_wrapper(base))
			continue;
		site.in_dependency = true;
		std::snprintf(site.object, sizeof site.object, "%s", base);
		return;
	}
}

} // namespace

void begin_window(long fail_at, failure_mode mode)
{
	static bool unwinder_loaded = false;
	if (!unwinder_loaded) {
		// The first backtrace() loads the unwinder, which allocates.
		bypass_guard bypass;
		void *frames[4];
		backtrace(frames, 4);
		unwinder_loaded = true;
	}
	lock_guard guard;
	plan_fail_at = fail_at;
	plan_mode = mode;
	counted = 0;
	failed = 0;
	first_failure = {};
	__atomic_store_n(&window_is_open, true, __ATOMIC_RELEASE);
}

window_result end_window()
{
	window_result r;
	{
		lock_guard guard;
		__atomic_store_n(&window_is_open, false, __ATOMIC_RELEASE);
		r.allocations = counted;
		r.failures = failed;
		r.site = first_failure;
		r.overflow = table_overflow;
		r.leaks = static_cast<long>(table_count);
		if (table_count != 0) {
			// Keep the leaks with the lowest ordinals, in order.
			constexpr int keep = sizeof r.first_leaks / sizeof r.first_leaks[0];
			int kept = 0;
			for (const auto &b : table) {
				if (b.ptr == nullptr)
					continue;
				if (kept == keep && b.ordinal >= r.first_leaks[keep - 1].ordinal)
					continue;
				int at = kept < keep ? kept++ : keep - 1;
				while (at > 0 && r.first_leaks[at - 1].ordinal > b.ordinal) {
					r.first_leaks[at] = r.first_leaks[at - 1];
					--at;
				}
				r.first_leaks[at] = {b.ordinal, b.size};
			}
			std::memset(static_cast<void *>(table), 0, sizeof table);
			table_count = 0;
			__atomic_store_n(&tracked_hint, 0, __ATOMIC_RELAXED);
		}
		table_overflow = false;
		plan_fail_at = 0;
	}
	if (r.site.known)
		classify(r.site);
	return r;
}

bool window_open()
{
	return __atomic_load_n(&window_is_open, __ATOMIC_ACQUIRE);
}

bool failure_reached()
{
	lock_guard guard;
	return failed > 0;
}

void on_failure(void (*callback)(const failure_site &site))
{
	failure_callback = callback;
}

failure_site current_failure()
{
	failure_site site;
	{
		lock_guard guard;
		site = first_failure;
	}
	if (site.known)
		classify(site);
	return site;
}

suspend::suspend() { ++thread_bypass; }
suspend::~suspend() { --thread_bypass; }

void watch_secret(const std::string &secret)
{
	lock_guard guard;
	secret_size = secret.size() < max_secret ? secret.size() : max_secret;
	std::memcpy(secret_bytes, secret.data(), secret_size);
	release_count = 0;
}

int take_secret_releases(secret_release *out, int max)
{
	int count;
	int kept;
	failure_site sites[kept_releases];
	std::size_t sizes[kept_releases];
	{
		lock_guard guard;
		count = release_count;
		kept = count < kept_releases ? count : kept_releases;
		for (int i = 0; i < kept; ++i) {
			sites[i] = releases[i];
			sizes[i] = release_sizes[i];
		}
		release_count = 0;
	}
	for (int i = 0; i < kept && i < max; ++i) {
		out[i].where = sites[i];
		out[i].size = sizes[i];
		classify(out[i].where);
	}
	return count;
}

void capture_ordinals(const long *ordinals, int count)
{
	lock_guard guard;
	capture_count = count < max_captures ? count : max_captures;
	for (int i = 0; i < capture_count; ++i) {
		capture_list[i] = ordinals[i];
		captured[i] = {};
	}
}

failure_site stack_of(long ordinal)
{
	failure_site site;
	{
		lock_guard guard;
		for (int i = 0; i < capture_count; ++i)
			if (capture_list[i] == ordinal)
				site = captured[i];
	}
	if (site.known)
		classify(site);
	return site;
}

bool stack_passes_through(const failure_site &site, const char *function)
{
	for (int i = 0; i < site.depth; ++i) {
		Dl_info info{};
		if (dladdr(site.frames[i], &info) != 0 && info.dli_sname != nullptr &&
		    std::strcmp(info.dli_sname, function) == 0)
			return true;
	}
	return false;
}

void trace_ordinal(long ordinal)
{
	lock_guard guard;
	trace_at = ordinal;
}

std::string describe(const failure_site &site)
{
	suspend quiet;
	std::string text;
	char **names = backtrace_symbols(site.frames, site.depth);
	for (int i = 0; i < site.depth; ++i) {
		text += "    ";
		text += names != nullptr ? names[i] : "?";
		text += '\n';
	}
	std::free(names);
	return text;
}

} // namespace fedfs::test::alloc

#if defined(FEDFS_INJECTOR_OVER_ASAN)
// LeakSanitizer knows the dynamic loader's long-lived blocks (the link maps
// of dlopen'ed libraries) by the loader being their caller; with this
// allocator in between it no longer does.  Weak: the test support's own
// list (tests/support/nsdb_server.cc) names the loader too and wins where
// it is linked.
extern "C" __attribute__((weak)) const char *__lsan_default_suppressions()
{
	return "leak:ld-linux-x86-64.so.2\n";
}
#endif

using fedfs::test::alloc::aligned_block;
using fedfs::test::alloc::forget;
using fedfs::test::alloc::number_request;
using fedfs::test::alloc::record;

extern "C" {

INJECTOR_TEXT void *malloc(std::size_t size)
{
	bool fail;
	long ordinal = number_request(fail);
	if (fail) {
		errno = ENOMEM;
		return nullptr;
	}
	void *p = REAL_MALLOC(size);
	record(p, ordinal, size);
	return p;
}

INJECTOR_TEXT void *calloc(std::size_t n, std::size_t size)
{
	bool fail;
	long ordinal = number_request(fail);
	if (fail) {
		errno = ENOMEM;
		return nullptr;
	}
	void *p = REAL_CALLOC(n, size);
	record(p, ordinal, n * size);
	return p;
}

INJECTOR_TEXT void free(void *p)
{
	fedfs::test::alloc::tracked_block was = forget(p);
	fedfs::test::alloc::check_release(p, was);
	REAL_FREE(p);
}

INJECTOR_TEXT void *realloc(void *old, std::size_t size)
{
	if (old == nullptr)
		return malloc(size);
	if (size == 0) {
		free(old);
		return nullptr;
	}
	bool fail;
	long ordinal = number_request(fail);
	if (fail) {
		errno = ENOMEM;
		return nullptr;
	}
	(void)ordinal;
	// A block keeps the ordinal it was made with; one made before the
	// window stays untracked.
	fedfs::test::alloc::tracked_block made = forget(old);
	void *p;
	if (fedfs::test::alloc::watching()) {
		// Moved by hand, so that the old bytes can be looked at and
		// scrubbed before they are released.
		p = REAL_MALLOC(size);
		if (p != nullptr) {
			std::size_t old_size = malloc_usable_size(old);
			std::memcpy(p, old, old_size < size ? old_size : size);
			fedfs::test::alloc::check_release(old, made);
			REAL_FREE(old);
		}
	} else {
		p = REAL_REALLOC(old, size);
	}
	if (p == nullptr) {
		record(old, made.ordinal, made.size, made.stale);
		return nullptr;
	}
	record(p, made.ordinal, size, made.stale);
	return p;
}

INJECTOR_TEXT void *reallocarray(void *old, std::size_t n, std::size_t size)
{
	if (size != 0 && n > SIZE_MAX / size) {
		errno = ENOMEM;
		return nullptr;
	}
	return realloc(old, n * size);
}

INJECTOR_TEXT void *memalign(std::size_t alignment, std::size_t size)
{
	return aligned_block(alignment, size);
}

INJECTOR_TEXT void *aligned_alloc(std::size_t alignment, std::size_t size)
{
	if (!fedfs::test::alloc::valid_alignment(alignment)) {
		errno = EINVAL;
		return nullptr;
	}
	return aligned_block(alignment, size);
}

INJECTOR_TEXT int posix_memalign(void **out, std::size_t alignment, std::size_t size)
{
	if (!fedfs::test::alloc::valid_alignment(alignment) || alignment % sizeof(void *) != 0)
		return EINVAL;
	void *p = aligned_block(alignment, size);
	if (p == nullptr)
		return ENOMEM;
	*out = p;
	return 0;
}

INJECTOR_TEXT void *valloc(std::size_t size)
{
	return aligned_block(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}

INJECTOR_TEXT void *pvalloc(std::size_t size)
{
	auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	return aligned_block(page, (size + page - 1) / page * page);
}

} // extern "C"

// C++ allocation over the functions above.
namespace {

INJECTOR_TEXT void *new_block(std::size_t size)
{
	for (;;) {
		if (void *p = malloc(size == 0 ? 1 : size))
			return p;
		std::new_handler handler = std::get_new_handler();
		if (handler == nullptr)
			throw std::bad_alloc();
		handler();
	}
}

INJECTOR_TEXT void *new_aligned_block(std::size_t size, std::align_val_t alignment)
{
	auto a = static_cast<std::size_t>(alignment);
	if (a < sizeof(void *))
		a = sizeof(void *);
	for (;;) {
		void *p = nullptr;
		if (posix_memalign(&p, a, size == 0 ? 1 : size) == 0)
			return p;
		std::new_handler handler = std::get_new_handler();
		if (handler == nullptr)
			throw std::bad_alloc();
		handler();
	}
}

} // namespace

INJECTOR_TEXT void *operator new(std::size_t size) { return new_block(size); }
INJECTOR_TEXT void *operator new[](std::size_t size) { return new_block(size); }
INJECTOR_TEXT void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
	try {
		return new_block(size);
	} catch (...) {
		return nullptr;
	}
}
INJECTOR_TEXT void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
	try {
		return new_block(size);
	} catch (...) {
		return nullptr;
	}
}
INJECTOR_TEXT void *operator new(std::size_t size, std::align_val_t a)
{
	return new_aligned_block(size, a);
}
INJECTOR_TEXT void *operator new[](std::size_t size, std::align_val_t a)
{
	return new_aligned_block(size, a);
}
INJECTOR_TEXT void *operator new(std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
	try {
		return new_aligned_block(size, a);
	} catch (...) {
		return nullptr;
	}
}
INJECTOR_TEXT void *operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
	try {
		return new_aligned_block(size, a);
	} catch (...) {
		return nullptr;
	}
}

INJECTOR_TEXT void operator delete(void *p) noexcept { free(p); }
INJECTOR_TEXT void operator delete[](void *p) noexcept { free(p); }
INJECTOR_TEXT void operator delete(void *p, std::size_t) noexcept { free(p); }
INJECTOR_TEXT void operator delete[](void *p, std::size_t) noexcept { free(p); }
INJECTOR_TEXT void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
INJECTOR_TEXT void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
INJECTOR_TEXT void operator delete(void *p, std::align_val_t) noexcept { free(p); }
INJECTOR_TEXT void operator delete[](void *p, std::align_val_t) noexcept { free(p); }
INJECTOR_TEXT void operator delete(void *p, std::size_t, std::align_val_t) noexcept { free(p); }
INJECTOR_TEXT void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { free(p); }
INJECTOR_TEXT void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
INJECTOR_TEXT void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
