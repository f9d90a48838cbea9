// SPDX-License-Identifier: MIT
// The repository against another local user (nobody): a file of theirs or
// a link at the name, a directory of theirs or a link on the way, or a
// directory they may write holding it, is refused, never followed or
// written to.  Also: a directory others can write is refused, sticky or
// not, and deleted settings do not stay readable in the file.  (The files
// beside it: repository_side_files_test.)
#include <fedfs.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/repository.h"
#include "platform/repository_kept.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_command.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

using namespace fedfs;
using namespace fedfs::test;

namespace {

std::string contents(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs what in a child that has become nobody; true when it succeeded.
bool as_nobody(const std::function<bool()> &what)
{
	const struct passwd *pw = getpwnam("nobody");
	if (pw == nullptr)
		return false;
	pid_t pid = fork();
	if (pid == 0) {
		bool dropped = setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 &&
			       setuid(pw->pw_uid) == 0;
		_exit(dropped && what() ? 0 : 1);
	}
	int status = 0;
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

bool make_file(const std::string &path, mode_t mode)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
	return fd >= 0 && close(fd) == 0;
}

// A directory shared as /tmp is (root's, sticky, writable by all), and one
// of root's own.
class SecondUser : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root, to act as a second local user "
					"(nobody) in a child process";
		ASSERT_NE(getpwnam("nobody"), nullptr) << "no user nobody";
		ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
		ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
		ASSERT_EQ(mkdir(ours.c_str(), 0700), 0);
		platform::close_kept_repository();
	}

	// Stores settings with a password and reads them back; both must
	// fail, with a logged refusal holding expected.
	void expect_refused(const std::string &expected)
	{
		scoped_env env("FEDFS_REPOSITORY", repository);
		log_capture log;
		nsdb_info_t info = {const_cast<char *>("cn=admin"),
				    const_cast<char *>("root-secret"),
				    const_cast<char *>("o=fedfs"), nullptr, nullptr};
		EXPECT_EQ(fedfs_zorb_update("nsdb.example", 389, &info), -1);
		EXPECT_EQ(owned_info(fedfs_zorb_lookup("nsdb.example", 389, 0)), nullptr);
		ASSERT_FALSE(log.lines().empty());
		EXPECT_EQ(log.lines().front().priority, LOG_ERR);
		EXPECT_NE(log.lines().front().text.find(expected), std::string::npos)
			<< log.lines().front().text;
	}

	temp_dir shared;
	temp_dir root_only;
	std::string private_dir = root_only.file("private");
	std::string ours = root_only.file("ours");
	std::string repository = ours + "/repository.db";
};

// Left there by another user (who could write the directory once, say).
TEST_F(SecondUser, TheirFileAtTheNameIsRefusedAndNotWritten)
{
	ASSERT_TRUE(make_file(repository, 0600));
	ASSERT_EQ(chown(repository.c_str(), getpwnam("nobody")->pw_uid, 0), 0);
	expect_refused("belongs to uid " + std::to_string(getpwnam("nobody")->pw_uid));
	EXPECT_EQ(contents(repository), "");
}

TEST_F(SecondUser, LinksPlantedAtTheNameAreNotFollowed)
{
	// Root's own empty file, and another program's SQLite database.
	std::string empty = private_dir + "/empty";
	std::string other_db = private_dir + "/other.db";
	ASSERT_TRUE(make_file(empty, 0600));
	{
		sqlite3 *db = nullptr;
		ASSERT_EQ(sqlite3_open(other_db.c_str(), &db), SQLITE_OK);
		ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE app (x)", nullptr, nullptr, nullptr),
			  SQLITE_OK);
		sqlite3_close(db);
	}
	std::string other_before = contents(other_db);
	std::string missing = private_dir + "/missing.db";
	for (const std::string &target : {empty, other_db, missing}) {
		SCOPED_TRACE(target);
		ASSERT_EQ(symlink(target.c_str(), repository.c_str()), 0);
		ASSERT_EQ(lchown(repository.c_str(), getpwnam("nobody")->pw_uid, 0), 0);
		expect_refused("is a symbolic link, which is not followed");
		ASSERT_EQ(unlink(repository.c_str()), 0);
	}
	EXPECT_EQ(contents(empty), "");
	EXPECT_EQ(contents(other_db), other_before); // no tables added
	EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

