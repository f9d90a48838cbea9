// SPDX-License-Identifier: MIT
// Adding and removing FSNs and FSLs on a real NSDB.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "fedfs.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/lookup_cache.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/query_support.h"
#include "tests/support/record_values.h"
#include "tests/support/temp_dir.h"

namespace {

using fedfs::test::fsl_value;
using fedfs::test::make_fsls;
using fedfs::test::nsdb_server;

constexpr const char *fsn = "0b7bd4a8-6b2e-11ee-9a6b-0242ac120002";
constexpr const char *fsl1 = "1a0e5a26-6b2e-11ee-9a6b-0242ac120002";
constexpr const char *fsl2 = "2b1f6b37-6b2e-11ee-9a6b-0242ac120002";
constexpr const char *fsl3 = "3c207c48-6b2e-11ee-9a6b-0242ac120002";
// Well-formed for us, refused by the directory's UUID syntax.
constexpr const char *bad_uuid = "not-a-uuid";

// Whether the directory refuses a DN whose UUID value is no UUID.  389
// Directory Server does not: an RDN of the UUID syntax cannot be added
// there, so its schema makes the UUID types Directory Strings.
bool server_checks_uuid_syntax()
{
	return nsdb_server::kind() != "389ds";
}
constexpr const char *no_uuid_syntax_check =
	"389 Directory Server does not check the UUID syntax (its schema makes the UUID types "
	"Directory Strings)";

using session = fedfs::nsdb::unique_ldap;

using entry_attrs = std::map<std::string, std::vector<std::string>>;

std::string lower(std::string s)
{
	for (char &c : s)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return s;
}

// A removal of the records passed from an FSN with three FSLs, and what
// nsdb_remove_all and its _ext form give.
struct combine_case {
	const char *name;
	std::vector<fsl_value> removed; // the records passed
	int ext_result;
	bool fsn_gone;
};

class nsdb_add_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		srv.reset();
		ld.reset(nsdb_connect(host(), srv.port(), admin_dn(), admin_pw()));
		ASSERT_NE(ld, nullptr);
		// A session of the test's own, to look at what was written.
		LDAP *raw = nullptr;
		ASSERT_EQ(ldap_initialize(&raw, srv.uri().c_str()), LDAP_SUCCESS);
		viewer.reset(raw);
		int version = LDAP_VERSION3;
		ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
		berval cred{srv.admin_password().size(),
			    const_cast<char *>(srv.admin_password().c_str())};
		ASSERT_EQ(ldap_sasl_bind_s(raw, admin_dn(), LDAP_SASL_SIMPLE, &cred,
					   nullptr, nullptr, nullptr),
			  LDAP_SUCCESS);
		fedfs::test::empty_result_caches();
	}

	const char *host() const { return srv.host().c_str(); }
	const char *nce() const { return srv.nce_dn().c_str(); }
	const char *admin_dn() const { return srv.admin_dn().c_str(); }
	const char *admin_pw() const { return srv.admin_password().c_str(); }
	std::string fsn_dn(const char *uuid = fsn) const
	{
		return fedfs::test::fsn_dn(srv.nce_dn(), uuid);
	}
	std::string fsl_dn(const char *uuid) const
	{
		return fedfs::test::fsl_dn(srv.nce_dn(), fsn, uuid);
	}

	// Every DN of the directory, in lower case.
	std::vector<std::string> all_dns() const
	{
		std::vector<std::string> dns;
		LDAPMessage *res = nullptr;
		const char *no_attrs[] = {LDAP_NO_ATTRS, nullptr};
		int rc = ldap_search_ext_s(viewer.get(), srv.suffix().c_str(),
					   LDAP_SCOPE_SUBTREE, nullptr,
					   const_cast<char **>(no_attrs), 0, nullptr,
					   nullptr, nullptr, 0, &res);
		EXPECT_EQ(rc, LDAP_SUCCESS);
		for (LDAPMessage *e = ldap_first_entry(viewer.get(), res); e;
		     e = ldap_next_entry(viewer.get(), e)) {
			char *dn = ldap_get_dn(viewer.get(), e);
			dns.push_back(lower(dn));
			ldap_memfree(dn);
		}
		ldap_msgfree(res);
		std::sort(dns.begin(), dns.end());
		return dns;
	}

	bool exists(const std::string &dn) const
	{
		auto dns = all_dns();
		return std::find(dns.begin(), dns.end(), lower(dn)) != dns.end();
	}

	// The attributes of one entry, names in lower case; empty if missing.
	entry_attrs read_entry(const std::string &dn) const
	{
		entry_attrs out;
		LDAPMessage *res = nullptr;
		int rc = ldap_search_ext_s(viewer.get(), dn.c_str(), LDAP_SCOPE_BASE,
					   nullptr, nullptr, 0, nullptr, nullptr,
					   nullptr, 0, &res);
		LDAPMessage *e = rc == LDAP_SUCCESS ? ldap_first_entry(viewer.get(), res)
						    : nullptr;
		BerElement *ber = nullptr;
		for (char *a = e ? ldap_first_attribute(viewer.get(), e, &ber) : nullptr;
		     a != nullptr; a = ldap_next_attribute(viewer.get(), e, ber)) {
			berval **vals = ldap_get_values_len(viewer.get(), e, a);
			auto &slot = out[lower(a)];
			for (int i = 0; vals && vals[i]; ++i)
				slot.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
			ldap_value_free_len(vals);
			ldap_memfree(a);
		}
		ber_free(ber, 0);
		ldap_msgfree(res);
		return out;
	}

	void add_fsn_entry() { srv.load_ldif(fedfs::test::fsn_ldif(srv.nce_dn(), fsn)); }

	void check_remove_all(const combine_case &c);

	// Seeds the lookup cache with one record for (host, port, FSN).
	static void seed_cache(const char *host, int port, const char *uuid = fsn)
	{
		auto records = make_fsls({{"cached", "/cached", {}, {}, {}}});
		fedfs::nsdb::cache_nsdb(host, port, uuid, records.count(),
					records.get());
	}
	static bool cached(const std::string &host, int port,
			   const char *uuid = fsn)
	{
		for (const auto &n : fedfs::nsdb::lookup_cache_contents())
			if (n.host == host && n.port == port && n.fsnuuid == uuid)
				return true;
		return false;
	}

	fedfs::test::scoped_repository repository;
	nsdb_server &srv = nsdb_server::shared();
	session ld;     // the library's session, bound as the admin
	session viewer; // the test's own
	const timeval timeout{30, 0};
};

