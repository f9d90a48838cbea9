// SPDX-License-Identifier: MIT
// The allocation sweep: runs a call with its 1st, 2nd, 3rd ... allocation
// failing, until a run completes without reaching the failure, and checks
// every run: no crash, no leak, a result the call's contract allows for the
// failure, out-parameters untouched when nothing is handed out, and the
// caches and the repository as the contract leaves them.
//
// A scenario is three steps.  prepare() puts the world in its starting
// state before each run, outside the window.  call() makes the call inside
// the window, judges what it returned (inside quietly(), so that the
// judging itself allocates freely) and releases what it handed out: every
// block made in the window and still live afterwards is a leak.  after()
// checks what outlives the call (cache, repository, server) outside the
// window.  Each scenario's runs take place in a forked child, so that a
// crash is reported with the run that caused it and the sweep goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/faults/alloc_injector.h"

namespace fedfs::test::sweep {

// The result codes by which libldap reports a failure of its own: the
// negative ones (-1 server down ... -17, -10 no memory among them), and 2
// (protocolError), its word for a response it could not read for want of
// memory.
extern const std::vector<long> ldap_client_errors;

// One run of a scenario: which allocation fails, and what has been found.
class run {
public:
	long n() const { return n_; }
	alloc::failure_mode mode() const { return mode_; }
	// The planned failure has happened (so far in this run).
	bool reached() const;
	// It struck an allocation made by a shared library (libldap, SQLite,
	// ...) on the library's behalf, rather than one of the library's own.
	bool in_dependency() const;

	// Records a finding of this run.
	void fail(const std::string &what);
	// Records a finding unless ok.
	void expect(bool ok, const std::string &what)
	{
		if (!ok)
			fail(what);
	}
	// A result code: success, or (only once the failure was reached) the
	// no-memory code; when the failure struck inside a dependency, also any
	// of dependency_codes, which name how that dependency reports it.
	void expect_code(long got, long success, long no_memory,
			 const std::vector<long> &dependency_codes = {});

	// Runs f with the injector suspended: for the judging inside call().
	template <class F>
	auto quietly(F &&f)
	{
		alloc::suspend s;
		return f();
	}

	// What the library logged during the run.
	const std::vector<std::string> &logged() const { return logged_; }

	// For the harness.
	run(long n, alloc::failure_mode mode) : n_(n), mode_(mode) {}
	std::vector<std::string> findings;
	std::vector<std::string> logged_;
	std::optional<alloc::window_result> result_; // once the window closed

private:
	long n_;
	alloc::failure_mode mode_;
};

struct scenario {
	std::string name;
	std::function<void()> prepare = [] {};
	std::function<void(run &)> call;
	// Inside the window after call(), with the injector suspended: checks
	// and releases what the call rightly keeps beyond itself (the entries it
	// stored in a cache), so that it is not taken for a leak.
	std::function<void(run &)> release_kept;
	std::function<void(run &)> after = [](run &) {};
	// A run that still reaches its failure at this N is a finding.
	long limit = 100000;
	// A bind password the call handles: a block that the library releases
	// while it still holds these bytes is a finding.  (Releases by the
	// libraries underneath, libldap's request buffers or SQLite's, are
	// counted in the summary: they are not the library's to wipe.)
	std::string secret;
};

// Blocks that a library underneath makes and loses by itself when one of
// its later allocations fails: found by the function its allocating call
// stack passes through, and counted apart rather than reported.
struct dependency_leak {
	const char *function;
	const char *through; // a second function the stack must pass, or nullptr
	const char *why;
};
extern const std::vector<dependency_leak> known_dependency_leaks;

// Sweeps one scenario in a forked child and returns what it found, each
// finding one text (a crash or a hang included).
std::vector<std::string> findings_of(const scenario &s);

// Sweeps each scenario and reports its findings as test failures.
void sweep_all(const std::vector<scenario> &scenarios);

// A pointer value that stands for "what the caller had there": an out
// parameter preset to it must still hold it when nothing was handed out.
// It is never dereferenced nor released.
template <class T>
T untouched()
{
	return reinterpret_cast<T>(static_cast<std::uintptr_t>(0x5e5e5e5e0ul));
}

} // namespace fedfs::test::sweep
