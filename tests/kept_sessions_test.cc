// SPDX-License-Identifier: MIT
// The sessions kept behind the plain calls, counted by the server itself
// (slapd's monitor database): one session and one bind serve the plain
// calls of one NSDB and identity; never another identity, password,
// security setting or a child after fork; closed when idle and when the
// stored settings change; and a server restarted, or a connection cut
// between a request and its answer, costs a read nothing and never sends an
// update twice.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fedfs.h"
#include "nsdb/kept_sessions.h"
#include "tests/support/cutting_relay.h"
#include "tests/support/fake_clock.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/query_support.h"
#include "tests/support/run_command.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_pool.h"

namespace fedfs::test {
namespace {

using nsdb::close_kept_sessions;
using nsdb::idle_kept_sessions;

const std::string fsn = "7b000000-0000-4000-8000-000000000000";
const std::string fsl = "7b000000-0000-4000-8000-000000000001";

// What the server counts: connections accepted and binds completed.
struct server_counts {
	long connections = 0;
	long binds = 0;
	bool operator==(const server_counts &) const = default;
};

std::ostream &operator<<(std::ostream &out, const server_counts &c)
{
	return out << "{connections " << c.connections << ", binds " << c.binds << "}";
}

long number_after(const std::string &text, const std::string &dn, const std::string &attr)
{
	const auto entry = text.find("dn: " + dn);
	const auto at = entry == std::string::npos ? entry : text.find(attr + ": ", entry);
	if (at == std::string::npos)
		throw std::runtime_error("no " + attr + " of " + dn + " in: " + text);
	return std::stol(text.substr(at + attr.size() + 2));
}

// Both counts in one read, which is itself one connection and one bind.
server_counts counts_of(nsdb_server &srv)
{
	const std::string text =
		srv.search_ldif("cn=Monitor", "(|(cn=Total)(cn=Bind))", "sub",
				{"monitorCounter", "monitorOpCompleted"});
	return {number_after(text, "cn=Total,cn=Connections,cn=Monitor", "monitorCounter"),
		number_after(text, "cn=Bind,cn=Operations,cn=Monitor", "monitorOpCompleted")};
}

// What fn() cost the server, the reads of the counts not among it.
server_counts made_by(nsdb_server &srv, const std::function<void()> &fn)
{
	const server_counts before = counts_of(srv);
	fn();
	const server_counts after = counts_of(srv);
	return {after.connections - before.connections - 1, after.binds - before.binds - 1};
}

// A counter of the operations of one kind (cn=Add, cn=Search ...) begun.
long operations_begun(nsdb_server &srv, const std::string &kind)
{
	const std::string dn = "cn=" + kind + ",cn=Operations,cn=Monitor";
	return number_after(srv.search_ldif(dn, "(objectClass=*)", "base", {"monitorOpInitiated"}),
			    dn, "monitorOpInitiated");
}

// The local port of the one session host:port keeps idle.
int kept_local_port(const std::string &host, int port)
{
	nsdb::lent_session s =
		nsdb::lend_session(host.c_str(), port, nullptr, nullptr, nsdb::session_use::read);
	EXPECT_TRUE(s.reused());
	int fd = -1;
	EXPECT_EQ(ldap_get_option(s.get(), LDAP_OPT_DESC, &fd), LDAP_OPT_SUCCESS);
	sockaddr_in a{};
	socklen_t len = sizeof a;
	EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
	nsdb::give_back(s, LDAP_SUCCESS);
	return ntohs(a.sin_port);
}

// Requests the server received on the connection from that local port.
long requests_on(nsdb_server &srv, int local_port)
{
	const std::string text = srv.search_ldif(
		"cn=Connections,cn=Monitor",
		"(monitorConnectionPeerAddress=IP=127.0.0.1:" + std::to_string(local_port) + ")", "one",
		{"monitorConnectionOpsReceived"});
	const auto at = text.find("monitorConnectionOpsReceived: ");
	return at == std::string::npos ? -1 : std::stol(text.substr(at + 30));
}

class KeptSessions : public ::testing::Test {
protected:
	static nsdb_server &srv()
	{
		static nsdb_server server({.monitor = true});
		return server;
	}

	void SetUp() override
	{
		close_kept_sessions();
		empty_result_caches();
		srv().reset();
		srv().load_ldif(fsn_ldif(srv().nce_dn(), fsn) +
				fsl_ldif(srv().nce_dn(), fsn, fsl, "fedfsFslHost: server\n"));
	}
	void TearDown() override
	{
		close_kept_sessions();
		empty_result_caches();
	}

	const char *host() const { return srv().host().c_str(); }
	int port() const { return srv().port(); }

