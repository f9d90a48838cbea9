// SPDX-License-Identifier: MIT
// fedfs nsdb check against a replicated NSDB: every server, the NSDB's own
// host and each stored replica, is checked by itself; one that is stopped,
// killed, black-holed or refusing fails the check even while another
// serves, and the servers that serve are compared for agreement.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ldap.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fedfs.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/stopped_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

using namespace fedfs::test;
using json = nlohmann::json;
using args = std::vector<std::string>;

namespace {

std::string at(int port)
{
	return "127.0.0.1:" + std::to_string(port);
}

// The check of the NSDB at own, in JSON, each server given a second.
tool_result check(int own, const args &more = {"--json"})
{
	return run_fedfs(args{"--timeout", "1", "--nsdb", at(own)} + more + args{"nsdb", "check"});
}

json server_named(const json &doc, const std::string &server)
{
	for (const auto &s : doc["servers"])
		if (s["server"] == server)
			return s;
	ADD_FAILURE() << server << " is not among the servers checked: " << doc["servers"];
	return json::object();
}

json step_of(const json &server, const std::string &name)
{
	for (const auto &s : server["steps"])
		if (s["step"] == name)
			return s;
	return json::object();
}

// Whether the server at uri holds the entry dn (an anonymous base search).
bool holds(const std::string &uri, const std::string &dn)
{
	LDAP *ld = nullptr;
	if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS)
		return false;
	int version = LDAP_VERSION3;
	ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
	LDAPMessage *result = nullptr;
	const int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
					 nullptr, 0, nullptr, nullptr, nullptr, 1, &result);
	const bool found = rc == LDAP_SUCCESS && ldap_count_entries(ld, result) == 1;
	ldap_msgfree(result);
	ldap_unbind_ext_s(ld, nullptr, nullptr);
	return found;
}

// Waits (at most 20 s) until the replica of the pair holds the NCE again:
// a reset reaches it a moment later.
void wait_for_replica(const nsdb_server &srv)
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!holds(srv.replica_uri(), srv.nce_dn()) && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

class CheckReplicas : public testing::Test {
protected:
	static void SetUpTestSuite() { pair_ = new nsdb_server({.replicated = true}); }
	static void TearDownTestSuite()
	{
		delete pair_;
		pair_ = nullptr;
	}
	void SetUp() override
	{
		pair_->reset();
		wait_for_replica(*pair_);
	}

	static nsdb_server *pair_;
	scoped_repository repository_;
};

nsdb_server *CheckReplicas::pair_ = nullptr;

TEST_F(CheckReplicas, BothServersUpAndInAgreementPass)
{
	nsdb_server &srv = *pair_;
	ASSERT_TRUE(store_replicas("127.0.0.1", srv.port(), {at(srv.replica_port())}));
	tool_result r = check(srv.port());
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	json doc = json::parse(r.out);
	EXPECT_TRUE(doc["passed"].get<bool>());
	EXPECT_EQ(doc["nsdb"], at(srv.port()));
	EXPECT_EQ(doc["serving"], json({at(srv.port()), at(srv.replica_port())}));
	ASSERT_EQ(doc["servers"].size(), 2u) << doc;
	for (const auto &s : doc["servers"]) {
		EXPECT_TRUE(s["serves"].get<bool>()) << s;
		EXPECT_EQ(step_of(s, "nces")["outcome"], "ok") << s;
	}
	EXPECT_EQ(doc["servers"][0]["own_host"], true);
	EXPECT_EQ(doc["servers"][1]["own_host"], false);
	EXPECT_EQ(doc["steps"], doc["servers"][0]["steps"]);
	EXPECT_EQ(doc["replication"]["outcome"], "ok") << doc["replication"];
	EXPECT_NE(doc["replication"]["detail"].get<std::string>().find(
			  srv.suffix() + ": the same contextCSN"),
		  std::string::npos)
		<< doc["replication"];
}