// A shared directory holds no one's repository: root could plant files
// beside nobody's there (and anyone beside root's, see
// repository_side_files_test).
TEST_F(SecondUser, TheirRepositoryInOurSharedDirectoryIsRefused)
{
	std::string theirs = shared.file("theirs.db");
	EXPECT_TRUE(as_nobody([&] {
		setenv("FEDFS_REPOSITORY", theirs.c_str(), 1);
		log_capture log;
		bool refused = fedfs_set_loopback(B_FALSE) != 0 && !log.lines().empty() &&
			       log.lines().front().text.find("directory " + shared.path() +
							     " may be written by others") !=
				       std::string::npos;
		return refused && access(theirs.c_str(), F_OK) != 0;
	}));
}

TEST_F(SecondUser, DirectoriesOnTheWayMustBeOurs)
{
	repository = shared.file("sub/deeper/repository.db");
	std::string sub = shared.file("sub");
	// A link planted where a directory is to be created.
	ASSERT_TRUE(as_nobody([&] { return symlink(private_dir.c_str(), sub.c_str()) == 0; }));
	expect_refused(sub + " is a symbolic link");
	EXPECT_NE(access((private_dir + "/deeper").c_str(), F_OK), 0);
	ASSERT_EQ(unlink(sub.c_str()), 0);

	// A directory of theirs.
	ASSERT_TRUE(as_nobody([&] { return mkdir(sub.c_str(), 0755) == 0; }));
	expect_refused("directory " + sub + " belongs to uid");
	EXPECT_NE(access((sub + "/deeper").c_str(), F_OK), 0);
}

// A setuid program (here the command, owned by nobody) does not take the
// repository its caller names: the caller would choose where the
// program's credentials go.
TEST_F(SecondUser, SetuidProgramIgnoresTheRepositoryVariable)
{
	temp_dir bin;
	ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
	std::string program = bin.file("fedfs");
	std::filesystem::copy_file(fedfs_binary(), program);
	ASSERT_EQ(chown(program.c_str(), getpwnam("nobody")->pw_uid, 0), 0);
	ASSERT_EQ(chmod(program.c_str(), 04755), 0);
	scoped_env env("FEDFS_REPOSITORY", repository);
	// A write, which nobody may not make in the system default place.
	command_result r = run_command({program, "settings", "loopback", "off"});
	EXPECT_NE(r.status, 0) << r.output;
	EXPECT_NE(r.output.find("/var/lib/fedfs"), std::string::npos) << r.output;
	EXPECT_NE(access(repository.c_str(), F_OK), 0); // not created
}

// Needs no second user: the modes alone.  A directory that others may
// write does not hold the repository, sticky or not: without the sticky bit
// they could replace it (chmod go-w says what to change); with it they
// could still plant the files beside it, and the refusal names a private
// place instead.
TEST(RepositoryDirectory, WritableByOthersIsRefusedStickyOrNot)
{
	const struct {
		mode_t mode;
		const char *text;
	} cases[] = {
		{0777, "chmod go-w "},
		{0775, "chmod go-w "},
		{0757, "chmod go-w "},
		{0770, "chmod go-w "},
		{01777, "~/.local/state/fedfs"},
		{01770, "$XDG_RUNTIME_DIR/fedfs"},
		{01707, "/var/lib/fedfs/repository.db"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		temp_dir dir;
		std::string path = dir.file("repository.db");
		ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
		scoped_env env("FEDFS_REPOSITORY", path);
		log_capture log;
		EXPECT_FALSE(platform::repository::open());
		EXPECT_EQ(platform::last_error(), platform::repository_error::access_denied);
		EXPECT_EQ(log.lines(), (std::vector<log_line>{{LOG_ERR, platform::last_error_text()}}));
		EXPECT_NE(log.lines().at(0).text.find(c.text), std::string::npos)
			<< log.lines().at(0).text;
		EXPECT_NE(access(path.c_str(), F_OK), 0); // nothing created there
	}
	temp_dir own;
	ASSERT_EQ(chmod(own.path().c_str(), 0700), 0);
	scoped_env env("FEDFS_REPOSITORY", own.file("repository.db"));
	EXPECT_TRUE(platform::repository::open());
}

TEST(RepositoryFile, DeletedSettingsAreNotLeftInTheFile)
{
	scoped_repository scoped;
	nsdb_info_t info = {const_cast<char *>("cn=admin"),
			    const_cast<char *>("deleted-secret-0123456789"),
			    const_cast<char *>("o=fedfs"), nullptr, nullptr};
	ASSERT_EQ(fedfs_zorb_update("nsdb.example", 389, &info), 0);
	ASSERT_EQ(fedfs_zorb_delete("nsdb.example", 389), 0);
	// With every connection closed, the log is folded into the file.
	// (SQLite builds differ in whether this is their default.)
	platform::close_kept_repository();
	EXPECT_EQ(contents(scoped.path()).find("deleted-secret"), std::string::npos);
}

} // namespace