	// list_fsns of the NCE: the number of FSNs, or -1.
	int listed(int at_port = 0) const
	{
		char **list = nullptr;
		int n = list_fsns(host(), at_port != 0 ? at_port : port(), srv().nce_dn().c_str(),
				  &list);
		free_fsns(n, list);
		return n;
	}
	// nsdb_lookup of the FSN, both caches flushed first.
	int resolved() const
	{
		nce_cache_flush(host(), port());
		nsdb_lookup_flush(host(), port(), fsn.c_str());
		nsdb_entry **out = nullptr;
		int n = nsdb_lookup(host(), port(), fsn.c_str(), 0, &out);
		nsdb_free(n, out);
		return n;
	}
	int discovered() const
	{
		nce_cache_flush(host(), port());
		nce_entry **out = nullptr;
		int n = list_nces(host(), port(), &out);
		free_nces(n, out);
		return n;
	}
	// Removes an FSL that is not there (a success) as dn with password.
	int removed(const std::string &dn, const std::string &password, int at_port = 0) const
	{
		return nsdb_remove(host(), at_port != 0 ? at_port : port(), srv().nce_dn().c_str(),
				   dn.c_str(), password.c_str(), 0, fsn.c_str(),
				   "7b000000-0000-4000-8000-0000000000ff");
	}
	// Adds the FSN uuid alone, as the admin.
	int added(const std::string &uuid, int at_port = 0) const
	{
		nsdb_entry *none[] = {nullptr};
		return nsdb_add(host(), at_port != 0 ? at_port : port(), srv().nce_dn().c_str(),
				srv().admin_dn().c_str(), srv().admin_password().c_str(), 1,
				uuid.c_str(), nullptr, 0, none);
	}

	scoped_repository repository;
};

TEST_F(KeptSessions, ThePlainCallsOfOneNsdbShareOneSessionAndOneBind)
{
	const server_counts cost = made_by(srv(), [&] {
		for (int i = 0; i < 3; ++i) {
			EXPECT_EQ(listed(), 1);
			EXPECT_EQ(resolved(), 1);
			EXPECT_EQ(discovered(), 1);
		}
	});
	EXPECT_EQ(cost, (server_counts{1, 1}));
	EXPECT_EQ(idle_kept_sessions(host(), port()), 1u);
}

// Each step in turn, with the connections it made: a session serves only
// the identity it was bound as, and a wrong password is never answered by
// a session bound with the right one.
TEST_F(KeptSessions, ASessionServesOnlyTheIdentityAndPasswordItWasBoundWith)
{
	const std::string &admin = srv().admin_dn(), &password = srv().admin_password();
	const struct {
		const char *what;
		std::function<void()> step;
		long connections;
	} steps[] = {
		{"an anonymous read", [&] { EXPECT_EQ(listed(), 1); }, 1},
		{"two updates as the admin",
		 [&] {
			 EXPECT_EQ(removed(admin, password), 0);
			 EXPECT_EQ(removed(admin, password), 0);
		 },
		 1},
		{"the admin with a wrong password", [&] { EXPECT_EQ(removed(admin, "wrong"), -1); }, 1},
		{"the admin with the right one again", [&] { EXPECT_EQ(removed(admin, password), 0); },
		 0},
		// One thread keeps one idle session: the admin's now.
		{"another anonymous read", [&] { EXPECT_EQ(listed(), 1); }, 1},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.what);
		EXPECT_EQ(made_by(srv(), s.step).connections, s.connections);
	}
}

TEST_F(KeptSessions, ClosedAfterTheIdleTimeAndWhenTheStoredSettingsChange)
{
	fake_clock clock;
	EXPECT_EQ(made_by(srv(), [&] { EXPECT_EQ(listed(), 1); }).connections, 1);
	clock.advance(nsdb::kept_session_idle_seconds - 1);
	EXPECT_EQ(made_by(srv(), [&] { EXPECT_EQ(listed(), 1); }).connections, 0);
	clock.advance(nsdb::kept_session_idle_seconds);
	EXPECT_EQ(made_by(srv(), [&] { EXPECT_EQ(listed(), 1); }).connections, 1);
	EXPECT_EQ(idle_kept_sessions(host(), port()), 1u);
	const int old_port = kept_local_port(host(), port());

	// Settings stored for the NSDB: the next call closes what was kept.
	std::string nce = srv().nce_dn(), binddn, sectype = "FEDFS_SEC_NONE", certpath;
	nsdb_info_t info{binddn.data(), nullptr, nce.data(), certpath.data(), sectype.data()};
	ASSERT_EQ(fedfs_zorb_update(host(), port(), &info), 0);
	EXPECT_EQ(made_by(srv(), [&] { EXPECT_EQ(listed(), 1); }).connections, 1);
	EXPECT_EQ(idle_kept_sessions(host(), port()), 1u);
	EXPECT_EQ(requests_on(srv(), old_port), -1) << "the old session is still open";
}

TEST_F(KeptSessions, NoMoreIdleThanWereInUseAtOnceAndOneForCallsOneAfterAnother)
{
	constexpr int threads = 8;
	const server_counts together = made_by(srv(), [&] {
		on_threads(threads, [&](int) {
			for (int i = 0; i < 20; ++i)
				EXPECT_EQ(listed(), 1);
		});
	});
	EXPECT_GE(together.connections, 1);
	EXPECT_LE(together.connections, threads);
	EXPECT_LE(idle_kept_sessions(host(), port()), static_cast<std::size_t>(threads));

	close_kept_sessions();
	const server_counts in_turn = made_by(srv(), [&] {
		for (int t = 0; t < threads; ++t)
			on_threads(1, [&](int) { EXPECT_EQ(listed(), 1); });
	});
	EXPECT_EQ(in_turn, (server_counts{1, 1}));
}

// The child finds its parent's connection closed in it and opens its own;
// the parent's connection has received nothing from it and serves the
// parent on.
TEST_F(KeptSessions, AChildAfterForkNeverSpeaksOnItsParentsSessions)
{
	EXPECT_EQ(listed(), 1);
	const int local_port = kept_local_port(host(), port());
	nsdb::lent_session s =
		nsdb::lend_session(host(), port(), nullptr, nullptr, nsdb::session_use::read);
	int parent_fd = -1;
	ASSERT_EQ(ldap_get_option(s.get(), LDAP_OPT_DESC, &parent_fd), LDAP_OPT_SUCCESS);
	nsdb::give_back(s, LDAP_SUCCESS);
	const long requests = requests_on(srv(), local_port);
	ASSERT_GT(requests, 0);

	const server_counts cost = made_by(srv(), [&] {
		const pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			const bool closed = fcntl(parent_fd, F_GETFD) == -1 && errno == EBADF;
			const bool kept_none = idle_kept_sessions(host(), port()) == 0;
			const bool listed_once = listed() == 1;
			_exit(closed && kept_none && listed_once ? 0 : 1);
		}
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	});
	EXPECT_EQ(cost.connections, 1) << "the child's own";
	EXPECT_EQ(requests_on(srv(), local_port), requests);
	EXPECT_EQ(made_by(srv(), [&] { EXPECT_EQ(listed(), 1); }).connections, 0);
	EXPECT_GT(requests_on(srv(), local_port), requests);
}