TEST_F(nsdb_add_test, MissingArgumentsDoNothing)
{
	auto records = make_fsls({{"server", "/export", {}, {}, {}}});
	nsdb_entry **fsls = records.get();
	nsdb_entry *null_record[] = {nullptr};
	const int port = srv.port();

	// No FSN UUID to add below, no NCE, no records, a NULL record.
	EXPECT_EQ(nsdb_add(host(), port, nce(), admin_dn(), admin_pw(), 0,
			   nullptr, nullptr, 1, fsls), -1);
	EXPECT_EQ(nsdb_add(nullptr, port, nce(), admin_dn(), admin_pw(), 1, fsn,
			   nullptr, 1, fsls), -1);
	EXPECT_EQ(nsdb_add(host(), port, nullptr, admin_dn(), admin_pw(), 1, fsn,
			   nullptr, 1, fsls), -1);
	EXPECT_EQ(nsdb_add(host(), port, nce(), admin_dn(), admin_pw(), 1, fsn,
			   nullptr, 0, nullptr), -1);
	EXPECT_EQ(nsdb_add_ext(ld.get(), &timeout, nce(), 0, nullptr, nullptr, 1,
			       fsls), 21);
	EXPECT_EQ(nsdb_add_ext(nullptr, &timeout, nce(), 1, fsn, nullptr, 1,
			       fsls), 21);
	EXPECT_EQ(nsdb_add_ext(ld.get(), &timeout, nullptr, 1, fsn, nullptr, 1,
			       fsls), 21);
	EXPECT_EQ(nsdb_add_ext(ld.get(), &timeout, nce(), 1, fsn, nullptr, 1,
			       null_record), 21);
	EXPECT_EQ(fsls[0]->fsluuid, nullptr);
	EXPECT_FALSE(exists(fsn_dn()));

	// Removals: bind DN and password are required, and one FSL needs its
	// UUID to be named.
	add_fsn_entry();
	EXPECT_EQ(nsdb_remove(host(), port, nce(), nullptr, admin_pw(), 1, fsn,
			      nullptr), -1);
	EXPECT_EQ(nsdb_remove(host(), port, nce(), admin_dn(), nullptr, 1, fsn,
			      nullptr), -1);
	EXPECT_EQ(nsdb_remove(host(), port, nce(), admin_dn(), admin_pw(), 1,
			      nullptr, nullptr), -1);
	EXPECT_EQ(nsdb_remove(host(), port, nce(), admin_dn(), admin_pw(), 0,
			      fsn, nullptr), -1);
	EXPECT_EQ(nsdb_remove_ext(ld.get(), &timeout, nce(), 0, fsn, nullptr), 21);
	EXPECT_EQ(nsdb_remove_ext(nullptr, &timeout, nce(), 1, fsn, nullptr), 21);
	EXPECT_EQ(nsdb_remove_ext(ld.get(), &timeout, nullptr, 1, fsn, nullptr), 21);
	EXPECT_EQ(nsdb_remove_ext(ld.get(), &timeout, nce(), 1, nullptr, nullptr),
		  21);
	EXPECT_TRUE(exists(fsn_dn()));
}

