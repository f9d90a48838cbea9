// SPDX-License-Identifier: MIT
// The time limits of the sessions the library opens: every plain entry point
// and the command end with an error, within the limit and a margin, against
// a stopped NSDB and a socket that accepts connections but never answers,
// also where the NSDB's settings say ldaps and the TLS handshake is what
// never ends; nothing is cached and nothing leaks.  The limits are shortened
// for the tests, so no test waits long.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "fedfs.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/lookup_cache.h"
#include "nsdb/nce_cache.h"
#include "nsdb/session_limits.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/stopped_process.h"
#include "tests/support/query_support.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace fedfs::test {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr long connect_ms = 300;
constexpr long operation_ms = 500;
// The connect limit where a live server's TLS handshake must end within
// it: many times what it takes, also on a machine loaded twice over.
constexpr long live_handshake_ms = 1000;
// Far below the built-in defaults, far above the shortened limits.
constexpr auto margin = std::chrono::seconds(4);

const char fsn[] = "5b0e5a26-1f0a-11ee-8c90-0242ac120002";

struct entry_point {
	const char *name;
	// Calls it against host:port; true when it reported a failure.
	std::function<bool(const char *host, int port)> fails;
};

std::vector<entry_point> plain_entry_points()
{
	static char binddn[] = "cn=admin,o=fedfs", bindpw[] = "pw";
	return {
		{"nsdb_connect",
		 [](const char *h, int p) {
			 nsdb::unique_ldap ld(nsdb_connect(h, p, nullptr, nullptr));
			 return ld == nullptr;
		 }},
		{"nsdb_connect_ext",
		 [](const char *h, int p) {
			 LDAP *ld = nullptr;
			 int rc = nsdb_connect_ext(h, p, binddn, bindpw, &ld);
			 nsdb::unique_ldap owned(ld);
			 return rc != 0 && ld == nullptr;
		 }},
		{"list_nces",
		 [](const char *h, int p) {
			 nce_entry **out = nullptr;
			 int n = list_nces(h, p, &out);
			 free_nces(n, out);
			 return n <= 0 && out == nullptr;
		 }},
		{"nsdb_lookup",
		 [](const char *h, int p) {
			 nsdb_entry **out = nullptr;
			 int n = nsdb_lookup(h, p, fsn, 0, &out);
			 return n <= 0 && out == nullptr;
		 }},
		{"list_fsns",
		 [](const char *h, int p) {
			 char **out = nullptr;
			 return list_fsns(h, p, "o=fedfs", &out) == -1 && out == nullptr;
		 }},
		{"nsdb_add",
		 [](const char *h, int p) {
			 static char host[] = "fs.example", path[] = "/export",
				     uuid[] = "5b0e5a26-1f0a-11ee-8c90-0242ac120003";
			 nsdb_entry fsl{host, path, uuid, nullptr, nullptr};
			 nsdb_entry *fsls[] = {&fsl};
			 return nsdb_add(h, p, "ou=fedfs,o=fedfs", binddn, bindpw, 1, fsn, nullptr, 1,
					 fsls) == -1;
		 }},
		{"nsdb_remove",
		 [](const char *h, int p) {
			 return nsdb_remove(h, p, "ou=fedfs,o=fedfs", binddn, bindpw, 1, fsn,
					    nullptr) == -1;
		 }},
		{"nsdb_remove_all",
		 [](const char *h, int p) {
			 return nsdb_remove_all(h, p, "ou=fedfs,o=fedfs", binddn, bindpw, fsn, 0,
						nullptr) != 0;
		 }},
	};
}

struct command_case {
	const char *name;
	std::vector<std::string> args;
	const char *expected;
};

class SessionLimits : public ::testing::Test {
protected:
	static void SetUpTestSuite() { nsdb::set_default_session_limits(connect_ms, operation_ms); }
	static void TearDownTestSuite() { nsdb::set_default_session_limits(0, 0); }
	void SetUp() override { empty_result_caches(); }