TEST_F(KeptSessions, AServerRestartedUnderKeptSessionsCostsNoFailedCall)
{
	const std::string &admin = srv().admin_dn(), &password = srv().admin_password();
	const struct {
		const char *name;
		std::function<int()> call;
		int expected;
	} calls[] = {
		{"list_fsns", [&] { return listed(); }, 1},
		{"nsdb_lookup", [&] { return resolved(); }, 1},
		{"list_nces", [&] { return discovered(); }, 1},
		{"nsdb_remove", [&] { return removed(admin, password); }, 0},
	};
	for (const auto &c : calls)
		EXPECT_EQ(c.call(), c.expected) << c.name;
	srv().restart();
	for (const auto &c : calls)
		EXPECT_EQ(c.call(), c.expected) << c.name << " after the restart";
}

// A relay cuts the kept session's connection right after the request has
// gone through: the server answers, the client never hears it.
TEST_F(KeptSessions, AReadCutBeforeItsAnswerIsMadeOnceMoreOnAFreshSession)
{
	cutting_relay relay(port());
	EXPECT_EQ(listed(relay.port()), 1);
	relay.cut_after(1);
	EXPECT_EQ(listed(relay.port()), 1);
	EXPECT_EQ(relay.connections(), 2);
}

TEST_F(KeptSessions, AnUpdateCutBeforeItsAnswerIsNotSentAgain)
{
	cutting_relay relay(port());
	const std::string first = "7b000000-0000-4000-8000-0000000000a1";
	const std::string second = "7b000000-0000-4000-8000-0000000000a2";
	ASSERT_EQ(added(first, relay.port()), 0);
	const long adds = operations_begun(srv(), "Add");
	// The kept session is asked whether it still answers, then the add
	// goes out, and its answer is lost.
	relay.cut_after(2);
	EXPECT_EQ(added(second, relay.port()), -1);
	EXPECT_EQ(operations_begun(srv(), "Add"), adds + 1);
	EXPECT_FALSE(srv().search_ldif(fsn_dn(srv().nce_dn(), second), "(objectClass=*)", "base")
			     .empty());
	// Repeated by its caller, it completes (the entry counts as added).
	EXPECT_EQ(added(second, relay.port()), 0);
}

TEST_F(KeptSessions, SwitchedOffByTheEnvironment)
{
	scoped_env off(nsdb::keep_sessions_variable, "0");
	EXPECT_FALSE(nsdb::keeping_sessions());
	EXPECT_EQ(made_by(srv(), [&] {
			  EXPECT_EQ(listed(), 1);
			  EXPECT_EQ(listed(), 1);
		  }).connections,
		  2);
	EXPECT_EQ(idle_kept_sessions(host(), port()), 0u);
}

