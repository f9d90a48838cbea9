// SPDX-License-Identifier: MIT
// The NSDB failing under the library: killed between connect and search,
// stopped (SIGSTOP) while a request is outstanding, refusing connections.
// The _ext calls with a caller's timeout come back within it (and a small
// margin) with a non-zero code; no call crashes or leaks; the caches are
// not filled with partial results.  The plain forms have no time limit, so
// they meet only a killed or refusing server.
#include <fedfs.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>

#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nsdb/kept_sessions.h"
#include "nsdb/lookup_cache.h"
#include "nsdb/nce_cache.h"
#include "platform/repository_kept.h"
#include "tests/faults/alloc_injector.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/stopped_process.h"
#include "tests/support/query_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/timing.h"

namespace fedfs::test {
namespace {

const std::string fsn = "7a2b3c4d-1b2c-11ef-9b1d-000000000c01";
const std::string fsl = "7a2b3c4d-1b2c-11ef-9b1d-000000000d01";

// What a call returned and how long it took.
struct outcome {
	int rc;
	double seconds;
};

outcome timed(const std::function<int()> &call)
{
	auto start = std::chrono::steady_clock::now();
	int rc = call();
	std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
	return {rc, took.count()};
}

// Every block made from here on must be released by the end of the scope
// (a session's own state is released when it is closed, inside the scope).
class no_leak_scope {
public:
	no_leak_scope() { alloc::begin_window(); }
	~no_leak_scope()
	{
		// The settings readers keep their repository connection on
		// purpose: not a leak of the call.
		platform::close_kept_repository();
		// Nor are the sessions kept behind the plain calls.
		nsdb::close_kept_sessions();
		alloc::window_result w = alloc::end_window();
		EXPECT_EQ(w.leaks, 0) << "blocks still live, the first made as #"
				      << w.first_leaks[0].ordinal;
	}
};

bool caches_empty()
{
	return nsdb::lookup_cache_contents().empty() && nsdb::nce_cache_contents().empty();
}

class ServerFaults : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The test framework makes its trace stack on first use, for
		// good: before any window.
		{
			SCOPED_TRACE("first use");
		}
		empty_result_caches();
		srv.load_ldif(fsn_ldif(srv.nce_dn(), fsn) +
			      fsl_ldif(srv.nce_dn(), fsn, fsl,
				       "fedfsNfsURI: nfs://server//export/home\n"));
	}
	void TearDown() override { empty_result_caches(); }

	LDAP *open() { return nsdb_connect(srv.host().c_str(), srv.port(), nullptr, nullptr); }

	// Every _ext call on a session whose server has gone: a non-zero code,
	// within the timeout, nothing leaked, nothing cached.
	void expect_ext_calls_fail(LDAP *ld, const struct timeval *timeout, double limit)
	{
		struct nce_entry **nces = nullptr;
		struct nsdb_entry **fsls = nullptr;
		char **fsns = nullptr;
		int count = 0;
		const std::pair<const char *, std::function<int()>> calls[] = {
			{"list_nces_ext", [&] { return list_nces_ext(ld, &count, &nces); }},
			{"nsdb_lookup_ext",
			 [&] { return nsdb_lookup_ext(ld, timeout, fsn.c_str(), 0, &count, &fsls); }},
			{"list_fsns_ext",
			 [&] { return list_fsns_ext(ld, srv.nce_dn().c_str(), &count, &fsns); }},
			{"nsdb_remove_ext",
			 [&] {
				 return nsdb_remove_ext(ld, timeout, srv.nce_dn().c_str(), 0, fsn.c_str(),
							fsl.c_str());
			 }},
		};
		for (const auto &[name, call] : calls) {
			SCOPED_TRACE(name);
			nces = nullptr;
			fsls = nullptr;
			fsns = nullptr;
			outcome o = timed(call);
			EXPECT_NE(o.rc, 0);
			EXPECT_LT(o.seconds, limit);
			EXPECT_EQ(nces, nullptr);
			EXPECT_EQ(fsls, nullptr);
			EXPECT_EQ(fsns, nullptr);
			EXPECT_TRUE(caches_empty());
		}
	}