// Each way a server fails, with a good server beside it: the check fails
// and says which server serves.
TEST_F(CheckReplicas, AServerThatDoesNotAnswerFailsTheCheckWhileTheOtherServes)
{
	nsdb_server &srv = *pair_;
	silent_listener hole;
	const int refusing = refusing_port();
	enum class fault { none, stop, kill };
	struct broken {
		const char *name;
		int own;                     // the NSDB's own host
		std::string replica;         // its stored replica
		fault done;                  // to which server of the pair
		bool own_fails;              // else the replica fails
		const char *says;            // in the failing server's reachable step
	};
	const broken cases[] = {
		{"the replica stopped", srv.port(), at(srv.replica_port()), fault::stop, false,
		 "took the connection but did not answer an LDAP request within 1 s"},
		{"the own host stopped", srv.port(), at(srv.replica_port()), fault::stop, true,
		 "did not answer an LDAP request within 1 s"},
		{"the replica killed", srv.port(), at(srv.replica_port()), fault::kill, false,
		 "Connection refused"},
		{"a black-holed replica", srv.port(), at(hole.port()), fault::none, false,
		 "did not answer an LDAP request within 1 s"},
		{"a black-holed own host", hole.port(), at(srv.port()), fault::none, true,
		 "did not answer an LDAP request within 1 s"},
		{"a refusing replica", srv.port(), at(refusing), fault::none, false,
		 "Connection refused"},
	};
	for (const broken &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(store_replicas("127.0.0.1", c.own, {c.replica}));
		const std::string own = at(c.own);
		const std::string failing = c.own_fails ? own : c.replica;
		const std::string serving = c.own_fails ? c.replica : own;
		const pid_t pid = c.own_fails ? srv.pid() : srv.replica_pid();
		std::optional<stopped_for_scope> stopped;
		if (c.done == fault::stop)
			stopped.emplace(pid);
		else if (c.done == fault::kill)
			kill_process(pid);
		tool_result r = check(c.own);
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		json doc = json::parse(r.out);
		EXPECT_FALSE(doc["passed"].get<bool>());
		EXPECT_EQ(doc["serving"], json::array({serving}));
		json bad = server_named(doc, failing);
		EXPECT_FALSE(bad["serves"].get<bool>());
		EXPECT_EQ(step_of(bad, "reachable")["outcome"], "failed") << bad;
		EXPECT_NE(step_of(bad, "reachable")["detail"].get<std::string>().find(c.says),
			  std::string::npos)
			<< step_of(bad, "reachable");
		EXPECT_EQ(step_of(bad, "bind")["outcome"], "skipped");
		json good = server_named(doc, serving);
		EXPECT_TRUE(good["serves"].get<bool>()) << good;
		EXPECT_EQ(step_of(good, "bind")["outcome"], "ok") << good;
		EXPECT_EQ(doc["replication"]["outcome"], "skipped");

		if (c.own_fails && c.done == fault::stop) {
			// In text, each server under its name and a summary.
			tool_result text = check(c.own, {});
			EXPECT_EQ(text.status, 1);
			EXPECT_NE(text.out.find("server " + own + " (the NSDB's own host)\n  ok      "
						"name resolution"),
				  std::string::npos)
				<< text.out;
			EXPECT_NE(text.out.find("\nsummary: " + serving + " serves; not " + own +
						" (TCP connection failed)\n"),
				  std::string::npos)
				<< text.out;
			EXPECT_NE(text.err.find("; " + serving + " serves; not " + own), std::string::npos)
				<< text.err;
		}
		if (c.done == fault::kill)
			srv.start_missing();
	}
}

// A server of the pair that is up again but has not caught up yet: both
// serve, and the check shows how far the one behind lags.
TEST(CheckReplicasAgreement, AServerThatLagsIsShownWithItsLag)
{
	scoped_repository repository;
	// The replica retries its provider only every 60 s: once the first
	// server restarts, what it takes does not reach the replica for a
	// while.
	nsdb_server srv({.replicated = true, .replication_retry = 60});
	ASSERT_TRUE(store_replicas("127.0.0.1", srv.port(), {at(srv.replica_port())}));
	kill_process(srv.pid());
	srv.start_missing();
	const std::string fsn = "5d1c3e9a-3f2b-11ef-a1b2-0242ac1200aa";
	srv.load_ldif("dn: fedfsFsnUuid=" + fsn + "," + srv.nce_dn() +
		      "\nobjectClass: fedfsFsn\nfedfsFsnUuid: " + fsn + "\nfedfsFsnTTL: 300\n");

	tool_result r = check(srv.port());
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	json doc = json::parse(r.out);
	EXPECT_EQ(doc["serving"], json({at(srv.port()), at(srv.replica_port())}));
	EXPECT_EQ(doc["replication"]["outcome"], "failed") << doc["replication"];
	const std::string detail = doc["replication"]["detail"];
	EXPECT_NE(detail.find(srv.suffix() + ": " + at(srv.replica_port()) + " lags " +
			      at(srv.port()) + " by "),
		  std::string::npos)
		<< detail;
	EXPECT_NE(doc["replication"]["advice"].get<std::string>().find("syncrepl"),
		  std::string::npos);
}

} // namespace
