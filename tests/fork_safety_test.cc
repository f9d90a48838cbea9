// SPDX-License-Identifier: MIT
// fork() while other threads are busy in the library: resolving and
// discovering NCEs on kept sessions, flushing both caches, reading and
// writing settings, and asking for Kerberos credentials.  Each child must
// start with empty caches and use the whole library at once (resolve,
// list, read its settings) without waiting for a lock that a thread of the
// parent held at the fork, and exit within a second.  In the normal and
// the ThreadSanitizer builds, whose allocators take their locks around a
// fork; not under AddressSanitizer, whose allocator does not.  And a child
// connecting to a replicated NSDB while a thread is inside the memory of
// its servers that were down lately, in every build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fedfs.h"
#include "nsdb/gssapi_session.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/lookup_cache.h"
#include "nsdb/nce_cache.h"
#include "nsdb/unreachable_servers.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/query_support.h"
#include "tests/support/record_values.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_pool.h"

namespace fedfs::test {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr int fsn_count = 8;
constexpr int forks = 200;
// A child resolves, lists and exits within this.  A child late once is
// forked again (and reported); late twice in a row fails the test.  A
// child that waits on a lock of a vanished thread never exits at all.
constexpr auto child_limit = std::chrono::seconds(1);
constexpr auto hung_limit = std::chrono::seconds(10);

std::string fsn_uuid(int i)
{
	char text[40];
	std::snprintf(text, sizeof text, "7f000000-0000-4000-8000-%012d", i);
	return text;
}

// The child's faults, one bit each: its exit status.
enum child_fault : int {
	caches_not_empty = 1,
	resolution_wrong = 2,
	listing_wrong = 4,
	discovery_wrong = 8,
	settings_unreadable = 16,
};

int child_work(const nsdb_server &srv)
{
	int faults = 0;
	if (!nsdb::lookup_cache_contents().empty() || !nsdb::nce_cache_contents().empty())
		faults |= caches_not_empty;
	const char *host = srv.host().c_str();
	nsdb_entry **fsls = nullptr;
	int n = nsdb_lookup(host, srv.port(), fsn_uuid(3).c_str(), 0, &fsls);
	if (n != 1 || fsl_values(n, fsls)[0].host != "server3")
		faults |= resolution_wrong;
	if (n > 0)
		nsdb_free(n, fsls);
	char **list = nullptr;
	n = list_fsns(host, srv.port(), srv.nce_dn().c_str(), &list);
	if (n != fsn_count)
		faults |= listing_wrong;
	if (n >= 0)
		free_fsns(n, list);
	nce_entry **nces = nullptr;
	n = list_nces(host, srv.port(), &nces);
	if (n != 1)
		faults |= discovery_wrong;
	if (n > 0)
		free_nces(n, nces);
	nsdb_info_t *info = fedfs_zorb_lookup("settings.example", 389, 0);
	if (info == nullptr)
		faults |= settings_unreadable;
	fedfs_zorb_lookup_free(info);
	return faults;
}

struct child_result {
	bool exited = false;  // on its own, within hung_limit
	bool late = false;    // after child_limit
	int status = 0;
};

child_result fork_one_child(const nsdb_server &srv)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(child_work(srv));
	child_result r;
	if (pid < 0)
		return r;
	const auto start = clock_type::now();
	int status = 0;
	for (;;) {
		pid_t done = waitpid(pid, &status, WNOHANG);
		if (done == pid) {
			r.exited = true;
			r.late = clock_type::now() - start > child_limit;
			r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
			return r;
		}
		if (clock_type::now() - start > hung_limit) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return r;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool allocator_survives_forks = false;
#else
constexpr bool allocator_survives_forks = true;
#endif

TEST(fork_safety_test, ChildrenForkedAmidBusyThreadsUseTheWholeLibrary)
{
	if (!allocator_survives_forks)
		GTEST_SKIP() << "AddressSanitizer's allocator (of this compiler's runtime) does not "
				"take its locks around fork(): a child forked while another thread "
				"allocates can wait for ever inside malloc, whatever the library does";
	scoped_repository repository;
	nsdb_server &srv = nsdb_server::shared();
	empty_result_caches();
	std::string ldif;
	for (int i = 0; i < fsn_count; ++i)
		ldif += fsn_ldif(srv.nce_dn(), fsn_uuid(i)) +
			fsl_ldif(srv.nce_dn(), fsn_uuid(i), fsn_uuid(100 + i),
				 "fedfsFslHost: server" + std::to_string(i) + "\n");
	srv.load_ldif(ldif);
	nsdb_info_t stored{const_cast<char *>(""), nullptr, const_cast<char *>("o=stored"),
			   const_cast<char *>(""),
			   const_cast<char *>("FEDFS_SEC_NONE")};
	ASSERT_EQ(fedfs_zorb_update("settings.example", 389, &stored), 0);

	// Opened here: libldap sets itself up on its first session, and not
	// safely from many threads at once.
	std::vector<nsdb::unique_ldap> sessions;
	for (int id = 0; id < 8; ++id)
		sessions.push_back(open_session(srv));

	std::atomic<bool> stop{false};
	std::atomic<long> rounds{0};
	std::atomic<long> wrong{0};
	std::thread workers([&] {
		on_threads(8, [&](int id) {
			nsdb::unique_ldap &ld = sessions[id];
			const struct timeval limit{30, 0};
			for (long r = 0; !stop.load(); ++r) {
				const int i = static_cast<int>((r + id) % fsn_count);
				switch (id) {
				case 0:
				case 1:
				case 2:
				case 3: {
					int count = 0;
					nsdb_entry **out = nullptr;
					int rc = nsdb_lookup_ext(ld.get(), &limit, fsn_uuid(i).c_str(),
								 0, &count, &out);
					if (rc != 0 || count != 1 ||
					    fsl_values(count, out)[0].host !=
						    "server" + std::to_string(i))
						wrong.fetch_add(1);
					if (count > 0)
						nsdb_free(count, out);
					if (r % 3 == 0)
						nsdb_lookup_flush(srv.host().c_str(), srv.port(),
								  fsn_uuid(i).c_str());
					break;
				}
				case 4:
				case 5: {
					int count = 0;
					nce_entry **nces = nullptr;
					if (list_nces_ext(ld.get(), &count, &nces) != 0 || count != 1)
						wrong.fetch_add(1);
					if (nces != nullptr)
						free_nces(count, nces);
					if (r % 2 == 0)
						nce_cache_flush(srv.host().c_str(), srv.port());
					break;
				}
				case 6: {
					// The kept writer and the kept reader.
					if (fedfs_zorb_update("settings.example", 389, &stored) != 0)
						wrong.fetch_add(1);
					nsdb_info_t *info = fedfs_zorb_lookup("settings.example", 389, 0);
					if (info == nullptr)
						wrong.fetch_add(1);
					fedfs_zorb_lookup_free(info);
					break;
				}
				default: {
					// The list of kept credentials: looked up, and
					// missed, for a keytab that does not exist.
					std::string error;
					nsdb::gssapi_session_bind(ld.get(), "localhost",
								  {"/nonexistent/keytab", ""}, false,
								  error);
					nsdb::forget_gssapi_credentials();
				}
				}
				rounds.fetch_add(1);
			}
		});
	});

	int late_once = 0;
	std::vector<std::string> faults;
	while (rounds.load() < 100)
		std::this_thread::yield();
	for (int f = 0; f < forks && faults.size() < 3; ++f) {
		child_result r = fork_one_child(srv);
		if (r.exited && r.status == 0 && r.late) {
			++late_once;
			r = fork_one_child(srv);
		}
		if (!r.exited)
			faults.push_back("child " + std::to_string(f) + " hung");
		else if (r.status != 0)
			faults.push_back("child " + std::to_string(f) + " ended with " +
					 std::to_string(r.status));
		else if (r.late)
			faults.push_back("child " + std::to_string(f) +
					 " was late twice in a row");
	}
	stop.store(true);
	workers.join();

	EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
	EXPECT_EQ(wrong.load(), 0);
	if (late_once > 0)
		std::printf("fork_safety_test: %d children took longer than a second and were "
			    "forked again\n",
			    late_once);
	RecordProperty("late_children_forked_again", late_once);
	empty_result_caches();
}

// The memory of servers that could not be reached lately, which every
// connection to a replicated NSDB reads to order its servers, held by a
// thread at the fork: the child's connection must not wait for it.  The
// thread allocates nothing, so this runs under every allocator.
TEST(fork_safety_test, ChildConnectsToReplicatedNsdbWhileMemoryOfDownServersIsBusy)
{
	scoped_repository repository;
	const int own = refusing_port(), replica = refusing_port();
	nsdb_info_t info{const_cast<char *>(""), nullptr, const_cast<char *>("o=fedfs"),
			 const_cast<char *>(""), const_cast<char *>("FEDFS_SEC_NONE")};
	ASSERT_EQ(fedfs_zorb_update("127.0.0.1", own, &info), 0);
	const std::string replica_text = "127.0.0.1:" + std::to_string(replica);
	char *replicas[] = {const_cast<char *>(replica_text.c_str()), nullptr};
	nsdb_ext_info_t ext{replicas, nullptr, nullptr, nullptr};
	ASSERT_EQ(fedfs_zorb_ext_update("127.0.0.1", own, &ext), 0);

	const std::string host = "127.0.0.1";
	std::atomic<bool> stop{false};
	std::thread busy([&] {
		while (!stop.load()) {
			nsdb::remember_unreachable(host, replica);
			static_cast<void>(nsdb::unreachable_lately(host, own));
			nsdb::forget_unreachable(host, replica);
		}
	});
	std::vector<int> hung;
	for (int f = 0; f < 50 && hung.size() < 3; ++f) {
		pid_t pid = fork();
		if (pid == 0) {
			LDAP *ld = nsdb_connect(host.c_str(), own, nullptr, nullptr);
			_exit(ld == nullptr ? 0 : 1);
		}
		ASSERT_GT(pid, 0);
		const auto start = clock_type::now();
		int status = 0;
		while (waitpid(pid, &status, WNOHANG) != pid) {
			if (clock_type::now() - start > hung_limit) {
				kill(pid, SIGKILL);
				waitpid(pid, &status, 0);
				hung.push_back(f);
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}
	stop.store(true);
	busy.join();
	nsdb::forget_all_unreachable();
	EXPECT_TRUE(hung.empty()) << "children that hung: " << testing::PrintToString(hung);
}

} // namespace
} // namespace fedfs::test