TEST_F(nsdb_add_test, AddLeavesTheBindToTheConnection)
{
	// Anonymous binds fail here; the credentials stored for the NSDB serve
	// when the caller gives none.
	nsdb_server own({.refuse_anonymous = true});
	nsdb_info_t info{const_cast<char *>(own.admin_dn().c_str()),
			 const_cast<char *>(own.admin_password().c_str()),
			 const_cast<char *>(own.nce_dn().c_str()), nullptr,
			 const_cast<char *>("FEDFS_SEC_NONE")};
	ASSERT_EQ(fedfs_zorb_update(own.host().c_str(), own.port(), &info), 0);

	auto records = make_fsls({{"a", "/a", fsl1, {}, {}}});
	EXPECT_EQ(nsdb_add(own.host().c_str(), own.port(), own.nce_dn().c_str(),
			   nullptr, nullptr, 1, fsn, nullptr, 1, records.get()),
		  0);
	EXPECT_NE(own.search_ldif(fedfs::test::fsl_dn(own.nce_dn(), fsn, fsl1),
				  "(objectClass=*)", "base"),
		  "");
}

TEST_F(nsdb_add_test, AddedLocationsResolve)
{
	char *strings[] = {const_cast<char *>("server1.example:/export/a"),
			   const_cast<char *>("server2.example:/export/b")};
	fedfs::test::c_records<nsdb_entry> parsed(2, nsdb_parse(2, strings));
	nsdb_entry **fsls = parsed.get();
	ASSERT_NE(fsls, nullptr);
	fsls[1]->annotations = strdup("\"k\"=\"v\",\"k2\"=\"v2\"");

	ASSERT_EQ(nsdb_add(host(), srv.port(), nce(), admin_dn(), admin_pw(), 1,
			   fsn, "\"fsn\"=\"yes\"", 2, fsls), 0);
	ASSERT_NE(fsls[0]->fsluuid, nullptr);
	ASSERT_NE(fsls[1]->fsluuid, nullptr);
	EXPECT_EQ(std::strlen(fsls[0]->fsluuid), 36u);
	EXPECT_STRNE(fsls[0]->fsluuid, fsls[1]->fsluuid);

	// The entries hold exactly what the builders make, as strings (the
	// directory spells class names its own way).
	auto expect_written = [&](const std::string &dn, LDAPMod **attrs) {
		ASSERT_NE(attrs, nullptr);
		entry_attrs entry = read_entry(dn);
		entry_attrs expected;
		for (LDAPMod **m = attrs; *m != nullptr; ++m)
			for (char **v = (*m)->mod_values; *v != nullptr; ++v)
				expected[lower((*m)->mod_type)].push_back(*v);
		for (auto *e : {&entry, &expected})
			for (auto &v : (*e)["objectclass"])
				v = lower(v);
		EXPECT_EQ(entry, expected) << dn;
		nsdb_free_attrs(attrs);
	};
	expect_written(fsn_dn(), nsdb_create_fsn(host(), "\"fsn\"=\"yes\"", fsn));
	for (int i = 0; i < 2; ++i)
		expect_written(fsl_dn(fsls[i]->fsluuid),
			       nsdb_create_fsl(host(), fsls[i]->host, fsls[i]->path,
					       fsls[i]->annotations, fsn,
					       fsls[i]->fsluuid));

	nsdb_entry **found = nullptr;
	int count = nsdb_lookup(host(), srv.port(), fsn, 1, &found);
	fedfs::test::c_records<nsdb_entry> resolved(count, found);
	ASSERT_EQ(count, 2);
	auto got = fedfs::test::fsl_values(count, found);
	std::sort(got.begin(), got.end(), [](const auto &a, const auto &b) {
		return a.host < b.host;
	});
	for (int i = 0; i < 2; ++i) {
		EXPECT_EQ(got[i].host, fsls[i]->host);
		EXPECT_EQ(got[i].path, fsls[i]->path);
		EXPECT_EQ(got[i].fsluuid, fsls[i]->fsluuid);
	}

	EXPECT_EQ(nsdb_remove_all(host(), srv.port(), nce(), admin_dn(),
				  admin_pw(), fsn, 2, fsls), 0);
	EXPECT_FALSE(exists(fsn_dn()));
}

