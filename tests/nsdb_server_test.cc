// SPDX-License-Identifier: MIT
// The throwaway NSDB the other suites build on: it starts, holds the FedFS
// schema and an NCE, keeps its admin password out of its configuration, and
// takes the reconfigurations the suites ask of it.
#include <cstring>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <ldap.h>
#include <sasl/sasl.h>

#include "nsdb/ldap_handles.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/settings_helpers.h"

namespace fedfs::test {
namespace {

using nsdb::unique_ldap;
using nsdb::unique_ldap_message;

unique_ldap open_session(const std::string &uri)
{
	LDAP *ld = nullptr;
	EXPECT_EQ(ldap_initialize(&ld, uri.c_str()), LDAP_SUCCESS);
	int version = LDAP_VERSION3;
	ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
	return unique_ldap(ld);
}

int simple_bind(LDAP *ld, const std::string &dn, const std::string &password)
{
	berval cred{password.size(), const_cast<char *>(password.data())};
	return ldap_sasl_bind_s(ld, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE,
				&cred, nullptr, nullptr, nullptr);
}

// The values of one attribute of the entry at dn (a base search).
std::vector<std::string> read_values(LDAP *ld, const std::string &dn, const char *attr,
				     int *rc = nullptr)
{
	char *attrs[] = {const_cast<char *>(attr), nullptr};
	LDAPMessage *res = nullptr;
	int r = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0,
				  nullptr, nullptr, nullptr, 0, &res);
	unique_ldap_message owned(res);
	if (rc != nullptr)
		*rc = r;
	std::vector<std::string> out;
	if (r != LDAP_SUCCESS)
		return out;
	LDAPMessage *e = ldap_first_entry(ld, res);
	if (e == nullptr)
		return out;
	if (berval **vals = ldap_get_values_len(ld, e, attr)) {
		for (int i = 0; vals[i] != nullptr; ++i)
			out.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
		ldap_value_free_len(vals);
	}
	return out;
}

std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

TEST(NsdbServer, AdminBindsAndReadsTheNce)
{
	nsdb_server &srv = nsdb_server::shared();
	EXPECT_EQ(srv.host(), "127.0.0.1");
	EXPECT_EQ(srv.uri(), "ldap://127.0.0.1:" + std::to_string(srv.port()));
	EXPECT_EQ(srv.admin_dn(), "cn=admin,o=fedfs");
	EXPECT_EQ(srv.nce_dn(), "ou=fedfs,o=fedfs");
	EXPECT_GE(srv.admin_password().size(), 20u);

	unique_ldap ld = open_session(srv.uri());
	ASSERT_EQ(simple_bind(ld.get(), srv.admin_dn(), srv.admin_password()), LDAP_SUCCESS);
	EXPECT_EQ(read_values(ld.get(), "", "namingContexts"),
		  std::vector<std::string>{"o=fedfs"});
	EXPECT_EQ(read_values(ld.get(), srv.suffix(), "fedfsNceDN"),
		  std::vector<std::string>{srv.nce_dn()});
	EXPECT_EQ(simple_bind(ld.get(), srv.admin_dn(), "wrong"), LDAP_INVALID_CREDENTIALS);
}

TEST(NsdbServer, PasswordIsPrivateAndOnlyItsHashIsConfigured)
{
	nsdb_server &srv = nsdb_server::shared();
	struct stat st {};
	ASSERT_EQ(stat((srv.dir() + "/admin.pw").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	std::string conf = slurp(srv.dir() + "/slapd.conf");
	EXPECT_EQ(conf.find(srv.admin_password()), std::string::npos);
	EXPECT_NE(conf.find("rootpw {SSHA}"), std::string::npos);
}

TEST(NsdbServer, LoadsFedfsEntriesAndResets)
{
	nsdb_server &srv = nsdb_server::shared();
	const std::string fsn = "fedfsFsnUuid=d8a8ac4a-f8a6-11e0-b1e3-000c29dd4e3a," + srv.nce_dn();
	srv.load_ldif("dn: " + fsn +
		      "\n"
		      "objectClass: fedfsFsn\n"
		      "fedfsFsnUuid: d8a8ac4a-f8a6-11e0-b1e3-000c29dd4e3a\n"
		      "fedfsFsnTTL: 300\n"
		      "\n"
		      "dn: fedfsFslUuid=e8a8ac4a-f8a6-11e0-b1e3-000c29dd4e3a," +
		      fsn +
		      "\n"
		      "objectClass: nsdbTestFsl\n"
		      "fedfsFslUuid: e8a8ac4a-f8a6-11e0-b1e3-000c29dd4e3a\n"
		      "fedfsFsnUuid: d8a8ac4a-f8a6-11e0-b1e3-000c29dd4e3a\n"
		      "fedfsFslHost: server.example.net\n"
		      "fedfsNfsPath:: AAAAAgAAAAZleHBvcnQAAAAAAARob21l\n");
	std::string found = srv.search_ldif(srv.nce_dn(), "(objectClass=fedfsFsl)");
	EXPECT_NE(found.find("fedfsFslHost: server.example.net"), std::string::npos) << found;

	// A duplicate is refused with the server's result, and the fixture says so.
	EXPECT_THROW(srv.load_ldif("dn: " + fsn + "\nobjectClass: fedfsFsn\n"
				   "fedfsFsnUuid: d8a8ac4a-f8a6-11e0-b1e3-000c29dd4e3a\n"
				   "fedfsFsnTTL: 300\n"),
		     std::runtime_error);

	srv.reset();
	EXPECT_EQ(srv.search_ldif(fsn, "(objectClass=*)", "base"), "");
	EXPECT_NE(srv.search_ldif(srv.suffix(), "(objectClass=*)", "base").find(
			  "fedfsNceDN: " + srv.nce_dn()),
		  std::string::npos);
}

TEST(NsdbServer, ReconfiguresOnTheSamePortKeepingData)
{
	nsdb_server srv;
	const int port = srv.port();
	srv.load_ldif("dn: cn=a," + srv.nce_dn() + "\nobjectClass: organizationalRole\ncn: a\n\n"
		      "dn: cn=b," + srv.nce_dn() + "\nobjectClass: organizationalRole\ncn: b\n");

	srv.reconfigure({.second_suffix = "o=second", .size_limit = 1, .refuse_anonymous = true});
	EXPECT_EQ(srv.port(), port);
	EXPECT_EQ(srv.second_nce_dn(), "ou=fedfs,o=second");
	{
		unique_ldap ld = open_session(srv.uri());
		EXPECT_EQ(simple_bind(ld.get(), "", ""), LDAP_INAPPROPRIATE_AUTH);
	}
	{
		unique_ldap ld = open_session(srv.uri());
		ASSERT_EQ(simple_bind(ld.get(), srv.admin_dn(), srv.admin_password()), LDAP_SUCCESS);
		EXPECT_EQ(read_values(ld.get(), "", "namingContexts"),
			  (std::vector<std::string>{"o=fedfs", "o=second"}));
		EXPECT_EQ(read_values(ld.get(), "o=second", "fedfsNceDN"),
			  std::vector<std::string>{"ou=fedfs,o=second"});
	}
	// The size limit holds for a user other than the admin.
	srv.load_ldif("dn: cn=reader,o=fedfs\nobjectClass: organizationalRole\n"
		      "objectClass: simpleSecurityObject\ncn: reader\nuserPassword: pw-reader\n");
	{
		unique_ldap ld = open_session(srv.uri());
		ASSERT_EQ(simple_bind(ld.get(), "cn=reader,o=fedfs", "pw-reader"), LDAP_SUCCESS);
		LDAPMessage *res = nullptr;
		int rc = ldap_search_ext_s(ld.get(), srv.nce_dn().c_str(), LDAP_SCOPE_ONELEVEL,
					   "(objectClass=*)", nullptr, 0, nullptr, nullptr,
					   nullptr, 0, &res);
		unique_ldap_message owned(res);
		EXPECT_EQ(rc, LDAP_SIZELIMIT_EXCEEDED);
	}

	srv.reconfigure({});
	unique_ldap ld = open_session(srv.uri());
	EXPECT_EQ(simple_bind(ld.get(), "", ""), LDAP_SUCCESS);
	EXPECT_EQ(read_values(ld.get(), "cn=b," + srv.nce_dn(), "cn"),
		  std::vector<std::string>{"b"});
}

TEST(NsdbServer, TlsServesStartTlsAndLdapsVerifiedByItsCa)
{
	nsdb_server srv({.tls = true});
	ASSERT_FALSE(srv.ca_file().empty());
	for (const std::string &uri : {srv.uri(), srv.ldaps_uri()}) {
		SCOPED_TRACE(uri);
		unique_ldap ld = open_session(uri);
		ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, srv.ca_file().c_str()),
			  LDAP_OPT_SUCCESS);
		int is_server = 0;
		ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &is_server),
			  LDAP_OPT_SUCCESS);
		if (uri.starts_with("ldap://")) {
			ASSERT_EQ(ldap_start_tls_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
		}
		EXPECT_EQ(simple_bind(ld.get(), srv.admin_dn(), srv.admin_password()), LDAP_SUCCESS);
	}
}

