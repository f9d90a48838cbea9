// SPDX-License-Identifier: MIT
// Connections to an NSDB whose stored settings name SASL GSSAPI:
// resolution, listing and updates bound with a keytab through the plain and
// _ext entry points, never another bind when the Kerberos one fails, and
// the process's own ticket cache left alone; against the throwaway realm's
// real KDC and slapd.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "fedfs.h"
#include "nsdb/gssapi_session.h"
#include "tests/support/kerberos_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/query_support.h"
#include "tests/support/record_values.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"

namespace fedfs::test {
namespace {

using nsdb::unique_ldap;

constexpr const char *fsn = "5d1e1c3a-7b2e-11ee-9a6b-0242ac120002";
constexpr const char *fsl = "6e2f2d4b-7b2e-11ee-9a6b-0242ac120002";

class GssapiConnect : public kerberos_test {
protected:
	void SetUp() override
	{
		nsdb::forget_gssapi_credentials();
		empty_result_caches();
		server().delete_subtree(fsn_dn(server().nce_dn(), fsn));
	}

	static const char *host() { return "localhost"; }
	static int port() { return server().port(); }

	// Stores the NSDB's settings: its NCE, the security type, and
	// GSSAPI with keytab and principal (nullptr: none stored).
	static void store(const char *keytab, const char *principal,
			  const char *sectype = "FEDFS_SEC_NONE", const char *cafile = "")
	{
		nsdb_info_t info{};
		info.binddn = const_cast<char *>("");
		info.nce = const_cast<char *>(server().nce_dn().c_str());
		info.sectype = const_cast<char *>(sectype);
		info.certpath = const_cast<char *>(cafile);
		ASSERT_EQ(fedfs_zorb_update(host(), port(), &info), 0);
		nsdb_ext_info_t ext{nullptr, const_cast<char *>("GSSAPI"),
				    const_cast<char *>(keytab), const_cast<char *>(principal)};
		ASSERT_EQ(fedfs_zorb_ext_update(host(), port(), &ext), 0);
	}

	static c_records<nsdb_entry> one_fsl()
	{
		return make_fsls({{.host = "fs1.example.net", .path = "/export/one", .fsluuid = fsl}});
	}

	scoped_repository repository_;
};

TEST_F(GssapiConnect, PlainCallsResolveListAndUpdateBoundWithTheKeytab)
{
	store(krb().client_keytab.c_str(), krb().client_principal.c_str());
	{
		unique_ldap ld(nsdb_connect(host(), port(), nullptr, nullptr));
		ASSERT_NE(ld, nullptr);
		EXPECT_EQ(whoami(ld.get()), "dn:" + krb().writer_dn);
		ber_len_t ssf = 0;
		ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_SASL_SSF, &ssf), LDAP_OPT_SUCCESS);
		EXPECT_GE(ssf, 1u);
	}
	// Only the writer may add: an anonymous session could not.
	c_records<nsdb_entry> fsls = one_fsl();
	ASSERT_EQ(nsdb_add(host(), port(), server().nce_dn().c_str(), nullptr, nullptr, 1, fsn,
			   nullptr, fsls.count(), fsls.get()),
		  0);

	nsdb_entry **found = nullptr;
	int n = nsdb_lookup(host(), port(), fsn, 0, &found);
	ASSERT_EQ(n, 1);
	EXPECT_EQ(fsl_values(n, found)[0].path, "/export/one");
	nsdb_free(n, found);

	char **listed = nullptr;
	n = list_fsns(host(), port(), server().nce_dn().c_str(), &listed);
	ASSERT_EQ(n, 1);
	std::vector<std::string> uuids(listed, listed + n);
	free_fsns(n, listed);
	EXPECT_EQ(uuids, std::vector<std::string>{fsn});

	// The bind DN and password a caller gives are not used: the removal
	// is made as the keytab's principal all the same.
	EXPECT_EQ(nsdb_remove_all(host(), port(), server().nce_dn().c_str(), "cn=nobody", "wrong",
				  fsn, fsls.count(), fsls.get()),
		  0);
	EXPECT_EQ(server().search_ldif(server().nce_dn(), "(fedfsFsnUuid=" + std::string(fsn) + ")"),
		  "");
}

TEST_F(GssapiConnect, ExtCallsOnASessionBoundWithTheKeytab)
{
	store(krb().client_keytab.c_str(), nullptr);
	LDAP *raw = nullptr;
	ASSERT_EQ(nsdb_connect_ext(host(), port(), nullptr, nullptr, &raw), LDAP_SUCCESS);
	unique_ldap ld(raw);
	EXPECT_EQ(whoami(ld.get()), "dn:" + krb().writer_dn);

	const char *nce = server().nce_dn().c_str();
	c_records<nsdb_entry> fsls = one_fsl();
	ASSERT_EQ(nsdb_add_ext(ld.get(), nullptr, nce, 1, fsn, nullptr, fsls.count(), fsls.get()),
		  0);
	int count = 0;
	nsdb_entry **found = nullptr;
	ASSERT_EQ(nsdb_lookup_ext(ld.get(), nullptr, fsn, 0, &count, &found), 0);
	EXPECT_EQ(count, 1);
	nsdb_free(count, found);
	char **listed = nullptr;
	ASSERT_EQ(list_fsns_ext(ld.get(), nce, &count, &listed), 0);
	EXPECT_EQ(count, 1);
	free_fsns(count, listed);
	EXPECT_EQ(nsdb_remove_all_ext(ld.get(), nullptr, nce, fsn, fsls.count(), fsls.get()), 0);
}