// Whatever a host or path holds, the stored URI is a valid URI (the
// directory takes it as UTF-8 text) and resolution gives the path back.
TEST_F(nsdb_add_test, LocationsComeBackAsTyped)
{
	struct row {
		const char *host, *path, *stored;
	} const rows[] = {
		{"h?x#y", "/p q/100%/a#b?c", "nfs://h%3Fx%23y//p%20q/100%25/a%23b%3Fc"},
		{"2001:db8::1", "/caf\xe9/\xc3\xa9", "nfs://[2001:db8::1]//caf%E9/%C3%A9"},
		{"server:20490", "//export", "nfs://server:20490///export"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.stored);
		srv.reset();
		fedfs::test::empty_result_caches();
		auto records = make_fsls({{r.host, r.path, fsl1, {}, {}}});
		ASSERT_EQ(nsdb_add_ext(ld.get(), &timeout, nce(), 1, fsn, nullptr, 1,
				       records.get()), 0);
		EXPECT_EQ(read_entry(fsl_dn(fsl1))["fedfsnfsuri"], std::vector<std::string>{r.stored});
		nsdb_entry **found = nullptr;
		int count = nsdb_lookup(host(), srv.port(), fsn, 1, &found);
		fedfs::test::c_records<nsdb_entry> resolved(count, found);
		EXPECT_EQ(fedfs::test::fsl_values(count, found),
			  (std::vector<fsl_value>{{r.host, r.path, fsl1, {}, {}}}));
	}
}

