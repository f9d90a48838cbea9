// SPDX-License-Identifier: MIT
// A replicated NSDB: when its own host refuses connections, is killed or is
// stopped, resolution, listing and updates go on through the replicas its
// settings list, results stay cached under the NSDB's own host and port,
// and a server of the pair that comes back catches up.
#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "fedfs.h"
#include "nsdb/kept_sessions.h"
#include "nsdb/conn_info.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/session_limits.h"
#include "nsdb/staggered_connect.h"
#include "nsdb/unreachable_servers.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/query_support.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/stopped_process.h"
#include "tests/support/temp_dir.h"

namespace fedfs::test {
namespace {

using nsdb::unique_ldap;
using clock_type = std::chrono::steady_clock;

const char fsn[] = "5d1c3e9a-3f2b-11ef-a1b2-0242ac120002";
const char fsl[] = "5d1c3e9a-3f2b-11ef-a1b2-0242ac120003";

// Stores the settings of host:port: the admin's credentials and the
// replicas, in order.
void store(const std::string &host, int port, const nsdb_server &srv,
	   std::vector<std::string> replicas)
{
	std::string binddn = srv.admin_dn(), bindpw = srv.admin_password(), nce;
	nsdb_info_t info{binddn.data(), bindpw.data(), nce.data(), nullptr, nullptr};
	ASSERT_EQ(fedfs_zorb_update(host.c_str(), port, &info), 0);
	std::vector<char *> list;
	for (std::string &r : replicas)
		list.push_back(r.data());
	list.push_back(nullptr);
	nsdb_ext_info_t ext{list.data(), nullptr, nullptr, nullptr};
	ASSERT_EQ(fedfs_zorb_ext_update(host.c_str(), port, &ext), 0);
}

// FSLs of the FSN found by the plain resolution of host:port.
int resolve(const std::string &host, int port, const char *uuid = fsn)
{
	nsdb_entry **found = nullptr;
	int n = nsdb_lookup(host.c_str(), port, uuid, 0, &found);
	if (n > 0)
		nsdb_free(n, found);
	return n;
}

// Adds the FSN with one FSL through the plain update of host:port.
int add_fsn(const std::string &host, int port, const nsdb_server &srv, const char *uuid,
	    const char *fsl_uuid)
{
	nsdb_entry location{const_cast<char *>("fs.example"), const_cast<char *>("/export"),
			    const_cast<char *>(fsl_uuid), nullptr, nullptr};
	nsdb_entry *fsls[] = {&location};
	return nsdb_add(host.c_str(), port, srv.nce_dn().c_str(), srv.admin_dn().c_str(),
			srv.admin_password().c_str(), 1, uuid, nullptr, 1, fsls);
}

// Waits (at most 20 s) until done() holds; replication is asynchronous.
bool eventually(const std::function<bool()> &done)
{
	for (auto end = clock_type::now() + std::chrono::seconds(20); clock_type::now() < end;) {
		if (done())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return done();
}

// The FSN resolved by the server at port itself (no settings are stored
// for it, and results are flushed first).
bool server_resolves(int port, const char *uuid)
{
	nsdb_lookup_flush("127.0.0.1", port, uuid);
	return resolve("127.0.0.1", port, uuid) == 1;
}

std::vector<std::string> fsn_list(const std::string &host, int port, const nsdb_server &srv)
{
	char **uuids = nullptr;
	int n = list_fsns(host.c_str(), port, srv.nce_dn().c_str(), &uuids);
	std::vector<std::string> out;
	for (int i = 0; i < n; ++i)
		out.emplace_back(uuids[i]);
	free_fsns(n, uuids);
	return out;
}

class Replicas : public ::testing::Test {
protected:
	static void SetUpTestSuite() { pair_ = new nsdb_server({.replicated = true}); }
	static void TearDownTestSuite()
	{
		delete pair_;
		pair_ = nullptr;
	}
	void SetUp() override
	{
		empty_result_caches();
		pair_->reset();
	}
	void TearDown() override
	{
		nsdb::set_default_session_limits(0, 0);
		nsdb::set_unreachable_memory(0);
		nsdb::forget_all_unreachable();
	}

	static nsdb_server *pair_;
	scoped_repository repo_;
	const std::string local_ = "127.0.0.1";
};

nsdb_server *Replicas::pair_ = nullptr;

TEST_F(Replicas, ARefusingOwnHostFailsOverAndResultsStayKeyedByTheNsdb)
{
	nsdb_server &srv = *pair_;
	const int own = refusing_port();
	// The first replica refuses too; the second answers.
	store(local_, own, srv, {"127.0.0.1:" + std::to_string(refusing_port()),
				 "127.0.0.1:" + std::to_string(srv.port())});
	log_capture log;
	ASSERT_EQ(add_fsn(local_, own, srv, fsn, fsl), 0);
	EXPECT_TRUE(log.contains("nsdb_connect: 127.0.0.1:" + std::to_string(own) +
				 " cannot be reached (Can't contact LDAP server); trying the "
				 "replica 127.0.0.1:"))
		<< log.lines().size();
	EXPECT_TRUE(log.contains("; trying the replica 127.0.0.1:" + std::to_string(srv.port())));
	EXPECT_EQ(resolve(local_, own), 1);
	EXPECT_EQ(fsn_list(local_, own, srv), std::vector<std::string>{fsn});
	nce_entry **nces = nullptr;
	int n = list_nces(local_.c_str(), own, &nces);
	EXPECT_EQ(n, 1);
	free_nces(n, nces);

	// A session handed out names the NSDB first, the server that answered
	// second; the _ext caches key it as the NSDB.
	LDAP *raw = nullptr;
	ASSERT_EQ(nsdb_connect_ext(local_.c_str(), own, nullptr, nullptr, &raw), 0);
	unique_ldap ld(raw);
	char *uri = nullptr;
	ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_URI, &uri), LDAP_OPT_SUCCESS);
	EXPECT_STREQ(uri, ("ldap://127.0.0.1:" + std::to_string(own) + " ldap://127.0.0.1:" +
			   std::to_string(srv.port()))
				  .c_str());
	ldap_memfree(uri);
	char host[nsdb::conn_info_host_size] = "";
	int port = 0;
	nsdb::nsdb_conn_info(ld.get(), host, &port);
	EXPECT_STREQ(host, "127.0.0.1");
	EXPECT_EQ(port, own);