// Stores host:port's settings: the NCE and the security type, and where a
// mechanism is given, GSSAPI with that keytab and principal.
void store(const std::string &host, int port, const nsdb_server &srv, const char *sectype,
	   const std::string &ca, const char *mech = nullptr, const char *keytab = nullptr,
	   const char *principal = nullptr)
{
	std::string nce = srv.nce_dn(), binddn, type = sectype, certpath = ca;
	nsdb_info_t info{binddn.data(), nullptr, nce.data(), certpath.data(), type.data()};
	ASSERT_EQ(fedfs_zorb_update(host.c_str(), port, &info), 0);
	nsdb_ext_info_t ext{nullptr, const_cast<char *>(mech), const_cast<char *>(keytab),
			    const_cast<char *>(principal)};
	ASSERT_EQ(fedfs_zorb_ext_update(host.c_str(), port, &ext), 0);
}

int list_of(const std::string &host, const nsdb_server &srv)
{
	char **list = nullptr;
	int n = list_fsns(host.c_str(), srv.port(), srv.nce_dn().c_str(), &list);
	free_fsns(n, list);
	return n;
}

// A session kept as plain LDAP never serves a call once TLS is stored, and
// the sessions under TLS are kept in their turn.
TEST(KeptSessionsSecurity, ASessionNeverServesACallWithOtherTlsSettings)
{
	scoped_repository repository;
	close_kept_sessions();
	nsdb_server tls({.monitor = true, .tls = true});
	const std::string host = "localhost";
	store(host, tls.port(), tls, "FEDFS_SEC_NONE", "");
	EXPECT_EQ(made_by(tls, [&] { EXPECT_EQ(list_of(host, tls), 0); }).connections, 1);

	store(host, tls.port(), tls, "FEDFS_SEC_TLS", tls.ca_file());
	nsdb::lent_session s =
		nsdb::lend_session(host.c_str(), tls.port(), nullptr, nullptr, nsdb::session_use::read);
	ASSERT_TRUE(s);
	EXPECT_FALSE(s.reused());
	EXPECT_EQ(ldap_tls_inplace(s.get()), 1);
	nsdb::give_back(s, LDAP_SUCCESS);
	EXPECT_EQ(made_by(tls, [&] {
			  EXPECT_EQ(list_of(host, tls), 0);
			  EXPECT_EQ(list_of(host, tls), 0);
		  }).connections,
		  0);
	close_kept_sessions();
}

// Kept from a Kerberos bind, with the stored keytab or with the caller's own
// ticket cache: a call with another cache never gets a session bound with
// the first one's tickets.
TEST(KeptSessionsSecurity, AKerberosSessionServesOnlyItsOwnPrincipalAndTicketCache)
{
	scoped_repository repository;
	close_kept_sessions();
	temp_dir dir;
	nsdb_server krb({.monitor = true, .kerberos = true});
	const nsdb_kerberos &realm = krb.kerberos();
	scoped_env config("KRB5_CONFIG", realm.krb5_config);
	scoped_env no_client_keytab("KRB5_CLIENT_KTNAME", std::nullopt);
	scoped_env cache("KRB5CCNAME", "FILE:" + dir.file("first.ccache"));
	const std::string host = realm.host;

	store(host, krb.port(), krb, "FEDFS_SEC_NONE", "", "GSSAPI", realm.client_keytab.c_str(),
	      realm.client_principal.c_str());
	EXPECT_EQ(made_by(krb, [&] {
			  EXPECT_EQ(list_of(host, krb), 0);
			  EXPECT_EQ(list_of(host, krb), 0);
		  }).connections,
		  1);

	// The caller's own cache: tickets in the first, none in the second.
	store(host, krb.port(), krb, "FEDFS_SEC_NONE", "", "GSSAPI");
	command_result r = run_command({"env", "KRB5_CONFIG=" + realm.krb5_config,
					"KRB5CCNAME=FILE:" + dir.file("first.ccache"), "kinit", "-k",
					"-t", realm.client_keytab, realm.client_principal});
	ASSERT_EQ(r.status, 0) << r.output;
	EXPECT_EQ(made_by(krb, [&] { EXPECT_EQ(list_of(host, krb), 0); }).connections, 1);
	{
		scoped_env other("KRB5CCNAME", "FILE:" + dir.file("second.ccache"));
		EXPECT_EQ(list_of(host, krb), -1);
	}
	EXPECT_EQ(made_by(krb, [&] { EXPECT_EQ(list_of(host, krb), 0); }).connections, 0);
	close_kept_sessions();
}

} // namespace
} // namespace fedfs::test
