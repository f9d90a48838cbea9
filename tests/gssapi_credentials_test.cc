// SPDX-License-Identifier: MIT
// Kerberos credentials from a client keytab and GSSAPI binds with them,
// against the throwaway realm's real KDC and slapd.
#include <string>

#include <gtest/gtest.h>
#include <ldap.h>

#include "nsdb/gssapi_bind.h"
#include "nsdb/gssapi_credentials.h"
#include "nsdb/ldap_handles.h"
#include "tests/support/kerberos_session.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"

namespace fedfs::test {
namespace {

using nsdb::gssapi_bind;
using nsdb::gssapi_credentials;
using nsdb::unique_ldap;

using GssapiCredentials = kerberos_test;

TEST_F(GssapiCredentials, BindAsTheKeytabPrincipalWithASecurityLayer)
{
	// Named, or the keytab's first principal.
	for (const std::string &principal : {krb().client_principal, std::string()}) {
		SCOPED_TRACE("principal '" + principal + "'");
		std::string error;
		gssapi_credentials creds =
			gssapi_credentials::from_keytab(krb().client_keytab, principal, error);
		ASSERT_TRUE(creds) << error;
		EXPECT_EQ(error, "");
		EXPECT_EQ(creds.principal(), krb().client_principal);

		unique_ldap ld = kerberos_session(krb().uri);
		ASSERT_EQ(gssapi_bind(ld.get(), creds.get(), false), LDAP_SUCCESS) << diagnostic(ld.get());
		EXPECT_EQ(whoami(ld.get()), "dn:" + krb().writer_dn);
		ber_len_t ssf = 0;
		ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_SASL_SSF, &ssf), LDAP_OPT_SUCCESS);
		EXPECT_GE(ssf, 1u);
	}
	// A session that cannot have a layer is refused, not bound bare.
	std::string error;
	gssapi_credentials creds = gssapi_credentials::from_keytab(krb().client_keytab, "", error);
	unique_ldap ld = kerberos_session(krb().uri);
	ber_len_t max_ssf = 0;
	ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_SSF_MAX, &max_ssf), LDAP_OPT_SUCCESS);
	EXPECT_NE(gssapi_bind(ld.get(), creds.get(), false), LDAP_SUCCESS);
}

TEST_F(GssapiCredentials, TheProcessTicketCacheIsLeftAlone)
{
	// The process holds tickets of another principal in its own cache.
	ASSERT_NO_FATAL_FAILURE(kinit("other", make_principal("other")));
	const std::string before = file_bytes(process_cache());
	ASSERT_FALSE(before.empty());

	{
		std::string error;
		gssapi_credentials creds = gssapi_credentials::from_keytab(
			krb().client_keytab, krb().client_principal, error);
		ASSERT_TRUE(creds) << error;
		unique_ldap ld = kerberos_session(krb().uri);
		ASSERT_EQ(gssapi_bind(ld.get(), creds.get(), false), LDAP_SUCCESS)
			<< diagnostic(ld.get());
		EXPECT_EQ(whoami(ld.get()), "dn:" + krb().writer_dn);
	}
	// Not a ticket added, not one taken away.
	EXPECT_EQ(file_bytes(process_cache()), before);

	// Without credentials of its own the bind is the process's principal.
	unique_ldap ld = kerberos_session(krb().uri);
	ASSERT_EQ(gssapi_bind(ld.get(), GSS_C_NO_CREDENTIAL, false), LDAP_SUCCESS)
		<< diagnostic(ld.get());
	EXPECT_EQ(whoami(ld.get()), "dn:uid=other,cn=nsdb.test,cn=gssapi,cn=auth");
}

TEST_F(GssapiCredentials, EachFailureSaysWhatWentWrong)
{
	std::string stale = make_principal("stale");
	server().kadmin("ktadd -k " + dir().file("stale-new.keytab") + " stale");
	std::string deleted = make_principal("deleted");
	server().kadmin("delprinc -force deleted");
	std::string expired = make_principal("expired");
	server().kadmin("modprinc -expire yesterday expired");
	const std::string unreachable_config =
		unreachable_kdc_config(krb(), dir().file("unreachable.conf"));

	struct failure {
		const char *what;
		std::string keytab, principal, config, message;
	};
	const std::string missing = dir().file("missing.keytab");
	const failure cases[] = {
		{"missing keytab", missing, "", krb().krb5_config,
		 "keytab " + missing + " does not exist: "},
		{"principal not in the keytab", krb().client_keytab, "stale", krb().krb5_config,
		 "keytab " + krb().client_keytab + " holds no key for principal stale"},
		{"stale key version", stale, "stale", krb().krb5_config,
		 "the key in keytab " + stale + " for principal stale is not the one the KDC holds"},
		{"deleted principal", deleted, "deleted", krb().krb5_config,
		 "principal deleted is not known to the KDC"},
		{"expired principal", expired, "expired", krb().krb5_config,
		 "principal expired has expired or is disabled in the KDC"},
		{"KDC unreachable", krb().client_keytab, "", unreachable_config,
		 "no KDC could be reached for the keytab's principal"},
	};
	for (const failure &c : cases) {
		SCOPED_TRACE(c.what);
		scoped_env config("KRB5_CONFIG", c.config);
		std::string error;
		gssapi_credentials creds =
			gssapi_credentials::from_keytab(c.keytab, c.principal, error);
		EXPECT_FALSE(creds);
		EXPECT_NE(error.find(c.message), std::string::npos) << error;
	}
}

} // namespace
} // namespace fedfs::test
