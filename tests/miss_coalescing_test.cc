// SPDX-License-Identifier: MIT
// Misses of one key coalesce: threads that miss the same FSN (or the same
// NSDB's NCEs) at once make one request to the server between them, counted
// by the server itself (its monitor database); a flight that finds nothing
// is not shared; a waiter keeps its own time limit, and a plain caller the
// limits of the session it would open.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

#include <ldap.h>

#include "fedfs.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/session_limits.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/query_support.h"
#include "tests/support/record_values.h"
#include "tests/support/stopped_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_pool.h"

namespace fedfs::test {
namespace {

const std::string fsn = "6c000000-0000-4000-8000-000000000000";
const std::string fsl = "6c000000-0000-4000-8000-000000000001";
const std::string missing = "6c000000-0000-4000-8000-0000000000ff";

class miss_coalescing_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		empty_result_caches();
		srv.load_ldif(fsn_ldif(srv.nce_dn(), fsn) +
			      fsl_ldif(srv.nce_dn(), fsn, fsl, "fedfsFslHost: server\n"));
		for (int i = 0; i < threads; ++i)
			sessions.push_back(open_session(srv));
	}
	void TearDown() override { empty_result_caches(); }

	// Fills the NCE cache.
	void discover_nces()
	{
		int n = 0;
		nce_entry **nces = nullptr;
		ASSERT_EQ(list_nces_ext(sessions[0].get(), &n, &nces), 0);
		free_nces(n, nces);
	}

	// The searches the server has completed so far, this count's own not
	// among them.
	long searches_completed()
	{
		std::string out = srv.search_ldif("cn=Search,cn=Operations,cn=Monitor",
						  "(objectClass=*)", "base", {"monitorOpCompleted"});
		auto at = out.find("monitorOpCompleted: ");
		if (at == std::string::npos)
			throw std::runtime_error("no search count in: " + out);
		return std::stol(out.substr(at + 20));
	}

	// The searches fn() made: the counts before and after are searches
	// themselves, and the first one completes after its own answer.
	long searches_made_by(const std::function<void()> &fn)
	{
		long before = searches_completed();
		fn();
		return searches_completed() - before - 1;
	}

	// Runs fn(i) on every thread at once, each with its own session.
	void all_at_once(const std::function<void(LDAP *, int)> &fn)
	{
		std::atomic<int> ready{0};
		on_threads(threads, [&](int i) {
			ready.fetch_add(1);
			while (ready.load() < threads)
				std::this_thread::yield();
			fn(sessions[i].get(), i);
		});
	}

	static constexpr int threads = 16;
	scoped_repository repository;
	nsdb_server srv{{.monitor = true}};
	std::vector<nsdb::unique_ldap> sessions;
};

// Half the threads spell the UUID in upper case: one FSN, one flight.
TEST_F(miss_coalescing_test, ThreadsMissingOneFsnMakeOneSearch)
{
	const struct timeval limit{30, 0};
	// Discovery is cached first, so that the resolution is one search.
	discover_nces();
	std::string upper = fsn;
	for (char &c : upper)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

	std::atomic<int> right{0};
	long searches = searches_made_by([&] {
		all_at_once([&](LDAP *ld, int i) {
			int count = 0;
			nsdb_entry **out = nullptr;
			const std::string &uuid = i % 2 == 0 ? fsn : upper;
			int rc = nsdb_lookup_ext(ld, &limit, uuid.c_str(), 0, &count, &out);
			if (rc == 0 && count == 1 && fsl_values(count, out)[0].host == "server")
				right.fetch_add(1);
			if (count > 0)
				nsdb_free(count, out);
		});
	});
	EXPECT_EQ(right.load(), threads) << "every thread has the whole result";
	EXPECT_EQ(searches, 1);
}

TEST_F(miss_coalescing_test, ThreadsMissingOneNsdbsNcesMakeOneDiscovery)
{
	std::atomic<int> right{0};
	long searches = searches_made_by([&] {
		all_at_once([&](LDAP *ld, int) {
			int n = 0;
			nce_entry **nces = nullptr;
			if (list_nces_ext(ld, &n, &nces) == 0 && n == 1 && nces[0]->dn == srv.nce_dn())
				right.fetch_add(1);
			if (nces != nullptr)
				free_nces(n, nces);
		});
	});
	EXPECT_EQ(right.load(), threads);
	EXPECT_EQ(searches, 2) << "the root entry and the one naming context, once";
}