	// Every plain call against a server that is not there: -1 or 0 records,
	// nothing leaked, nothing cached.
	void expect_plain_calls_fail()
	{
		const std::string &host = srv.host(), &nce = srv.nce_dn();
		int port = srv.port();
		struct nce_entry **nces = nullptr;
		struct nsdb_entry **fsls = nullptr;
		char **fsns = nullptr;
		const std::pair<const char *, std::function<int()>> calls[] = {
			{"nsdb_connect",
			 [&] {
				 LDAP *ld = nsdb_connect(host.c_str(), port, nullptr, nullptr);
				 return ld == nullptr ? -1 : 0;
			 }},
			{"list_nces", [&] { return list_nces(host.c_str(), port, &nces) > 0 ? 0 : -1; }},
			{"nsdb_lookup",
			 [&] { return nsdb_lookup(host.c_str(), port, fsn.c_str(), 0, &fsls) > 0 ? 0 : -1; }},
			{"list_fsns", [&] { return list_fsns(host.c_str(), port, nce.c_str(), &fsns); }},
			{"nsdb_remove",
			 [&] {
				 return nsdb_remove(host.c_str(), port, nce.c_str(), srv.admin_dn().c_str(),
						    srv.admin_password().c_str(), 1, fsn.c_str(), nullptr);
			 }},
		};
		for (const auto &[name, call] : calls) {
			SCOPED_TRACE(name);
			nces = nullptr;
			fsls = nullptr;
			fsns = nullptr;
			no_leak_scope no_leak;
			outcome o = timed(call);
			EXPECT_EQ(o.rc, -1);
			EXPECT_EQ(nces, nullptr);
			EXPECT_EQ(fsls, nullptr);
			EXPECT_TRUE(caches_empty());
		}
	}

	scoped_repository repository;
	nsdb_server srv;
};

TEST_F(ServerFaults, KilledBetweenConnectAndSearch)
{
	LDAP *ld = open();
	ASSERT_NE(ld, nullptr);
	kill(srv.pid(), SIGKILL);
	srv.stop(); // reaps what is left and marks it stopped
	const struct timeval timeout{2, 0};
	{
		no_leak_scope no_leak;
		expect_ext_calls_fail(ld, &timeout, 2.5);
		ldap_unbind_ext_s(ld, nullptr, nullptr);
	}
	expect_plain_calls_fail();
	srv.start();
}

TEST_F(ServerFaults, RefusingConnections)
{
	srv.stop();
	expect_plain_calls_fail();
	LDAP *ld = nullptr;
	EXPECT_NE(nsdb_connect_ext(srv.host().c_str(), srv.port(), nullptr, nullptr, &ld), 0);
	EXPECT_EQ(ld, nullptr);
	srv.start();
}

TEST_F(ServerFaults, StoppedWithARequestOutstanding)
{
	LDAP *ld = open();
	ASSERT_NE(ld, nullptr);
	// The discovery is cached beforehand, so that the resolution's own
	// search is the request that the stopped server leaves unanswered.
	struct nce_entry **nces = nullptr;
	int count = 0;
	ASSERT_EQ(list_nces_ext(ld, &count, &nces), 0);
	free_nces(count, nces);
	stop_process(srv.pid());
	const struct timeval timeout{1, 0};
	struct nsdb_entry **fsls = nullptr;
	{
		no_leak_scope no_leak;
		// Within the caller's second, with half a second to spare: a
		// loaded machine may miss that once (each try meets the stopped
		// server alike).
		within_seconds_or_once_more("a resolution on the stopped server", 1.5, [&] {
			outcome o = timed([&] {
				return nsdb_lookup_ext(ld, &timeout, fsn.c_str(), 0, &count, &fsls);
			});
			EXPECT_NE(o.rc, 0);
			EXPECT_EQ(fsls, nullptr);
			EXPECT_EQ(count, 0);
			EXPECT_TRUE(nsdb::lookup_cache_contents().empty());
			return o.seconds;
		});
		// An update meets the stopped server the same way.
		within_seconds_or_once_more("an update on the stopped server", 1.5, [&] {
			outcome o = timed([&] {
				return nsdb_remove_ext(ld, &timeout, srv.nce_dn().c_str(), 0,
						       fsn.c_str(), fsl.c_str());
			});
			EXPECT_NE(o.rc, 0);
			return o.seconds;
		});
		kill(srv.pid(), SIGCONT);
		ldap_unbind_ext_s(ld, nullptr, nullptr);
	}
	empty_result_caches();
}

} // namespace
} // namespace fedfs::test