	empty_result_caches();
	int count = 0;
	nsdb_entry **found = nullptr;
	ASSERT_EQ(nsdb_lookup_ext(ld.get(), nullptr, fsn, 0, &count, &found), 0);
	nsdb_free(count, found);
	EXPECT_EQ(count, 1);
	// Gone from the directory, yet still the cached answer of the NSDB's
	// own host and port; until it is flushed under them.
	srv.delete_subtree(fsn_dn(srv.nce_dn(), fsn));
	EXPECT_EQ(resolve(local_, own), 1);
	nsdb_lookup_flush(local_.c_str(), own, fsn);
	EXPECT_EQ(resolve(local_, own), 0);
}

TEST_F(Replicas, NoFailoverAfterARefusedBindOrUnderTheLoopbackFlag)
{
	nsdb_server &srv = *pair_;
	store(local_, srv.port(), srv, {"127.0.0.1:" + std::to_string(srv.replica_port())});
	log_capture log;
	LDAP *ld = nullptr;
	EXPECT_EQ(nsdb_connect_ext(local_.c_str(), srv.port(), srv.admin_dn().c_str(), "wrong",
				   &ld),
		  LDAP_INVALID_CREDENTIALS);
	EXPECT_EQ(ld, nullptr);
	EXPECT_FALSE(log.contains("trying the replica"));

	// With the loopback flag, every connection goes to localhost alone.
	const int own = refusing_port();
	store("localhost", own, srv, {"127.0.0.1:" + std::to_string(srv.port())});
	ASSERT_EQ(fedfs_set_loopback(B_TRUE), 0);
	EXPECT_EQ(nsdb_connect_ext("nsdb.invalid", own, nullptr, nullptr, &ld), LDAP_SERVER_DOWN);
	EXPECT_FALSE(log.contains("trying the replica"));
}

TEST_F(Replicas, AServerOfThePairKilledTheOtherServesAndTheKilledOneCatchesUp)
{
	nsdb_server &srv = *pair_;
	const int first = srv.port(), second = srv.replica_port();
	store(local_, first, srv, {"127.0.0.1:" + std::to_string(second)});

	// Added through one, resolved through the other once replicated.
	ASSERT_EQ(add_fsn(local_, first, srv, fsn, fsl), 0);
	EXPECT_TRUE(eventually([&] { return server_resolves(second, fsn); }));

	// The first server killed: resolution, listing and updates go on.
	const char fsn2[] = "5d1c3e9a-3f2b-11ef-a1b2-0242ac120004";
	const char fsl2[] = "5d1c3e9a-3f2b-11ef-a1b2-0242ac120005";
	kill_process(srv.pid());
	empty_result_caches();
	EXPECT_EQ(resolve(local_, first), 1);
	EXPECT_EQ(fsn_list(local_, first, srv), std::vector<std::string>{fsn});
	ASSERT_EQ(add_fsn(local_, first, srv, fsn2, fsl2), 0);
	EXPECT_EQ(resolve(local_, first, fsn2), 1);
	EXPECT_EQ(nsdb_remove(local_.c_str(), first, srv.nce_dn().c_str(), srv.admin_dn().c_str(),
			      srv.admin_password().c_str(), 0, fsn, fsl),
		  0);

	// Restarted, it catches up with what the other server took meanwhile.
	srv.start_missing();
	EXPECT_TRUE(eventually([&] { return server_resolves(first, fsn2); }));
	EXPECT_TRUE(eventually([&] {
		return srv.search_ldif(fsn_dn(srv.nce_dn(), fsn), "(objectClass=*)", "one")
			.empty();
	}));

	// And the other way round.
	const char fsn3[] = "5d1c3e9a-3f2b-11ef-a1b2-0242ac120006";
	const char fsl3[] = "5d1c3e9a-3f2b-11ef-a1b2-0242ac120007";
	kill_process(srv.replica_pid());
	ASSERT_EQ(add_fsn(local_, first, srv, fsn3, fsl3), 0);
	srv.start_missing();
	EXPECT_TRUE(eventually([&] { return server_resolves(second, fsn3); }));
}

// The own host hung two ways: the server stopped (SIGSTOP), or a black
// hole that accepts connections and never answers.  The connect limit is
// far longer than the test's bound, so only the staggered attempt on the
// replica can answer in time.
TEST_F(Replicas, AHungOwnHostIsPassedByOnceTheStaggerDelayHasGone)
{
	nsdb_server &srv = *pair_;
	ASSERT_EQ(add_fsn(local_, srv.port(), srv, fsn, fsl), 0);
	ASSERT_TRUE(eventually([&] { return server_resolves(srv.replica_port(), fsn); }));
	const std::string replica = "127.0.0.1:" + std::to_string(srv.replica_port());
	nsdb::set_default_session_limits(60000, 60000);

	for (const bool stopped : {true, false}) {
		SCOPED_TRACE(stopped ? "a stopped server" : "a black hole");
		empty_result_caches();
		nsdb::forget_all_unreachable();
		silent_listener hole;
		const int own = stopped ? srv.port() : hole.port();
		const std::string own_text = "127.0.0.1:" + std::to_string(own);
		store(local_, own, srv, {replica});
		if (stopped)
			stop_process(srv.pid());
		struct resume {
			pid_t pid;
			~resume()
			{
				if (pid != 0)
					kill(pid, SIGCONT);
			}
		} guard{stopped ? srv.pid() : 0};

		log_capture log;
		const auto start = clock_type::now();
		EXPECT_EQ(resolve(local_, own), 1);
		EXPECT_LT(clock_type::now() - start, std::chrono::seconds(20));
		EXPECT_TRUE(log.contains("nsdb_connect: " + own_text +
					 " has not answered within 0.25 s; trying the replica " +
					 replica + " as well"));
		EXPECT_TRUE(log.contains("nsdb_connect: servers tried for " + own_text + ": " +
					 own_text + " did not answer within 0.2"));
		EXPECT_TRUE(log.contains("; " + replica + " answered"));

		// The next connection starts with the replica while the hung
		// server is remembered, and waits for nothing.
		log.clear();
		empty_result_caches();
		nsdb::close_kept_sessions();
		EXPECT_EQ(resolve(local_, own), 1);
		EXPECT_TRUE(log.contains("nsdb_connect: " + own_text +
					 " could not be reached lately"));
		EXPECT_FALSE(log.contains("has not answered"));
	}
}

// A bind with a password: the first request to each server carries none,
// so the password reaches only the replica that answered, and a wrong one
// ends the connection there.
TEST_F(Replicas, APasswordGoesOnlyToTheServerThatAnswered)
{
	nsdb_server &srv = *pair_;
	silent_listener hole;
	store(local_, hole.port(), srv, {"127.0.0.1:" + std::to_string(srv.port())});
	nsdb::set_stagger_delay(0);
	struct restore {
		~restore() { nsdb::set_stagger_delay(-1); }
	} guard;

	log_capture log;
	LDAP *raw = nullptr;
	EXPECT_EQ(nsdb_connect_ext(local_.c_str(), hole.port(), srv.admin_dn().c_str(),
				   "wrong-password", &raw),
		  LDAP_INVALID_CREDENTIALS);
	EXPECT_EQ(raw, nullptr);
	EXPECT_TRUE(log.contains("failed (Invalid credentials)"));
	ASSERT_EQ(nsdb_connect_ext(local_.c_str(), hole.port(), srv.admin_dn().c_str(),
				   srv.admin_password().c_str(), &raw),
		  0);
	unique_ldap ld(raw);
	const std::string sent = hole.received();
	EXPECT_FALSE(sent.empty());
	EXPECT_EQ(sent.find("wrong-password"), std::string::npos);
	EXPECT_EQ(sent.find(srv.admin_password()), std::string::npos);
	EXPECT_EQ(sent.find(srv.admin_dn()), std::string::npos);
}

// Every attempt keeps the security of the stored settings: the replica
// that answers in place of a black hole is reached with StartTLS and a
// verified certificate, and a CA that does not sign it ends the
// connection instead of falling back to plain LDAP.
TEST(StaggeredAttempts, EveryAttemptVerifiesTheStoredTls)
{
	scoped_repository repo;
	empty_result_caches();
	nsdb_server tls({.tls = true});
	nsdb_server other({.tls = true});
	silent_listener hole;
	nsdb::set_stagger_delay(0);
	struct restore {
		~restore()
		{
			nsdb::set_stagger_delay(-1);
			nsdb::forget_all_unreachable();
			nsdb::set_default_session_limits(0, 0);
		}
	} guard;
	// The black hole times out after the connect limit when the replica
	// fails.
	nsdb::set_default_session_limits(1000, 0);
	const struct {
		const char *name;
		std::string ca;
		bool connects;
	} cases[] = {
		{"the CA of the replica", tls.ca_file(), true},
		{"another CA", other.ca_file(), false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		nsdb::forget_all_unreachable();
		std::string ca = c.ca, sectype = "FEDFS_SEC_TLS", binddn, nce;
		nsdb_info_t info{binddn.data(), nullptr, nce.data(), ca.data(), sectype.data()};
		ASSERT_EQ(fedfs_zorb_update("127.0.0.1", hole.port(), &info), 0);
		std::string replica = "127.0.0.1:" + std::to_string(tls.port());
		char *list[] = {replica.data(), nullptr};
		nsdb_ext_info_t ext{list, nullptr, nullptr, nullptr};
		ASSERT_EQ(fedfs_zorb_ext_update("127.0.0.1", hole.port(), &ext), 0);
		LDAP *raw = nullptr;
		log_capture log;
		const int rc = nsdb_connect_ext("127.0.0.1", hole.port(), nullptr, nullptr, &raw);
		unique_ldap ld(raw);
		EXPECT_EQ(rc == LDAP_SUCCESS, c.connects) << rc;
		EXPECT_EQ(ld != nullptr, c.connects);
		EXPECT_EQ(log.contains("nsdb_connect: ldap_start_tls_s() failed"), !c.connects);
		if (ld) {
			EXPECT_EQ(ldap_tls_inplace(ld.get()), 1);
		}
	}
}

// An _ext call bounds each of its steps, NCE discovery the first, by the
// caller's timeout: a server that stops answering after the bind does not
// hold it for the session's own operation limit.
TEST_F(Replicas, AnExtResolutionEndsWithinTheCallersTimeoutDuringDiscovery)
{
	nsdb_server &srv = *pair_;
	nsdb::set_default_session_limits(60000, 60000);
	LDAP *raw = nullptr;
	ASSERT_EQ(nsdb_connect_ext(local_.c_str(), srv.replica_port(), nullptr, nullptr, &raw), 0);
	unique_ldap ld(raw);
	stop_process(srv.replica_pid());
	struct resume {
		pid_t pid;
		~resume() { kill(pid, SIGCONT); }
	} guard{srv.replica_pid()};
	const struct timeval timeout{0, 300000};
	int count = 0;
	nsdb_entry **found = nullptr;
	const auto start = clock_type::now();
	EXPECT_EQ(nsdb_lookup_ext(ld.get(), &timeout, fsn, 0, &count, &found), LDAP_TIMEOUT);
	EXPECT_LT(clock_type::now() - start, std::chrono::seconds(20));
}

TEST_F(Replicas, AServerRememberedAsDownIsStillTriedLastAndForgottenOnceItAnswers)
{
	nsdb_server &srv = *pair_;
	const int own = srv.port(), refusing = refusing_port();
	store(local_, own, srv, {"127.0.0.1:" + std::to_string(refusing)});
	const std::string own_text = "127.0.0.1:" + std::to_string(own);
	auto session_uri = [&] {
		LDAP *raw = nullptr;
		EXPECT_EQ(nsdb_connect_ext(local_.c_str(), own, nullptr, nullptr, &raw), 0);
		unique_ldap ld(raw);
		char *uri = nullptr;
		if (ld == nullptr || ldap_get_option(ld.get(), LDAP_OPT_URI, &uri) != LDAP_OPT_SUCCESS)
			return std::string();
		nsdb::unique_ldap_string owned(uri);
		return std::string(uri);
	};

	// The own host remembered as down, the replica refusing: the own host
	// answers after all, and is tried first again afterwards.
	nsdb::remember_unreachable(local_, own);
	log_capture log;
	EXPECT_EQ(session_uri(), "ldap://" + own_text);
	EXPECT_TRUE(log.contains("nsdb_connect: " + own_text + " could not be reached lately"));
	EXPECT_TRUE(log.contains("cannot be reached (Can't contact LDAP server); trying its own "
				 "host " + own_text));
	EXPECT_FALSE(nsdb::unreachable_lately(local_, own));
	EXPECT_TRUE(nsdb::unreachable_lately(local_, refusing));

	// Remembered only for the memory's length.
	nsdb::set_unreachable_memory(1);
	nsdb::remember_unreachable(local_, own);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	log.clear();
	EXPECT_EQ(session_uri(), "ldap://" + own_text);
	EXPECT_TRUE(log.lines().empty()) << log.lines().front().text;
}

// FEDFS_NSDB_SERVER: the connection goes to the one server of the NSDB it
// names, with the NSDB's settings and keyed as the NSDB, never to another
// one (a stopped own host is not passed by), and to none when it names
// no server of the NSDB.
TEST_F(Replicas, TheChosenServerAloneIsTried)
{
	nsdb_server &srv = *pair_;
	const int own = srv.port();
	const std::string own_uri = "ldap://127.0.0.1:" + std::to_string(own);
	const std::string replica = "127.0.0.1:" + std::to_string(srv.replica_port());
	store(local_, own, srv, {replica});
	// A second to connect and for each exchange: the stopped own host
	// runs out of it, a live server answers within it also on a machine
	// loaded twice over.
	nsdb::set_default_session_limits(1000, 1000);
	const struct {
		const char *name;
		std::string chosen;
		bool own_stopped;
		int rc;
		std::string uri; // of the session
	} cases[] = {
		{"the replica", replica, false, LDAP_SUCCESS, own_uri + " ldap://" + replica},
		{"the own host", "127.0.0.1:" + std::to_string(own), false, LDAP_SUCCESS, own_uri},
		{"the stopped own host", "127.0.0.1:" + std::to_string(own), true, LDAP_TIMEOUT, ""},
		{"no server of the NSDB", "127.0.0.1:" + std::to_string(refusing_port()), false,
		 LDAP_PARAM_ERROR, ""},
		{"no HOST[:PORT]", "not a server", false, LDAP_PARAM_ERROR, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		nsdb::forget_all_unreachable();
		scoped_env chosen("FEDFS_NSDB_SERVER", c.chosen.c_str());
		std::optional<stopped_for_scope> stopped;
		if (c.own_stopped)
			stopped.emplace(srv.pid());
		log_capture log;
		LDAP *raw = nullptr;
		const int rc = nsdb_connect_ext(local_.c_str(), own, nullptr, nullptr, &raw);
		unique_ldap ld(raw);
		EXPECT_EQ(rc == LDAP_SUCCESS, c.rc == LDAP_SUCCESS) << rc;
		EXPECT_FALSE(log.contains("trying the replica"));
		if (c.rc == LDAP_PARAM_ERROR) {
			EXPECT_EQ(rc, LDAP_PARAM_ERROR);
			EXPECT_TRUE(log.contains("nsdb_connect: FEDFS_NSDB_SERVER "));
		}
		if (!ld)
			continue;
		char *uri = nullptr;
		ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_URI, &uri), LDAP_OPT_SUCCESS);
		EXPECT_EQ(std::string(uri), c.uri);
		ldap_memfree(uri);
		char host[nsdb::conn_info_host_size] = "";
		int port = 0;
		nsdb::nsdb_conn_info(ld.get(), host, &port);
		EXPECT_EQ(port, own);
	}
}

// A pair that was stopped and started once, its replica killed, a write
// taken by the first server, that one killed a second later, both
// restarted: the write reaches the replica.
TEST(ReplicatedPair, AWriteSurvivesTheCrashOfBothServers)
{
	scoped_repository repo;
	empty_result_caches();
	nsdb_server pair({.replicated = true});
	pair.stop();
	pair.start();
	kill_process(pair.replica_pid());
	ASSERT_EQ(add_fsn("127.0.0.1", pair.port(), pair, fsn, fsl), 0);
	std::this_thread::sleep_for(std::chrono::seconds(1));
	kill_process(pair.pid());
	pair.start_missing();
	EXPECT_TRUE(eventually([&] { return server_resolves(pair.replica_port(), fsn); }));
	EXPECT_TRUE(server_resolves(pair.port(), fsn));
}

TEST(ReplicaEntries, AnIpv6ReplicaIsReached)
{
	if (!ipv6_loopback())
		GTEST_SKIP() << "no IPv6 loopback on this machine";
	scoped_repository repo;
	empty_result_caches();
	nsdb_server srv({.ipv6 = true});
	const int own = refusing_port();
	store("127.0.0.1", own, srv, {"[::1]:" + std::to_string(srv.port())});
	log_capture log;
	nce_entry **nces = nullptr;
	int n = list_nces("127.0.0.1", own, &nces);
	EXPECT_EQ(n, 1);
	free_nces(n, nces);
	EXPECT_TRUE(log.contains("trying the replica ::1:" + std::to_string(srv.port())));
}

} // namespace
} // namespace fedfs::test
