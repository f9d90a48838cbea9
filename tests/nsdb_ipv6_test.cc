// SPDX-License-Identifier: MIT
// An NSDB reached over IPv6: "::1" and "[::1]" name it alike, the session's
// URI brackets the literal, and the plain and _ext forms key its cache
// entries the same way.  Skipped where the machine has no IPv6 loopback.
#include <string>

#include <gtest/gtest.h>
#include <ldap.h>

#include "fedfs.h"
#include "nsdb/conn_info.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/lookup_cache.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/query_support.h"
#include "tests/support/temp_dir.h"

namespace fedfs::test {
namespace {

using nsdb::unique_ldap;

const char fsn[] = "0c5e2b1a-2a3b-11ee-be56-0242ac120002";
const char fsl[] = "0c5e2b1a-2a3b-11ee-be56-0242ac120003";

TEST(Ipv6Nsdb, BothSpellingsReachItAndKeyItsCacheAlike)
{
	if (!ipv6_loopback())
		GTEST_SKIP() << "no IPv6 loopback on this machine";
	scoped_repository repo;
	empty_result_caches();
	nsdb_server srv({.ipv6 = true});
	srv.load_ldif(fsn_ldif(srv.nce_dn(), fsn) +
		      fsl_ldif(srv.nce_dn(), fsn, fsl,
			       "fedfsFslHost: fs.example\n" + nfs_path_line("/export")));
	const int port = srv.port();

	for (const char *host : {"::1", "[::1]"}) {
		SCOPED_TRACE(host);
		LDAP *ld = nullptr;
		ASSERT_EQ(nsdb_connect_ext(host, port, nullptr, nullptr, &ld), 0);
		unique_ldap session(ld);
		char *uri = nullptr;
		ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_URI, &uri), LDAP_OPT_SUCCESS);
		EXPECT_STREQ(uri, ("ldap://[::1]:" + std::to_string(port)).c_str());
		ldap_memfree(uri);
		char conn_host[nsdb::conn_info_host_size] = "";
		int conn_port = 0;
		nsdb::nsdb_conn_info(ld, conn_host, &conn_port);
		EXPECT_STREQ(conn_host, "::1");
		EXPECT_EQ(conn_port, port);

		nce_entry **nces = nullptr;
		int n = list_nces(host, port, &nces);
		EXPECT_EQ(n, 1);
		free_nces(n, nces);
	}

	// One cache entry, whichever form and spelling resolved the FSN.
	nsdb_entry **found = nullptr;
	ASSERT_EQ(nsdb_lookup("[::1]", port, fsn, 0, &found), 1);
	nsdb_free(1, found);
	LDAP *ld = nullptr;
	ASSERT_EQ(nsdb_connect_ext("::1", port, nullptr, nullptr, &ld), 0);
	unique_ldap session(ld);
	int count = 0;
	ASSERT_EQ(nsdb_lookup_ext(ld, nullptr, fsn, 0, &count, &found), 0);
	nsdb_free(count, found);
	ASSERT_EQ(nsdb_lookup("::1", port, fsn, 0, &found), 1);
	nsdb_free(1, found);
	auto nodes = nsdb::lookup_cache_contents();
	ASSERT_EQ(nodes.size(), 1u);
	EXPECT_EQ(nodes[0].host, "::1");
	EXPECT_EQ(nodes[0].port, port);
	nsdb_lookup_flush("[::1]", port, fsn);
	EXPECT_TRUE(nsdb::lookup_cache_contents().empty());
}

} // namespace
} // namespace fedfs::test