TEST_F(GssapiConnect, AFailedKerberosBindIsNeverReplacedByAnother)
{
	// Anonymous reads are allowed, and stored simple credentials would
	// work: neither is used when the GSSAPI bind fails.
	const std::string missing = dir().file("missing.keytab");
	store(missing.c_str(), nullptr);
	nsdb_info_t info{};
	info.binddn = const_cast<char *>(server().admin_dn().c_str());
	info.bindpw = const_cast<char *>(server().admin_password().c_str());
	info.nce = const_cast<char *>(server().nce_dn().c_str());
	info.sectype = const_cast<char *>("FEDFS_SEC_NONE");
	info.certpath = const_cast<char *>("");
	ASSERT_EQ(fedfs_zorb_update(host(), port(), &info), 0);
	server().load_ldif(fsn_ldif(server().nce_dn(), fsn));

	log_capture log;
	LDAP *raw = reinterpret_cast<LDAP *>(1);
	EXPECT_EQ(nsdb_connect_ext(host(), port(), nullptr, nullptr, &raw), LDAP_LOCAL_ERROR);
	EXPECT_EQ(raw, nullptr);
	EXPECT_TRUE(log.contains("nsdb_connect: the GSSAPI bind to localhost:" +
				 std::to_string(port()) + " failed: keytab " + missing +
				 " does not exist"));
	nsdb_entry **found = nullptr;
	EXPECT_EQ(nsdb_lookup(host(), port(), fsn, 0, &found), -1);
	char **listed = nullptr;
	EXPECT_EQ(list_fsns(host(), port(), server().nce_dn().c_str(), &listed), -1);

	// A stale service keytab on the server: the server's refusal, told.
	store(krb().client_keytab.c_str(), nullptr);
	server().kadmin("cpw -randkey ldap/localhost");
	log.clear();
	EXPECT_EQ(nsdb_connect_ext(host(), port(), nullptr, nullptr, &raw),
		  LDAP_INVALID_CREDENTIALS);
	EXPECT_TRUE(log.contains("the NSDB server could not accept the Kerberos ticket for "
				 "ldap/localhost"));
	server().kadmin("ktadd -k " + krb().service_keytab + " ldap/localhost");
	EXPECT_EQ(nsdb_connect_ext(host(), port(), nullptr, nullptr, &raw), LDAP_SUCCESS);
	ldap_unbind_ext_s(raw, nullptr, nullptr);
}

TEST_F(GssapiConnect, WithoutAKeytabTheProcessTicketBindsAndIsLeftAlone)
{
	ASSERT_NO_FATAL_FAILURE(kinit("other", make_principal("other")));
	const std::string cache = process_cache();

	store(nullptr, nullptr);
	{
		unique_ldap ld(nsdb_connect(host(), port(), nullptr, nullptr));
		ASSERT_NE(ld, nullptr);
		EXPECT_EQ(whoami(ld.get()), "dn:uid=other,cn=nsdb.test,cn=gssapi,cn=auth");
	}

	// With a keytab stored, resolutions neither read nor write the cache.
	const std::string before = file_bytes(cache);
	store(krb().client_keytab.c_str(), krb().client_principal.c_str());
	server().load_ldif(fsn_ldif(server().nce_dn(), fsn));
	nsdb_entry **found = nullptr;
	EXPECT_EQ(nsdb_lookup(host(), port(), fsn, 0, &found), 0);
	nsdb_free(0, found);
	unique_ldap ld(nsdb_connect(host(), port(), nullptr, nullptr));
	ASSERT_NE(ld, nullptr);
	EXPECT_EQ(whoami(ld.get()), "dn:" + krb().writer_dn);
	EXPECT_EQ(file_bytes(cache), before);
}

TEST_F(GssapiConnect, UnderStartTlsWhenTheSecurityTypeSaysTls)
{
	nsdb_server tls_server({.tls = true, .kerberos = true});
	scoped_env its_realm("KRB5_CONFIG", tls_server.kerberos().krb5_config);
	const int tls_port = tls_server.port();
	nsdb_info_t info{};
	info.binddn = const_cast<char *>("");
	info.nce = const_cast<char *>(tls_server.nce_dn().c_str());
	info.sectype = const_cast<char *>("FEDFS_SEC_TLS");
	info.certpath = const_cast<char *>(tls_server.ca_file().c_str());
	ASSERT_EQ(fedfs_zorb_update(host(), tls_port, &info), 0);
	nsdb_ext_info_t ext{nullptr, const_cast<char *>("GSSAPI"),
			    const_cast<char *>(tls_server.kerberos().client_keytab.c_str()),
			    nullptr};
	ASSERT_EQ(fedfs_zorb_ext_update(host(), tls_port, &ext), 0);

	unique_ldap ld(nsdb_connect(host(), tls_port, nullptr, nullptr));
	ASSERT_NE(ld, nullptr);
	EXPECT_EQ(whoami(ld.get()), "dn:" + tls_server.kerberos().writer_dn);
	void *tls = nullptr;
	ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_TLS_SSL_CTX, &tls), LDAP_OPT_SUCCESS);
	EXPECT_NE(tls, nullptr);
}

} // namespace
} // namespace fedfs::test