TEST_F(nsdb_add_test, CreatingAnExistingFsnStillAddsItsFsls)
{
	auto none = make_fsls({});
	ASSERT_EQ(nsdb_add_ext(ld.get(), &timeout, nce(), 1, fsn, nullptr, 0,
			       none.get()), 0);
	ASSERT_TRUE(exists(fsn_dn()));

	// The FSN alone flushes nothing, also when it is there already.
	seed_cache(host(), srv.port());
	EXPECT_EQ(nsdb_add_ext(ld.get(), &timeout, nce(), 1, fsn, nullptr, 0,
			       none.get()), 0);
	EXPECT_EQ(nsdb_add(host(), srv.port(), nce(), admin_dn(), admin_pw(), 1,
			   fsn, nullptr, 0, none.get()), 0);
	EXPECT_TRUE(cached(host(), srv.port()));

	auto records = make_fsls({{"server", "/export", fsl1, {}, {}}});
	EXPECT_EQ(nsdb_add_ext(ld.get(), &timeout, nce(), 1, fsn, nullptr, 1,
			       records.get()), 0);
	EXPECT_TRUE(exists(fsl_dn(fsl1)));
	EXPECT_FALSE(cached(host(), srv.port()));
}

TEST_F(nsdb_add_test, AddingBelowAMissingFsnFails)
{
	auto records = make_fsls({{"server", "/export", fsl1, {}, {}}});
	EXPECT_EQ(nsdb_add_ext(ld.get(), &timeout, nce(), 0, fsn, nullptr, 1,
			       records.get()), LDAP_NO_SUCH_OBJECT);
	EXPECT_EQ(nsdb_add(host(), srv.port(), nce(), admin_dn(), admin_pw(), 0,
			   fsn, nullptr, 1, records.get()), -1);
	EXPECT_FALSE(exists(fsn_dn()));
}

TEST_F(nsdb_add_test, RepeatingAnUpdateCompletesIt)
{
	auto records = make_fsls({{"a", "/a", {}, {}, {}},
				  {"b", "/b", {}, {}, {}},
				  {"c", "/c", {}, {}, {}}});
	ASSERT_EQ(nsdb_add_ext(ld.get(), &timeout, nce(), 1, fsn, nullptr, 3,
			       records.get()), 0);
	std::vector<std::string> fsl_dns;
	for (int i = 0; i < 3; ++i)
		fsl_dns.push_back(fsl_dn(records.get()[i]->fsluuid));

	// One FSL lost: the same call again brings it back; the others count
	// as added and flush.
	srv.delete_subtree(fsl_dns[1]);
	seed_cache(host(), srv.port());
	EXPECT_EQ(nsdb_add(host(), srv.port(), nce(), admin_dn(), admin_pw(), 1,
			   fsn, nullptr, 3, records.get()), 0);
	for (const auto &dn : fsl_dns)
		EXPECT_TRUE(exists(dn)) << dn;
	EXPECT_FALSE(cached(host(), srv.port()));

	// A removal that was made already counts as made.
	srv.delete_subtree(fsl_dns[0]);
	EXPECT_EQ(nsdb_remove_all_ext(ld.get(), &timeout, nce(), fsn, 3,
				      records.get()), 0);
	EXPECT_EQ(nsdb_remove_all_ext(ld.get(), &timeout, nce(), fsn, 3,
				      records.get()), 0);
	EXPECT_FALSE(exists(fsn_dn()));
}

TEST_F(nsdb_add_test, FailingRecordEndsTheAdd)
{
	struct failing_case {
		const char *name;
		fsl_value failing;
		int ext_result;
	} const cases[] = {
		// fedfsAnnotation is a Directory String: UTF-8.
		{"directory refuses the entry", {"b", "/b", {}, {}, "\xff"},
		 LDAP_INVALID_SYNTAX},
		{"path without host", {{}, "/b", {}, {}, {}}, LDAP_NO_MEMORY},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (bool ext : {true, false}) {
			srv.reset();
			const std::size_t initial = all_dns().size();
			// Passed over, added, failing, never reached.
			auto records = make_fsls({{"x", {}, {}, {}, {}},
						  {"a", "/a", {}, {}, {}},
						  c.failing,
						  {"c", "/c", {}, {}, {}}});
			nsdb_entry **r = records.get();
			int rc = ext ? nsdb_add_ext(ld.get(), &timeout, nce(), 1,
						    fsn, nullptr, 4, r)
				     : nsdb_add(host(), srv.port(), nce(),
						admin_dn(), admin_pw(), 1, fsn,
						nullptr, 4, r);
			EXPECT_EQ(rc, ext ? c.ext_result : -1);
			EXPECT_EQ(r[0]->fsluuid, nullptr);
			ASSERT_NE(r[1]->fsluuid, nullptr);
			EXPECT_EQ(std::strlen(r[1]->fsluuid), 36u);
			EXPECT_TRUE(exists(fsl_dn(r[1]->fsluuid)));
			EXPECT_NE(r[2]->fsluuid, nullptr);
			EXPECT_EQ(r[3]->fsluuid, nullptr);
			// The FSN and the first FSL, and nothing else.
			EXPECT_EQ(all_dns().size(), initial + 2);
		}
	}
}