TEST(NsdbServer, StopsAndRestartsOnTheSamePort)
{
	nsdb_server srv;
	const pid_t first = srv.pid();
	ASSERT_GT(first, 0);
	srv.stop();
	EXPECT_FALSE(srv.running());
	{
		unique_ldap ld = open_session(srv.uri());
		EXPECT_EQ(simple_bind(ld.get(), srv.admin_dn(), srv.admin_password()),
			  LDAP_SERVER_DOWN);
	}
	srv.start();
	EXPECT_TRUE(srv.running());
	unique_ldap ld = open_session(srv.uri());
	EXPECT_EQ(simple_bind(ld.get(), srv.admin_dn(), srv.admin_password()), LDAP_SUCCESS);
}

// Answers the SASL prompts (the authorization identity) with their defaults.
int sasl_defaults(LDAP *, unsigned, void *, void *prompts)
{
	for (auto *p = static_cast<sasl_interact_t *>(prompts); p->id != SASL_CB_LIST_END; ++p) {
		p->result = p->defresult != nullptr ? p->defresult : "";
		p->len = static_cast<unsigned>(std::strlen(static_cast<const char *>(p->result)));
	}
	return LDAP_SUCCESS;
}

bool is_live(pid_t pid)
{
	std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
	auto end = stat.rfind(") ");
	return end != std::string::npos && stat.compare(end + 2, 1, "Z") != 0;
}

