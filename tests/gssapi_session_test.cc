// SPDX-License-Identifier: MIT
// The GSSAPI bind a connection makes: credentials kept per keytab, the
// process's own ticket used without one, and each failure a site meets
// told with what to do, against the throwaway realm's real KDC and slapd.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "nsdb/gssapi_session.h"
#include "tests/support/fake_clock.h"
#include "tests/support/kerberos_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_pool.h"

namespace fedfs::test {
namespace {

using nsdb::forget_gssapi_credentials;
using nsdb::gssapi_identity;
using nsdb::gssapi_session_bind;
using nsdb::unique_ldap;

class GssapiSession : public kerberos_test {
protected:
	void SetUp() override { forget_gssapi_credentials(); }

	static gssapi_identity client() { return {krb().client_keytab, krb().client_principal}; }
	static std::string uri_for(const std::string &host)
	{
		return "ldap://" + host + ":" + std::to_string(server().port());
	}

	struct bound {
		unique_ldap ld;
		int rc;
		std::string error;
	};
	static bound bind(const std::string &host, const gssapi_identity &id)
	{
		bound b{kerberos_session(uri_for(host)), LDAP_OTHER, {}};
		b.rc = gssapi_session_bind(b.ld.get(), host.c_str(), id, false, b.error);
		return b;
	}
};

TEST_F(GssapiSession, KeytabCredentialsAreKeptAcrossSessionsAndThreads)
{
	{
		bound first = bind("localhost", client());
		ASSERT_EQ(first.rc, LDAP_SUCCESS) << first.error;
		EXPECT_EQ(whoami(first.ld.get()), "dn:" + krb().writer_dn);
		ber_len_t ssf = 0;
		ASSERT_EQ(ldap_get_option(first.ld.get(), LDAP_OPT_X_SASL_SSF, &ssf), LDAP_OPT_SUCCESS);
		EXPECT_GE(ssf, 1u);
	}

	// With the KDC out of reach, the kept tickets still bind ...
	scoped_env no_kdc("KRB5_CONFIG", unreachable_kdc_config(krb(), dir().file("no-kdc.conf")));
	std::vector<std::string> seen(8);
	on_threads(8, [&](int i) {
		for (int round = 0; round < 4; ++round) {
			bound again = bind("localhost", client());
			seen[i] += again.rc == LDAP_SUCCESS ? whoami(again.ld.get()) + ";"
							    : again.error + ";";
		}
	});
	const std::string mapped = "dn:" + krb().writer_dn + ";";
	for (const std::string &s : seen)
		EXPECT_EQ(s, mapped + mapped + mapped + mapped);

	// ... but a ticket for another service needs the KDC,
	bound other = bind("127.0.0.1", client());
	EXPECT_NE(other.rc, LDAP_SUCCESS);
	EXPECT_NE(other.error.find("no KDC could be reached for a service ticket to "
				   "ldap/127.0.0.1"),
		  std::string::npos)
		<< other.error;
	// and new credentials too.
	forget_gssapi_credentials();
	bound fresh = bind("localhost", client());
	EXPECT_EQ(fresh.rc, LDAP_LOCAL_ERROR);
	EXPECT_NE(fresh.error.find("no KDC could be reached for principal " +
				   krb().client_principal),
		  std::string::npos)
		<< fresh.error;
}

TEST_F(GssapiSession, OneThreadRenewsTheKeptCredentialsBeforeTheyEnd)
{
	fake_clock clock;
	log_capture log;
	const int before = tickets_issued(krb(), "nsdb-client");
	auto issued = [&] { return tickets_issued(krb(), "nsdb-client") - before; };
	ASSERT_EQ(bind("localhost", client()).rc, LDAP_SUCCESS);
	EXPECT_EQ(issued(), 1);

	// The realm's tickets live 10 hours: at 7, the kept ones serve.
	clock.advance(7 * 3600);
	EXPECT_EQ(bind("localhost", client()).rc, LDAP_SUCCESS);
	EXPECT_EQ(issued(), 1);

	// At 9, with less than a fifth left, one of eight binds at once takes
	// new ones, and none of them goes without.
	clock.advance(2 * 3600);
	std::vector<std::string> failures(8);
	on_threads(8, [&](int i) {
		bound b = bind("localhost", client());
		if (b.rc != LDAP_SUCCESS)
			failures[i] = b.error;
	});
	EXPECT_EQ(failures, std::vector<std::string>(8));
	EXPECT_EQ(issued(), 2);
	EXPECT_TRUE(log.contains("nsdb_connect: the Kerberos credentials of " +
				 krb().client_principal + " from keytab " + krb().client_keytab +
				 " were renewed, "));

	// The new ones live their own 10 hours, past the end of the first.
	clock.advance(2 * 3600);
	EXPECT_EQ(bind("localhost", client()).rc, LDAP_SUCCESS);
	EXPECT_EQ(issued(), 2);

	// When the KDC cannot renew them, they serve on until their end ...
	clock.advance(7 * 3600);
	{
		scoped_env no_kdc("KRB5_CONFIG",
				  unreachable_kdc_config(krb(), dir().file("no-kdc.conf")));
		bound b = bind("localhost", client());
		EXPECT_EQ(b.rc, LDAP_SUCCESS) << b.error;
		EXPECT_TRUE(log.contains("could not be renewed: no KDC could be reached"));
	}
	// ... and after it, are not used: new ones are taken first.
	clock.advance(2 * 3600);
	EXPECT_EQ(bind("localhost", client()).rc, LDAP_SUCCESS);
	EXPECT_EQ(issued(), 3);
}

TEST_F(GssapiSession, TicketsRefusedAsExpiredAreRenewedAndTheBindMadeOnceMore)
{
	// The library's clock stands still, so the end of the tickets comes
	// unforeseen, as after a step of the wall clock.
	fake_clock clock;
	const std::string keytab = make_principal("brief");
	server().kadmin("modprinc -maxlife 3s brief");
	const gssapi_identity brief{keytab, "brief@" + krb().realm};
	ASSERT_EQ(bind("localhost", brief).rc, LDAP_SUCCESS);
	std::this_thread::sleep_for(std::chrono::seconds(4));

	log_capture log;
	bound again = bind("localhost", brief);
	ASSERT_EQ(again.rc, LDAP_SUCCESS) << again.error;
	EXPECT_EQ(whoami(again.ld.get()), "dn:uid=brief,cn=nsdb.test,cn=gssapi,cn=auth");
	EXPECT_TRUE(log.contains("nsdb_connect: the GSSAPI bind to localhost was refused as "
				 "expired ("));
	EXPECT_TRUE(log.contains("the credentials of " + brief.principal +
				 " were renewed from keytab " + keytab +
				 " and the bind is made once more"));
	EXPECT_EQ(tickets_issued(krb(), "brief"), 2);

	// A principal that has itself expired says so.
	server().kadmin("modprinc -expire yesterday brief");
	clock.advance(10);
	bound expired = bind("localhost", brief);
	EXPECT_EQ(expired.rc, LDAP_LOCAL_ERROR);
	EXPECT_NE(expired.error.find("principal " + brief.principal +
				     " has expired or is disabled in the KDC"),
		  std::string::npos)
		<< expired.error;
}

TEST_F(GssapiSession, WithoutAKeytabTheProcessTicketIsUsedAndLeftAlone)
{
	bound none = bind("localhost", {});
	EXPECT_EQ(none.rc, LDAP_LOCAL_ERROR);
	EXPECT_NE(none.error.find("there is no Kerberos ticket to bind with"), std::string::npos)
		<< none.error;
	EXPECT_NE(none.error.find("run kinit"), std::string::npos) << none.error;

	ASSERT_NO_FATAL_FAILURE(kinit("other", make_principal("other")));
	const std::string cache = process_cache();

	bound own = bind("localhost", {});
	ASSERT_EQ(own.rc, LDAP_SUCCESS) << own.error;
	EXPECT_EQ(whoami(own.ld.get()), "dn:uid=other,cn=nsdb.test,cn=gssapi,cn=auth");

	// A keytab bind neither reads nor writes the process's cache.
	const std::string before = file_bytes(cache);
	bound with_keytab = bind("localhost", client());
	ASSERT_EQ(with_keytab.rc, LDAP_SUCCESS) << with_keytab.error;
	EXPECT_EQ(whoami(with_keytab.ld.get()), "dn:" + krb().writer_dn);
	EXPECT_EQ(file_bytes(cache), before);
}

TEST_F(GssapiSession, EachFailureSaysWhatToDo)
{
	// A missing keytab, told before any bind.
	const std::string missing = dir().file("missing.keytab");
	bound no_keytab = bind("localhost", {missing, ""});
	EXPECT_EQ(no_keytab.rc, LDAP_LOCAL_ERROR);
	EXPECT_NE(no_keytab.error.find("keytab " + missing + " does not exist"), std::string::npos)
		<< no_keytab.error;

	// The server's keytab holds an old key of its service principal.
	server().kadmin("cpw -randkey ldap/localhost");
	bound stale = bind("localhost", client());
	EXPECT_EQ(stale.rc, LDAP_INVALID_CREDENTIALS);
	EXPECT_NE(stale.error.find("the NSDB server could not accept the Kerberos ticket for "
				   "ldap/localhost"),
		  std::string::npos)
		<< stale.error;
	EXPECT_NE(stale.error.find("ktadd -k KEYTAB ldap/localhost"), std::string::npos)
		<< stale.error;
	// Mended, the next bind starts afresh (the failed one dropped its
	// tickets) and works.
	server().kadmin("ktadd -k " + krb().service_keytab + " ldap/localhost");
	bound mended = bind("localhost", client());
	EXPECT_EQ(mended.rc, LDAP_SUCCESS) << mended.error;

	// The host names no service principal the KDC knows.
	server().kadmin("delprinc -force ldap/127.0.0.1");
	bound unknown = bind("127.0.0.1", client());
	EXPECT_NE(unknown.rc, LDAP_SUCCESS);
	EXPECT_NE(unknown.error.find("the KDC knows no service principal ldap/127.0.0.1"),
		  std::string::npos)
		<< unknown.error;
	server().kadmin("addprinc -randkey ldap/127.0.0.1");
	server().kadmin("ktadd -k " + krb().service_keytab + " ldap/127.0.0.1");

	// A session that can have no security layer is refused, not bound bare.
	{
		unique_ldap ld = kerberos_session(uri_for("localhost"));
		ber_len_t max_ssf = 0;
		ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_SSF_MAX, &max_ssf),
			  LDAP_OPT_SUCCESS);
		std::string error;
		EXPECT_NE(gssapi_session_bind(ld.get(), "localhost", client(), false, error),
			  LDAP_SUCCESS);
		EXPECT_NE(error.find("this session's SASL settings allow no security layer"),
			  std::string::npos)
			<< error;
	}