TEST_F(nsdb_add_test, DeletingAMissingEntryFlushes)
{
	for (int remove_fsn : {0, 1}) {
		SCOPED_TRACE(remove_fsn);
		seed_cache(host(), srv.port());
		EXPECT_EQ(nsdb_remove_ext(ld.get(), &timeout, nce(), remove_fsn, fsn,
					  fsl1), 0);
		EXPECT_FALSE(cached(host(), srv.port()));
		seed_cache(host(), srv.port());
		EXPECT_EQ(nsdb_remove(host(), srv.port(), nce(), admin_dn(),
				      admin_pw(), remove_fsn, fsn, fsl1), 0);
		EXPECT_FALSE(cached(host(), srv.port()));
	}
}

TEST_F(nsdb_add_test, FsnWithFslsIsNotDeleted)
{
	auto records = make_fsls({{"a", "/a", fsl1, {}, {}}});
	ASSERT_EQ(nsdb_add_ext(ld.get(), &timeout, nce(), 1, fsn, nullptr, 1,
			       records.get()), 0);
	seed_cache(host(), srv.port());
	EXPECT_EQ(nsdb_remove_ext(ld.get(), &timeout, nce(), 1, fsn, nullptr),
		  LDAP_NOT_ALLOWED_ON_NONLEAF);
	EXPECT_EQ(nsdb_remove(host(), srv.port(), nce(), admin_dn(), admin_pw(),
			      1, fsn, nullptr), -1);
	EXPECT_TRUE(cached(host(), srv.port()));
	EXPECT_TRUE(exists(fsn_dn()));

	EXPECT_EQ(nsdb_remove_ext(ld.get(), &timeout, nce(), 0, fsn, fsl1), 0);
	EXPECT_FALSE(exists(fsl_dn(fsl1)));
	EXPECT_FALSE(cached(host(), srv.port()));
}

void nsdb_add_test::check_remove_all(const combine_case &c)
{
	SCOPED_TRACE(c.name);
	auto present = make_fsls({{"a", "/a", fsl1, {}, {}},
				  {"b", "/b", fsl2, {}, {}},
				  {"c", "/c", fsl3, {}, {}}});
	for (bool ext : {true, false}) {
		srv.reset();
		ASSERT_EQ(nsdb_add_ext(ld.get(), &timeout, nce(), 1, fsn, nullptr, 3,
				       present.get()), 0);
		auto removed = make_fsls(c.removed);
		int rc = ext ? nsdb_remove_all_ext(ld.get(), &timeout, nce(), fsn,
						   removed.count(), removed.get())
			     : nsdb_remove_all(host(), srv.port(), nce(), admin_dn(),
					       admin_pw(), fsn, removed.count(),
					       removed.get());
		EXPECT_EQ(rc, ext ? c.ext_result : (c.ext_result ? -1 : 0));
		// Every named FSL went, whatever came before it.
		for (const auto &r : c.removed) {
			if (r.fsluuid && *r.fsluuid != bad_uuid) {
				EXPECT_FALSE(exists(fsl_dn(r.fsluuid->c_str())));
			}
		}
		EXPECT_EQ(exists(fsn_dn()), !c.fsn_gone);
	}
}

