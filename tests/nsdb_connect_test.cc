// SPDX-License-Identifier: MIT
// Opening NSDB sessions against real slapd servers: the security modes, the
// binds, the second attempt with stored credentials, and what is logged.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sasl/sasl.h>
#include <unistd.h>
#include <syslog.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "fedfs.h"
#include "nsdb/conn_info.h"
#include "nsdb/sasl_interact.h"
#include "nsdb/ldap_handles.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/log_capture.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"

namespace fedfs::test {
namespace {

using nsdb::unique_ldap;

constexpr int bad_arguments = 21;
// A pointer the functions must overwrite on every path.
LDAP *const untouched = reinterpret_cast<LDAP *>(0x1);

struct stored {
	const char *sectype = nullptr;
	std::string certpath;
	const char *binddn = "";
	const char *bindpw = nullptr;
};

std::string session_uri(LDAP *ld)
{
	char *uri = nullptr;
	if (ldap_get_option(ld, LDAP_OPT_URI, &uri) != LDAP_OPT_SUCCESS || uri == nullptr)
		return {};
	nsdb::unique_ldap_string owned(uri);
	return uri;
}

// "dn:" and the DN in lower case: servers differ in how they write an
// authorization identity (389 Directory Server: "dn: cn=directory manager").
std::string identity(std::string dn)
{
	for (char &c : dn)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return "dn:" + dn;
}

// The identity the server sees: "" when anonymous, else identity(DN).
std::string whoami(LDAP *ld)
{
	berval *id = nullptr;
	EXPECT_EQ(ldap_whoami_s(ld, &id, nullptr, nullptr), LDAP_SUCCESS);
	std::string who = id != nullptr && id->bv_val != nullptr
				  ? std::string(id->bv_val, id->bv_len)
				  : std::string();
	ber_bvfree(id);
	if (!who.starts_with("dn:"))
		return who;
	std::size_t dn = who.find_first_not_of(' ', 3);
	return identity(dn == std::string::npos ? "" : who.substr(dn));
}

log_line warning(const std::string &what, int rc)
{
	return {LOG_WARNING, "nsdb_connect: " + what + " failed: " + ldap_err2string(rc) + "\n"};
}

log_line error(const std::string &what, int rc)
{
	return {LOG_ERR, "nsdb_connect: " + what + " failed: " + ldap_err2string(rc) + "\n"};
}

class NsdbConnect : public ::testing::Test {
protected:
	// What the connection logged, libldap's diagnostic texts apart; the
	// settings reader logs missing groups too.
	std::vector<log_line> connect_lines(bool diagnostics = false) const
	{
		std::vector<log_line> out;
		for (const auto &l : logs_.lines())
			if (l.text.starts_with("nsdb_connect: ") &&
			    l.text.starts_with("nsdb_connect: diagnostic: ") == diagnostics)
				out.push_back(l);
		return out;
	}

	static void store(const std::string &host, int port, const stored &s)
	{
		std::string binddn = s.binddn, nce;
		std::string bindpw = s.bindpw != nullptr ? s.bindpw : "";
		std::string sectype = s.sectype != nullptr ? s.sectype : "";
		std::string certpath = s.certpath;
		nsdb_info_t info{binddn.data(), s.bindpw != nullptr ? bindpw.data() : nullptr,
				 nce.data(), certpath.empty() ? nullptr : certpath.data(),
				 s.sectype != nullptr ? sectype.data() : nullptr};
		ASSERT_EQ(fedfs_zorb_update(host.c_str(), port, &info), 0);
	}

	static stored admin_of(const nsdb_server &srv, const char *sectype = nullptr,
			       const std::string &certpath = {})
	{
		return {sectype, certpath, srv.admin_dn().c_str(), srv.admin_password().c_str()};
	}

	// nsdb_connect_ext, checking that the out-parameter is written.
	static int connect(const std::string &host, int port, const char *binddn,
			   const char *bindpw, unique_ldap *session)
	{
		LDAP *ld = untouched;
		int rc = nsdb_connect_ext(host.c_str(), port, binddn, bindpw, &ld);
		EXPECT_NE(ld, untouched);
		EXPECT_EQ(rc == 0, ld != nullptr) << "rc " << rc;
		session->reset(ld == untouched ? nullptr : ld);
		return rc;
	}

