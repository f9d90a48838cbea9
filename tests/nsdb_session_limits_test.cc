// The time limits of the sessions the library opens: every plain entry point
// and the command end with an error, within the limit and a margin, against
// a stopped NSDB and a socket that accepts connections but never answers;
// nothing is cached and nothing leaks.  The limits are shortened for the
// tests, so no test waits long.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "fedfs.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/lookup_cache.h"
#include "nsdb/nce_cache.h"
#include "nsdb/session_limits.h"
#include "tests/support/log_capture.h"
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
// Far below the built-in defaults, far above the shortened limits.
constexpr auto margin = std::chrono::seconds(4);

const char fsn[] = "5b0e5a26-1f0a-11ee-8c90-0242ac120002";

// A TCP listener on loopback that never accepts: connections complete in
// the kernel's backlog, and no request is ever answered.
class silent_listener {
public:
	silent_listener()
	{
		fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof a;
		if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
		    listen(fd_, 128) != 0 ||
		    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
			throw std::runtime_error("silent_listener: cannot listen");
		port_ = ntohs(a.sin_port);
	}
	~silent_listener() { close(fd_); }
	int port() const { return port_; }

private:
	int fd_ = -1;
	int port_ = 0;
};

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
	struct {
		const char *name;
		std::vector<std::string> args;
		const char *expected;
	} cases[] = {
		{"LDAPTIMEOUT=1", {"env", "LDAPTIMEOUT=1", fedfs_binary(), "--nsdb", nsdb, "nces"},
		 "Timed out"},
		{"--timeout 1", {fedfs_binary(), "--timeout", "1", "--nsdb", nsdb, "resolve", fsn},
		 "1.000 seconds"},
		{"--timeout 1 -D", {fedfs_binary(), "--timeout", "1", "--nsdb", nsdb, "-D", "cn=x",
				    "-y", password_file, "fsns"},
		 "1.000 seconds"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto start = clock_type::now();
		command_result r = run_command(c.args);
		EXPECT_LT(clock_type::now() - start, margin);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
	}
}

} // namespace
} // namespace fedfs::test
