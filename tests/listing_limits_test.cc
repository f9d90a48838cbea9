// SPDX-License-Identifier: MIT
// Listings and resolutions past a server's limits, on a real NSDB (slapd,
// or the run's 389 Directory Server) holding 3,000 FSNs: where the server
// limits each page of a paged search the listing still gives every FSN;
// where a limit still stops it, the library hands out what came with the
// limit's code, and the fedfs command prints that, names the limit and what
// raises it, and exits 1.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fedfs.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/query_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace fedfs::test {
namespace {

constexpr int fsn_count = 3000;
constexpr int limit = 500;

std::string nth_uuid(int i)
{
	char text[37];
	std::snprintf(text, sizeof text, "%08x-0000-4000-8000-00000000%04x", i, i);
	return text;
}

std::vector<std::string> every_fsn()
{
	std::vector<std::string> uuids;
	for (int i = 0; i < fsn_count; ++i)
		uuids.push_back(nth_uuid(i));
	return uuids;
}

struct listing {
	int rc;
	std::vector<std::string> uuids;
};

listing list_ext(const nsdb_server &srv)
{
	nsdb::unique_ldap ld = open_session(srv);
	int count = 0;
	char **list = nullptr;
	int rc = list_fsns_ext(ld.get(), srv.nce_dn().c_str(), &count, &list);
	listing l{rc, {}};
	for (int i = 0; i < count; ++i)
		l.uuids.emplace_back(list[i]);
	free_fsns(count, list);
	return l;
}

class listing_limits_test : public ::testing::Test {
protected:
	// One server for the program, limited to 500 entries a page, holding
	// 3,000 FSNs loaded in one go: a slapd of its own, or the run's 389
	// instance, which gets its own limits back at the end.
	static void SetUpTestSuite()
	{
		if (nsdb_server::kind() == "389ds") {
			srv = &nsdb_server::shared();
			srv->reconfigure({.size_limit = limit, .limit_each_page = true});
		} else {
			own = std::make_unique<nsdb_server>(
				nsdb_server_options{.size_limit = limit, .limit_each_page = true});
			srv = own.get();
		}
		std::string ldif;
		for (const auto &uuid : every_fsn())
			ldif += fsn_ldif(srv->nce_dn(), uuid);
		srv->load_ldif(ldif);
	}
	static void TearDownTestSuite()
	{
		if (!own) {
			srv->reconfigure({});
			srv->reset();
		}
		own.reset();
		srv = nullptr;
	}
	void TearDown() override { srv->reconfigure({.size_limit = limit, .limit_each_page = true}); }

	std::vector<std::string> reader() const
	{
		return {"--nsdb", srv->host() + ":" + std::to_string(srv->port())};
	}

	static nsdb_server *srv;
	static std::unique_ptr<nsdb_server> own;
	scoped_repository repository;
};

nsdb_server *listing_limits_test::srv = nullptr;
std::unique_ptr<nsdb_server> listing_limits_test::own;

TEST_F(listing_limits_test, LimitOfEachPageStillGivesEveryFsn)
{
	listing got = list_ext(*srv);
	EXPECT_EQ(got.rc, 0);
	EXPECT_EQ(got.uuids, every_fsn());

	char **list = nullptr;
	int n = list_fsns(srv->host().c_str(), srv->port(), srv->nce_dn().c_str(), &list);
	EXPECT_EQ(n, fsn_count);
	free_fsns(n, list);

	tool_result r = run_fedfs(reader() + std::vector<std::string>{"--json", "fsns"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(parsed(r)["fsns"].size(), static_cast<size_t>(fsn_count));
}

// A limit that still stops a paged listing: on slapd a size limit on the
// whole search (the first FSNs up to it came: only FSN entries are asked
// for); on 389 Directory
// Server, which limits the size of each page only, its look-through limit,
// which holds for the paged search as a whole.
TEST_F(listing_limits_test, ListingStoppedByTheLimitGivesWhatCame)
{
	const bool on_389 = nsdb_server::kind() == "389ds";
	constexpr int lookthrough_limit = 1000;
	if (on_389)
		srv->reconfigure({.size_limit = limit, .lookthrough_limit = lookthrough_limit});
	else
		srv->reconfigure({.size_limit = limit});
	const int code = on_389 ? LDAP_ADMINLIMIT_EXCEEDED : LDAP_SIZELIMIT_EXCEEDED;
	const std::vector<std::string> all = every_fsn();

	listing got = list_ext(*srv);
	EXPECT_EQ(got.rc, code);
	const std::size_t count = on_389 ? got.uuids.size() : limit;
	ASSERT_GT(count, 0u);
	ASSERT_LT(count, all.size());
	const std::vector<std::string> came(all.begin(), all.begin() + count);
	EXPECT_EQ(got.uuids, came);

	struct tool_case {
		const char *why;
		std::vector<std::string> args;
	};
	const tool_case cases[] = {
		{"through list_fsns", reader() + std::vector<std::string>{"fsns"}},
		{"on a kept session", reader() + std::vector<std::string>{"--timeout", "5", "fsns"}},
	};
	const std::string stopped = "stopped the listing after " + std::to_string(count) + " FSNs at its ";
	const std::vector<std::string> words =
		on_389 ? std::vector<std::string>{stopped + "administrative limit",
						  "Administrative limit exceeded (11)",
						  "nsslapd-lookthroughlimit", "-D"}
		       : std::vector<std::string>{stopped + "size limit", "Size limit exceeded (4)",
						  "olcLimits", "nsslapd-sizelimit", "-D"};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		tool_result r = run_fedfs(c.args);
		EXPECT_EQ(r.status, 1);
		std::string expected = "FSN UUID\n";
		for (const auto &uuid : came)
			expected += uuid + "\n";
		EXPECT_EQ(r.out, expected);
		for (const auto &w : words)
			EXPECT_NE(r.err.find(w), std::string::npos) << w << " in " << r.err;
	}
}

// An FSN with more FSLs than the limit: the resolution says the limit
// stopped it, not that the FSN has no locations.
TEST_F(listing_limits_test, ResolutionStoppedByTheLimitSaysSo)
{
	srv->reconfigure({.size_limit = 2});
	const std::string fsn = nth_uuid(7);
	std::string ldif;
	for (int i = 0; i < 3; ++i)
		ldif += fsl_ldif(srv->nce_dn(), fsn, nth_uuid(fsn_count + i),
				 "fedfsFslHost: server" + std::to_string(i) + ".example.net\n" +
					 nfs_path_line("/export"));
	srv->load_ldif(ldif);

	for (const auto &args : {reader() + std::vector<std::string>{"resolve", fsn},
				 reader() + std::vector<std::string>{"--timeout", "5", "resolve", fsn}}) {
		tool_result r = run_fedfs(args);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_NE(r.err.find("stopped the resolution of the FSN " + fsn + " at its size limit"),
			  std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("has no locations"), std::string::npos) << r.err;
	}
	srv->delete_subtree(fsn_dn(srv->nce_dn(), fsn));
	srv->load_ldif(fsn_ldif(srv->nce_dn(), fsn));
}

} // namespace
} // namespace fedfs::test