	// A server that offers no GSSAPI (the realm gives the ticket for
	// ldap/localhost all the same), and one that offers it no layer.
	nsdb_server no_sasl({.sasl_secprops = "noanonymous,forwardsec"});
	{
		unique_ldap ld =
			kerberos_session("ldap://localhost:" + std::to_string(no_sasl.port()));
		std::string error;
		EXPECT_EQ(gssapi_session_bind(ld.get(), "localhost", client(), false, error),
			  LDAP_AUTH_METHOD_NOT_SUPPORTED);
		EXPECT_NE(error.find("the NSDB server does not offer the SASL mechanism GSSAPI "
				     "(it offers: none)"),
			  std::string::npos)
			<< error;
	}
	nsdb_server no_layer({.kerberos = true, .sasl_secprops = "maxssf=0"});
	scoped_env its_realm("KRB5_CONFIG", no_layer.kerberos().krb5_config);
	unique_ldap ld = kerberos_session(no_layer.kerberos().uri);
	std::string error;
	EXPECT_NE(gssapi_session_bind(ld.get(), "localhost",
				      {no_layer.kerberos().client_keytab, ""}, false, error),
		  LDAP_SUCCESS);
	EXPECT_NE(error.find("the NSDB server offers GSSAPI binds no security layer"),
		  std::string::npos)
		<< error;
}

} // namespace
} // namespace fedfs::test
