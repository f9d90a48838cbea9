// SPDX-License-Identifier: MIT
// FSN resolution against the real test NSDB: FSL entries decoded into
// records, the FSN entry passed over, location types, URIs, the order of
// NCEs and the stored-NCE fallback, the filter's escaping, the session's
// timeouts, and the lookup cache seen from outside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <sys/time.h>
#include <syslog.h>
#include <thread>
#include <vector>

#include "fedfs.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/lookup_cache.h"
#include "nsdb/nce_cache.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/query_support.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/record_values.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_pool.h"

namespace fedfs::test {
namespace {

using nsdb::unique_ldap;

const std::string fsn = "d8a8ac4a-f8a6-11e0-b1e3-000c29dd4e3a";
const std::string fsl1 = "e8a8ac4a-f8a6-11e0-b1e3-000c29dd4e01";
const std::string fsl2 = "e8a8ac4a-f8a6-11e0-b1e3-000c29dd4e02";
const std::string fsl3 = "e8a8ac4a-f8a6-11e0-b1e3-000c29dd4e03";

struct resolution {
	int rc;
	int count;
	std::vector<fsl_value> fsls;
	bool operator==(const resolution &) const = default;
};

void PrintTo(const resolution &r, std::ostream *os)
{
	*os << "rc " << r.rc << ", count " << r.count << ", "
	    << ::testing::PrintToString(r.fsls);
}

resolution resolve_ext(LDAP *ld, const std::string &uuid, int loctype = 0,
		       const struct timeval *timeout = nullptr)
{
	const struct timeval no_limit{-1, -1};
	int count = -7;
	auto *untouched = reinterpret_cast<nsdb_entry **>(0x1);
	nsdb_entry **out = untouched;
	int rc = nsdb_lookup_ext(ld, timeout != nullptr ? timeout : &no_limit, uuid.c_str(),
				 loctype, &count, &out);
	if (out == untouched)
		return {rc, count, {}};
	resolution r{rc, count, fsl_values(count, out)};
	nsdb_free(count, out);
	return r;
}

// What nsdb_lookup() gives: the count or -1, and the records.
std::pair<int, std::vector<fsl_value>> resolve(const nsdb_server &srv,
					       const std::string &uuid, int loctype = 0)
{
	auto *untouched = reinterpret_cast<nsdb_entry **>(0x1);
	nsdb_entry **out = untouched;
	int n = nsdb_lookup(srv.host().c_str(), srv.port(), uuid.c_str(), loctype, &out);
	if (out == untouched)
		return {n, {}};
	auto values = fsl_values(n, out);
	nsdb_free(n, out);
	return {n, values};
}

// An FSL entry that is neither NFS nor SMB and has none of the attributes
// the resolution reads.
std::string bare_fsl_ldif(const std::string &nce, const std::string &uuid)
{
	return "dn: cn=bare," + fsn_dn(nce, uuid) +
	       "\nobjectClass: organizationalRole\nobjectClass: extensibleObject\n"
	       "cn: bare\nfedfsFsnUuid: " + uuid + "\n\n";
}

const fsl_value no_fields{};

// Stores nce as the NCE of the NSDB host:port, with no credentials.
int store_nce(const std::string &host, int port, const std::string &nce)
{
	nsdb_info_t stored{};
	stored.binddn = const_cast<char *>("");
	stored.bindpw = const_cast<char *>("");
	stored.nce = const_cast<char *>(nce.c_str());
	stored.certpath = const_cast<char *>("");
	stored.sectype = const_cast<char *>("FEDFS_SEC_NONE");
	return fedfs_zorb_update(host.c_str(), port, &stored);
}

// The records of the FSL entries of fsn, in the order the server returns
// the entries (which is its own business), given each entry's record.
std::vector<fsl_value> in_server_order(nsdb_server &server,
				       const std::map<std::string, fsl_value> &by_dn)
{
	std::vector<fsl_value> out;
	std::istringstream ldif(server.search_ldif(server.nce_dn(), "(fedfsFsnUuid=" + fsn + ")",
						   "sub", {"1.1"}));
	for (std::string line; std::getline(ldif, line);)
		if (line.starts_with("dn: "))
			if (auto it = by_dn.find(line.substr(4)); it != by_dn.end())
				out.push_back(it->second);
	return out;
}

class nsdb_lookup_test : public ::testing::Test {
protected:
	void SetUp() override { empty_result_caches(); }
	void TearDown() override
	{
		empty_result_caches();
		srv.reset();
	}

