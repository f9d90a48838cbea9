// SPDX-License-Identifier: MIT
// The kept repository connections of the settings readers and writers:
// one open of each per process, new ones after a fork and when the file is
// replaced, the file checks made on every use, a log that stays bounded;
// and the loopback flag with the credential group read as one whole record.
#include <fedfs.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/repository_file.h"
#include "platform/repository_kept.h"
#include "settings/stored_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/repository_seed.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_pool.h"

using namespace fedfs;
using namespace fedfs::test;
using fedfs::settings::read_result;

namespace {

void store(const char *host, int port, const char *binddn, const char *bindpw = "pw")
{
	nsdb_info_t info = {const_cast<char *>(binddn), const_cast<char *>(bindpw),
			    const_cast<char *>("o=fedfs"), const_cast<char *>("/etc/ca.pem"),
			    const_cast<char *>("FEDFS_SEC_TLS")};
	ASSERT_EQ(fedfs_zorb_update(host, port, &info), 0);
}

// The stored bind DN of the NSDB, or nothing.
std::optional<std::string> binddn_of(const char *host, int port)
{
	owned_info info(fedfs_zorb_lookup(host, port, 0));
	if (!info)
		return std::nullopt;
	return field(info->binddn);
}

TEST(KeptRepository, OpenedOnceForManyReadsAndWritesFromManyThreads)
{
	scoped_repository repo;
	store("nsdb.example", 389, "cn=one");
	platform::close_kept_repository();
	auto opens = platform::kept_repository_opens();

	std::vector<int> wrong(8, 0);
	on_threads(8, [&wrong](int t) {
		const std::string own = "nsdb" + std::to_string(t) + ".example";
		for (int i = 0; i < 50; i++) {
			wrong[t] += binddn_of("nsdb.example", 389) != "cn=one";
			wrong[t] += fedfs_use_loopback() != 0;
			if (i % 10 == 0) {
				const std::string dn = "cn=" + std::to_string(i);
				store(own.c_str(), 389, dn.c_str());
				wrong[t] += binddn_of(own.c_str(), 389) != dn;
			}
		}
	});
	for (int w : wrong)
		EXPECT_EQ(w, 0);
	EXPECT_EQ(platform::kept_repository_opens(), opens + 2); // one reader, one writer
}

TEST(KeptRepository, ReplacedFileIsOpenedAnew)
{
	scoped_repository repo;
	// A second repository, closed and whole.
	temp_dir other;
	{
		scoped_env env("FEDFS_REPOSITORY", other.file("repository.db"));
		store("nsdb.example", 389, "cn=new");
		platform::close_kept_repository();
	}
	// Both kept connections on the first, its log folded in and emptied:
	// the file alone is the repository then, and may be replaced.
	store("nsdb.example", 389, "cn=old");
	ASSERT_EQ(binddn_of("nsdb.example", 389), "cn=old");
	{
		auto own = platform::repository::open();
		ASSERT_TRUE(own);
		ASSERT_EQ(sqlite3_wal_checkpoint_v2(own->db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
						    nullptr, nullptr),
			  SQLITE_OK);
	}

	ASSERT_EQ(rename(other.file("repository.db").c_str(), repo.path().c_str()), 0);
	EXPECT_EQ(binddn_of("nsdb.example", 389), "cn=new");
	// Writes go to the new file too, not to the one renamed away.
	store("nsdb.example", 389, "cn=newer");
	EXPECT_EQ(binddn_of("nsdb.example", 389), "cn=newer");
	platform::close_kept_repository();
	EXPECT_EQ(binddn_of("nsdb.example", 389), "cn=newer");
}

TEST(KeptRepository, ChildAfterForkOpensItsOwn)
{
	scoped_repository repo;
	store("nsdb.example", 389, "cn=parent");
	ASSERT_EQ(binddn_of("nsdb.example", 389), "cn=parent");
	auto parent_opens = platform::kept_repository_opens();

	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		auto opens = platform::kept_repository_opens();
		bool ok = binddn_of("nsdb.example", 389) == "cn=parent" &&
			  platform::kept_repository_opens() == opens + 1;
		nsdb_info_t info = {const_cast<char *>("cn=child"), const_cast<char *>("pw"),
				    const_cast<char *>("o=fedfs"), nullptr, nullptr};
		ok = ok && fedfs_zorb_update("nsdb.example", 389, &info) == 0 &&
		     binddn_of("nsdb.example", 389) == "cn=child";
		_exit(ok ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	// The parent's connections are untouched by the child's: they see its
	// write, and write on.
	EXPECT_EQ(binddn_of("nsdb.example", 389), "cn=child");
	store("nsdb.example", 389, "cn=parent again");
	EXPECT_EQ(binddn_of("nsdb.example", 389), "cn=parent again");
	EXPECT_EQ(platform::kept_repository_opens(), parent_opens);
}

TEST(KeptRepository, FileLoosenedAfterTheOpenIsRefused)
{
	scoped_repository repo;
	store("nsdb.example", 389, "cn=one");
	ASSERT_EQ(binddn_of("nsdb.example", 389), "cn=one");

	ASSERT_EQ(chmod(repo.path().c_str(), 0640), 0);
	{
		log_capture log;
		EXPECT_EQ(binddn_of("nsdb.example", 389), std::nullopt);
		EXPECT_TRUE(log.contains("group or world access")) << log.lines().size();
	}
	{
		log_capture log;
		nsdb_info_t info = {const_cast<char *>("cn=two"), const_cast<char *>("pw"),
				    const_cast<char *>("o=fedfs"), nullptr, nullptr};
		EXPECT_EQ(fedfs_zorb_update("nsdb.example", 389, &info), -1);
		EXPECT_TRUE(log.contains("group or world access")) << log.lines().size();
	}
	ASSERT_EQ(chmod(repo.path().c_str(), 0600), 0);
	EXPECT_EQ(binddn_of("nsdb.example", 389), "cn=one");
}

// A read may answer from an earlier read of the same names while the file
// is unchanged, so every commit of another connection must be seen by the
// next read: one of another process, and one made on the file with SQLite
// alone, past the library.  The values keep their length.
TEST(KeptRepository, EveryCommitOfAnotherConnectionIsSeenByTheNextRead)
{
	scoped_repository repo;
	constexpr int nsdbs = 3;
	auto host = [](int n) { return "nsdb" + std::to_string(n) + ".example"; };
	std::vector<std::string> want(nsdbs, "cn=00");
	for (int n = 0; n < nsdbs; ++n)
		store(host(n).c_str(), 389, want[n].c_str());

	sqlite3 *raw = nullptr;
	ASSERT_EQ(sqlite3_open_v2(repo.path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
		  SQLITE_OK);
	sqlite3_busy_timeout(raw, 10000);
	auto write_past_the_library = [raw](int n, const std::string &dn) {
		const std::string sql = "UPDATE property_values SET value = '" + dn +
					"' WHERE property = 'binddn' AND group_id = (SELECT id "
					"FROM property_groups WHERE name = 'cred_nsdb" +
					std::to_string(n) + "_example_389')";
		return sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
		       sqlite3_changes(raw) == 1;
	};

	// The other process writes the NSDB and the value it is sent.
	int to_child[2], to_parent[2];
	ASSERT_EQ(pipe(to_child), 0);
	ASSERT_EQ(pipe(to_parent), 0);
	pid_t writer = fork();
	ASSERT_GE(writer, 0);
	if (writer == 0) {
		close(to_child[1]);
		close(to_parent[0]);
		char order[2];
		while (read(to_child[0], order, 2) == 2) {
			const std::string dn = "cn=" + std::string(1, order[1]) + "c";
			nsdb_info_t info = {const_cast<char *>(dn.c_str()), const_cast<char *>("pw"),
					    const_cast<char *>("o=fedfs"), nullptr, nullptr};
			const char done =
				fedfs_zorb_update(host(order[0]).c_str(), 389, &info) == 0 ? 1 : 0;
			if (write(to_parent[1], &done, 1) != 1)
				break;
		}
		_exit(0);
	}
	close(to_child[0]);
	close(to_parent[1]);

	// In a function of its own, so that the child is stopped after a
	// failed assertion too.
	[&] {
		for (int round = 0; round < 12; ++round) {
			SCOPED_TRACE(round);
			for (int twice = 0; twice < 2; ++twice)
				for (int n = 0; n < nsdbs; ++n)
					ASSERT_EQ(binddn_of(host(n).c_str(), 389), want[n]) << host(n);
			const int n = round % nsdbs;
			const char digit = static_cast<char>('a' + round);
			if (round % 2 == 0) {
				want[n] = "cn=" + std::string(1, digit) + "r";
				ASSERT_TRUE(write_past_the_library(n, want[n]));
			} else {
				const char order[2] = {static_cast<char>(n), digit};
				char done = 0;
				ASSERT_EQ(write(to_child[1], order, 2), 2);
				ASSERT_EQ(read(to_parent[0], &done, 1), 1);
				ASSERT_EQ(done, 1);
				want[n] = "cn=" + std::string(1, digit) + "c";
			}
			for (int k = 0; k < nsdbs; ++k)
				EXPECT_EQ(binddn_of(host(k).c_str(), 389), want[k]) << host(k);
		}
	}();
	close(to_child[1]);
	int status = 0;
	ASSERT_EQ(waitpid(writer, &status, 0), writer);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(to_parent[0]);
	sqlite3_close(raw);
}

// The kept writer never closes, so its own checkpoints must keep the log
// short, also while another process reads all the time on a kept
// connection of its own.  Without them, 600 writes would leave a log of
// about 20 MB; a reader in the middle of a read can delay the log's
// restart for a while, and once it stops the log is cut back to the limit.
TEST(KeptRepository, LogStaysBoundedUnderManyWritesAndAReader)
{
	scoped_repository repo;
	store("nsdb.example", 389, "cn=start");
	int stop[2];
	ASSERT_EQ(pipe(stop), 0);
	pid_t reader = fork();
	ASSERT_GE(reader, 0);
	if (reader == 0) {
		close(stop[1]);
		fcntl(stop[0], F_SETFL, O_NONBLOCK);
		char byte;
		bool ok = true;
		while (read(stop[0], &byte, 1) < 0)
			ok = ok && binddn_of("nsdb.example", 389).has_value();
		_exit(ok ? 0 : 1);
	}
	close(stop[0]);
	const std::string wal = repo.path() + "-wal";
	auto log_size = [&wal] {
		struct stat st;
		return stat(wal.c_str(), &st) == 0 ? st.st_size : off_t{0};
	};
	off_t largest = 0;
	for (int i = 0; i < 600; i++) {
		store("nsdb.example", 389, ("cn=" + std::to_string(i)).c_str());
		largest = std::max(largest, log_size());
	}
	ASSERT_EQ(write(stop[1], "x", 1), 1);
	close(stop[1]);
	int status = 0;
	ASSERT_EQ(waitpid(reader, &status, 0), reader);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(binddn_of("nsdb.example", 389), "cn=599");
	EXPECT_GT(largest, 0);
	EXPECT_LE(largest, 4 * platform::log_limit_bytes) << "the log grew to " << largest;
	// Alone again: a fold that completes, then a restart of the log.
	for (int i = 0; i < 40; i++)
		store("nsdb.example", 389, ("cn=alone" + std::to_string(i)).c_str());
	EXPECT_LE(log_size(), platform::log_limit_bytes);
}

TEST(ConnectionSettings, LoopbackAndCredentialsReadTogether)
{
	using platform::property_value;
	const std::vector<seeded_property> whole = {
		{"binddn", property_value{std::string("cn=a")}},
		{"bindpw", property_value{std::string("secret")}},
		{"sectype", property_value{std::string("FEDFS_SEC_TLS")}},
		{"certpath", property_value{std::string("/ca.pem")}},
		{"nce", property_value{std::string("o=fedfs")}},
	};
	std::vector<seeded_property> lacking_nce(whole.begin(), whole.end() - 1);

	struct row {
		const char *name;
		bool loopback;
		std::vector<seeded_property> nsdb_group;     // cred_nsdb_example_389
		std::vector<seeded_property> localhost_group; // cred_localhost_389
		read_result want;
		const char *want_binddn;
		const char *want_log;
	};
	const row rows[] = {
		{"no group", false, {}, {}, read_result::nothing_stored, nullptr,
		 "FedFS failed to find binddn property in pg cred_nsdb_example_389:entity not found"},
		{"whole group", false, whole, {}, read_result::stored, "cn=a", nullptr},
		{"loopback reads the local group", true, {}, whole, read_result::stored, "cn=a",
		 nullptr},
		{"loopback without a local group", true, whole, {}, read_result::nothing_stored,
		 nullptr, "in pg cred_localhost_389:"},
		{"incomplete group", false, lacking_nce, {}, read_result::failed, nullptr,
		 "FedFS failed to find nce property in pg cred_nsdb_example_389:"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		scoped_repository repo;
		ASSERT_EQ(fedfs_set_loopback(r.loopback ? B_TRUE : B_FALSE), 0);
		if (!r.nsdb_group.empty())
			seed_group("cred_nsdb_example_389", "application", r.nsdb_group);
		if (!r.localhost_group.empty())
			seed_group("cred_localhost_389", "application", r.localhost_group);
		log_capture log;
		settings::connection_settings got;
		EXPECT_EQ(settings::read_connection_settings("nsdb.example", 389, got), r.want);
		EXPECT_EQ(got.loopback, r.loopback);
		EXPECT_EQ(field(got.credentials.binddn.get()), field(r.want_binddn));
		if (r.want == read_result::stored) {
			EXPECT_EQ(field(got.credentials.bindpw.get()), "secret");
			EXPECT_EQ(field(got.credentials.sectype.get()), "FEDFS_SEC_TLS");
			EXPECT_EQ(field(got.credentials.certpath.get()), "/ca.pem");
		}
		if (r.want_log != nullptr)
			EXPECT_TRUE(log.contains(r.want_log)) << [&] {
				std::string all;
				for (const auto &l : log.lines())
					all += l.text;
				return all;
			}();
		else
			EXPECT_TRUE(log.lines().empty());
	}
}

TEST(ConnectionSettings, UnreadableRepositoryFails)
{
	scoped_repository repo;
	store("nsdb.example", 389, "cn=a");
	ASSERT_EQ(chmod(repo.path().c_str(), 0644), 0);
	log_capture log;
	settings::connection_settings got;
	EXPECT_EQ(settings::read_connection_settings("nsdb.example", 389, got),
		  read_result::failed);
	EXPECT_FALSE(got.loopback);
	EXPECT_EQ(got.credentials.binddn, nullptr);
	EXPECT_TRUE(log.contains("FedFS failed to find force_loopback property:repository"));
	EXPECT_TRUE(log.contains("FedFS failed to find binddn property in pg "
				 "cred_nsdb_example_389:repository"));
}

} // namespace
