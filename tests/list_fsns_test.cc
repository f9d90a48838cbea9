// SPDX-License-Identifier: MIT
// FSN listing against the real test NSDB: the UUIDs of the FSN entries
// below a DN, each once whatever the server's order, the size limit (which
// only FSN entries count against), a missing base, bad arguments and
// exhausted memory.  The release of a list is in
// tests/faults/release_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fedfs.h"
#include "nsdb/ldap_handles.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/query_support.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/temp_dir.h"

namespace fedfs::test {
namespace {

using nsdb::unique_ldap;

const std::string fsn_a = "aaaaaaaa-f8a6-11e0-b1e3-000c29dd4e3a";
const std::string fsn_b = "bbbbbbbb-f8a6-11e0-b1e3-000c29dd4e3a";
const std::string fsl_1 = "11111111-f8a6-11e0-b1e3-000c29dd4e3a";
const std::string fsl_2 = "22222222-f8a6-11e0-b1e3-000c29dd4e3a";
const std::string fsn_c = "cccccccc-f8a6-11e0-b1e3-000c29dd4e3a";

// A list handed out: its strings up to the NULL, checked against the count.
std::vector<std::string> read_list(int count, char **list)
{
	std::vector<std::string> out;
	for (int i = 0; list[i] != nullptr; ++i)
		out.emplace_back(list[i]);
	EXPECT_EQ(static_cast<int>(out.size()), count);
	return out;
}

struct listing {
	int rc;
	int count;
	std::optional<std::vector<std::string>> uuids; // nullopt: nothing handed out
	bool operator==(const listing &) const = default;
};

void PrintTo(const listing &l, std::ostream *os)
{
	*os << "rc " << l.rc << ", count " << l.count << ", "
	    << (l.uuids ? ::testing::PrintToString(*l.uuids) : "nothing handed out");
}

listing list_ext(LDAP *ld, const std::string &base)
{
	int count = -7;
	auto **untouched = reinterpret_cast<char **>(0x1);
	char **out = untouched;
	int rc = list_fsns_ext(ld, base.c_str(), &count, &out);
	if (out == untouched)
		return {rc, count, std::nullopt};
	listing l{rc, count, read_list(count, out)};
	free_fsns(count, out);
	return l;
}

// What list_fsns() gives: the count or -1, and the list (nullopt for NULL).
std::pair<int, std::optional<std::vector<std::string>>> list_plain(const nsdb_server &srv,
								    const std::string &base)
{
	auto **untouched = reinterpret_cast<char **>(0x1);
	char **out = untouched;
	int n = list_fsns(srv.host().c_str(), srv.port(), base.c_str(), &out);
	EXPECT_NE(out, untouched) << "list_fsns always sets its out-parameter";
	if (out == nullptr || out == untouched)
		return {n, std::nullopt};
	auto uuids = read_list(n, out);
	free_fsns(n, out);
	return {n, uuids};
}

using uuids = std::vector<std::string>;

class list_fsns_test : public ::testing::Test {
protected:
	void TearDown() override { srv.reset(); }

	// FSN A, FSN B, then an FSL of A; with_c, then FSN C.
	static void load_a_b_then_a(nsdb_server &server, bool with_c = false)
	{
		const std::string &nce = server.nce_dn();
		server.load_ldif(fsn_ldif(nce, fsn_a) + fsn_ldif(nce, fsn_b) +
				 fsl_ldif(nce, fsn_a, fsl_1, "") +
				 (with_c ? fsn_ldif(nce, fsn_c) : std::string()));
	}