	// Every plain entry point fails against host:port within the margin,
	// saying that the server did not answer, and caches nothing.
	void expect_every_entry_point_gives_up(const std::string &host, int port)
	{
		for (const auto &e : plain_entry_points()) {
			SCOPED_TRACE(e.name);
			logs_.clear();
			auto start = clock_type::now();
			EXPECT_TRUE(e.fails(host.c_str(), port));
			EXPECT_LT(clock_type::now() - start, margin);
			EXPECT_TRUE(logs_.contains(std::string("failed: ") +
						   ldap_err2string(LDAP_TIMEOUT)))
				<< (logs_.lines().empty() ? "" : logs_.lines().front().text);
		}
		EXPECT_TRUE(nsdb::lookup_cache_contents().empty());
		EXPECT_TRUE(nsdb::nce_cache_contents().empty());
	}

	// Each command exits with status 1 within the margin, saying what is
	// expected; returns their outputs.
	static std::vector<std::string> expect_each_command_gives_up(
		const std::vector<command_case> &cases)
	{
		std::vector<std::string> outputs;
		for (const auto &c : cases) {
			SCOPED_TRACE(c.name);
			auto start = clock_type::now();
			command_result r = run_command(c.args);
			EXPECT_LT(clock_type::now() - start, margin);
			EXPECT_EQ(r.status, 1);
			EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
			outputs.push_back(r.output);
		}
		return outputs;
	}

	scoped_repository repo_;
	log_capture logs_;
};

TEST_F(SessionLimits, ASocketThatNeverAnswers)
{
	silent_listener silent;
	expect_every_entry_point_gives_up("127.0.0.1", silent.port());
}

TEST_F(SessionLimits, AStoppedNsdb)
{
	nsdb_server srv;
	stop_process(srv.pid());
	expect_every_entry_point_gives_up(srv.host(), srv.port());
	kill(srv.pid(), SIGCONT);
}

TEST_F(SessionLimits, TheSessionsCarryTheLimitsUnlessTheEnvironmentSetsThem)
{
	nsdb_server &srv = nsdb_server::shared();
	nsdb::unique_ldap ld(nsdb_connect(srv.host().c_str(), srv.port(), nullptr, nullptr));
	ASSERT_NE(ld, nullptr);
	struct timeval *tv = nullptr;
	ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_TIMEOUT, &tv), LDAP_OPT_SUCCESS);
	ASSERT_NE(tv, nullptr);
	EXPECT_EQ(tv->tv_sec * 1000 + tv->tv_usec / 1000, operation_ms);
	ldap_memfree(tv);
	int seconds = 0;
	ldap_get_option(ld.get(), LDAP_OPT_TIMELIMIT, &seconds);
	EXPECT_EQ(seconds, 1);

	// The command against the silent socket: the administrator's
	// LDAPTIMEOUT wins over the built-in 30 seconds, and --timeout bounds
	// the whole command.
	silent_listener silent;
	const std::string nsdb = "127.0.0.1:" + std::to_string(silent.port());
	temp_dir files;
	const std::string password_file = files.file("pw");
	std::ofstream(password_file) << "secret\n";
	expect_each_command_gives_up({
		{"LDAPTIMEOUT=1", {"env", "LDAPTIMEOUT=1", fedfs_binary(), "--nsdb", nsdb, "nces"},
		 "Timed out"},
		{"--timeout 1", {fedfs_binary(), "--timeout", "1", "--nsdb", nsdb, "resolve", fsn},
		 "1.000 seconds"},
		{"--timeout 1 -D", {fedfs_binary(), "--timeout", "1", "--nsdb", nsdb, "-D", "cn=x",
				    "-y", password_file, "fsns"},
		 "1.000 seconds"},
	});
}

// --- StartTLS: the handshake after the server's answer -----------------------

