// SPDX-License-Identifier: MIT
// The allocation injector itself: that each entry point of the allocator is
// numbered and fails on demand, that the allocations of the libraries
// underneath go through it, and that a leak is really reported.
#include "tests/faults/alloc_injector.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <malloc.h>

#include <gtest/gtest.h>
#include <ldap.h>
#include <rpc/xdr.h>
#include <sqlite3.h>

#include "platform/c_handles.h"

namespace fedfs::test::alloc {
namespace {

using fault = failure_mode;

// Makes a pointer escape, so that the compiler cannot elide the allocation
// that made it (a malloc whose block is only freed may be removed).
template <class T>
T *escape(T *p)
{
	asm volatile("" : : "g"(p) : "memory");
	return p;
}


TEST(AllocInjector, OnlyTheNthFailsInOnlyNthMode)
{
	begin_window(2, fault::only_nth);
	void *a = escape(std::malloc(8));
	void *b = escape(std::malloc(8));
	void *c = escape(std::malloc(8));
	window_result r = end_window();
	EXPECT_NE(a, nullptr);
	EXPECT_EQ(b, nullptr);
	EXPECT_NE(c, nullptr);
	EXPECT_EQ(r.allocations, 3);
	EXPECT_EQ(r.failures, 1);
	EXPECT_EQ(r.leaks, 2); // a and c are still live
	std::free(a);
	std::free(c);
}

TEST(AllocInjector, EveryLaterOneFailsInFromNthOnMode)
{
	begin_window(2, fault::from_nth_on);
	void *a = escape(std::malloc(8));
	void *b = escape(std::malloc(8));
	void *c = escape(std::calloc(1, 8));
	std::free(a);
	window_result r = end_window();
	EXPECT_NE(a, nullptr);
	EXPECT_EQ(b, nullptr);
	EXPECT_EQ(c, nullptr);
	EXPECT_EQ(r.failures, 2);
	EXPECT_EQ(r.leaks, 0);
}

TEST(AllocInjector, NothingFailsOutsideAWindow)
{
	begin_window(1, fault::from_nth_on);
	window_result r = end_window();
	void *p = escape(std::malloc(16));
	EXPECT_NE(p, nullptr);
	std::free(p);
	EXPECT_EQ(r.allocations, 0);
	EXPECT_FALSE(r.failure_reached());
}

// Each entry point, made to fail as the first allocation of a window:
// returns true when the call reported the failure as its contract says.
struct entry_point {
	const char *name;
	std::function<bool()> fails;
};

bool throws_bad_alloc(const std::function<void()> &f)
{
	try {
		f();
	} catch (const std::bad_alloc &) {
		return true;
	}
	return false;
}

TEST(AllocInjector, EveryEntryPointFailsOnDemand)
{
	void *outside = escape(std::malloc(4));
	const entry_point cases[] = {
		{"malloc", [] { return escape(std::malloc(10)) == nullptr && errno == ENOMEM; }},
		{"calloc", [] { return escape(std::calloc(2, 10)) == nullptr; }},
		{"realloc of NULL", [] { return escape(std::realloc(nullptr, 10)) == nullptr; }},
		{"realloc that grows",
		 [&] { return std::realloc(outside, 4096) == nullptr; }}, // outside kept
		{"reallocarray", [&] { return reallocarray(outside, 64, 64) == nullptr; }},
		{"posix_memalign",
		 [] {
			 void *p = reinterpret_cast<void *>(1);
			 return posix_memalign(&p, 64, 10) == ENOMEM && p == reinterpret_cast<void *>(1);
		 }},
		{"aligned_alloc", [] { return escape(aligned_alloc(64, 128)) == nullptr; }},
		{"memalign", [] { return escape(memalign(64, 10)) == nullptr; }},
		{"valloc", [] { return escape(valloc(10)) == nullptr; }},
#if !defined(__SANITIZE_ADDRESS__)
		// AddressSanitizer serves strdup from its own heap, past malloc.
		{"strdup in the C library", [] { return escape(strdup("text")) == nullptr; }},
#endif
		{"operator new", [] { return throws_bad_alloc([] { delete escape(new int(1)); }); }},
		{"operator new[]", [] { return throws_bad_alloc([] { delete[] escape(new char[10]); }); }},
		{"aligned operator new",
		 [] {
			 struct alignas(128) wide {
				 char c;
			 };
			 return throws_bad_alloc([] { delete escape(new wide); });
		 }},
		{"nothrow operator new", [] { return escape(new (std::nothrow) int(1)) == nullptr; }},
		{"std::string in the C++ library",
		 [] { return throws_bad_alloc([] { std::string s(100, 'x');
			 escape(s.data()); }); }},
		{"dup_cstr of the library", [] { return throws_bad_alloc([] { std::free(dup_cstr("x")); }); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		begin_window(1, fault::only_nth);
		bool failed = c.fails();
		window_result r = end_window();
		EXPECT_TRUE(failed);
		EXPECT_EQ(r.failures, 1);
		EXPECT_EQ(r.leaks, 0);
	}
	std::free(outside);
}

TEST(AllocInjector, ADeliberateLeakIsReported)
{
	void *before = escape(std::malloc(32)); // made outside: no leak of the window
	begin_window();
	void *leaked = escape(std::malloc(24));
	void *released = escape(std::malloc(8));
	auto *object = escape(new std::vector<int>(5));
	escape(object->data());
	std::free(released);
	before = escape(std::realloc(before, 4096)); // grown inside, not the window's
	window_result r = end_window();

	EXPECT_EQ(r.leaks, 3); // leaked, the vector and its elements
	EXPECT_EQ(r.first_leaks[0].ordinal, 1);
	EXPECT_EQ(r.first_leaks[0].size, 24u);
	EXPECT_EQ(r.first_leaks[1].ordinal, 3);
	EXPECT_EQ(r.first_leaks[1].size, sizeof(std::vector<int>));
	EXPECT_EQ(r.first_leaks[2].size, 5 * sizeof(int));
	std::free(leaked);
	delete object;
	std::free(before);
}

TEST(AllocInjector, AGrownBlockKeepsItsOrdinal)
{
	begin_window();
	void *p = escape(std::malloc(8));
	p = std::realloc(p, 8192);
	window_result r = end_window();
	ASSERT_EQ(r.leaks, 1);
	EXPECT_EQ(r.first_leaks[0].ordinal, 1);
	EXPECT_EQ(r.first_leaks[0].size, 8192u);
	std::free(p);
}

TEST(AllocInjector, SuspendedAllocationsAreNeitherCountedNorFailed)
{
	begin_window(1, fault::from_nth_on);
	void *p;
	{
		suspend quiet;
		p = escape(std::malloc(8));
	}
	void *q = escape(std::malloc(8));
	std::free(p);
	window_result r = end_window();
	EXPECT_NE(p, nullptr);
	EXPECT_EQ(q, nullptr);
	EXPECT_EQ(r.allocations, 1);
	EXPECT_EQ(r.leaks, 0);
}

// The libraries underneath allocate through the injector: their failures
// can be forced, their leaks would be seen, and the failure is placed in
// them.
TEST(AllocInjector, DependenciesAllocateThroughIt)
{
	// One-time initialisation of each library happens outside the window.
	LDAP *warm = nullptr;
	ASSERT_EQ(ldap_initialize(&warm, "ldap://127.0.0.1:9"), LDAP_SUCCESS);
	ldap_unbind_ext_s(warm, nullptr, nullptr);
	ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);

	begin_window(1, fault::only_nth);
	LDAP *ld = nullptr;
	int rc = ldap_initialize(&ld, "ldap://127.0.0.1:9");
	window_result r = end_window();
	EXPECT_EQ(rc, LDAP_NO_MEMORY);
	EXPECT_EQ(ld, nullptr);
	EXPECT_EQ(r.leaks, 0);
	EXPECT_TRUE(r.site.in_dependency);
	// libldap asks liblber for its memory.
	EXPECT_EQ(std::string(r.site.object).rfind("liblber", 0), 0u) << r.site.object;

	begin_window(1, fault::from_nth_on);
	sqlite3 *db = nullptr;
	rc = sqlite3_open(":memory:", &db);
	sqlite3_close(db);
	r = end_window();
	EXPECT_EQ(rc, SQLITE_NOMEM);
	EXPECT_EQ(r.leaks, 0);
	EXPECT_EQ(std::string(r.site.object).rfind("libsqlite3", 0), 0u) << r.site.object;

	// An opaque of 5 bytes: the decoder allocates them.
	const char wire[] = {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
	XDR xdr;
	xdrmem_create(&xdr, const_cast<char *>(wire), sizeof wire, XDR_DECODE);
	char *bytes = nullptr;
	u_int len = 0;
	begin_window(1, fault::only_nth);
	bool_t ok = xdr_bytes(&xdr, &bytes, &len, 100);
	r = end_window();
	EXPECT_FALSE(ok);
	EXPECT_EQ(std::string(r.site.object).rfind("libtirpc", 0), 0u) << r.site.object;
	std::free(bytes);

	// A whole session, made and released inside a window, leaves nothing.
	begin_window();
	ASSERT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:9"), LDAP_SUCCESS);
	ldap_unbind_ext_s(ld, nullptr, nullptr);
	ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
	ASSERT_EQ(sqlite3_exec(db, "create table t(x); insert into t values(1);", nullptr, nullptr, nullptr),
		  SQLITE_OK);
	sqlite3_close(db);
	r = end_window();
	EXPECT_EQ(r.leaks, 0);
	EXPECT_GT(r.allocations, 10);
}

TEST(AllocInjector, ASecretReleasedUnwipedIsSeen)
{
	watch_secret("hunter2-password");
	begin_window();
	char *kept = escape(dup_cstr("user hunter2-password"));
	std::free(kept);
	char *wiped = escape(dup_cstr("hunter2-password"));
	free_secret(wiped);
	std::string moved = "hunter2-password and more";
	moved.append(100, 'x'); // grows: the old buffer goes unwiped
	wipe(moved.data(), moved.size());
	moved.clear();
	moved.shrink_to_fit();
	{
		suspend quiet; // the test's own bookkeeping is not watched
		std::free(dup_cstr("hunter2-password"));
	}
	end_window();
	secret_release seen[4];
	int n = take_secret_releases(seen, 4);
	watch_secret("");
	EXPECT_EQ(n, 2);
	EXPECT_FALSE(seen[0].where.in_dependency);
	EXPECT_NE(describe(seen[0].where), "");
	EXPECT_EQ(take_secret_releases(seen, 4), 0);
}

TEST(AllocInjector, AFailureInTheProgramIsPlacedThere)
{
	begin_window(1, fault::only_nth);
	bool threw = throws_bad_alloc([] { std::free(dup_cstr("abc")); });
	window_result r = end_window();
	EXPECT_TRUE(threw);
	ASSERT_TRUE(r.site.known);
	EXPECT_FALSE(r.site.in_dependency) << r.site.object;
	EXPECT_NE(describe(r.site), "");
}

} // namespace
} // namespace fedfs::test::alloc
