// SPDX-License-Identifier: MIT
// The calling thread's account of why its last call into the library
// failed, which fedfs_last_error() hands out.  Every failure the library
// logs (LOG_WARNING or worse) is added to it, already made printable and
// one line; the lines of one call are joined by "; ".  A settings failure
// may put a description in the callers' terms in place of its line (no
// group or property names).  Each exported function runs in a
// failure_scope (at_boundary makes one): the outermost scope starts the
// account afresh, and a scope that succeeds takes back what was added
// inside it, so a call that succeeds leaves none, and a connection that
// got through after a refused simple bind leaves nothing of it in the
// account of the query that made it.  Fixed per-thread storage: nothing
// is allocated, nothing runs at thread or process exit.  It never holds a
// secret: no password is ever logged.
#pragma once

#include <cstddef>

namespace fedfs::platform {

// Adds one failure (already printable, without a newline) to the account.
void record_failure(const char *text) noexcept;

// Puts description (printf format; made printable) in place of the
// failure that was added last in the current scope, or adds it when there
// is none.
void describe_last_failure(const char *format, ...) noexcept
	__attribute__((format(printf, 1, 2)));

// Puts description in place of every failure added in the innermost
// scope: the call's whole account, when the description says it all (the
// repository's own refusal, logged on the way, within "the settings
// repository ... cannot be used: ...").
void describe_call_failure(const char *format, ...) noexcept
	__attribute__((format(printf, 1, 2)));

// The account, or nullptr when there is none.
const char *last_failure() noexcept;

class failure_scope {
public:
	failure_scope() noexcept;
	~failure_scope();
	failure_scope(const failure_scope &) = delete;
	failure_scope &operator=(const failure_scope &) = delete;

	// The call succeeded: what was added during it goes.
	void succeeded() noexcept;
	// The call ran out of memory: said so, unless it said more already.
	void out_of_memory() noexcept;

private:
	std::size_t mark_;
	std::size_t outer_mark_; // the mark of the scope around this one
};

} // namespace fedfs::platform