	// The first NCE's FSN with an SMB FSL and then an NFS FSL.
	void load_smb_and_nfs(nsdb_server &server)
	{
		const std::string &nce = server.nce_dn();
		server.load_ldif(fsn_ldif(nce, fsn) +
				 fsl_ldif(nce, fsn, fsl1, "fedfsSmbURI: smb://files//public\n") +
				 fsl_ldif(nce, fsn, fsl2, "fedfsNfsURI: nfs://server//export/home\n"));
	}

	// The records of what load_smb_and_nfs() and bare_fsl_ldif() load.
	std::map<std::string, fsl_value> every_fsl(const nsdb_server &server) const
	{
		const std::string &nce = server.nce_dn();
		return {{fsl_dn(nce, fsn, fsl1), smb},
			{fsl_dn(nce, fsn, fsl2), nfs},
			{"cn=bare," + fsn_dn(nce, fsn), no_fields}};
	}

	const fsl_value smb{"files", {}, fsl1, "public", {}};
	const fsl_value nfs{"server", "/export/home", fsl2, {}, {}};

	scoped_repository repository;
	nsdb_server &srv = nsdb_server::shared();
};

TEST_F(nsdb_lookup_test, FslsInTheServersOrderAndTheFsnEntryPassedOver)
{
	// However the FSN entry's DN spells its attribute name when it is added
	// (slapd may hand it back in its own spelling), it gives no record, even
	// where every entry is kept (location type 0).
	for (const std::string spelling : {"fedfsFsnUuid", "FEDFSFSNUUID", "fedfsfsnuuid"}) {
		SCOPED_TRACE(spelling);
		srv.reset();
		empty_result_caches();
		const std::string nce = srv.nce_dn();
		const std::string fsn_entry = spelling + "=" + fsn + "," + nce;
		srv.load_ldif("dn: " + fsn_entry + "\nobjectClass: fedfsFsn\nfedfsFsnUuid: " + fsn +
			      "\nfedfsFsnTTL: 300\n\n" + "dn: fedfsFslUuid=" + fsl1 + "," +
			      fsn_entry +
			      "\nobjectClass: nsdbTestFsl\nfedfsFslUuid: " + fsl1 +
			      "\nfedfsFsnUuid: " + fsn + "\nfedfsFslHost: one\n" +
			      nfs_path_line("/export/one") + "\n" + "dn: fedfsFslUuid=" + fsl2 +
			      "," + fsn_entry + "\nobjectClass: nsdbTestFsl\nfedfsFslUuid: " +
			      fsl2 + "\nfedfsFsnUuid: " + fsn + "\nfedfsFslHost: two\n" +
			      nfs_path_line("/export/two") + "\n");
		unique_ldap ld = open_session(srv);
		EXPECT_EQ(resolve_ext(ld.get(), fsn),
			  (resolution{0, 2,
				      {{"one", "/export/one", fsl1, {}, {}},
				       {"two", "/export/two", fsl2, {}, {}}}}));
	}
}

// slapd writes a DN's attribute names as its schema spells them, so only an
// attribute type named in upper case shows that the FSN check ignores case:
// an FSL-like entry whose RDN is FEDFSFSNUUIDCASE is passed over too.
TEST_F(nsdb_lookup_test, EntryWhoseDnBeginsWithTheFsnAttributeInUpperCaseIsPassedOver)
{
	const std::string &nce = srv.nce_dn();
	const std::string upper_dn = "FEDFSFSNUUIDCASE=upper," + fsn_dn(nce, fsn);
	srv.load_ldif(fsn_ldif(nce, fsn) + fsl_ldif(nce, fsn, fsl1, "fedfsFslHost: ordinary\n") +
		      "dn: " + upper_dn +
		      "\nobjectClass: nsdbTestFsl\nobjectClass: extensibleObject\n"
		      "FEDFSFSNUUIDCASE: upper\nfedfsFslUuid: " + fsl2 + "\nfedfsFsnUuid: " + fsn +
		      "\nfedfsFslHost: upper\nfedfsNfsURI: nfs://upper//export\n\n");
	const std::string returned = srv.search_ldif(upper_dn, "(objectClass=*)", "base", {"1.1"});
	ASSERT_TRUE(returned.starts_with("dn: FEDFSFSNUUIDCASE=upper,")) << returned;

	unique_ldap ld = open_session(srv);
	EXPECT_EQ(resolve_ext(ld.get(), fsn), (resolution{0, 1, {{"ordinary", {}, fsl1, {}, {}}}}));
}

TEST_F(nsdb_lookup_test, LocationTypesChooseTheRecords)
{
	load_smb_and_nfs(srv);
	srv.load_ldif(bare_fsl_ldif(srv.nce_dn(), fsn));
	const std::vector<fsl_value> all = in_server_order(srv, every_fsl(srv));
	ASSERT_EQ(all.size(), 3u);
	unique_ldap ld = open_session(srv);
	struct row {
		int loctype;
		std::vector<fsl_value> expected;
	};
	for (const row &r : std::vector<row>{{1, {nfs}}, {2, {smb}}, {0, all}, {3, all}, {-1, all}}) {
		SCOPED_TRACE(r.loctype);
		empty_result_caches(); // the type is not part of the cache key
		resolution got = resolve_ext(ld.get(), fsn, r.loctype);
		EXPECT_EQ(got.rc, LDAP_SUCCESS);
		EXPECT_EQ(got.fsls, r.expected);
	}
}

// One FSL entry per row, its attribute lines in the entry's order.
TEST_F(nsdb_lookup_test, AttributesAndUrisDecoded)
{
	struct row {
		const char *name;
		std::string lines;
		fsl_value expected;
	};
	const std::vector<row> rows{
		{"nfs uri", "fedfsNfsURI: nfs://server//export/home\n",
		 {"server", "/export/home", fsl1, {}, {}}},
		{"nfs uri with nfs's own port", "fedfsNfsURI: nfs://server:2049//export\n",
		 {"server", "/export", fsl1, {}, {}}},
		{"nfs uri with another port", "fedfsNfsURI: nfs://server:20490//export\n",
		 {"server:20490", "/export", fsl1, {}, {}}},
		{"nfs uri with three slashes", "fedfsNfsURI: nfs://server///export\n",
		 {"server", "//export", fsl1, {}, {}}},
		{"colon in the export path", "fedfsNfsURI: nfs://server//export/a:b\n",
		 {"server", "/export/a:b", fsl1, {}, {}}},
		{"port and colon in the path", "fedfsNfsURI: nfs://server:2049//a:b:c\n",
		 {"server", "/a:b:c", fsl1, {}, {}}},
		{"rfc 7532 uri", "fedfsNfsURI: nfs://fs.example.net/export/data\n",
		 {"fs.example.net", "/export/data", fsl1, {}, {}}},
		{"rfc 7532 uri, port and percent-encoding",
		 "fedfsNfsURI: nfs://fs.example.net:2049//export/a%20b/caf%C3%A9\n",
		 {"fs.example.net", "/export/a b/caf\xc3\xa9", fsl1, {}, {}}},
		{"rfc 7532 uri, ipv6 host and a label",
		 "fedfsNfsURI: nfs://[2001:db8::7]:20490/vol/x%3Fy old home\n",
		 {"[2001:db8::7]:20490", "/vol/x?y", fsl1, {}, {}}},
		{"raw space the builders once wrote", "fedfsNfsURI: nfs://server//a b\n",
		 {"server", "/a b", fsl1, {}, {}}},
		{"smb uri", "fedfsSmbURI: smb://server//public\n",
		 {"server", {}, fsl1, "public", {}}},
		{"colon in the share", "fedfsSmbURI: smb://server//pub:lic\n",
		 {"server", {}, fsl1, "pub:lic", {}}},
		{"nfs uri in no form", "fedfsNfsURI: nfs://server/export?query\n",
		 {{}, {}, fsl1, {}, {}}},
		{"host and xdr path", "fedfsFslHost: server.example.net\n" + nfs_path_line("/export/home"),
		 {"server.example.net", "/export/home", fsl1, {}, {}}},
		{"first host of several", "fedfsFslHost: first\nfedfsFslHost: second\n",
		 {"first", {}, fsl1, {}, {}}},
		{"path that is no xdr", "fedfsNfsPath:: " + base64("\x01\x02\x03") + "\n",
		 {{}, {}, fsl1, {}, {}}},
		{"share", "fedfsSmbShare: public\n", {{}, {}, fsl1, "public", {}}},
		{"every annotation kept, in order",
		 "fedfsAnnotation: \"a\" = \"1\"\nfedfsAnnotation: b\nfedfsAnnotation: c\n",
		 {{}, {}, fsl1, {}, "\"a\" = \"1\",b,c"}},
	};
	auto resolve_entry = [&](const std::string &lines) {
		srv.reset();
		empty_result_caches();
		srv.load_ldif(fsn_ldif(srv.nce_dn(), fsn) + fsl_ldif(srv.nce_dn(), fsn, fsl1, lines));
		unique_ldap ld = open_session(srv);
		return resolve_ext(ld.get(), fsn);
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(resolve_entry(r.lines), (resolution{0, 1, {r.expected}}));
	}

	// A host in the URI and in fedfsFslHost: the attribute the server sends
	// later wins, and servers send them in orders of their own (slapd the
	// entry's, 389 Directory Server the request's).
	resolution got = resolve_entry("fedfsNfsURI: nfs://from-uri//from/uri\nfedfsFslHost: from-host\n");
	EXPECT_EQ(got.rc, 0);
	EXPECT_THAT(got.fsls, ::testing::ElementsAre(::testing::AnyOf(
				      fsl_value{"from-host", "/from/uri", fsl1, {}, {}},
				      fsl_value{"from-uri", "/from/uri", fsl1, {}, {}})));
}

TEST_F(nsdb_lookup_test, NfsUriInNoFormIsNoNfsLocation)
{
	srv.load_ldif(fsn_ldif(srv.nce_dn(), fsn) +
		      fsl_ldif(srv.nce_dn(), fsn, fsl1, "fedfsNfsURI: nfs:server/export\n"));
	unique_ldap ld = open_session(srv);
	EXPECT_EQ(resolve_ext(ld.get(), fsn, 1), (resolution{0, 0, {}}));
}

// A location whose decoded path is no path (it would send a file server's
// clients outside the export, or to a path the NSDB does not hold) is not
// handed out: its entry is left out, with a log line that names it, and
// the others are kept.
TEST_F(nsdb_lookup_test, FslWhosePathDecodesToNoPathIsLeftOutAndLogged)
{
	const std::string &nce = srv.nce_dn();
	const std::string fsl3 = "e8a8ac4a-f8a6-11e0-b1e3-000c29dd4e03";
	srv.load_ldif(
		fsn_ldif(nce, fsn) +
		fsl_ldif(nce, fsn, fsl1,
			 "fedfsNfsURI: nfs://fs1/export/%2E%2E/%2E%2E/etc%2Fshadow%0Ahidden%1B%5B2J\n") +
		fsl_ldif(nce, fsn, fsl2, "fedfsNfsURI: nfs://server//export/home\n") +
		fsl_ldif(nce, fsn, fsl3, "fedfsSmbURI: smb://files/pub%2Flic\n"));
	unique_ldap ld = open_session(srv);
	log_capture log;
	EXPECT_EQ(resolve_ext(ld.get(), fsn), (resolution{0, 1, {nfs}}));
	std::vector<std::string> lines;
	for (const log_line &line : log.lines()) {
		EXPECT_EQ(line.priority, LOG_WARNING);
		lines.push_back(line.text);
	}
	EXPECT_THAT(lines, ::testing::UnorderedElementsAre(
				   "nsdb_lookup: FSL entry " + fsl_dn(nce, fsn, fsl1) +
					   " is not used: the path of its fedfsNfsURI holds a "
					   "\".\" or \"..\" component\n",
				   "nsdb_lookup: FSL entry " + fsl_dn(nce, fsn, fsl3) +
					   " is not used: the path of its fedfsSmbURI holds a "
					   "\"/\" inside a component (%2F)\n"));
}

// Both naming contexts have an NCE; the first NCE with a record of the type
// asked for ends the search.
TEST_F(nsdb_lookup_test, FirstNceWithARecordEndsTheSearch)
{
	nsdb_server &two = two_context_server();
	const std::string first = two.nce_dn(), second = two.second_nce_dn();
	struct row {
		const char *name;
		std::string ldif;
		int loctype;
		std::vector<fsl_value> expected;
	};
	const std::vector<row> rows{
		{"both hold the fsn",
		 fsn_ldif(first, fsn) + fsl_ldif(first, fsn, fsl1, "fedfsFslHost: first\n") +
			 fsn_ldif(second, fsn) + fsl_ldif(second, fsn, fsl2, "fedfsFslHost: second\n"),
		 0, {{"first", {}, fsl1, {}, {}}}},
		{"only the second holds it",
		 fsn_ldif(first, fsn) + fsn_ldif(second, fsn) +
			 fsl_ldif(second, fsn, fsl2, "fedfsFslHost: second\n"),
		 0, {{"second", {}, fsl2, {}, {}}}},
		{"the first holds none of the type",
		 fsn_ldif(first, fsn) + fsl_ldif(first, fsn, fsl1, "fedfsSmbShare: s\n") +
			 fsn_ldif(second, fsn) +
			 fsl_ldif(second, fsn, fsl2, "fedfsNfsURI: nfs://nfs//x\n"),
		 1, {{"nfs", "/x", fsl2, {}, {}}}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		two.reset();
		empty_result_caches();
		two.load_ldif(r.ldif);
		unique_ldap ld = open_session(two);
		resolution got = resolve_ext(ld.get(), fsn, r.loctype);
		EXPECT_EQ(got.rc, LDAP_SUCCESS);
		EXPECT_EQ(got.fsls, r.expected);
	}
	two.reset();
}

TEST_F(nsdb_lookup_test, StoredNceServesAServerThatPublishesNone)
{
	srv.load_ldif(fsn_ldif(srv.nce_dn(), fsn) +
		      fsl_ldif(srv.nce_dn(), fsn, fsl1, "fedfsFslHost: stored\n") +
		      drop_nce_ldif(srv.suffix()));
	unique_ldap ld = open_session(srv);
	EXPECT_EQ(resolve_ext(ld.get(), fsn), (resolution{21, 0, {}}))
		<< "nothing published and nothing stored";
	EXPECT_EQ(resolve(srv, fsn).first, 0);

	ASSERT_EQ(store_nce(srv.host(), srv.port(), srv.nce_dn()), 0);
	empty_result_caches();
	const std::vector<fsl_value> expected{{"stored", {}, fsl1, {}, {}}};
	EXPECT_EQ(resolve_ext(ld.get(), fsn), (resolution{0, 1, expected}));
	empty_result_caches();
	EXPECT_EQ(resolve(srv, fsn), std::make_pair(1, expected));
}

// A session whose URI names no host (set after it was bound, so the open
// connection stays) takes the NCE stored for the empty host name, and its
// result is not cached.
TEST_F(nsdb_lookup_test, SessionWithoutAKnownHostUsesTheNceStoredForTheEmptyName)
{
	srv.load_ldif(fsn_ldif(srv.nce_dn(), fsn) +
		      fsl_ldif(srv.nce_dn(), fsn, fsl1, "fedfsFslHost: stored\n") +
		      drop_nce_ldif(srv.suffix()));
	ASSERT_EQ(store_nce("", srv.port(), srv.nce_dn()), 0);

	unique_ldap ld = open_session(srv);
	const std::string no_host = "ldap://:" + std::to_string(srv.port());
	ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_URI, no_host.c_str()), LDAP_OPT_SUCCESS);
	EXPECT_EQ(resolve_ext(ld.get(), fsn), (resolution{0, 1, {{"stored", {}, fsl1, {}, {}}}}));
	EXPECT_TRUE(nsdb::lookup_cache_contents().empty());
	EXPECT_TRUE(nsdb::nce_cache_contents().empty());
}

// The UUID is literal text in the filter: were "*" not escaped it would
// match every FSL, and "(" or "\" would break the filter.
TEST_F(nsdb_lookup_test, UuidWithFilterCharactersMatchesOnlyItself)
{
	load_smb_and_nfs(srv);
	unique_ldap ld = open_session(srv);
	for (const std::string &uuid : std::vector<std::string>{"*", "(", ")", "\\", "\\2a", "*)(fedfsFsnUuid=*", fsn + ")(|(objectClass=*",
	      std::string(300, '*') + fsn}) {
		SCOPED_TRACE(uuid);
		EXPECT_EQ(resolve_ext(ld.get(), uuid), (resolution{0, 0, {}}));
		EXPECT_EQ(resolve(srv, uuid).first, 0);
	}
	EXPECT_TRUE(nsdb::lookup_cache_contents().empty());
	EXPECT_EQ(resolve_ext(ld.get(), fsn).count, 2) << "the UUID itself still matches";
}

TEST_F(nsdb_lookup_test, CallersTimeoutStaysOnTheSession)
{
	unique_ldap ld = open_session(srv);
	const struct timeval timeout{7, 250000};
	resolve_ext(ld.get(), fsn, 0, &timeout);
	for (int option : {LDAP_OPT_TIMEOUT, LDAP_OPT_NETWORK_TIMEOUT}) {
		SCOPED_TRACE(option);
		struct timeval *set = nullptr;
		ASSERT_EQ(ldap_get_option(ld.get(), option, &set), LDAP_OPT_SUCCESS);
		ASSERT_NE(set, nullptr);
		EXPECT_EQ(set->tv_sec, 7);
		EXPECT_EQ(set->tv_usec, 250000);
		ldap_memfree(set);
	}
}

// The cache seen from outside: a stopped server still answers within 60
// seconds, whatever the location type, with NULL fields kept; the age or a
// flush sends the next call to the server, and an empty result is never
// cached.
TEST_F(nsdb_lookup_test, CachedForSixtySecondsAndFlushed)
{
	fake_clock clock;
	nsdb_server own;
	load_smb_and_nfs(own);
	own.load_ldif(bare_fsl_ldif(own.nce_dn(), fsn));
	const std::vector<fsl_value> all = in_server_order(own, every_fsl(own));
	const std::string unknown = "00000000-0000-1000-8000-000000000000";
	unique_ldap ld = open_session(own);

	ASSERT_EQ(resolve(own, fsn), std::make_pair(3, all));
	EXPECT_EQ(resolve(own, unknown).first, 0);
	own.stop();

	clock.advance(59);
	EXPECT_EQ(resolve(own, fsn, 1), std::make_pair(3, all)) << "cached for any type";
	EXPECT_EQ(resolve_ext(ld.get(), fsn, 2), (resolution{0, 3, all}));
	EXPECT_EQ(resolve(own, unknown).first, -1) << "an empty result was not cached";
	clock.advance(1);
	EXPECT_EQ(resolve(own, fsn).first, -1) << "stale at 60 seconds";

	own.start();
	ASSERT_EQ(resolve(own, fsn), std::make_pair(3, all));
	own.stop();
	nsdb_lookup_flush(own.host().c_str(), own.port(), fsn.c_str());
	EXPECT_EQ(resolve(own, fsn).first, -1);
	EXPECT_EQ(resolve_ext(ld.get(), fsn).rc, LDAP_SERVER_DOWN);
}

// Several threads resolving two FSNs, each on its own sessions, while
// others flush both caches: every answer is the full, right list.  Under
// AddressSanitizer this also shows that no cache node is used after its
// release.
TEST_F(nsdb_lookup_test, ThreadsResolvingAndFlushingAtOnce)
{
	const std::string other = "d8a8ac4a-f8a6-11e0-b1e3-000c29dd4e3b";
	const std::string &nce = srv.nce_dn();
	load_smb_and_nfs(srv);
	srv.load_ldif(fsn_ldif(nce, other) + fsl_ldif(nce, other, fsl3, "fedfsFslHost: other\n"));
	const std::vector<fsl_value> fsn_records = in_server_order(srv, every_fsl(srv));
	const std::vector<fsl_value> other_records{{"other", {}, fsl3, {}, {}}};

	std::atomic<int> wrong{0};
	auto resolver = [&](int id) {
		for (int i = 0; i < 40; ++i) {
			bool first = (i + id) % 2 == 0;
			auto got = resolve(srv, first ? fsn : other);
			if (got.second != (first ? fsn_records : other_records))
				wrong.fetch_add(1);
		}
	};
	auto flusher = [&] {
		for (int i = 0; i < 200; ++i) {
			nsdb_lookup_flush(srv.host().c_str(), srv.port(), (i % 2 ? fsn : other).c_str());
			if (i % 5 == 0)
				nce_cache_flush(srv.host().c_str(), srv.port());
			std::this_thread::yield();
		}
	};
	on_threads(4, [&](int id) { id < 3 ? resolver(id) : flusher(); });
	EXPECT_EQ(wrong.load(), 0);
}

TEST_F(nsdb_lookup_test, BadArgumentsAndNoServer)
{
	nsdb_entry **out = nullptr;
	int count = 0;
	const struct timeval t{1, 0};
	const char *host = srv.host().c_str();
	EXPECT_EQ(nsdb_lookup(nullptr, 389, fsn.c_str(), 0, &out), -1);
	EXPECT_EQ(nsdb_lookup(host, srv.port(), nullptr, 0, &out), -1);
	EXPECT_EQ(nsdb_lookup(host, srv.port(), fsn.c_str(), 0, nullptr), -1);
	unique_ldap ld = open_session(srv);
	EXPECT_EQ(nsdb_lookup_ext(nullptr, &t, fsn.c_str(), 0, &count, &out), 21);
	EXPECT_EQ(nsdb_lookup_ext(ld.get(), &t, nullptr, 0, &count, &out), 21);
	EXPECT_EQ(nsdb_lookup_ext(ld.get(), &t, fsn.c_str(), 0, nullptr, &out), 21);
	EXPECT_EQ(nsdb_lookup_ext(ld.get(), &t, fsn.c_str(), 0, &count, nullptr), 21);

	nsdb_server gone;
	std::string gone_host = gone.host();
	int port = gone.port();
	gone.stop();
	EXPECT_EQ(nsdb_lookup(gone_host.c_str(), port, fsn.c_str(), 0, &out), -1);
}

// Every allocation of a resolution (and of the discovery under it) failing
// in turn: -10 with the count 0 and nothing handed out, or success with a
// result that was not cached; either way no block is left live once the
// caches are emptied.
TEST_F(nsdb_lookup_test, ExhaustedMemoryReleasesEverything)
{
	load_smb_and_nfs(srv);
	unique_ldap ld = open_session(srv);
	const struct timeval t{10, 0};
	long allocations = walk_allocation_failures([&] {
		empty_result_caches();
		int count = -1;
		nsdb_entry **out = nullptr;
		int rc = nsdb_lookup_ext(ld.get(), &t, fsn.c_str(), 0, &count, &out);
		EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY) << rc;
		if (rc != LDAP_SUCCESS) {
			EXPECT_EQ(count, 0);
			EXPECT_EQ(out, nullptr);
			empty_result_caches();
			return false;
		}
		EXPECT_EQ(count, 2);
		nsdb_free(count, out);
		bool cached = nsdb::lookup_cache_contents().size() == 1 &&
			      nsdb::nce_cache_contents().size() == 1;
		empty_result_caches();
		return cached;
	});
	EXPECT_GT(allocations, 3) << "the walk reached the library's allocations";
}

} // namespace
} // namespace fedfs::test