// Nothing found is not shared as a result: each thread asks the server and
// gets the answer it would have had alone.
TEST_F(miss_coalescing_test, AFlightThatFindsNothingIsNotShared)
{
	const struct timeval limit{30, 0};
	discover_nces();

	std::atomic<int> right{0};
	long searches = searches_made_by([&] {
		all_at_once([&](LDAP *ld, int) {
			int count = -1;
			nsdb_entry **out = nullptr;
			if (nsdb_lookup_ext(ld, &limit, missing.c_str(), 0, &count, &out) == 0 &&
			    count == 0 && out == nullptr)
				right.fetch_add(1);
		});
	});
	EXPECT_EQ(right.load(), threads);
	EXPECT_EQ(searches, threads);
}

// A waiter keeps its own time limit: with the server stopped in the middle
// of the leader's search, a waiter with one second gives up after about a
// second with a timeout, while the leader waits its own three.
TEST_F(miss_coalescing_test, AWaiterKeepsItsOwnTimeLimit)
{
	discover_nces();

	stop_process(srv.pid());
	std::atomic<int> leader_rc{0};
	std::thread leader([&] {
		const struct timeval long_limit{3, 0};
		int count = 0;
		nsdb_entry **out = nullptr;
		leader_rc = nsdb_lookup_ext(sessions[0].get(), &long_limit, fsn.c_str(), 0, &count,
					    &out);
	});
	// Give the leader time to start its flight; were the waiter first, it
	// would lead and time out by its own limit just the same.
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	const struct timeval short_limit{1, 0};
	int count = -1;
	nsdb_entry **out = nullptr;
	auto start = std::chrono::steady_clock::now();
	int rc = nsdb_lookup_ext(sessions[1].get(), &short_limit, fsn.c_str(), 0, &count, &out);
	auto waited = std::chrono::steady_clock::now() - start;
	leader.join();
	::kill(srv.pid(), SIGCONT);

	EXPECT_EQ(rc, LDAP_TIMEOUT);
	EXPECT_EQ(count, 0);
	EXPECT_EQ(out, nullptr);
	EXPECT_LT(waited, std::chrono::seconds(3));
	EXPECT_EQ(leader_rc.load(), LDAP_TIMEOUT) << "the leader kept its own, longer limit";
}

// A plain caller, which would open a session of its own with the library's
// limits, waits for another caller's flight no longer than that session
// could take: here the leader has no time limit at all and waits for a
// stopped server until it goes on.
TEST_F(miss_coalescing_test, APlainWaiterKeepsItsOwnSessionsLimits)
{
	using namespace std::chrono_literals;
	discover_nces();
	nsdb::set_default_session_limits(200, 500);

	stop_process(srv.pid());
	std::atomic<bool> leader_done{false};
	std::thread leader([&] {
		int count = 0;
		nsdb_entry **out = nullptr;
		nsdb_lookup_ext(sessions[0].get(), nullptr, fsn.c_str(), 0, &count, &out);
		if (count > 0)
			nsdb_free(count, out);
		leader_done = true;
	});
	std::this_thread::sleep_for(200ms);
	auto waiter = std::async(std::launch::async, [&] {
		nsdb_entry **out = nullptr;
		const auto start = std::chrono::steady_clock::now();
		const int n = nsdb_lookup(srv.host().c_str(), srv.port(), fsn.c_str(), 0, &out);
		return std::pair(n, std::chrono::steady_clock::now() - start);
	});
	// Bound by the leader, it would wait until the server goes on.
	const bool returned = waiter.wait_for(15s) == std::future_status::ready;
	const bool leader_was_waiting = !leader_done.load();
	::kill(srv.pid(), SIGCONT);
	leader.join();
	nsdb::set_default_session_limits(0, 0);

	ASSERT_TRUE(returned);
	EXPECT_TRUE(leader_was_waiting);
	const auto [n, waited] = waiter.get();
	EXPECT_EQ(n, 0) << "a plain lookup reports a query that ran out of time as 0 records";
	// Connecting (0.2 s) and four exchanges (0.5 s each), and a margin.
	EXPECT_LT(waited, 6s);
	EXPECT_GT(waited, 1s);
}

} // namespace
} // namespace fedfs::test