	scoped_repository repository;
	nsdb_server &srv = nsdb_server::shared();
};

TEST_F(list_fsns_test, FsnFollowedByItsFslsIsListedOnce)
{
	const std::string &nce = srv.nce_dn();
	srv.load_ldif(fsn_ldif(nce, fsn_a) + fsl_ldif(nce, fsn_a, fsl_1, "") +
		      fsl_ldif(nce, fsn_a, fsl_2, ""));
	unique_ldap ld = open_session(srv);
	EXPECT_EQ(list_ext(ld.get(), nce), (listing{0, 1, uuids{fsn_a}}));
	EXPECT_EQ(list_plain(srv, nce), std::make_pair(1, std::optional(uuids{fsn_a})));
	EXPECT_EQ(list_ext(ld.get(), srv.suffix()), (listing{0, 1, uuids{fsn_a}}))
		<< "the root entry and the NCE carry no UUID";
}

// One FSN may have entries in several places of the subtree, in either
// letter case, and the server sends them in an order of its own: each FSN
// is listed once, where it came first.
TEST_F(list_fsns_test, EachFsnOnceWhateverTheOrder)
{
	const std::string &nce = srv.nce_dn();
	std::string upper_a = fsn_a;
	for (char &c : upper_a)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	load_a_b_then_a(srv);
	srv.load_ldif("dn: ou=more," + nce + "\nobjectClass: organizationalUnit\nou: more\n\n" +
		      fsn_ldif("ou=more," + nce, fsn_b) + fsn_ldif("ou=more," + nce, upper_a) +
		      fsn_ldif("ou=more," + nce, fsn_c) + fsl_ldif("ou=more," + nce, fsn_b, fsl_2, ""));
	// The FSN entries in the server's order, and each UUID where it
	// first came.
	std::istringstream order(srv.search_ldif(nce, "(objectClass=fedfsFsn)", "sub",
						 {"fedfsFsnUuid"}));
	uuids sent, first_met;
	for (std::string line; std::getline(order, line);) {
		if (!line.starts_with("fedfsFsnUuid: "))
			continue;
		std::string uuid = line.substr(14), lower = uuid;
		for (char &c : lower)
			c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
		sent.push_back(lower);
		if (std::count(sent.begin(), sent.end(), lower) == 1)
			first_met.push_back(uuid);
	}
	ASSERT_EQ(sent.size(), 5u);
	ASSERT_EQ(first_met.size(), 3u);

	unique_ldap ld = open_session(srv);
	EXPECT_EQ(list_ext(ld.get(), nce), (listing{0, 3, first_met}));
	EXPECT_EQ(list_plain(srv, nce), std::make_pair(3, std::optional(first_met)));
}

TEST_F(list_fsns_test, NothingBelowGivesAnEmptyList)
{
	unique_ldap ld = open_session(srv);
	EXPECT_EQ(list_ext(ld.get(), srv.nce_dn()), (listing{0, 0, uuids{}}));
	EXPECT_EQ(list_plain(srv, srv.nce_dn()), std::make_pair(0, std::optional(uuids{})));
}

// Only FSN entries are asked for, so only they count against a limit: of
// A, B, A's FSL and C, the two before the limit are A and B.
TEST_F(list_fsns_test, SizeLimitExceeded)
{
	nsdb_server limited({.size_limit = 2});
	load_a_b_then_a(limited, true);
	unique_ldap ld = open_session(limited);
	listing got = list_ext(ld.get(), limited.nce_dn());
	EXPECT_EQ(got.rc, LDAP_SIZELIMIT_EXCEEDED);
	ASSERT_TRUE(got.uuids) << "the UUIDs that came are handed out";
	EXPECT_EQ(*got.uuids, (uuids{fsn_a, fsn_b})) << "neither the NCE nor an FSL was sent";
	EXPECT_EQ(list_plain(limited, limited.nce_dn()), std::make_pair(-1, std::optional<uuids>()));
}

// The search asks for the size limit the caller set on its session, so the
// server stops after that many entries.
TEST_F(list_fsns_test, SessionsSizeLimitIsAskedFor)
{
	load_a_b_then_a(srv, true);
	unique_ldap ld = open_session(srv);
	const int limit = 2;
	ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, &limit), LDAP_OPT_SUCCESS);
	EXPECT_EQ(list_ext(ld.get(), srv.nce_dn()),
		  (listing{LDAP_SIZELIMIT_EXCEEDED, 2, uuids{fsn_a, fsn_b}}))
		<< "FSNs A and B came before the limit";
}

TEST_F(list_fsns_test, MissingBase)
{
	unique_ldap ld = open_session(srv);
	EXPECT_EQ(list_ext(ld.get(), "ou=missing," + srv.suffix()),
		  (listing{LDAP_NO_SUCH_OBJECT, 0, std::nullopt}));
	EXPECT_EQ(list_plain(srv, "ou=missing," + srv.suffix()),
		  std::make_pair(-1, std::optional<uuids>()));
}

TEST_F(list_fsns_test, BadArgumentsAndNoServer)
{
	unique_ldap ld = open_session(srv);
	char **out = nullptr;
	int count = 0;
	const char *base = srv.nce_dn().c_str();
	EXPECT_EQ(list_fsns_ext(nullptr, base, &count, &out), -1);
	EXPECT_EQ(list_fsns_ext(ld.get(), nullptr, &count, &out), -1);
	EXPECT_EQ(list_fsns_ext(ld.get(), base, nullptr, &out), -1);
	EXPECT_EQ(list_fsns_ext(ld.get(), base, &count, nullptr), -1);
	EXPECT_EQ(list_fsns(nullptr, srv.port(), base, &out), -1);
	EXPECT_EQ(list_fsns(srv.host().c_str(), srv.port(), nullptr, &out), -1);
	EXPECT_EQ(list_fsns(srv.host().c_str(), srv.port(), base, nullptr), -1);

	nsdb_server gone;
	std::string host = gone.host();
	int port = gone.port();
	gone.stop();
	EXPECT_EQ(list_fsns(host.c_str(), port, base, &out), -1);
}

// Every allocation of a listing failing in turn: -10, the count 0, nothing
// handed out and no block left live.
TEST_F(list_fsns_test, ExhaustedMemoryReturnsNoMemoryWithNothingLeft)
{
	load_a_b_then_a(srv);
	unique_ldap ld = open_session(srv);
	long allocations = walk_allocation_failures([&] {
		listing got = list_ext(ld.get(), srv.nce_dn());
		if (got.rc == LDAP_NO_MEMORY) {
			EXPECT_EQ(got, (listing{LDAP_NO_MEMORY, 0, std::nullopt}));
			return false;
		}
		EXPECT_EQ(got, (listing{0, 2, uuids{fsn_a, fsn_b}}));
		return true;
	});
	EXPECT_GE(allocations, 3) << "the walk reached the list and its two strings";
}

} // namespace
} // namespace fedfs::test