	scoped_repository repo_;
	log_capture logs_;
};

// --- plain LDAP on the shared server ----------------------------------------

TEST_F(NsdbConnect, WithoutSettingsBindsAnonymouslyOverPlainLdap)
{
	nsdb_server &srv = nsdb_server::shared();
	unique_ldap ld;
	ASSERT_EQ(connect(srv.host(), srv.port(), nullptr, nullptr, &ld), 0);
	EXPECT_EQ(session_uri(ld.get()), srv.uri());
	EXPECT_EQ(ldap_tls_inplace(ld.get()), 0);
	int version = 0;
	ldap_get_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
	EXPECT_EQ(version, LDAP_VERSION3);
	EXPECT_EQ(whoami(ld.get()), "");
	EXPECT_EQ(connect_lines(), std::vector<log_line>{});

	// nsdb_connect hands out the same kind of session.
	unique_ldap plain(nsdb_connect(srv.host().c_str(), srv.port(), nullptr, nullptr));
	ASSERT_NE(plain, nullptr);
	EXPECT_EQ(whoami(plain.get()), "");
}

TEST_F(NsdbConnect, BindsAsTheCallersDn)
{
	nsdb_server &srv = nsdb_server::shared();
	unique_ldap ld;
	ASSERT_EQ(connect(srv.host(), srv.port(), srv.admin_dn().c_str(),
			  srv.admin_password().c_str(), &ld),
		  0);
	EXPECT_EQ(whoami(ld.get()), identity(srv.admin_dn()));
	EXPECT_EQ(connect_lines(), std::vector<log_line>{});
}

TEST_F(NsdbConnect, WrongPasswordIsSentOnceAndMakesNoSecondAttempt)
{
	nsdb_server &srv = nsdb_server::shared();
	// Usable stored credentials are not tried: the caller named a DN.  No
	// SASL bind follows a refused password either.
	store(srv.host(), srv.port(), admin_of(srv));
	unique_ldap ld;
	int rc = connect(srv.host(), srv.port(), srv.admin_dn().c_str(), "wrong", &ld);
	EXPECT_EQ(rc, LDAP_INVALID_CREDENTIALS);
	EXPECT_EQ(ld, nullptr);
	EXPECT_EQ(connect_lines(),
		  std::vector<log_line>{warning("ldap_simple_bind_s()", LDAP_INVALID_CREDENTIALS)});
	EXPECT_EQ(nsdb_connect(srv.host().c_str(), srv.port(), srv.admin_dn().c_str(), "wrong"),
		  nullptr);
}

TEST_F(NsdbConnect, NullHostOrOutIsABadArgumentAndLogsNothing)
{
	LDAP *ld = untouched;
	EXPECT_EQ(nsdb_connect_ext(nullptr, 389, nullptr, nullptr, &ld), bad_arguments);
	EXPECT_EQ(ld, nullptr);
	EXPECT_EQ(nsdb_connect_ext("127.0.0.1", 389, nullptr, nullptr, nullptr), bad_arguments);
	EXPECT_EQ(nsdb_connect(nullptr, 389, nullptr, nullptr), nullptr);
	EXPECT_EQ(logs_.lines(), std::vector<log_line>{});
}

TEST_F(NsdbConnect, UnusableUriFailsInLdapInitialize)
{
	unique_ldap ld;
	int rc = connect("[::1", 389, nullptr, nullptr, &ld);
	EXPECT_NE(rc, 0);
	EXPECT_EQ(connect_lines(), std::vector<log_line>{warning("ldap_initialize", rc)});
}

TEST_F(NsdbConnect, HostTextCannotAddAnotherServerToTheUri)
{
	// Unescaped, each of these would make a URI list whose second member is
	// the running server, and the connection would succeed there.
	nsdb_server &srv = nsdb_server::shared();
	for (const char *host :
	     {"nsdb.invalid ldap://127.0.0.1", "nsdb.invalid,127.0.0.1",
	      "nsdb.invalid/ ldap://127.0.0.1"}) {
		SCOPED_TRACE(host);
		unique_ldap ld;
		EXPECT_NE(connect(host, srv.port(), nullptr, nullptr, &ld), 0);
	}
}

// The loopback cases connect to the name "localhost"; a machine without an
// /etc/hosts entry for it (a bare chroot) cannot run them.
bool localhost_resolves_to_ipv4_loopback()
{
	addrinfo hints{};
	hints.ai_family = AF_INET;
	addrinfo *res = nullptr;
	if (getaddrinfo("localhost", nullptr, &hints, &res) != 0)
		return false;
	bool loopback = false;
	for (addrinfo *a = res; a != nullptr; a = a->ai_next) {
		auto *in = reinterpret_cast<sockaddr_in *>(a->ai_addr);
		loopback = loopback || ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
	}
	freeaddrinfo(res);
	return loopback;
}

#define SKIP_UNLESS_LOCALHOST_RESOLVES()                                      \
	do {                                                                  \
		if (!localhost_resolves_to_ipv4_loopback())                   \
			GTEST_SKIP() << "\"localhost\" does not resolve to "   \
					"127.0.0.1 on this machine";          \
	} while (0)

TEST_F(NsdbConnect, LoopbackSendsAnyHostToLocalhostWithTheCallersPort)
{
	SKIP_UNLESS_LOCALHOST_RESOLVES();
	nsdb_server &srv = nsdb_server::shared();
	ASSERT_EQ(fedfs_set_loopback(B_TRUE), 0);
	unique_ldap ld;
	ASSERT_EQ(connect("nsdb.invalid", srv.port(), nullptr, nullptr, &ld), 0);
	EXPECT_EQ(session_uri(ld.get()), "ldap://localhost:" + std::to_string(srv.port()));
	char host[nsdb::conn_info_host_size] = "";
	int port = 0;
	nsdb::nsdb_conn_info(ld.get(), host, &port);
	EXPECT_STREQ(host, "localhost");
	EXPECT_EQ(port, srv.port());
}

TEST_F(NsdbConnect, UnrecognisedSecurityTypeAsksForTls)
{
	// The shared server speaks no TLS, so StartTLS is seen to be attempted.
	nsdb_server &srv = nsdb_server::shared();
	store(srv.host(), srv.port(), {.sectype = "fedfs_sec_tls"});
	unique_ldap ld;
	int rc = connect(srv.host(), srv.port(), nullptr, nullptr, &ld);
	EXPECT_NE(rc, 0);
	EXPECT_EQ(connect_lines(), std::vector<log_line>{error("ldap_start_tls_s()", rc)});
}

TEST_F(NsdbConnect, ExhaustedMemoryEndsWithNoMemoryAndLeaksNothing)
{
	// The stored settings are copied where a failed copy counts as no
	// value; the authorization text and the URI end the connection.
	nsdb_server &srv = nsdb_server::shared();
	store(srv.host(), srv.port(), admin_of(srv, "FEDFS_SEC_NONE"));
	auto connect_admin = [&srv](LDAP **ld) {
		return nsdb_connect_ext(srv.host().c_str(), srv.port(), srv.admin_dn().c_str(),
					srv.admin_password().c_str(), ld);
	};
	// What the process sets up once (libldap's and SASL's state, the kept
	// repository connection) is set up before the counting.
	LDAP *first = nullptr;
	ASSERT_EQ(connect_admin(&first), 0);
	ldap_unbind_ext_s(first, nullptr, nullptr);
	int no_memory = 0;
	for (long n = 0;; ++n) {
		SCOPED_TRACE(n);
		live_blocks made;
		platform::fail_allocation_after(n);
		LDAP *ld = untouched;
		int rc = connect_admin(&ld);
		bool reached = !platform::allocation_fault_pending();
		platform::fail_allocation_after(-1);
		if (rc == 0)
			ldap_unbind_ext_s(ld, nullptr, nullptr);
		logs_.clear(); // the fixture's own keeping
		EXPECT_EQ(made.left(), 0) << "the session released, blocks still live:" << made.text();
		if (!reached) {
			EXPECT_EQ(rc, 0);
			break;
		}
		if (rc == LDAP_NO_MEMORY) {
			++no_memory;
			EXPECT_EQ(ld, nullptr);
		} else {
			EXPECT_EQ(rc, 0);
		}
		ASSERT_LT(n, 1000);
	}
	EXPECT_GE(no_memory, 2);
}

// --- a server that refuses anonymous binds ------------------------------------

class NsdbConnectRefusingAnonymous : public NsdbConnect {
protected:
	static void SetUpTestSuite()
	{
		server_ = new nsdb_server({.refuse_anonymous = true});
	}
	static void TearDownTestSuite()
	{
		delete server_;
		server_ = nullptr;
	}
	static nsdb_server *server_;
};
nsdb_server *NsdbConnectRefusingAnonymous::server_ = nullptr;

TEST_F(NsdbConnectRefusingAnonymous, StoredCredentialsMakeTheSecondAttempt)
{
	const nsdb_server &srv = *server_;
	store(srv.host(), srv.port(), admin_of(srv));
	unique_ldap ld;
	ASSERT_EQ(connect(srv.host(), srv.port(), nullptr, nullptr, &ld), 0);
	EXPECT_EQ(whoami(ld.get()), identity(srv.admin_dn()));
	// Only the first attempt failed, and logged as far as it got.
	auto lines = connect_lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], warning("ldap_simple_bind_s()", LDAP_INAPPROPRIATE_AUTH));
	EXPECT_TRUE(lines[1].text.starts_with("nsdb_connect: ldap_sasl_interactive_bind_s() failed: "));
}

