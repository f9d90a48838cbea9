// SPDX-License-Identifier: MIT
// Two processes writing settings into one repository at the same time: no
// write fails and none is lost, from the repository's very first use on,
// and a third process reading meanwhile sees whole records only.
#include <fedfs.h>

#include <cstdio>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"

using namespace fedfs::test;

namespace {

constexpr int rounds = 25;

std::string host_of(int writer, int round)
{
	return "nsdb" + std::to_string(writer) + "-" + std::to_string(round) +
	       ".example";
}

std::string dn_of(int writer) { return "cn=writer" + std::to_string(writer); }

int store(const char *host, const std::string &dn, const char *password = nullptr)
{
	nsdb_info_t info = {const_cast<char *>(dn.c_str()), const_cast<char *>(password),
			    const_cast<char *>("o=fedfs"), nullptr, nullptr};
	return fedfs_zorb_update(host, 389, &info);
}

// Runs writer 0 and writer 1 in two processes at once; each returns the
// number of its calls that failed.  meanwhile runs in this process while
// they write, and is told whether they are still running.
void run_two_writers(const std::function<int(int)> &writer,
		     const std::function<void(const std::function<bool()> &)> &meanwhile = {})
{
	pid_t pids[2];
	for (int w = 0; w < 2; w++) {
		pids[w] = fork();
		ASSERT_GE(pids[w], 0);
		if (pids[w] == 0) {
			// What fails is shown in the test's output.
			fedfs::platform::set_log_sink([](int, const char *text) {
				fprintf(stderr, "writer: %s", text);
			});
			int failures = writer(w);
			_exit(failures > 255 ? 255 : failures);
		}
	}
	if (meanwhile)
		meanwhile([&pids] {
			for (pid_t pid : pids) {
				// Not reaped here: the wait below does that.
				siginfo_t info{};
				if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
				    info.si_pid == 0)
					return true;
			}
			return false;
		});
	for (pid_t pid : pids) {
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), 0) << "failed calls";
	}
}

TEST(ConcurrentWriters, FromFirstUseEachKeepsItsNsdbsAndDefaults)
{
	scoped_repository repo; // no file yet: both create it at once
	run_two_writers([](int w) {
		int failures = 0;
		for (int round = 0; round < rounds; round++) {
			failures += store(host_of(w, round).c_str(), dn_of(w)) != 0;
			std::string value = std::to_string(w) + ":" + std::to_string(round);
			failures += fedfs_set_default(w == 0 ? "hostname" : "port",
						      value.c_str()) != 0;
			failures += fedfs_set_loopback(round % 2 ? B_TRUE : B_FALSE) != 0;
		}
		return failures;
	});

	for (int w = 0; w < 2; w++)
		for (int round = 0; round < rounds; round++) {
			owned_info info(fedfs_zorb_lookup(host_of(w, round).c_str(), 389, 0));
			ASSERT_NE(info, nullptr) << host_of(w, round);
			EXPECT_EQ(field(info->binddn), dn_of(w));
		}
	struct nsdb_list *list = nullptr;
	int n = fedfs_zorb_list(&list);
	EXPECT_EQ(n, 2 * rounds);
	for (int i = 0; i < n; i++) {
		free(list[i].hostname);
		free(list[i].portnum);
	}
	free(list);

	// Each writer's last default survived the other's writes to the
	// same group.
	std::string last = std::to_string(rounds - 1);
	EXPECT_STREQ(owned_string(fedfs_get_default_host()).get(), ("0:" + last).c_str());
	EXPECT_STREQ(owned_string(fedfs_get_default_port()).get(), ("1:" + last).c_str());
	EXPECT_EQ(fedfs_use_loopback(), (rounds - 1) % 2);
}

TEST(ConcurrentWriters, BothRewritingOneNsdbLeaveOneWritersWholeSettings)
{
	scoped_repository repo;
	ASSERT_EQ(store("shared.example", "cn=first"), 0);
	run_two_writers([](int w) {
		int failures = 0;
		for (int round = 0; round < rounds; round++)
			failures += store("shared.example", dn_of(w)) != 0;
		return failures;
	});
	owned_info info(fedfs_zorb_lookup("shared.example", 389, 0));
	ASSERT_NE(info, nullptr);
	EXPECT_TRUE(field(info->binddn) == dn_of(0) || field(info->binddn) == dn_of(1))
		<< info->binddn;
}

TEST(ConcurrentWriters, AReaderSeesWholeRecordsOnly)
{
	scoped_repository repo;
	ASSERT_EQ(store("torn.example", "cn=w0-start", "pw0-start"), 0);
	run_two_writers(
		[](int w) {
			int failures = 0;
			for (int round = 0; round < 4 * rounds; round++) {
				std::string tag = std::to_string(w) + "-" + std::to_string(round);
				failures += store("torn.example", "cn=w" + tag,
						  ("pw" + tag).c_str()) != 0;
			}
			return failures;
		},
		[](const std::function<bool()> &writing) {
			int reads = 0;
			int torn = 0;
			do {
				owned_info info(fedfs_zorb_lookup("torn.example", 389, 0));
				ASSERT_NE(info, nullptr);
				reads++;
				// The bind DN "cn=wTAG" goes with the password "pwTAG".
				if (field(info->bindpw) != "pw" + std::string(info->binddn).substr(4))
					torn++;
			} while (writing());
			EXPECT_EQ(torn, 0) << "of " << reads << " reads";
		});
}

} // namespace
