// The kept repository connection of the settings readers: one open per
// process, a new one after a fork and when the file is replaced, the file
// checks made on every use; and the loopback flag with the credential
// group read as one whole record.
#include <fedfs.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

TEST(KeptRepository, OpenedOnceForManyReadsFromManyThreads)
{
	scoped_repository repo;
	store("nsdb.example", 389, "cn=one");
	platform::close_kept_repository();
	auto opens = platform::kept_repository_opens();

	std::vector<int> wrong(8, 0);
	on_threads(8, [&wrong](int t) {
		for (int i = 0; i < 50; i++) {
			wrong[t] += binddn_of("nsdb.example", 389) != "cn=one";
			wrong[t] += fedfs_use_loopback() != 0;
		}
	});
	for (int w : wrong)
		EXPECT_EQ(w, 0);
	EXPECT_EQ(platform::kept_repository_opens(), opens + 1);
}

TEST(KeptRepository, ReplacedFileIsOpenedAnew)
{
	scoped_repository repo;
	store("nsdb.example", 389, "cn=old");
	ASSERT_EQ(binddn_of("nsdb.example", 389), "cn=old");

	// A second repository, closed and whole, renamed over the first.
	temp_dir other;
	{
		scoped_env env("FEDFS_REPOSITORY", other.file("repository.db"));
		store("nsdb.example", 389, "cn=new");
	}
	ASSERT_EQ(rename(other.file("repository.db").c_str(), repo.path().c_str()), 0);
	EXPECT_EQ(binddn_of("nsdb.example", 389), "cn=new");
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
	// The parent's connection is untouched by the child's and sees its write.
	EXPECT_EQ(binddn_of("nsdb.example", 389), "cn=child");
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
	ASSERT_EQ(chmod(repo.path().c_str(), 0600), 0);
	EXPECT_EQ(binddn_of("nsdb.example", 389), "cn=one");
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