TEST_F(nsdb_add_test, RemoveAllCombinesTheResults)
{
	check_remove_all({"all removed",
			  {{{}, {}, fsl1, {}, {}}, {{}, {}, fsl2, {}, {}}, {{}, {}, fsl3, {}, {}}},
			  0,
			  true});
	check_remove_all({"the FSN failure wins",
			  {{{}, {}, bad_uuid, {}, {}}, {{}, {}, fsl1, {}, {}}, {{}, {}, {}, {}, {}}},
			  LDAP_NOT_ALLOWED_ON_NONLEAF,
			  false});

	// With no records only the FSN is removed.
	srv.reset();
	add_fsn_entry();
	auto none = make_fsls({});
	EXPECT_EQ(nsdb_remove_all_ext(ld.get(), &timeout, nce(), fsn, 0,
				      none.get()), 0);
	EXPECT_FALSE(exists(fsn_dn()));
}

// Of two FSL failures the later one's code is returned; the FSN still goes.
// The only removal of a leaf that a directory refuses is that of a DN it
// finds no DN.
TEST_F(nsdb_add_test, RemoveAllReturnsTheLaterFslFailure)
{
	if (!server_checks_uuid_syntax())
		GTEST_SKIP() << no_uuid_syntax_check;
	check_remove_all({"the later FSL failure wins",
			  {{{}, {}, fsl1, {}, {}}, {{}, {}, {}, {}, {}}, {{}, {}, fsl2, {}, {}},
			   {{}, {}, bad_uuid, {}, {}}, {{}, {}, fsl3, {}, {}}},
			  LDAP_INVALID_DN_SYNTAX,
			  true});
}

TEST_F(nsdb_add_test, SessionWithoutAKnownHostFlushesLocalhost)
{
	// The session stays connected; only the URI it reports loses its host.
	ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_URI, "ldapi:///"),
		  LDAP_OPT_SUCCESS);

	auto records = make_fsls({{"a", "/a", fsl1, {}, {}}});
	seed_cache("localhost", 0);
	seed_cache(host(), srv.port());
	ASSERT_EQ(nsdb_add_ext(ld.get(), &timeout, nce(), 1, fsn, nullptr, 1,
			       records.get()), 0);
	EXPECT_FALSE(cached("localhost", 0));
	EXPECT_TRUE(cached(host(), srv.port()));

	seed_cache("localhost", 0);
	EXPECT_EQ(nsdb_remove_ext(ld.get(), &timeout, nce(), 0, fsn, fsl1), 0);
	EXPECT_FALSE(cached("localhost", 0));
	EXPECT_TRUE(cached(host(), srv.port()));
	EXPECT_FALSE(exists(fsl_dn(fsl1)));
}

TEST_F(nsdb_add_test, TimeoutsStayOnTheSession)
{
	auto session_timeout = [&] {
		timeval *tv = nullptr;
		EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_TIMEOUT, &tv),
			  LDAP_OPT_SUCCESS);
		// libldap hands out no record when there is no limit.
		long seconds = tv != nullptr ? tv->tv_sec : -1;
		ldap_memfree(tv);
		return seconds;
	};
	auto none = make_fsls({});
	EXPECT_EQ(nsdb_add_ext(ld.get(), &timeout, nce(), 1, fsn, nullptr, 0,
			       none.get()), 0);
	EXPECT_EQ(session_timeout(), timeout.tv_sec);
	// No record: no limit.
	EXPECT_EQ(nsdb_remove_ext(ld.get(), nullptr, nce(), 1, fsn, nullptr), 0);
	EXPECT_EQ(session_timeout(), -1);
	EXPECT_FALSE(exists(fsn_dn()));
}

