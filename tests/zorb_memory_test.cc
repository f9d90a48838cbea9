// SPDX-License-Identifier: MIT
// Exhausted memory in the settings functions: every allocation of a call
// fails in turn.  Results are as documented, and no run leaves a block live
// (live_blocks, tests/support/alloc_fault.h); the sanitizer build also sees
// no double release on any of those paths.
#include <fedfs.h>

#include <utility>

#include <gtest/gtest.h>

#include "platform/alloc_fault.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"

using namespace fedfs;
using namespace fedfs::test;

namespace {

TEST(ExhaustedMemory, LookupFailsWholeWhenACopyFails)
{
	scoped_repository repo;
	nsdb_info_t in = {const_cast<char *>("cn=a"), const_cast<char *>("pw"),
			  const_cast<char *>("o=a"), const_cast<char *>("/ca"),
			  const_cast<char *>("FEDFS_SEC_TLS")};
	ASSERT_EQ(fedfs_zorb_update("h", 1, &in), 0);

	// The record itself, then each copy in turn: no record at all, never
	// one with a field silently NULL (a connection would take a NULL
	// security type for plain LDAP).  The first read opens the kept
	// repository connection, before the counting.
	ASSERT_NE(owned_info(fedfs_zorb_lookup("h", 1, 0)), nullptr);
	for (long n = 0; n <= 5; n++) {
		SCOPED_TRACE(n);
		live_blocks made;
		platform::fail_allocation_after(n);
		owned_info out(fedfs_zorb_lookup("h", 1, 0));
		EXPECT_FALSE(platform::allocation_fault_pending());
		platform::fail_allocation_after(-1);
		EXPECT_EQ(out, nullptr);
		EXPECT_EQ(made.left(), 0) << made.text();
	}
	platform::fail_allocation_after(6);
	owned_info whole(fedfs_zorb_lookup("h", 1, 0));
	EXPECT_TRUE(platform::allocation_fault_pending()); // all made it
	platform::fail_allocation_after(-1);
	ASSERT_NE(whole, nullptr);
	EXPECT_STREQ(whole->sectype, "FEDFS_SEC_TLS");
}

TEST(ExhaustedMemory, DefaultsGiveNull)
{
	scoped_repository repo;
	for (auto *get : {fedfs_get_default_host, fedfs_get_default_port}) {
		walk_allocation_failures([get] {
			owned_string s(get());
			return s != nullptr;
		});
	}
}

TEST(ExhaustedMemory, ListingGivesNothingOrRecordsWithNullFields)
{
	scoped_repository repo;
	nsdb_info_t in = {const_cast<char *>("cn=a"), nullptr,
			  const_cast<char *>("o=a"), nullptr, nullptr};
	ASSERT_EQ(fedfs_zorb_update("one", 1, &in), 0);
	ASSERT_EQ(fedfs_zorb_update("two", 2, &in), 0);
	// The records' count and NULL fields of one listing, released.
	auto listing = [] {
		struct nsdb_list *out = nullptr;
		int count = fedfs_zorb_list(&out);
		int nulls = 0;
		for (int i = 0; i < count; i++) {
			nulls += (out[i].hostname == nullptr) + (out[i].portnum == nullptr);
			free(out[i].hostname);
			free(out[i].portnum);
		}
		if (count > 0)
			free(out);
		return std::pair{count, nulls};
	};
	listing(); // opens the kept repository connection before the counting
	for (long n = 0;; n++) {
		SCOPED_TRACE(n);
		live_blocks made;
		platform::fail_allocation_after(n);
		auto [count, nulls] = listing();
		bool reached = !platform::allocation_fault_pending();
		platform::fail_allocation_after(-1);
		EXPECT_EQ(made.left(), 0) << made.text();
		if (!reached) {
			EXPECT_EQ(count, 2);
			EXPECT_EQ(nulls, 0);
			break;
		}
		// A failed copy is a NULL field; a failed array, no listing.
		EXPECT_TRUE((count == 2 && nulls == 1) || count == 0);
	}
}

} // namespace