// A server that answers the StartTLS request of each connection with
// success and then never speaks again, so that the TLS handshake is what
// never ends.
class starttls_then_silent {
public:
	starttls_then_silent()
	{
		fd_ = listening_socket("127.0.0.1", 0, port_);
		if (fd_ < 0)
			throw std::runtime_error("starttls_then_silent: cannot listen");
		thread_ = std::thread([this] { serve(); });
	}
	~starttls_then_silent()
	{
		stop_ = true;
		thread_.join();
		for (int fd : accepted_)
			close(fd);
		close(fd_);
	}
	int port() const { return port_; }

private:
	void serve()
	{
		while (!stop_) {
			pollfd p{fd_, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd < 0)
				continue;
			accepted_.push_back(fd);
			// The extended request: SEQUENCE, then the message ID as a
			// one-byte INTEGER, which the answer repeats.
			unsigned char request[512];
			ssize_t n = read(fd, request, sizeof request);
			if (n < 5 || request[2] != 0x02 || request[3] != 0x01)
				continue;
			const unsigned char answer[] = {0x30, 0x0c, 0x02, 0x01, request[4], 0x78, 0x07,
							0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
			(void)!write(fd, answer, sizeof answer);
		}
	}

	int fd_ = -1;
	int port_ = 0;
	std::atomic<bool> stop_{false};
	std::vector<int> accepted_;
	std::thread thread_;
};

TEST_F(SessionLimits, AStartTlsHandshakeThatIsNeverAnswered)
{
	nsdb_server tls({.tls = true});
	starttls_then_silent server;
	std::string binddn, nce, certpath = tls.ca_file(), sectype = "FEDFS_SEC_TLS";
	nsdb_info_t info{binddn.data(), nullptr, nce.data(), certpath.data(), sectype.data()};
	ASSERT_EQ(fedfs_zorb_update("127.0.0.1", server.port(), &info), 0);
	expect_every_entry_point_gives_up("127.0.0.1", server.port());
	EXPECT_TRUE(logs_.contains("nsdb_connect: ldap_start_tls_s() failed: " +
				   std::string(ldap_err2string(LDAP_TIMEOUT))));
	EXPECT_TRUE(logs_.contains("diagnostic: no answer to the TLS handshake within the connect "
				   "limit"));
}

// --- ldaps: the TLS handshake -------------------------------------------------

// A real ldaps server on port 636 of a loopback address of its own, for
// the CA file and for a live server after a failover.
class LdapsSessionLimits : public SessionLimits {
protected:
	static void SetUpTestSuite()
	{
		SessionLimits::SetUpTestSuite();
		try {
			server_ = new nsdb_server({.ldaps_636 = true});
		} catch (const nsdb_server_unavailable &e) {
			unavailable_ = e.what();
		}
	}
	static void TearDownTestSuite()
	{
		delete server_;
		server_ = nullptr;
		SessionLimits::TearDownTestSuite();
	}
	void SetUp() override
	{
		SessionLimits::SetUp();
		if (server_ == nullptr)
			GTEST_SKIP() << "no ldaps listener on port 636 here: " << unavailable_;
		silent_ = silent_listener::on_port_636();
		ASSERT_NE(silent_, nullptr);
	}
	void TearDown() override
	{
		nsdb::set_default_session_limits(connect_ms, operation_ms);
	}

	// TLS with the server's CA file, and these replicas.
	static void store_tls(const std::string &host, std::vector<std::string> replicas = {})
	{
		std::string binddn, nce, certpath = server_->ca_file(), sectype = "FEDFS_SEC_TLS";
		nsdb_info_t info{binddn.data(), nullptr, nce.data(), certpath.data(), sectype.data()};
		ASSERT_EQ(fedfs_zorb_update(host.c_str(), 636, &info), 0);
		if (replicas.empty())
			return;
		std::vector<char *> list;
		for (std::string &r : replicas)
			list.push_back(r.data());
		list.push_back(nullptr);
		nsdb_ext_info_t ext{list.data(), nullptr, nullptr, nullptr};
		ASSERT_EQ(fedfs_zorb_ext_update(host.c_str(), 636, &ext), 0);
	}

	static std::string session_uri(LDAP *ld)
	{
		char *uri = nullptr;
		if (ldap_get_option(ld, LDAP_OPT_URI, &uri) != LDAP_OPT_SUCCESS || uri == nullptr)
			return {};
		nsdb::unique_ldap_string owned(uri);
		return uri;
	}

