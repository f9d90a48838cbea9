// SPDX-License-Identifier: MIT
// Allocation-failure injection for the test programs in this directory.
//
// The programs that link alloc_injector.cc get their own malloc, calloc,
// realloc, reallocarray, free, memalign, posix_memalign, aligned_alloc,
// valloc, pvalloc and C++ operator new/delete.  Every allocation of the
// process goes through them: the library's own, and those of libldap,
// liblber, Cyrus SASL, libtirpc, SQLite and the C and C++ runtimes, since
// all of them call malloc through the dynamic symbol.
//
// Between begin_window() and end_window() the allocations of the process are
// numbered 1, 2, 3, ...; the chosen one fails (and, in from_nth_on mode,
// every later one too), and every block made inside the window that is still
// live when it closes is reported as a leak.  Outside a window nothing fails
// and nothing is counted.
//
// Nothing of this enters libfedfs.so: it is compiled into the test programs
// only.
#pragma once

#include <cstddef>
#include <string>

namespace fedfs::test::alloc {

enum class failure_mode {
	only_nth,    // allocation N fails, later ones succeed again
	from_nth_on, // allocation N and every later one fail
};

// Where the first injected failure struck.
struct failure_site {
	bool known = false;
	// True when the allocation was asked for by a shared library (libldap,
	// SQLite, ...) rather than by code of the test program itself (the
	// library under test is linked into it).
	bool in_dependency = false;
	char object[64] = {};  // basename of that shared library, or ""
	void *frames[32] = {}; // the call stack at the failure
	int depth = 0;
};

struct leak {
	long ordinal = 0; // its number among the window's allocations
	std::size_t size = 0;
};

struct window_result {
	long allocations = 0; // numbered allocations made in the window
	long failures = 0;    // how many of them were made to fail
	bool failure_reached() const { return failures > 0; }
	failure_site site;
	long leaks = 0;       // blocks made in the window and still live
	leak first_leaks[8];  // the first of them, by ordinal
	bool overflow = false; // more live blocks than the tracker holds
};

// Opens a window.  fail_at = 0 numbers and tracks without failing.
void begin_window(long fail_at = 0, failure_mode mode = failure_mode::only_nth);

// Closes the window and reports on it; blocks still tracked are forgotten.
window_result end_window();

// True between begin_window() and end_window().
bool window_open();

// True once the window's planned failure has happened.
bool failure_reached();

// Where the window's planned failure struck so far (known false before).
failure_site current_failure();

// Called at the moment the planned failure strikes, with the injector
// suspended, with where it struck: so that a crash it causes can still be
// told where it came from.  nullptr removes it.
void on_failure(void (*callback)(const failure_site &site));

// While one of these lives, the allocations of its thread are neither
// numbered, nor failed, nor tracked: for the test's own bookkeeping inside a
// window.  Releasing a tracked block still untracks it.
class suspend {
public:
	suspend();
	~suspend();
	suspend(const suspend &) = delete;
	suspend &operator=(const suspend &) = delete;
};

// Watches for memory released while it still holds secret (a bind
// password): inside a window, every free() of a block, and every realloc()
// that moves one, whose bytes contain it is recorded with its call stack.
// An empty secret stops watching.  At most 64 bytes are watched.
void watch_secret(const std::string &secret);

// The releases seen since the last call (at most 16 are kept), and how many
// there were in all.
struct secret_release {
	failure_site where; // the call stack of the free(), classified
	std::size_t size = 0;
};
int take_secret_releases(secret_release *out, int max);

// Prints the call stack of allocation number ordinal, in every later
// window, to standard error: to find where a reported leak was made.
// 0 turns it off.
void trace_ordinal(long ordinal);

// Records, in every later window, the call stacks of the allocations with
// these ordinals (at most 8); an empty list stops it.  stack_of() gives
// what was recorded for one of them in the last window (known false when
// nothing was).
void capture_ordinals(const long *ordinals, int count);
failure_site stack_of(long ordinal);

// True when a frame of the stack lies in the function named (an exported
// function of a shared library, such as "ldap_create").
bool stack_passes_through(const failure_site &site, const char *function);

// The symbolized call stack of a failure, one frame a line.
std::string describe(const failure_site &site);

} // namespace fedfs::test::alloc
