// SPDX-License-Identifier: MIT
// NCE discovery against the real test NSDB: the naming contexts of the root
// entry, the NCE attributes under each, the prefix and DN derived from one
// another, the failures, and the NCE cache seen from outside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "fedfs.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/nce_cache.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/query_support.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/record_values.h"
#include "tests/support/temp_dir.h"

namespace fedfs::test {
namespace {

using nsdb::unique_ldap;

struct discovery {
	int rc;
	std::vector<nce_value> nces;
	bool handed_out;
};

discovery discover_ext(LDAP *ld)
{
	int count = -7;
	auto *untouched = reinterpret_cast<nce_entry **>(0x1);
	nce_entry **out = untouched;
	int rc = list_nces_ext(ld, &count, &out);
	if (out == untouched) {
		EXPECT_EQ(count, -7) << "nothing handed out leaves the count alone";
		return {rc, {}, false};
	}
	discovery d{rc, nce_values(count, out), true};
	free_nces(count, out);
	return d;
}

// What list_nces() gives: the count, or -1, and the records.
std::pair<int, std::vector<nce_value>> discover(const nsdb_server &srv)
{
	auto *untouched = reinterpret_cast<nce_entry **>(0x1);
	nce_entry **out = untouched;
	int n = list_nces(srv.host().c_str(), srv.port(), &out);
	if (out == untouched)
		return {n, {}};
	auto values = nce_values(n, out);
	free_nces(n, out);
	return {n, values};
}

// A DN as libldap writes it after reading it, in lower case: one text for
// every spelling of one DN whose values are compared without regard to
// case.
std::string canonical_dn(const std::string &text)
{
	LDAPDN dn = nullptr;
	if (ldap_str2dn(text.c_str(), &dn, LDAP_DN_FORMAT_LDAP) != LDAP_SUCCESS)
		return "(no DN: " + text + ")";
	char *written = nullptr;
	ldap_dn2str(dn, &written, LDAP_DN_FORMAT_LDAPV3);
	ldap_dnfree(dn);
	std::string out = written != nullptr ? written : "";
	ldap_memfree(written);
	for (char &c : out)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return out;
}

class list_nces_test : public ::testing::Test {
protected:
	void SetUp() override { empty_result_caches(); }
	void TearDown() override
	{
		empty_result_caches();
		srv.reset();
	}