	static nsdb_server *server_;
	static std::string unavailable_;
	std::unique_ptr<silent_listener> silent_;
};

nsdb_server *LdapsSessionLimits::server_ = nullptr;
std::string LdapsSessionLimits::unavailable_;

TEST_F(LdapsSessionLimits, AHandshakeThatIsNeverAnswered)
{
	const std::string &host = silent_->host();
	store_tls(host);
	expect_every_entry_point_gives_up(host, 636);
	// Not taken for a failed certificate check: the TLS layer's own text
	// ("Error in the pull function") is not logged.
	EXPECT_FALSE(logs_.contains("diagnostic"));

	// The command: libldap's connect limit from the environment bounds the
	// handshake as well, and --timeout bounds the whole command.
	const std::string nsdb = host + ":636";
	const std::vector<command_case> cases = {
		{"LDAPNETWORK_TIMEOUT=1",
		 {"env", "LDAPNETWORK_TIMEOUT=1", fedfs_binary(), "--nsdb", nsdb, "nces"},
		 "Timed out"},
		{"--timeout 1", {fedfs_binary(), "--timeout", "1", "--nsdb", nsdb, "resolve", fsn},
		 "1.000 seconds"},
	};
	for (const std::string &output : expect_each_command_gives_up(cases))
		EXPECT_EQ(output.find("certificate"), std::string::npos) << output;
}

TEST_F(LdapsSessionLimits, AnUnansweredHandshakeFailsOverToALiveReplica)
{
	// The live replica's handshake has the connect limit too: a second,
	// which a loaded machine still gives it.
	nsdb::set_default_session_limits(live_handshake_ms, operation_ms);
	const std::string own = silent_->host(), replica = server_->ldaps636_host();
	store_tls(own, {replica + ":636"});
	LDAP *raw = nullptr;
	auto start = clock_type::now();
	ASSERT_EQ(nsdb_connect_ext(own.c_str(), 636, nullptr, nullptr, &raw), 0);
	nsdb::unique_ldap ld(raw);
	EXPECT_LT(clock_type::now() - start, margin);
	EXPECT_TRUE(logs_.contains("nsdb_connect: " + own + ":636 cannot be reached (" +
				   ldap_err2string(LDAP_TIMEOUT) + "); trying the replica " +
				   replica + ":636"));
	EXPECT_EQ(session_uri(ld.get()), "ldaps://" + own + ":636 ldaps://" + replica + ":636");
	EXPECT_EQ(ldap_tls_inplace(ld.get()), 1);
	// The plain forms go on through the replica too.
	nce_entry **nces = nullptr;
	int n = list_nces(own.c_str(), 636, &nces);
	EXPECT_EQ(n, 1);
	free_nces(n, nces);
}

TEST_F(LdapsSessionLimits, AnswersAfterTheHandshakeHaveTheOperationLimitOnly)
{
	// A live server that pauses for longer than the connect limit once the
	// session stands: its answer is waited for, not cut at the deadline of
	// the handshake.
	nsdb::set_default_session_limits(live_handshake_ms, 10000);
	const std::string host = server_->ldaps636_host();
	store_tls(host);
	LDAP *raw = nullptr;
	ASSERT_EQ(nsdb_connect_ext(host.c_str(), 636, nullptr, nullptr, &raw), 0);
	nsdb::unique_ldap ld(raw);
	stop_process(server_->pid());
	std::thread resume([pid = server_->pid()] {
		std::this_thread::sleep_for(std::chrono::milliseconds(2 * live_handshake_ms));
		kill(pid, SIGCONT);
	});
	LDAPMessage *result = nullptr;
	char no_attributes[] = LDAP_NO_ATTRS;
	char *attrs[] = {no_attributes, nullptr};
	int rc = ldap_search_ext_s(ld.get(), "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0,
				   nullptr, nullptr, nullptr, 0, &result);
	ldap_msgfree(result);
	resume.join();
	EXPECT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc);
}

} // namespace
} // namespace fedfs::test