TEST(NsdbServer, AReplicatedPairSharesItsDirectoryAndStopsTogether)
{
	nsdb_server srv({.replicated = true});
	ASSERT_GT(srv.replica_port(), 0);
	EXPECT_NE(srv.replica_port(), srv.port());
	EXPECT_EQ(srv.replica_uri(), "ldap://127.0.0.1:" + std::to_string(srv.replica_port()));
	// The second server started empty and has received the first entries.
	unique_ldap ld = open_session(srv.replica_uri());
	ASSERT_EQ(simple_bind(ld.get(), srv.admin_dn(), srv.admin_password()), LDAP_SUCCESS);
	EXPECT_EQ(read_values(ld.get(), srv.suffix(), "fedfsNceDN"),
		  std::vector<std::string>{srv.nce_dn()});
	// Its configuration holds the replication password: as private as the
	// password file.
	struct stat st {};
	ASSERT_EQ(stat((srv.dir() + "/replica/slapd.conf").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0077, 0u);

	const pid_t first = srv.pid(), second = srv.replica_pid();
	srv.stop();
	EXPECT_FALSE(is_live(first));
	EXPECT_FALSE(is_live(second));
}

TEST(NsdbServer, KerberosBindsAreMappedToTheWriterAndTheRealmStopsWithTheServer)
{
	nsdb_server srv({.kerberos = true});
	const nsdb_kerberos &krb = srv.kerberos();
	EXPECT_EQ(krb.uri, "ldap://localhost:" + std::to_string(srv.port()));
	EXPECT_EQ(krb.client_principal, "nsdb-client@" + krb.realm);
	// Only the realm's own profile: the default cache it names is in the
	// server's directory, and the client's tickets stay in memory.
	EXPECT_NE(slurp(krb.krb5_config).find("default_ccache_name = FILE:" + srv.dir()),
		  std::string::npos);
	scoped_env config("KRB5_CONFIG", krb.krb5_config);
	scoped_env keytab("KRB5_CLIENT_KTNAME", krb.client_keytab);
	scoped_env cache("KRB5CCNAME", "MEMORY:nsdb-server-test");

	unique_ldap ld = open_session(krb.uri);
	ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON), LDAP_OPT_SUCCESS);
	ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_SECPROPS, "minssf=1"), LDAP_OPT_SUCCESS);
	ASSERT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "GSSAPI", nullptr, nullptr,
					       LDAP_SASL_QUIET, sasl_defaults, nullptr),
		  LDAP_SUCCESS);
	berval *id = nullptr;
	ASSERT_EQ(ldap_whoami_s(ld.get(), &id, nullptr, nullptr), LDAP_SUCCESS);
	EXPECT_EQ(std::string(id->bv_val, id->bv_len), "dn:" + krb.writer_dn);
	ber_bvfree(id);
	// The writer writes.
	char cn[] = "cn", oc[] = "objectClass", role[] = "organizationalRole", x[] = "x";
	char *cn_values[] = {x, nullptr}, *oc_values[] = {role, nullptr};
	LDAPMod cn_mod{LDAP_MOD_ADD, cn, {cn_values}}, oc_mod{LDAP_MOD_ADD, oc, {oc_values}};
	LDAPMod *mods[] = {&oc_mod, &cn_mod, nullptr};
	EXPECT_EQ(ldap_add_ext_s(ld.get(), ("cn=x," + srv.nce_dn()).c_str(), mods, nullptr, nullptr),
		  LDAP_SUCCESS);
	struct stat st {};
	EXPECT_NE(stat((srv.dir() + "/krb5/default.ccache").c_str(), &st), 0);

	const pid_t kdc = krb.kdc_pid;
	ASSERT_TRUE(is_live(kdc));
	srv.stop();
	EXPECT_FALSE(is_live(kdc));
	srv.start();
	EXPECT_TRUE(is_live(srv.kerberos().kdc_pid));
	EXPECT_EQ(srv.kadmin("getprinc " + krb.client_principal).find("does not exist"),
		  std::string::npos);
	EXPECT_THROW(srv.kadmin("delprinc -force nobody"), std::runtime_error);
}

} // namespace
} // namespace fedfs::test