TEST_F(NsdbConnectRefusingAnonymous, SecondAttemptFailsWithItsOwnMessages)
{
	const nsdb_server &srv = *server_;
	store(srv.host(), srv.port(), {.binddn = srv.admin_dn().c_str(), .bindpw = "wrong"});
	unique_ldap ld;
	int rc = connect(srv.host(), srv.port(), nullptr, nullptr, &ld);
	EXPECT_NE(rc, 0);
	// The refused anonymous bind goes on to SASL; the wrong stored password
	// is sent once.
	EXPECT_EQ(rc, LDAP_INVALID_CREDENTIALS);
	auto lines = connect_lines();
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0], warning("ldap_simple_bind_s()", LDAP_INAPPROPRIATE_AUTH));
	EXPECT_TRUE(lines[1].text.starts_with("nsdb_connect: ldap_sasl_interactive_bind_s() failed: "));
	EXPECT_EQ(lines[2], warning("ldap_simple_bind_s()", LDAP_INVALID_CREDENTIALS));
}

TEST_F(NsdbConnectRefusingAnonymous, NoUsableStoredCredentialsMeansNoSecondAttempt)
{
	const nsdb_server &srv = *server_;
	struct {
		const char *name;
		bool store_group;
		stored settings;
	} cases[] = {
		{"no credential group", false, {}},
		{"stored DN with an empty password", true, {.binddn = srv.admin_dn().c_str(), .bindpw = ""}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scoped_repository fresh;
		logs_.clear();
		if (c.store_group)
			store(srv.host(), srv.port(), c.settings);
		unique_ldap ld;
		int rc = connect(srv.host(), srv.port(), nullptr, nullptr, &ld);
		EXPECT_NE(rc, 0);
		auto lines = connect_lines();
		ASSERT_EQ(lines.size(), 2u);
		EXPECT_EQ(lines[0], warning("ldap_simple_bind_s()", LDAP_INAPPROPRIATE_AUTH));
		EXPECT_EQ(lines[1], warning("ldap_sasl_interactive_bind_s()", rc));
	}
}

TEST_F(NsdbConnectRefusingAnonymous, LoopbackReadsTheSettingsOfLocalhost)
{
	SKIP_UNLESS_LOCALHOST_RESOLVES();
	const nsdb_server &srv = *server_;
	ASSERT_EQ(fedfs_set_loopback(B_TRUE), 0);
	store("localhost", srv.port(), admin_of(srv));
	store("nsdb.invalid", srv.port(), {.binddn = srv.admin_dn().c_str(), .bindpw = "wrong"});
	unique_ldap ld;
	ASSERT_EQ(connect("nsdb.invalid", srv.port(), nullptr, nullptr, &ld), 0);
	EXPECT_EQ(session_uri(ld.get()), "ldap://localhost:" + std::to_string(srv.port()));
	EXPECT_EQ(whoami(ld.get()), identity(srv.admin_dn()));
}

// --- TLS: two servers, each with a CA of its own -----------------------------

class NsdbConnectTls : public NsdbConnect {
protected:
	static void SetUpTestSuite()
	{
		first_ = new nsdb_server({.tls = true});
		second_ = new nsdb_server({.tls = true});
	}
	static void TearDownTestSuite()
	{
		delete first_;
		delete second_;
		first_ = second_ = nullptr;
	}
	static nsdb_server *first_;
	static nsdb_server *second_;
};
nsdb_server *NsdbConnectTls::first_ = nullptr;
nsdb_server *NsdbConnectTls::second_ = nullptr;

TEST_F(NsdbConnectTls, StartTlsVerifiedByTheStoredCa)
{
	const nsdb_server &srv = *first_;
	store(srv.host(), srv.port(), {.sectype = "FEDFS_SEC_TLS", .certpath = srv.ca_file()});
	unique_ldap ld;
	ASSERT_EQ(connect(srv.host(), srv.port(), nullptr, nullptr, &ld), 0);
	EXPECT_EQ(session_uri(ld.get()), srv.uri());
	EXPECT_EQ(ldap_tls_inplace(ld.get()), 1);
	EXPECT_EQ(whoami(ld.get()), "");

	unique_ldap admin;
	ASSERT_EQ(connect(srv.host(), srv.port(), srv.admin_dn().c_str(),
			  srv.admin_password().c_str(), &admin),
		  0);
	EXPECT_EQ(ldap_tls_inplace(admin.get()), 1);
	EXPECT_EQ(whoami(admin.get()), identity(srv.admin_dn()));
	EXPECT_EQ(connect_lines(), std::vector<log_line>{});
}

// An ldaps listener on a port other than 636: StartTLS there fails and
// says what the server is; with the TLS mode ldaps stored it is reached.
TEST_F(NsdbConnectTls, LdapsOnAnotherPortAsStored)
{
	const nsdb_server &srv = *first_;
	const int port = srv.ldaps_port();
	store(srv.host(), port, {.sectype = "FEDFS_SEC_TLS", .certpath = srv.ca_file()});
	unique_ldap ld;
	EXPECT_EQ(connect(srv.host(), port, nullptr, nullptr, &ld), LDAP_SERVER_DOWN);
	EXPECT_TRUE(logs_.contains("nsdb_connect: the server answers as an ldaps listener (TLS "
				   "from the first byte), not with StartTLS: store the TLS mode "
				   "ldaps for the NSDB (fedfs_zorb_tls_mode_update)"));
	// A server that speaks StartTLS is not taken for one.
	logs_.clear();
	store(srv.host(), srv.port(), {.sectype = "FEDFS_SEC_TLS", .certpath = second_->ca_file()});
	EXPECT_NE(connect(srv.host(), srv.port(), nullptr, nullptr, &ld), 0);
	EXPECT_FALSE(logs_.contains("ldaps listener"));

	int mode = -1;
	ASSERT_EQ(fedfs_zorb_tls_mode_lookup(srv.host().c_str(), port, &mode), 0);
	EXPECT_EQ(mode, FEDFS_TLS_BY_PORT);
	ASSERT_EQ(fedfs_zorb_tls_mode_update(srv.host().c_str(), port, FEDFS_TLS_LDAPS), 0);
	ASSERT_EQ(fedfs_zorb_tls_mode_lookup(srv.host().c_str(), port, &mode), 0);
	EXPECT_EQ(mode, FEDFS_TLS_LDAPS);
	ASSERT_EQ(connect(srv.host(), port, nullptr, nullptr, &ld), 0);
	EXPECT_EQ(session_uri(ld.get()), srv.ldaps_uri());
	EXPECT_EQ(ldap_tls_inplace(ld.get()), 1);
	// The other settings stay; the mode goes back to the port's.
	owned_info info(fedfs_zorb_lookup(srv.host().c_str(), port, 0));
	ASSERT_NE(info, nullptr);
	EXPECT_EQ(field(info->certpath), srv.ca_file());
	ASSERT_EQ(fedfs_zorb_tls_mode_update(srv.host().c_str(), port, FEDFS_TLS_BY_PORT), 0);
	EXPECT_NE(connect(srv.host(), port, nullptr, nullptr, &ld), 0);

	// Refused: no settings stored, another mode, NULL arguments.
	EXPECT_EQ(fedfs_zorb_tls_mode_lookup("unknown.example.net", 636, &mode), 1);
	EXPECT_EQ(fedfs_zorb_tls_mode_update("unknown.example.net", 636, FEDFS_TLS_LDAPS), -1);
	EXPECT_NE(fedfs_last_error(), nullptr);
	EXPECT_EQ(fedfs_zorb_tls_mode_update(srv.host().c_str(), port, 7), -1);
	EXPECT_EQ(fedfs_zorb_tls_mode_lookup(nullptr, port, &mode), -1);
	EXPECT_EQ(fedfs_zorb_tls_mode_lookup(srv.host().c_str(), port, nullptr), -1);
}

TEST_F(NsdbConnectTls, WithoutAUsableCaStartTlsFailsAndNothingFollows)
{
	const nsdb_server &srv = *first_;
	const std::string missing = srv.dir() + "/missing.pem";
	struct {
		const char *name;
		std::string certpath;
		const char *message;
		std::string line; // instead of "MESSAGE failed: ..."
	} cases[] = {
		{"no CA file stored", "", "ldap_start_tls_s()", ""},
		{"another NSDB's CA", second_->ca_file(), "ldap_start_tls_s()", ""},
		{"a CA file that does not exist", missing, "",
		 "nsdb_connect: CA file " + missing +
			 " does not exist: store the CA certificate file that exists (fedfs "
			 "settings store --cafile FILE)\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scoped_repository fresh;
		logs_.clear();
		// Stored credentials too, which a failed StartTLS does not reach.
		store(srv.host(), srv.port(), admin_of(srv, "FEDFS_SEC_TLS", c.certpath));
		unique_ldap ld;
		int rc = connect(srv.host(), srv.port(), nullptr, nullptr, &ld);
		EXPECT_NE(rc, 0);
		const log_line expected =
			c.line.empty() ? error(c.message, rc) : log_line{LOG_ERR, c.line};
		EXPECT_EQ(connect_lines(), std::vector<log_line>{expected});
		// A failed handshake adds libldap's own text at the same priority.
		for (const auto &l : connect_lines(true))
			EXPECT_EQ(l.priority, LOG_ERR) << l.text;
	}
}

TEST_F(NsdbConnectTls, WrongPasswordAfterStartTlsIsNotTriedAgainOverDigestMd5)
{
	const nsdb_server &srv = *first_;
	store(srv.host(), srv.port(), {.sectype = "FEDFS_SEC_TLS", .certpath = srv.ca_file()});
	unique_ldap ld;
	int rc = connect(srv.host(), srv.port(), srv.admin_dn().c_str(), "wrong", &ld);
	EXPECT_EQ(rc, LDAP_INVALID_CREDENTIALS);
	EXPECT_EQ(connect_lines(),
		  std::vector<log_line>{warning("ldap_simple_bind_s()", LDAP_INVALID_CREDENTIALS)});
}

TEST_F(NsdbConnectTls, TwoNsdbsInOneProcessEachVerifiedAgainstItsOwnCa)
{
	for (const nsdb_server *srv : {first_, second_})
		store(srv->host(), srv->port(), {.sectype = "FEDFS_SEC_TLS", .certpath = srv->ca_file()});
	for (const nsdb_server *srv : {first_, second_, first_}) {
		SCOPED_TRACE(srv->uri());
		unique_ldap ld;
		ASSERT_EQ(connect(srv->host(), srv->port(), nullptr, nullptr, &ld), 0);
		EXPECT_EQ(ldap_tls_inplace(ld.get()), 1);
	}
	// The first NSDB's CA does not vouch for the second, whatever came first.
	store(second_->host(), second_->port(),
	      {.sectype = "FEDFS_SEC_TLS", .certpath = first_->ca_file()});
	unique_ldap ld;
	EXPECT_NE(connect(second_->host(), second_->port(), nullptr, nullptr, &ld), 0);
	// An NSDB without a CA file of its own does not inherit one either.
	unique_ldap plain;
	store(second_->host(), second_->port(), {.sectype = "FEDFS_SEC_TLS"});
	EXPECT_NE(connect(second_->host(), second_->port(), nullptr, nullptr, &plain), 0);
}

TEST_F(NsdbConnect, LdapsOnPort636)
{
	std::unique_ptr<nsdb_server> srv;
	try {
		srv = std::make_unique<nsdb_server>(nsdb_server_options{.ldaps_636 = true});
	} catch (const nsdb_server_unavailable &e) {
		GTEST_SKIP() << "no ldaps listener on port 636 here: " << e.what();
	}
	const std::string &host = srv->ldaps636_host();
	store(host, 636, {.sectype = "FEDFS_SEC_TLS", .certpath = srv->ca_file()});
	unique_ldap ld;
	ASSERT_EQ(connect(host, 636, srv->admin_dn().c_str(), srv->admin_password().c_str(), &ld),
		  0);
	EXPECT_EQ(session_uri(ld.get()), "ldaps://" + host + ":636");
	EXPECT_EQ(ldap_tls_inplace(ld.get()), 1);
	EXPECT_EQ(whoami(ld.get()), identity(srv->admin_dn()));
	EXPECT_EQ(connect_lines(), std::vector<log_line>{});
}

// --- the SASL answers -----------------------------------------------------------

// SASL EXTERNAL over a local socket: the server names the caller by its
// uid and gid; no stored settings apply.
TEST(NsdbConnectLdapi, ExternalBindsOverTheLocalSocket)
{
	scoped_repository repo;
	nsdb_server srv({.ldapi = true});
	LDAP *ld = untouched;
	ASSERT_EQ(nsdb_connect_sasl_ext(srv.ldapi_socket().c_str(), 0, "external", &ld), 0);
	unique_ldap session(ld);
	EXPECT_EQ(whoami(ld), "dn:gidnumber=" + std::to_string(getegid()) + "+uidnumber=" +
				      std::to_string(geteuid()) + ",cn=peercred,cn=external,cn=auth");
	int count = 0;
	nce_entry **nces = nullptr;
	ASSERT_EQ(list_nces_ext(ld, &count, &nces), 0);
	EXPECT_EQ(count, 1);
	free_nces(count, nces);

	const struct {
		const char *host, *mech;
		int rc;
	} refused[] = {
		{"relative/ldapi", "EXTERNAL", bad_arguments},
		{srv.ldapi_socket().c_str(), "DIGEST-MD5", bad_arguments},
	};
	for (const auto &r : refused) {
		ld = untouched;
		EXPECT_EQ(nsdb_connect_sasl_ext(r.host, 0, r.mech, &ld), r.rc) << r.host << " " << r.mech;
		EXPECT_EQ(ld, nullptr);
	}
	const std::string missing = srv.dir() + "/no-such-socket";
	ld = untouched;
	EXPECT_EQ(nsdb_connect_sasl_ext(missing.c_str(), 0, "EXTERNAL", &ld), LDAP_SERVER_DOWN);
	EXPECT_EQ(ld, nullptr);
	const char *why = fedfs_last_error();
	ASSERT_NE(why, nullptr);
	EXPECT_NE(std::string(why).find("the SASL EXTERNAL bind over ldapi://"), std::string::npos)
		<< why;
}

TEST(SaslCallback, AnswersEachIdAndNothingForOthers)
{
	char mech[] = "DIGEST-MD5", authid[] = "dn: cn=a,o=x", authzid[] = "dn: cn=z,o=x",
	     passwd[] = "secret";
	nsdb::cb_param_t answers{mech, authid, authzid, passwd, nullptr};
	constexpr unsigned other = SASL_CB_ECHOPROMPT;
	struct {
		const char *name;
		std::vector<unsigned long> ids;
		std::vector<const char *> expected;
	} cases[] = {
		{"the four ids", {SASL_CB_USER, SASL_CB_AUTHNAME, SASL_CB_PASS, SASL_CB_GETREALM},
		 {authzid, authid, passwd, nullptr}},
		// Never the answer before it: that could be the password.
		{"an unknown id after the password", {SASL_CB_PASS, other, other}, {passwd, nullptr, nullptr}},
		{"an unknown id between others", {SASL_CB_USER, other, SASL_CB_AUTHNAME}, {authzid, nullptr, authid}},
		{"an unknown id first", {other, SASL_CB_USER}, {nullptr, authzid}},
		{"no records", {}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<sasl_interact_t> records;
		for (unsigned long id : c.ids)
			records.push_back({id, "challenge", "prompt", "default",
					   reinterpret_cast<const void *>(0x1), 99});
		records.push_back({SASL_CB_LIST_END, nullptr, nullptr, nullptr, nullptr, 0});
		EXPECT_EQ(nsdb::saslcallback(nullptr, LDAP_SASL_QUIET, &answers, records.data()), 0);
		for (size_t i = 0; i < c.expected.size(); ++i) {
			SCOPED_TRACE(i);
			// The answer itself, not a copy.
			EXPECT_EQ(records[i].result, c.expected[i]);
			EXPECT_EQ(records[i].len,
				  c.expected[i] != nullptr ? std::strlen(c.expected[i]) : 0u);
		}
		EXPECT_EQ(records.back().result, nullptr);
	}
}

// --- host and port of a session ---------------------------------------------------

TEST(NsdbConnInfo, ReadsHostAndPortFromTheSessionUri)
{
	const std::string long_host(300, 'h');
	struct {
		std::string uri;
		std::string host;
		int port;
	} cases[] = {
		{"ldap://127.0.0.5:389", "127.0.0.5", 389},
		{"ldaps://127.0.0.5:636", "127.0.0.5", 636},
		// libldap names the default port of ldap and ldaps URIs itself.
		{"ldap://127.0.0.5", "127.0.0.5", 389},
		// No port: the port keeps what the caller preset.  libldap's
		// parser decodes the host.
		{"ldapi://%2Frun%2Fnsdb.sock", "/run/nsdb.sock", 4242},
		// IPv6 literals without their brackets, with or without a port.
		{"ldap://[::1]:3899", "::1", 3899},
		{"ldaps://[fe80::1%25lo]", "fe80::1%lo", 636},
		{"ldap://nsdb%2Cexample:389", "nsdb,example", 389},
		// A host of 300 characters: the first 256, and the port not read.
		{"ldap://" + long_host + ":389", long_host.substr(0, 256), 4242},
		// Exactly 256 characters still fit, and the port is read.
		{"ldap://" + long_host.substr(0, 256) + ":389", long_host.substr(0, 256), 389},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.uri);
		LDAP *raw = nullptr;
		// The session is never bound, so no traffic leaves the process.
		ASSERT_EQ(ldap_initialize(&raw, c.uri.c_str()), LDAP_SUCCESS);
		unique_ldap ld(raw);
		char host[nsdb::conn_info_host_size + 16];
		std::memset(host, 'x', sizeof host);
		host[0] = '\0';
		int port = 4242;
		nsdb::nsdb_conn_info(ld.get(), host, &port);
		EXPECT_EQ(std::string(host), c.host);
		EXPECT_EQ(port, c.port);
		// Nothing written past the 257 bytes the caller must provide.
		EXPECT_EQ(host[nsdb::conn_info_host_size], 'x');
	}
}

// The plain form of a session's URI is read without libldap's URL parser;
// the answers are the parser's for the plain form and around its edges.
TEST(NsdbConnInfo, DirectReadingAnswersAsTheParser)
{
	const std::string name_256(256, 'n'), name_257(257, 'n');
	const char *const uris[] = {
		"ldap://127.0.0.5:389", "ldaps://nsdb.example:636", "ldap://[::1]:3899",
		"ldap://[fe80::1%25lo]:389", "ldap://[::ffff:127.0.0.1]:1", "ldap://h:65535",
		"ldap://h:0", "ldap://h:00389", "ldap://h", "ldap://h:", "ldap://[::1]",
		"ldap://[]:389", "ldap://[::1]x:389", "ldap://nsdb%2Cexample:389",
		"ldap://nsdb.example:389/o=fedfs", "ldap://nsdb.example:389/??sub",
		"LDAP://nsdb.example:389", "ldapi://%2Frun%2Fnsdb.sock", "ldap://a_b-c.d:2",
		"ldap://127.0.0.1:1 ldap://127.0.0.1:2", "ldap:///o=x"};
	std::vector<std::string> cases(std::begin(uris), std::end(uris));
	cases.push_back("ldap://" + name_256 + ":389");
	cases.push_back("ldap://" + name_257 + ":389");
	for (const auto &given : cases) {
		SCOPED_TRACE(given);
		LDAP *raw = nullptr;
		if (ldap_initialize(&raw, given.c_str()) != LDAP_SUCCESS)
			continue; // not a URI libldap takes for a session
		unique_ldap ld(raw);
		const std::string text = session_uri(ld.get());
		ASSERT_FALSE(text.empty());
		char direct[nsdb::conn_info_host_size] = "", parsed[nsdb::conn_info_host_size] = "";
		int direct_port = 7, parsed_port = 7;
		std::string a = text, b = text;
		EXPECT_TRUE(nsdb::conn_info_of_uri(a.data(), direct, &direct_port));
		EXPECT_TRUE(nsdb::conn_info_of_uri(b.data(), parsed, &parsed_port,
						   nsdb::uri_reading::parser_only));
		EXPECT_STREQ(direct, parsed);
		EXPECT_EQ(direct_port, parsed_port);
	}
}

} // namespace
} // namespace fedfs::test