	scoped_repository repository;
	nsdb_server &srv = nsdb_server::shared();
};

TEST_F(list_nces_test, TheServersNceComesWithItsPrefix)
{
	unique_ldap ld = open_session(srv);
	discovery d = discover_ext(ld.get());
	EXPECT_EQ(d.rc, LDAP_SUCCESS);
	EXPECT_EQ(d.nces, (std::vector<nce_value>{{"o=fedfs", "ou=fedfs", "ou=fedfs,o=fedfs"}}));
}

// Each row rewrites the NCE attributes of the root entry o=fedfs.
TEST_F(list_nces_test, PrefixAndDnDerivedFromEachOther)
{
	struct row {
		const char *name;
		std::string ldif; // the attribute lines replacing the NCE ones
		std::vector<nce_value> expected;
	};
	const std::vector<row> rows{
		{"dn below the context", "replace: fedfsNceDN\nfedfsNceDN: ou=a,ou=b,o=fedfs\n",
		 {{"o=fedfs", "ou=a,ou=b", "ou=a,ou=b,o=fedfs"}}},
		{"dn is the context", "replace: fedfsNceDN\nfedfsNceDN: o=fedfs\n",
		 {{"o=fedfs", "", "o=fedfs"}}},
		// The records come in the order the server sends the values,
		// which is its own (389 sends the attributes in the request's).
		{"prefixes give dns",
		 "add: objectClass\nobjectClass: nsdbTestCompat\n-\n"
		 "add: fedfsNcePrefix\nfedfsNcePrefix: ou=other\nfedfsNcePrefix: ou=x,ou=y\n",
		 {{"o=fedfs", "ou=fedfs", "ou=fedfs,o=fedfs"},
		  {"o=fedfs", "ou=other", "ou=other,o=fedfs"},
		  {"o=fedfs", "ou=x,ou=y", "ou=x,ou=y,o=fedfs"}}},
		{"empty prefix is the context",
		 "add: objectClass\nobjectClass: nsdbTestCompat\n-\n"
		 "add: fedfsNcePrefix\nfedfsNcePrefix:\n",
		 {{"o=fedfs", "ou=fedfs", "ou=fedfs,o=fedfs"}, {"o=fedfs", "", "o=fedfs"}}},
		// The context's text also occurs inside an earlier RDN: the prefix
		// still ends before the context at the end of the DN.
		{"context text earlier in the dn",
		 "replace: fedfsNceDN\nfedfsNceDN: ou=a,o=fedfsx,o=fedfs\n",
		 {{"o=fedfs", "ou=a,o=fedfsx", "ou=a,o=fedfsx,o=fedfs"}}},
		// Not below the context: cut at the context's first occurrence.
		{"context not at the end",
		 "replace: fedfsNceDN\nfedfsNceDN: ou=a,o=fedfs,dc=x\n",
		 {{"o=fedfs", "ou=a", "ou=a,o=fedfs,dc=x"}}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		srv.reset();
		srv.load_ldif("dn: o=fedfs\nchangetype: modify\n" + r.ldif);
		unique_ldap ld = open_session(srv);
		discovery d = discover_ext(ld.get());
		EXPECT_EQ(d.rc, LDAP_SUCCESS);
		EXPECT_THAT(d.nces, ::testing::UnorderedElementsAreArray(r.expected));
		empty_result_caches();
	}
}

// The naming context is found in a fedfsNceDN value as LDAP compares DNs:
// attribute types and values without regard to case, spaces and escapes
// as the DN syntax reads them.  The prefix keeps the value's own spelling.
TEST_F(list_nces_test, NamingContextIsFoundAsADn)
{
	struct row {
		const char *value;
		const char *prefix;
	};
	const std::vector<row> rows{
		{"OU=fedfs,O=FEDFS", "OU=fedfs"},
		{"ou=fedfs,o=FedFS", "ou=fedfs"},
		{"ou=fedfs,o=\\66edfs", "ou=fedfs"},
		{"ou=a\\,o=fedfs,O=Fedfs", "ou=a\\,o=fedfs"},
		{"O=fedfs", ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.value);
		srv.reset();
		srv.load_ldif(std::string("dn: o=fedfs\nchangetype: modify\nreplace: fedfsNceDN\n") +
			      "fedfsNceDN: " + r.value + "\n");
		unique_ldap ld = open_session(srv);
		discovery d = discover_ext(ld.get());
		EXPECT_EQ(d.rc, LDAP_SUCCESS);
		ASSERT_EQ(d.nces.size(), 1u);
		const nce_value &nce = d.nces[0];
		EXPECT_EQ(nce.context, "o=fedfs");
		// The server keeps the value in a form of its own (slapd writes
		// types in lower case and escapes in hex).
		EXPECT_EQ(canonical_dn(nce.prefix), canonical_dn(r.prefix)) << "dn " << nce.dn;
		EXPECT_TRUE(nce.dn.starts_with(nce.prefix)) << nce.dn;
		empty_result_caches();
	}
}

// A value that does not lie below its naming context fails the discovery
// as such, with a log line that names it, never as exhausted memory.
TEST_F(list_nces_test, AnNceOutsideItsNamingContextFailsTheDiscovery)
{
	srv.load_ldif("dn: o=fedfs\nchangetype: modify\nreplace: fedfsNceDN\n"
		      "fedfsNceDN: ou=fedfs,o=elsewhere\n");
	log_capture log;
	unique_ldap ld = open_session(srv);
	discovery d = discover_ext(ld.get());
	EXPECT_EQ(d.rc, LDAP_NAMING_VIOLATION);
	EXPECT_FALSE(d.handed_out);
	EXPECT_TRUE(log.contains("the fedfsNceDN value ou=fedfs,o=elsewhere of the naming "
				 "context o=fedfs does not lie below it"));

	auto [n, nces] = discover(srv);
	EXPECT_EQ(n, 0);
	EXPECT_TRUE(nces.empty());
	EXPECT_TRUE(nsdb::nce_cache_contents().empty());
}

TEST_F(list_nces_test, OnlyTheSecondNamingContextHoldsAnNce)
{
	nsdb_server &two = two_context_server();
	two.load_ldif(drop_nce_ldif("o=fedfs"));
	unique_ldap ld = open_session(two);
	discovery d = discover_ext(ld.get());
	two.reset();
	EXPECT_EQ(d.rc, LDAP_SUCCESS);
	EXPECT_EQ(d.nces, (std::vector<nce_value>{{"o=second", "ou=fedfs", "ou=fedfs,o=second"}}));
}

TEST_F(list_nces_test, LastNamingContextFailingKeepsTheEarlierNces)
{
	nsdb_server &two = two_context_server();
	two.delete_subtree("o=second"); // still published, but gives 32 now
	const std::vector<nce_value> first{{"o=fedfs", "ou=fedfs", "ou=fedfs,o=fedfs"}};

	unique_ldap ld = open_session(two);
	discovery d = discover_ext(ld.get());
	EXPECT_EQ(d.rc, LDAP_NO_SUCH_OBJECT);
	EXPECT_EQ(d.nces, first);
	EXPECT_TRUE(nsdb::nce_cache_contents().empty()) << "a failed discovery is not cached";

	auto [n, nces] = discover(two);
	two.reset();
	EXPECT_EQ(n, 1);
	EXPECT_EQ(nces, first);
	EXPECT_EQ(nsdb::nce_cache_contents().size(), 1u) << "list_nces caches what came";
}

// The cache seen from outside: within 300 seconds no session is opened, so
// a stopped server still answers; a flush or the age sends the next call to
// the server again.
TEST_F(list_nces_test, CachedForThreeHundredSecondsAndFlushed)
{
	fake_clock clock;
	nsdb_server own;
	const std::vector<nce_value> nces{{"o=fedfs", "ou=fedfs", "ou=fedfs,o=fedfs"}};
	unique_ldap ld = open_session(own);
	ASSERT_EQ(discover(own), std::make_pair(1, nces));
	own.stop();

	clock.advance(299);
	EXPECT_EQ(discover(own), std::make_pair(1, nces));
	EXPECT_EQ(discover_ext(ld.get()).nces, nces) << "the _ext form shares the cache";
	clock.advance(1);
	EXPECT_EQ(discover(own).first, -1) << "stale at 300 seconds: connects again";

	own.start();
	ASSERT_EQ(discover(own), std::make_pair(1, nces));
	own.stop();
	nce_cache_flush(own.host().c_str(), own.port());
	EXPECT_EQ(discover(own).first, -1);
	EXPECT_EQ(discover_ext(ld.get()).rc, LDAP_SERVER_DOWN);
}

// A session whose URI names no host (set after it was bound, so the open
// connection stays): the discovery runs and nothing is cached.
TEST_F(list_nces_test, SessionWithoutAKnownHostBypassesTheCache)
{
	unique_ldap ld = open_session(srv);
	const std::string no_host = "ldap://:" + std::to_string(srv.port());
	ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_URI, no_host.c_str()), LDAP_OPT_SUCCESS);
	for (int round = 0; round < 2; ++round) {
		discovery d = discover_ext(ld.get());
		EXPECT_EQ(d.rc, LDAP_SUCCESS);
		EXPECT_EQ(d.nces.size(), 1u);
		EXPECT_TRUE(nsdb::nce_cache_contents().empty());
	}
}

TEST_F(list_nces_test, BadArgumentsAndNoServer)
{
	nce_entry **out = nullptr;
	int count = 0;
	EXPECT_EQ(list_nces(nullptr, 389, &out), -1);
	EXPECT_EQ(list_nces(srv.host().c_str(), srv.port(), nullptr), -1);
	unique_ldap ld = open_session(srv);
	EXPECT_EQ(list_nces_ext(nullptr, &count, &out), 21);
	EXPECT_EQ(list_nces_ext(ld.get(), nullptr, &out), 21);
	EXPECT_EQ(list_nces_ext(ld.get(), &count, nullptr), 21);

	nsdb_server gone;
	std::string host = gone.host();
	int port = gone.port();
	gone.stop();
	EXPECT_EQ(list_nces(host.c_str(), port, &out), -1);
}

// Every allocation of a discovery on the session failing in turn: -10 with
// nothing handed out, or a result that was not cached (a store that cannot
// be made is simply not made); either way no block is left live once the
// cache is emptied.
TEST_F(list_nces_test, ExhaustedMemoryReleasesEverything)
{
	srv.load_ldif("dn: o=fedfs\nchangetype: modify\nadd: objectClass\n"
		      "objectClass: nsdbTestCompat\n-\nadd: fedfsNcePrefix\n"
		      "fedfsNcePrefix: ou=a\nfedfsNcePrefix: ou=b\n");
	unique_ldap ld = open_session(srv);
	long allocations = walk_allocation_failures([&] {
		empty_result_caches();
		int count = 0;
		nce_entry **out = nullptr;
		int rc = list_nces_ext(ld.get(), &count, &out);
		EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY) << rc;
		if (rc == LDAP_SUCCESS) {
			EXPECT_EQ(count, 3);
			free_nces(count, out);
		}
		bool cached = nsdb::nce_cache_contents().size() == 1;
		empty_result_caches();
		return rc == LDAP_SUCCESS && cached;
	});
	EXPECT_GT(allocations, 3) << "the walk reached the library's allocations";
}

// The DNs a resolution searches below stay in their order when they no
// longer fit in place, and a DN is cut at a NUL byte as a C string is.
TEST(NceDnList, KeepsTheOrderPastItsRoomInPlace)
{
	const std::string long_dn = "ou=" + std::string(300, 'l') + ",o=fedfs";
	const std::vector<std::string> given{"ou=a,o=fedfs", long_dn, "ou=b,o=fedfs",
					     "ou=c,o=fedfs", "ou=d,o=fedfs", "ou=e,o=fedfs"};
	nsdb::nce_dn_list list;
	for (const auto &dn : given)
		list.push_back(dn);
	list.push_back(std::string_view("ou=f\0x,o=fedfs", 14));
	ASSERT_EQ(list.size(), given.size() + 1);
	for (std::size_t i = 0; i < given.size(); ++i)
		EXPECT_EQ(list[i], given[i]) << i;
	EXPECT_STREQ(list[given.size()], "ou=f");
}

} // namespace
} // namespace fedfs::test