TEST_F(nsdb_add_test, UuidTextStaysInItsPlace)
{
	// An entry next to the NCE that an unescaped DN could name.
	srv.load_ldif("dn: ou=elsewhere," + srv.suffix() +
		      "\nobjectClass: organizationalUnit\nou: elsewhere\n");
	add_fsn_entry();
	const auto before = all_dns();
	const std::string trick = std::string(fsl1) + ",ou=elsewhere";

	auto none = make_fsls({});
	int add_fsn = nsdb_add_ext(ld.get(), &timeout, nce(), 1, trick.c_str(), nullptr, 0,
				   none.get());
	auto records = make_fsls({{"a", "/a", trick, {}, {}}});
	int add_fsl = nsdb_add_ext(ld.get(), &timeout, nce(), 0, fsn, nullptr, 1, records.get());
	int remove = nsdb_remove_ext(ld.get(), &timeout, nce(), 0, fsn,
				     (std::string(fsl1) + "+ou=x").c_str());
	if (server_checks_uuid_syntax()) {
		EXPECT_NE(add_fsn, 0);
		EXPECT_NE(add_fsl, 0);
		EXPECT_NE(remove, 0);
		EXPECT_EQ(all_dns(), before);
		return;
	}
	// Where the directory takes any text, the entries are made with that
	// text as their one RDN value, in their place below the NCE and the FSN.
	const std::string value = lower(std::string(fsl1) + "\\2cou\\3delsewhere");
	std::vector<std::string> expected = before;
	expected.push_back(lower("fedfsFsnUuid=" + value + "," + srv.nce_dn()));
	expected.push_back(lower("fedfsFslUuid=" + value + "," + fsn_dn()));
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(all_dns(), expected);
}

} // namespace

namespace {

std::string upper(std::string s)
{
	for (char &c : s)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	return s;
}

// The hosts of the FSN's locations, as nsdb_lookup resolves them.
std::vector<std::string> resolved_hosts(const nsdb_server &srv, const std::string &uuid)
{
	nsdb_entry **found = nullptr;
	int count = nsdb_lookup(srv.host().c_str(), srv.port(), uuid.c_str(), 0, &found);
	fedfs::test::c_records<nsdb_entry> owner(count, found);
	std::vector<std::string> hosts;
	for (int i = 0; i < count; ++i)
		hosts.emplace_back(found[i]->host != nullptr ? found[i]->host : "");
	std::sort(hosts.begin(), hosts.end());
	return hosts;
}

} // namespace

// A UUID is one FSN in either letter case, to the directory and to the
// lookup cache: an update through one spelling flushes the resolution
// cached through the other.
TEST_F(nsdb_add_test, UpdatesThroughEitherSpellingFlushTheFsn)
{
	const std::string lower_fsn = fsn;
	const std::string upper_fsn = upper(fsn);
	auto first = make_fsls({{"server1", "/one", fsl1, {}, {}}});
	ASSERT_EQ(nsdb_add(host(), srv.port(), nce(), admin_dn(), admin_pw(), 1, fsn, nullptr,
			   first.count(), first.get()),
		  0);
	ASSERT_EQ(resolved_hosts(srv, upper_fsn), std::vector<std::string>{"server1"});

	auto second = make_fsls({{"server2", "/two", fsl2, {}, {}}});
	ASSERT_EQ(nsdb_add(host(), srv.port(), nce(), admin_dn(), admin_pw(), 0,
			   lower_fsn.c_str(), nullptr, second.count(), second.get()),
		  0);
	const std::vector<std::string> both{"server1", "server2"};
	EXPECT_EQ(resolved_hosts(srv, upper_fsn), both)
		<< "the add through lower case flushed the upper-case spelling";
	EXPECT_EQ(resolved_hosts(srv, lower_fsn), both);

	ASSERT_EQ(nsdb_remove(host(), srv.port(), nce(), admin_dn(), admin_pw(), 0,
			      upper_fsn.c_str(), fsl2),
		  0);
	EXPECT_EQ(resolved_hosts(srv, lower_fsn), std::vector<std::string>{"server1"})
		<< "the removal through upper case flushed the lower-case spelling";
	EXPECT_EQ(fedfs::nsdb::lookup_cache_contents().size(), 1u);
}
